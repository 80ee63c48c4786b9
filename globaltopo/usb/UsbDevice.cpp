// CUsbDevice: construction, teardown, its faces, the IUsbDevice accessors, the HAL it
// adopts and the IAudioHal operations it forwards to that HAL.
#include "UsbDevice.h"

// Requests the 1 ms timer resolution that the stream engines' timing relies on, and sets
// up the idle machinery here rather than in Initialize, so that the destructor's waits
// find signalled events even for an object that never initialised. PASSIVE_LEVEL.
CUsbDevice::CUsbDevice(PUNKNOWN UnknownOuter)
    : CAudioHal(UnknownOuter), m_pConfigurationDescriptor(NULL), m_ulConfigurationLength(0),
      m_hConfiguration(NULL), m_ppInterfaceTable(NULL), m_pHalUnknown(NULL), m_pHalAudio(NULL),
      m_pHalPower(NULL), m_pHalMiniportUpdate(NULL), m_usVendorId(0), m_usProductId(0),
      m_ucManufacturerIndex(0), m_ucProductIndex(0), m_ulInterfaceCount(0), m_ucControlInterface(0),
      m_bHighSpeed(FALSE), m_cIrpStackSize(0), m_lDevicePresent(FALSE), m_AsioLock(0),
      m_bAsioRunning(FALSE), m_bAsioStoppedBySleep(FALSE), m_pAsioStopIrp(NULL), m_lCycleDone(0),
      m_pIdleCallbackInfo(NULL), m_pIdleIrp(NULL), m_lIdlePending(0), m_lIdleIrpCount(0),
      m_bTearingDown(FALSE), m_IdleLock(0), m_lBusyCount(0), m_lActiveStreams(0),
      m_ulSelectiveSuspendEnabled(0), m_bTimerResolutionHeld(FALSE) {
    PAGED_CODE();
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    InitializeListHead(&m_AsioClients);
    KeInitializeSpinLock(&m_AsioLock);

    KeInitializeSpinLock(&m_IdleLock);
    KeInitializeDpc(&m_IdleDpc, IdleDpc, this);
    KeInitializeTimerEx(&m_IdleTimer, NotificationTimer);
    KeInitializeEvent(&m_IdleDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_WorkItemEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_PowerUpEvent, NotificationEvent, TRUE);

    RequestTimerResolution();
}

// Stops the idle machinery for good, releases the HAL (which destroys it), frees the
// configuration and gives back the bus interface and the timer resolution. PASSIVE_LEVEL:
// it waits for the idle work item, the idle IRP and a wake-up request still in flight.
CUsbDevice::~CUsbDevice() {
    PAGED_CODE();
    ShutDownIdle();
    AsioFreeClients();

    if (m_pHalUnknown != NULL) {
        m_pHalAudio = NULL;
        m_pHalPower = NULL;
        m_pHalMiniportUpdate = NULL;
        m_pHalUnknown->NonDelegatingRelease();
        m_pHalUnknown = NULL;
    }
    FreeInterfaceTable(m_ppInterfaceTable, m_ulInterfaceCount);
    m_ppInterfaceTable = NULL;
    if (m_pConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(m_pConfigurationDescriptor, USB_DEVICE_TAG);
        m_pConfigurationDescriptor = NULL;
    }
    // The bus referenced the interface when it handed it out.
    if (m_BusInterface.BusContext != NULL && m_BusInterface.InterfaceDereference != NULL) {
        m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    }
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    m_hConfiguration = NULL;
    ReleaseTimerResolution();
}

// Answers the adapter's faces, each with a reference through the outer unknown. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS) CUsbDevice::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IAudioHal)) {
        *Object = static_cast<IAudioHal*>(this);
    } else if (IsEqualGUID(Interface, IID_IAdapterPowerManagement)) {
        *Object = static_cast<IAdapterPowerManagement*>(this);
    } else if (IsEqualGUID(Interface, IID_IMiniportUpdate)) {
        // The HAL's own face: a HAL without it (the base) leaves the request refused.
        if (m_pHalMiniportUpdate == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        *Object = m_pHalMiniportUpdate;
    } else if (IsEqualGUID(Interface, IID_IUsbDevice)) {
        *Object = static_cast<IUsbDevice*>(this);
    } else if (IsEqualGUID(Interface, IID_IAsioPrivate)) {
        *Object = static_cast<IAsioPrivate*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// Keeps the HAL's non-delegating unknown and caches its IAudioHal, power and (when it
// has one) IMiniportUpdate faces.
// PASSIVE_LEVEL. Each query of an aggregated HAL adds a reference to this object, its
// outer unknown; those are given back so that the adapter's lifetime is its own and the
// HAL unknown holds the only reference on the HAL. On failure the HAL stays kept (the
// destructor releases it) and the failing query's status is returned.
NTSTATUS CUsbDevice::AdoptHal(PNONDELEGATINGUNKNOWN HalUnknown) {
    PAGED_CODE();
    if (HalUnknown == NULL || m_pHalUnknown != NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pHalUnknown = HalUnknown;
    NTSTATUS status = HalUnknown->NonDelegatingQueryInterface(
        IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pHalAudio));
    if (!NT_SUCCESS(status)) {
        m_pHalAudio = NULL;
        return status;
    }
    Release();
    status = HalUnknown->NonDelegatingQueryInterface(IID_IAdapterPowerManagement,
                                                     reinterpret_cast<PVOID*>(&m_pHalPower));
    if (!NT_SUCCESS(status)) {
        m_pHalPower = NULL;
        return status;
    }
    Release();
    // Optional: only the USB HALs offer it.
    if (NT_SUCCESS(HalUnknown->NonDelegatingQueryInterface(
            IID_IMiniportUpdate, reinterpret_cast<PVOID*>(&m_pHalMiniportUpdate)))) {
        Release();
    } else {
        m_pHalMiniportUpdate = NULL;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- IUsbDevice accessors

STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) CUsbDevice::GetConfigurationDescriptor() {
    return m_pConfigurationDescriptor;
}

STDMETHODIMP_(ULONG) CUsbDevice::GetConfigurationDescriptorLength() {
    return m_pConfigurationDescriptor != NULL ? m_ulConfigurationLength : 0;
}

// The bytes past Length stay allocated but are never walked again.
STDMETHODIMP_(NTSTATUS) CUsbDevice::ShrinkConfigurationDescriptor(ULONG Length) {
    PAGED_CODE();
    if (m_pConfigurationDescriptor == NULL || Length > m_ulConfigurationLength ||
        Length < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        m_pConfigurationDescriptor->wTotalLength != Length) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulConfigurationLength = Length;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) CUsbDevice::GetConfigurationHandle() {
    return m_hConfiguration;
}

STDMETHODIMP_(UCHAR) CUsbDevice::GetControlInterfaceNumber() {
    return m_ucControlInterface;
}

// Nothing marks a device present again once it is gone but Initialize: after a port
// cycle the device returns as a new PnP device. Any IRQL.
STDMETHODIMP_(NTSTATUS) CUsbDevice::SetDevicePresent(BOOLEAN Present) {
    InterlockedExchange(&m_lDevicePresent, Present ? TRUE : FALSE);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::CallLowerDriver(PIRP Irp) {
    return IoCallDriver(m_pLowerDevice, Irp);
}

STDMETHODIMP_(PIRP) CUsbDevice::AllocateIrp() {
    return IoAllocateIrp(m_cIrpStackSize, FALSE);
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::FreeIrp(PIRP Irp) {
    IoFreeIrp(Irp);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) CUsbDevice::IsHighSpeed() {
    return m_bHighSpeed;
}

STDMETHODIMP_(PDEVICE_OBJECT) CUsbDevice::GetLowerDeviceObject() {
    return m_pLowerDevice;
}

STDMETHODIMP_(LONG) CUsbDevice::IncrementActiveStreams() {
    return InterlockedIncrement(&m_lActiveStreams);
}

STDMETHODIMP_(LONG) CUsbDevice::DecrementActiveStreams() {
    return InterlockedDecrement(&m_lActiveStreams);
}

// ---------------------------------------------------------------- IAudioHal forwarding

// The HAL answers for the audio function; before there is one these report nothing.
STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetEngineCapabilities(ULONG EngineIndex, PAUDIO_FEATURE_CAPS Capabilities) {
    if (m_pHalAudio == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pHalAudio->GetEngineCapabilities(EngineIndex, Capabilities);
}

STDMETHODIMP_(ULONG) CUsbDevice::GetStreamEngineCount() {
    return m_pHalAudio != NULL ? m_pHalAudio->GetStreamEngineCount() : 0;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::GetStreamEngine(ULONG Index, IStreamEngine** Engine) {
    if (m_pHalAudio == NULL) {
        if (Engine != NULL) {
            *Engine = NULL;
        }
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pHalAudio->GetStreamEngine(Index, Engine);
}

STDMETHODIMP_(ULONG) CUsbDevice::GetObjectCount() {
    return m_pHalAudio != NULL ? m_pHalAudio->GetObjectCount() : 0;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::GetObject(ULONG Index, IUacObject** Object) {
    if (m_pHalAudio == NULL) {
        if (Object != NULL) {
            *Object = NULL;
        }
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pHalAudio->GetObject(Index, Object);
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::Start() {
    PAGED_CODE();
    return m_pHalAudio != NULL ? m_pHalAudio->Start() : STATUS_INVALID_DEVICE_STATE;
}

// Nothing runs without a HAL, so there is nothing to stop.
STDMETHODIMP_(NTSTATUS) CUsbDevice::Stop() {
    PAGED_CODE();
    // The ASIO clients leave the engines before the HAL stops them.
    AsioShutDown();
    return m_pHalAudio != NULL ? m_pHalAudio->Stop() : STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUsbDevice::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration) {
    PAGED_CODE();
    if (m_pHalAudio == NULL) {
        if (Registration != NULL) {
            *Registration = NULL;
        }
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pHalAudio->RegisterCallback(Callback, Context, Registration);
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::UnregisterCallback(PVOID Registration) {
    PAGED_CODE();
    if (m_pHalAudio == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pHalAudio->UnregisterCallback(Registration);
}
