// CUsbHalUac1: creation, faces, teardown, the entity list and the two descriptor loaders.
#include "UsbHalUac1.h"

#include "Uac1StreamParser.h"

#include "DescriptorWalker.h"

// Allocates and constructs the HAL. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without an
// out pointer, STATUS_INSUFFICIENT_RESOURCES without memory; *Unknown stays null then.
NTSTATUS CreateUsbHalUac1(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId) {
    PAGED_CODE();
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    CUsbHalUac1* hal =
        new (NonPagedPoolNx, USB_HAL_UAC1_TAG) CUsbHalUac1(Outer, VendorId, ProductId);
    if (hal == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    hal->NonDelegatingAddRef();
    *Unknown = static_cast<PNONDELEGATINGUNKNOWN>(static_cast<CUnknown*>(hal));
    return STATUS_SUCCESS;
}

CUsbHalUac1::CUsbHalUac1(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId)
    : CUsbHalUac1(UnknownOuter, VendorId, ProductId, USB_HAL_UAC1_TAG) {}

CUsbHalUac1::CUsbHalUac1(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId, ULONG PoolTag)
    : CAudioHal(UnknownOuter), m_usVendorId(VendorId), m_usProductId(ProductId),
      m_ulPoolTag(PoolTag), m_ucControlInterface(0), m_ucStatusPipe(USB_HAL_UAC1_NO_STATUS_PIPE),
      m_pStatusInterface(NULL), m_pStatusThread(NULL), m_pEntityList(NULL) {
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ExitedEvent, NotificationEvent, FALSE);
}

// Ends the status thread, then releases the entities before the base releases the
// objects they created. PASSIVE_LEVEL.
CUsbHalUac1::~CUsbHalUac1() {
    PAGED_CODE();
    CUsbHalUac1::Stop();
    FreeStatusInterface();
    ReleaseEntities();
}

// IUnknown and IAudioHal answer the IAudioHal face, IAdapterPowerManagement the power
// face, IMiniportUpdate its own; the reference lands on the outer unknown. Any IRQL.
// STATUS_INVALID_PARAMETER for anything else.
STDMETHODIMP_(NTSTATUS) CUsbHalUac1::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object != NULL && IsEqualGUID(Interface, IID_IMiniportUpdate)) {
        *Object = static_cast<IMiniportUpdate*>(this);
        static_cast<IMiniportUpdate*>(this)->AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(Interface, Object);
}

// Takes every entity off the list from the head and releases it, then frees the list.
// PASSIVE_LEVEL.
void CUsbHalUac1::ReleaseEntities() {
    PAGED_CODE();
    if (m_pEntityList == NULL) {
        return;
    }
    PVOID element = NULL;
    while (m_pEntityList->RemoveHead(&element)) {
        static_cast<PCUNIT>(element)->Release();
    }
    delete m_pEntityList;
    m_pEntityList = NULL;
}

void CUsbHalUac1::FreeStatusInterface() {
    if (m_pStatusInterface != NULL) {
        ExFreePoolWithTag(m_pStatusInterface, USB_HAL_UAC1_URB_TAG);
        m_pStatusInterface = NULL;
    }
}

// Creates the entity list, then the base's initialisation (ConfigureDevice, binding).
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without the list; a failed base
// initialisation releases the entities again, so a retry parses afresh.
STDMETHODIMP_(NTSTATUS)
CUsbHalUac1::Initialize(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject,
                        PDEVICE_OBJECT LowerDevice, PDEVICE_OBJECT PhysicalDevice) {
    PAGED_CODE();
    if (m_pEntityList != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_pEntityList = new (NonPagedPoolNx, m_ulPoolTag) CObjectList();
    if (m_pEntityList == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status =
        CAudioHal::Initialize(ResourceList, DeviceObject, LowerDevice, PhysicalDevice);
    if (!NT_SUCCESS(status)) {
        ReleaseEntities();
    }
    return status;
}

// Any IRQL. STATUS_UNSUCCESSFUL for a null out pointer.
STDMETHODIMP_(NTSTATUS) CUsbHalUac1::GetCallbackObject(PCALLBACK_OBJECT* Callback) {
    if (Callback == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Callback = m_pCallbackObject;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- entity list

// Inserts Entity at the head with a reference of the list's. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for null, STATUS_UNSUCCESSFUL before Initialize,
// STATUS_INSUFFICIENT_RESOURCES (nothing kept) without a node.
NTSTATUS CUsbHalUac1::AddEntity(PCUNIT Entity) {
    PAGED_CODE();
    if (Entity == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pEntityList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Entity->AddRef();
    if (m_pEntityList->AddHead(Entity) == NULL) {
        Entity->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The last entity in list order with that id, borrowed. PASSIVE_LEVEL.
// STATUS_NOT_FOUND, with *Entity null, when none has it.
NTSTATUS CUsbHalUac1::FindEntityById(ULONG Id, PCUNIT* Entity) {
    PAGED_CODE();
    if (Entity == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Entity = NULL;
    if (m_pEntityList == NULL) {
        return STATUS_NOT_FOUND;
    }
    CObjectList::POSITION position = m_pEntityList->GetHeadPosition();
    PVOID element = NULL;
    while (m_pEntityList->GetNext(&position, &element)) {
        if (static_cast<PCUNIT>(element)->GetId() == Id) {
            *Entity = static_cast<PCUNIT>(element);
        }
    }
    return *Entity != NULL ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

ULONG CUsbHalUac1::GetEntityCount() {
    return m_pEntityList != NULL ? static_cast<ULONG>(m_pEntityList->GetCount()) : 0;
}

// Borrowed, in list order. STATUS_UNSUCCESSFUL, with *Entity null, beyond the count.
NTSTATUS CUsbHalUac1::GetEntityAt(ULONG Index, PCUNIT* Entity) {
    if (Entity == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Entity = NULL;
    PVOID element = NULL;
    if (m_pEntityList == NULL || Index >= GetEntityCount() ||
        !m_pEntityList->GetAt(static_cast<LONG>(Index), &element)) {
        return STATUS_UNSUCCESSFUL;
    }
    *Entity = static_cast<PCUNIT>(element);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- descriptor loaders

STDMETHODIMP_(NTSTATUS)
CUsbHalUac1::ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    return Uac1ParseControlEntitiesOfDevice(Interface, Length, m_usVendorId, m_usProductId,
                                            static_cast<IAudioHal*>(this), this);
}

// Turns each audio-streaming interface into a stream engine. PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS)
CUsbHalUac1::ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                          PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    return Uac1ParseStreams(Configuration, Interface, Length, static_cast<IAudioHal*>(this), this);
}

// The first interface descriptor of the device's configuration with class 1 and that
// subclass, and the bytes from it to the end of the configuration. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL without a configuration; success with *Interface null when the
// function has no such interface.
static NTSTATUS FindAudioInterface(IUsbDevice* Device, LONG SubClass,
                                   PUSB_CONFIGURATION_DESCRIPTOR* Configuration,
                                   PUSB_INTERFACE_DESCRIPTOR* Interface, PULONG Length) {
    PAGED_CODE();
    *Interface = NULL;
    *Length = 0;
    *Configuration = Device->GetConfigurationDescriptor();
    ULONG total = Device->GetConfigurationDescriptorLength();
    if (*Configuration == NULL || total == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    PUSB_INTERFACE_DESCRIPTOR found = UsbFindInterfaceDescriptor(
        *Configuration, total, -1, -1, USB_DEVICE_CLASS_AUDIO, SubClass, -1);
    if (found != NULL) {
        *Interface = found;
        *Length = total - static_cast<ULONG>(reinterpret_cast<PUCHAR>(found) -
                                             reinterpret_cast<PUCHAR>(*Configuration));
    }
    return STATUS_SUCCESS;
}

// Finds the audio-control interface, keeps its number and parses its entities.
// PASSIVE_LEVEL. A function without one parses nothing and succeeds; the query's,
// the lookup's or the parser's failure otherwise.
NTSTATUS CUsbHalUac1::LoadControlEntities() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUSB_CONFIGURATION_DESCRIPTOR configuration = NULL;
    PUSB_INTERFACE_DESCRIPTOR control = NULL;
    ULONG length = 0;
    status = FindAudioInterface(device, 1, &configuration, &control, &length);
    if (NT_SUCCESS(status) && control != NULL) {
        m_ucControlInterface = control->bInterfaceNumber;
        status = ParseControlEntities(control, length);
    }
    device->Release();
    return status;
}

// LoadControlEntities for the first audio-streaming interface and the stream parser.
NTSTATUS CUsbHalUac1::LoadStreams() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUSB_CONFIGURATION_DESCRIPTOR configuration = NULL;
    PUSB_INTERFACE_DESCRIPTOR streaming = NULL;
    ULONG length = 0;
    status = FindAudioInterface(device, 2, &configuration, &streaming, &length);
    if (NT_SUCCESS(status) && streaming != NULL) {
        status = ParseStreams(configuration, streaming, length);
    }
    device->Release();
    return status;
}

NTSTATUS CUsbHalUac1::LoadAndResetDevice(PCSTR Name) {
    PAGED_CODE();
    NTSTATUS status = LoadControlEntities();
    if (NT_SUCCESS(status)) {
        status = LoadStreams();
    }
    if (NT_SUCCESS(status)) {
        status = ResetDevice();
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", Name, status);
    }
    return status;
}
