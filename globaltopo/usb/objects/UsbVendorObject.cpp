// The USB-bound vendor effect object: the enable byte on the device and in "Settings",
// change flags for the effect units, and a processing node that passes audio through.
#include "UsbVendorObject.h"

#include "EntityInterface.h"
#include "IUacFeatureSwitch.h"
#include "UsbObjectSetting.h"

static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "the kept format is the 40-byte record");

// The entity's IUacFeatureSwitch, referenced. PASSIVE_LEVEL.
static NTSTATUS QueryFeatureSwitch(IUacObject* Entity, IUacFeatureSwitch** Switch) {
    PAGED_CODE();
    return QueryEntityInterface(Entity, IID_IUacFeatureSwitch, Switch);
}

CUsbVendorObject::CUsbVendorObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacVendorObject(UnknownOuter, Id), m_pSettingsDevice(NULL), m_pEntity(NULL), m_ulControl(0),
      m_lChanged(), m_lStreamEnable(0), m_ulProcessingState(0), m_Format() {
    KeInitializeSpinLock(&m_ProcessLock);
}

CUsbVendorObject::~CUsbVendorObject() {
    PAGED_CODE();
}

// The base's interfaces, then IDspNode. Any IRQL. STATUS_INVALID_PARAMETER, with
// *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CUsbVendorObject::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacVendorObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IDspNode)) {
        IDspNode* pNode = static_cast<IDspNode*>(this);
        pNode->AddRef();
        *Object = pNode;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUsbVendorObject::InitializeUsb(IUacObject* Entity, ULONG Control,
                                         PDEVICE_OBJECT SettingsDevice) {
    PAGED_CODE();
    m_pEntity = Entity;
    m_ulControl = Control;
    IUacFeatureSwitch* pSwitch = NULL;
    NTSTATUS status = QueryFeatureSwitch(m_pEntity, &pSwitch);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    InterlockedExchange(&m_lChanged[0], 0);
    InterlockedExchange(&m_lChanged[1], 0);
    m_pSettingsDevice = SettingsDevice;
    m_ulProcessingState = 1;
    // Each source only ever overwrites the byte: a device that does not answer and an
    // empty store leave it disabled.
    UCHAR enable = m_bEnable;
    if (!NT_SUCCESS(pSwitch->GetSwitch(m_ulControl, 0, &enable))) {
        enable = m_bEnable;
    }
    UCHAR stored = 0;
    if (NT_SUCCESS(ReadObjectSetting(m_pSettingsDevice, m_ulId, &stored, sizeof(stored)))) {
        enable = stored;
    }
    StoreEnable(enable);
    pSwitch->Release();
    return Initialize(0);
}

void CUsbVendorObject::StoreEnable(UCHAR Enable) {
    m_bEnable = Enable;
    InterlockedExchange(&m_lStreamEnable, Enable);
}

// "Pending" goes up before "changed". A streaming path may run between the two writes
// (a DPC on this processor or another), and it looks for "pending" only once it has taken
// "changed": had "changed" gone up first, that path would take it, find nothing pending
// and latch nothing, leaving "pending" up with no "changed" to bring it to a latch again.
// In this order a path that runs between them sees no change, and the next one latches.
void CUsbVendorObject::RaiseChanges() {
    RaiseChange(USB_VENDOR_FLAG_PENDING);
    RaiseChange(USB_VENDOR_FLAG_CHANGED);
}

void CUsbVendorObject::RaiseChange(ULONG Index) {
    InterlockedCompareExchange(&m_lChanged[Index], 1, 0);
}

BOOLEAN CUsbVendorObject::TakeChange(ULONG Index) {
    if (Index >= USB_VENDOR_CHANGE_FLAG_COUNT) {
        return FALSE;
    }
    return InterlockedCompareExchange(&m_lChanged[Index], 0, 1) == 1 ? TRUE : FALSE;
}

// Sends the byte to the device; only what the device took is cached and stored, while
// the change flags go up in any case so the effect units look again. PASSIVE_LEVEL,
// under the object's lock. The query's or the device's failure, with cache and store
// unchanged.
STDMETHODIMP_(NTSTATUS) CUsbVendorObject::SetEnable(UCHAR Enable) {
    PAGED_CODE();
    return SendEnable(Enable, TRUE);
}

// The byte is stored before the flags go up, so that a streaming path that takes a
// raised flag latches the new byte, never the one before it.
NTSTATUS CUsbVendorObject::SendEnable(UCHAR Enable, BOOLEAN RaiseAlways) {
    PAGED_CODE();
    IUacFeatureSwitch* pSwitch = NULL;
    NTSTATUS status = QueryFeatureSwitch(m_pEntity, &pSwitch);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!m_Lock.Lock()) {
        pSwitch->Release();
        return STATUS_UNSUCCESSFUL;
    }
    status = pSwitch->SetSwitch(m_ulControl, 0, Enable);
    BOOLEAN changed = NT_SUCCESS(status) && Enable != m_bEnable;
    if (NT_SUCCESS(status)) {
        StoreEnable(Enable);
        WriteObjectSetting(m_pSettingsDevice, m_ulId, &Enable, sizeof(Enable));
    }
    if (RaiseAlways || changed) {
        RaiseChanges();
    }
    m_Lock.Unlock();
    pSwitch->Release();
    return status;
}

// The cached byte. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a null pointer.
STDMETHODIMP_(NTSTATUS) CUsbVendorObject::GetEnable(PUCHAR Enable) {
    PAGED_CODE();
    if (Enable == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Lock.Lock()) {
        return STATUS_UNSUCCESSFUL;
    }
    *Enable = m_bEnable;
    m_Lock.Unlock();
    return STATUS_SUCCESS;
}

// Sends the cached byte again (HAL start, return to D0). PASSIVE_LEVEL. As SetEnable,
// except that the flags stay down: the enable state does not change, so an effect unit
// has nothing to latch or fade.
STDMETHODIMP_(NTSTATUS) CUsbVendorObject::ApplyToDevice() {
    PAGED_CODE();
    if (!m_Lock.Lock()) {
        return STATUS_UNSUCCESSFUL;
    }
    // The lock is recursive: the byte sent is the one cached when the apply began.
    NTSTATUS status = SendEnable(m_bEnable, FALSE);
    m_Lock.Unlock();
    return status;
}

// Re-reads the byte after a status interrupt; a read byte is cached and stored, and
// raises the change flags when it differs from the cached one. PASSIVE_LEVEL, under the object's
// lock. The query's or the device's failure, with nothing changed.
STDMETHODIMP_(NTSTATUS) CUsbVendorObject::RefreshFromDevice() {
    PAGED_CODE();
    IUacFeatureSwitch* pSwitch = NULL;
    NTSTATUS status = QueryFeatureSwitch(m_pEntity, &pSwitch);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!m_Lock.Lock()) {
        pSwitch->Release();
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR enable = 0;
    status = pSwitch->GetSwitch(m_ulControl, 0, &enable);
    if (NT_SUCCESS(status)) {
        BOOLEAN changed = enable != m_bEnable;
        StoreEnable(enable);
        if (changed) {
            RaiseChanges();
        }
        WriteObjectSetting(m_pSettingsDevice, m_ulId, &enable, sizeof(enable));
    }
    m_Lock.Unlock();
    pSwitch->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUsbVendorObject::Reserved1() {
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbVendorObject::Reserved2() {
    return STATUS_SUCCESS;
}

// Keeps the engine's format for the effect units. Any IRQL up to DISPATCH_LEVEL.
// STATUS_INVALID_PARAMETER for a null format.
STDMETHODIMP_(NTSTATUS) CUsbVendorObject::SetFormat(const WAVEFORMATEXTENSIBLE* Format) {
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&m_Format, Format, sizeof(m_Format));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbVendorObject::Flush() {
    return STATUS_SUCCESS;
}

// The plain vendor node passes the audio through. DISPATCH_LEVEL.
STDMETHODIMP_(NTSTATUS)
CUsbVendorObject::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) CUsbVendorObject::ChangesAudio() {
    return FALSE;
}

STDMETHODIMP_(NTSTATUS)
CUsbVendorObject::Reset(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_SUCCESS;
}
