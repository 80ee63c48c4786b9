// PcNewServiceGroup and the IServiceGroup it hands out: a set of service sinks
// that one RequestService call services together at DISPATCH_LEVEL: at once when
// asked below DISPATCH_LEVEL, through the group's DPC when asked at it (a stream
// notifies holding its spin lock, so its sinks must not run inside that call),
// or after a delay through a timer and its DPC.
#include <portcls.h>

#include <algorithm>
#include <vector>

namespace {

constexpr ULONG kServiceGroupTag = 'GScP';

class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CServiceGroup(PUNKNOWN OuterUnknown);
    ~CServiceGroup() override;

    STDMETHODIMP_(void) RequestService() override;
    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK pServiceSink) override;
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK pServiceSink) override;
    STDMETHODIMP_(void) SupportDelayedService() override;
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override;
    STDMETHODIMP_(void) CancelDelayedService() override;

private:
    static void NTAPI DelayedServiceDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID);
    static void NTAPI ServiceDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID);
    void ServiceMembers();

    KSPIN_LOCK m_lock;
    std::vector<PSERVICESINK> m_members; // each holds a reference of the group's
    KTIMER m_timer;
    KDPC m_dpc;
    KDPC m_serviceDpc; // services the group when asked at DISPATCH_LEVEL
    LONG m_serviceDpcUsed = 0;
    bool m_delayedServiceSupported = false;
};

CServiceGroup::CServiceGroup(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {
    KeInitializeSpinLock(&m_lock);
    KeInitializeDpc(&m_serviceDpc, ServiceDpc, this);
}

CServiceGroup::~CServiceGroup() {
    if (m_delayedServiceSupported) {
        KeCancelTimer(&m_timer);
        KeRemoveQueueDpc(&m_dpc);
    }
    // A service request queued at DISPATCH_LEVEL may still be on its way.
    if (InterlockedCompareExchange(&m_serviceDpcUsed, 0, 0)) {
        KeRemoveQueueDpc(&m_serviceDpc);
    }
    if (m_delayedServiceSupported || InterlockedCompareExchange(&m_serviceDpcUsed, 0, 0)) {
        KeFlushQueuedDpcs();
    }
    for (PSERVICESINK sink : m_members) {
        sink->Release();
    }
}

STDMETHODIMP_(NTSTATUS)
CServiceGroup::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IServiceSink) ||
        IsEqualGUID(Interface, IID_IServiceGroup)) {
        *Object = PVOID(static_cast<PSERVICEGROUP>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Calls every member's RequestService at DISPATCH_LEVEL under the group's lock,
// as the platform's DPC does. Any IRQL up to DISPATCH_LEVEL.
void CServiceGroup::ServiceMembers() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    for (PSERVICESINK sink : m_members) {
        sink->RequestService();
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
}

// Below DISPATCH_LEVEL the members run now (at DISPATCH_LEVEL); at DISPATCH_LEVEL
// the group's DPC runs them later, once however often it is asked meanwhile.
STDMETHODIMP_(void) CServiceGroup::RequestService() {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        InterlockedExchange(&m_serviceDpcUsed, 1);
        KeInsertQueueDpc(&m_serviceDpc, NULL, NULL);
        return;
    }
    ServiceMembers();
}

// Adds a member with a reference of the group's. Any IRQL up to DISPATCH_LEVEL.
// A sink already in the group is not added twice.
STDMETHODIMP_(NTSTATUS) CServiceGroup::AddMember(PSERVICESINK pServiceSink) {
    if (!pServiceSink) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    bool present = std::find(m_members.begin(), m_members.end(), pServiceSink) != m_members.end();
    if (!present) {
        m_members.push_back(pServiceSink);
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
    if (!present) {
        pServiceSink->AddRef();
    }
    return STATUS_SUCCESS;
}

// Removes a member and drops the group's reference outside the lock. A sink
// that is not a member is ignored. Any IRQL up to DISPATCH_LEVEL.
STDMETHODIMP_(void) CServiceGroup::RemoveMember(PSERVICESINK pServiceSink) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    auto it = std::find(m_members.begin(), m_members.end(), pServiceSink);
    bool present = it != m_members.end();
    if (present) {
        m_members.erase(it);
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
    if (present) {
        pServiceSink->Release();
    }
}

STDMETHODIMP_(void) CServiceGroup::SupportDelayedService() {
    if (!m_delayedServiceSupported) {
        KeInitializeTimer(&m_timer);
        KeInitializeDpc(&m_dpc, DelayedServiceDpc, this);
        m_delayedServiceSupported = true;
    }
}

// Services the group once after ullDelay (100 ns units, a relative time when
// given as a positive count), replacing a delayed request still pending.
STDMETHODIMP_(void) CServiceGroup::RequestDelayedService(ULONGLONG ullDelay) {
    if (!m_delayedServiceSupported) {
        return;
    }
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = LONGLONG(ullDelay);
    if (dueTime.QuadPart > 0) {
        dueTime.QuadPart = -dueTime.QuadPart;
    }
    KeSetTimer(&m_timer, dueTime, &m_dpc);
}

STDMETHODIMP_(void) CServiceGroup::CancelDelayedService() {
    if (m_delayedServiceSupported) {
        KeCancelTimer(&m_timer);
    }
}

void NTAPI CServiceGroup::DelayedServiceDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    static_cast<CServiceGroup*>(Context)->ServiceMembers();
}

void NTAPI CServiceGroup::ServiceDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    static_cast<CServiceGroup*>(Context)->ServiceMembers();
}

} // namespace

// Creates a service group with one reference. Any IRQL up to DISPATCH_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES when the pool has no room; *OutServiceGroup is
// then null.
EXTERN_C NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (!OutServiceGroup) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = NULL;
    CServiceGroup* group = new (NonPagedPoolNx, kServiceGroupTag) CServiceGroup(OuterUnknown);
    if (!group) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
