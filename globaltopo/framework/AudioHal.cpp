// CAudioHal: lists, lookups, initialisation and binding, callback object and power.
#include "AudioHal.h"

#include <ntstrsafe.h>

#include "ISelectorListener.h"
#include "IUacEngineHook.h"
#include "IUacType15.h"
#include "IUacType19.h"
#include "UacObjectType.h"

CAudioHal::CAudioHal(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter), m_pDeviceObject(NULL), m_pLowerDevice(NULL), m_pPhysicalDevice(NULL),
      m_ulPowerState(PowerDeviceUnspecified), m_pCallbackObject(NULL), m_pObjectList(NULL),
      m_pEngineList(NULL) {
    RtlZeroMemory(&m_Capabilities, sizeof(m_Capabilities));
}

// Releases every object and engine and the callback object. PASSIVE_LEVEL. The callback
// object is made temporary first so that its name goes with the last reference: a later
// HAL at the same address must not find this one's registrations under its name.
CAudioHal::~CAudioHal() {
    PAGED_CODE();
    ReleaseLists();
    if (m_pCallbackObject != NULL) {
        ObMakeTemporaryObject(m_pCallbackObject);
        ObDereferenceObject(m_pCallbackObject);
        m_pCallbackObject = NULL;
    }
}

// Answers IID_IUnknown and IID_IAudioHal with the IAudioHal face and
// IID_IAdapterPowerManagement with the power face, adding a reference. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS) CAudioHal::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IAudioHal)) {
        *Object = static_cast<IAudioHal*>(this);
    } else if (IsEqualGUID(Interface, IID_IAdapterPowerManagement)) {
        *Object = static_cast<IAdapterPowerManagement*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// Takes every object and engine off its list, releases it, and frees both lists.
// PASSIVE_LEVEL: the last reference of an object may free paged memory.
void CAudioHal::ReleaseLists() {
    PAGED_CODE();
    PVOID element = NULL;
    if (m_pObjectList != NULL) {
        while (m_pObjectList->RemoveHead(&element)) {
            static_cast<IUacObject*>(element)->Release();
        }
        delete m_pObjectList;
        m_pObjectList = NULL;
    }
    if (m_pEngineList != NULL) {
        while (m_pEngineList->RemoveHead(&element)) {
            static_cast<IStreamEngine*>(element)->Release();
        }
        delete m_pEngineList;
        m_pEngineList = NULL;
    }
}

// Copies the capability record whatever the index. Any IRQL.
// STATUS_INVALID_PARAMETER for a null Capabilities.
STDMETHODIMP_(NTSTATUS)
CAudioHal::GetEngineCapabilities(ULONG EngineIndex, PAUDIO_FEATURE_CAPS Capabilities) {
    UNREFERENCED_PARAMETER(EngineIndex);
    if (Capabilities == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Capabilities = m_Capabilities;
    return STATUS_SUCCESS;
}

// Copies the capability record, direction and kind ignored. Any IRQL.
// STATUS_INVALID_PARAMETER for a null Capabilities.
STDMETHODIMP_(NTSTATUS)
CAudioHal::GetCapabilities(ULONG Direction, ULONG TerminalKind, PAUDIO_FEATURE_CAPS Capabilities) {
    UNREFERENCED_PARAMETER(Direction);
    UNREFERENCED_PARAMETER(TerminalKind);
    if (Capabilities == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Capabilities = m_Capabilities;
    return STATUS_SUCCESS;
}

// The base HAL knows no component identity.
STDMETHODIMP_(NTSTATUS) CAudioHal::GetComponentId(PKSCOMPONENTID ComponentId) {
    UNREFERENCED_PARAMETER(ComponentId);
    return STATUS_INVALID_DEVICE_REQUEST;
}

STDMETHODIMP_(ULONG) CAudioHal::GetStreamEngineCount() {
    return m_pEngineList != NULL ? static_cast<ULONG>(m_pEngineList->GetCount()) : 0;
}

STDMETHODIMP_(ULONG) CAudioHal::GetObjectCount() {
    return m_pObjectList != NULL ? static_cast<ULONG>(m_pObjectList->GetCount()) : 0;
}

// Looks up an element by index, borrowed. Any IRQL (the lists change only during
// Initialize and the destructor). *Element is null on every failure:
// STATUS_UNSUCCESSFUL without a list, STATUS_INVALID_PARAMETER beyond the count.
static NTSTATUS GetListElement(PCOBJECTLIST List, ULONG Index, PVOID* Element) {
    if (Element == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Element = NULL;
    if (List == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Compared unsigned before GetAt sees it: a negative index would answer the head.
    if (Index >= static_cast<ULONG>(List->GetCount())) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!List->GetAt(static_cast<LONG>(Index), Element)) {
        *Element = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::GetStreamEngine(ULONG Index, IStreamEngine** Engine) {
    return GetListElement(m_pEngineList, Index, reinterpret_cast<PVOID*>(Engine));
}

STDMETHODIMP_(NTSTATUS) CAudioHal::GetObject(ULONG Index, IUacObject** Object) {
    return GetListElement(m_pObjectList, Index, reinterpret_cast<PVOID*>(Object));
}

// Appends Object to the object list with a reference of the list's. PASSIVE_LEVEL,
// during ConfigureDevice. STATUS_INVALID_PARAMETER for null, STATUS_UNSUCCESSFUL before
// Initialize made the list, STATUS_INSUFFICIENT_RESOURCES (nothing kept) without a node.
NTSTATUS CAudioHal::AddObject(IUacObject* Object) {
    PAGED_CODE();
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pObjectList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Object->AddRef();
    if (m_pObjectList->AddTail(Object) == NULL) {
        Object->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void CAudioHal::RemoveObjectsAfter(ULONG Count) {
    PAGED_CODE();
    if (m_pObjectList == NULL || Count >= GetObjectCount()) {
        return;
    }
    CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
    PVOID element = NULL;
    ULONG kept = 0;
    while (kept < Count && m_pObjectList->GetNext(&position, &element)) {
        ++kept;
    }
    while (position != NULL) {
        CObjectList::POSITION listed = position;
        if (!m_pObjectList->GetNext(&position, &element)) {
            break;
        }
        m_pObjectList->RemoveAt(listed);
        static_cast<IUacObject*>(element)->Release();
    }
}

// AddObject for the engine list.
NTSTATUS CAudioHal::AddStreamEngine(IStreamEngine* Engine) {
    PAGED_CODE();
    if (Engine == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pEngineList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Engine->AddRef();
    if (m_pEngineList->AddTail(Engine) == NULL) {
        Engine->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Finds the object with that id; when several carry it, the last in list order wins.
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL, with *Object null, when none matches.
NTSTATUS CAudioHal::FindObjectById(ULONG Id, IUacObject** Object) {
    PAGED_CODE();
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (m_pObjectList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
    PVOID element = NULL;
    while (m_pObjectList->GetNext(&position, &element)) {
        IUacObject* candidate = static_cast<IUacObject*>(element);
        if (candidate->GetId() == Id) {
            *Object = candidate;
        }
    }
    return *Object != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Sends every object's cached values to the device, in list order. PASSIVE_LEVEL.
// The first failure stops the walk and is returned; the objects after it are not applied.
NTSTATUS CAudioHal::ApplyAllObjects() {
    PAGED_CODE();
    if (m_pObjectList == NULL) {
        return STATUS_SUCCESS;
    }
    CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
    PVOID element = NULL;
    while (m_pObjectList->GetNext(&position, &element)) {
        NTSTATUS status = static_cast<IUacObject*>(element)->ApplyToDevice();
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s object %u failed to apply 0x%x\n", "CAudioHal::ApplyAllObjects",
                     static_cast<IUacObject*>(element)->GetId(), status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Creates the permanent, named callback object "\Callback\AudioHalAddr%p" of this HAL.
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without a name buffer, else the status of
// forming the name or of ExCreateCallback.
NTSTATUS CAudioHal::CreateCallbackObject() {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    PWSTR name = static_cast<PWSTR>(ExAllocatePoolWithTag(
        PagedPool, AUDIO_HAL_CALLBACK_NAME_CCH * sizeof(WCHAR), AUDIO_HAL_TEMP_TAG));
    if (name == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = RtlStringCchPrintfW(name, AUDIO_HAL_CALLBACK_NAME_CCH, L"\\Callback\\AudioHalAddr%p",
                                 static_cast<IAudioHal*>(this));
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    {
        UNICODE_STRING objectName;
        OBJECT_ATTRIBUTES attributes;
        RtlInitUnicodeString(&objectName, name);
        InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT,
                                   NULL, NULL);
        status = ExCreateCallback(&m_pCallbackObject, &attributes, TRUE, TRUE);
    }

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CAudioHal::CreateCallbackObject", status);
    }
    if (name != NULL) {
        ExFreePoolWithTag(name, AUDIO_HAL_TEMP_TAG);
    }
    return status;
}

// Creates the lists and the callback object, then runs the derived class's
// ConfigureDevice and BindObjects. PASSIVE_LEVEL. On failure every object and engine
// already listed is released and both lists are freed; the callback object stays until
// the destructor. STATUS_INVALID_DEVICE_STATE when the HAL is already initialised.
STDMETHODIMP_(NTSTATUS)
CAudioHal::Initialize(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject,
                      PDEVICE_OBJECT LowerDevice, PDEVICE_OBJECT PhysicalDevice) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    NTSTATUS status = STATUS_SUCCESS;

    // A second Initialize would orphan the lists of the first.
    if (m_pObjectList != NULL || m_pEngineList != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_pObjectList = new (NonPagedPoolNx, AUDIO_HAL_LIST_TAG) CObjectList();
    m_pEngineList = new (NonPagedPoolNx, AUDIO_HAL_LIST_TAG) CObjectList();
    if (m_pObjectList == NULL || m_pEngineList == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    // A failed Initialize keeps the callback object; a retry uses it again.
    if (m_pCallbackObject == NULL) {
        status = CreateCallbackObject();
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
    }
    m_pDeviceObject = DeviceObject;
    m_pLowerDevice = LowerDevice;
    m_pPhysicalDevice = PhysicalDevice;
    m_ulPowerState = PowerDeviceD0;

    status = ConfigureDevice();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = BindObjects();

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CAudioHal::Initialize", status);
        ReleaseLists();
    }
    return status;
}

// Starts every audio object in list order; their results are not looked at.
// PASSIVE_LEVEL. Always success.
STDMETHODIMP_(NTSTATUS) CAudioHal::Start() {
    PAGED_CODE();
    if (m_pObjectList != NULL) {
        CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
        PVOID element = NULL;
        while (m_pObjectList->GetNext(&position, &element)) {
            static_cast<IUacObject*>(element)->Start();
        }
    }
    return STATUS_SUCCESS;
}

// Stops every audio object in list order; their results are not looked at.
// PASSIVE_LEVEL. Always success, also before Initialize.
STDMETHODIMP_(NTSTATUS) CAudioHal::Stop() {
    PAGED_CODE();
    if (m_pObjectList != NULL) {
        CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
        PVOID element = NULL;
        while (m_pObjectList->GetNext(&position, &element)) {
            static_cast<IUacObject*>(element)->Stop();
        }
    }
    return STATUS_SUCCESS;
}

// Registers Callback on the HAL's callback object. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL
// without a callback object or when no registration is made; STATUS_INVALID_PARAMETER
// for a null Callback or Registration.
STDMETHODIMP_(NTSTATUS)
CAudioHal::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration) {
    PAGED_CODE();
    if (Registration == NULL || Callback == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Registration = NULL;
    if (m_pCallbackObject == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Registration = ExRegisterCallback(m_pCallbackObject, Callback, Context);
    return *Registration != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Removes a registration made by RegisterCallback. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a null registration.
STDMETHODIMP_(NTSTATUS) CAudioHal::UnregisterCallback(PVOID Registration) {
    PAGED_CODE();
    if (Registration == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ExUnregisterCallback(Registration);
    return STATUS_SUCCESS;
}

// Binds the selectors' listeners and the engines' hook objects, then sends every
// object's values to the device. PASSIVE_LEVEL. The first failure is returned: a
// binding that fails (a cycle in the device's graph among them) or an object that
// cannot be applied.
STDMETHODIMP_(NTSTATUS) CAudioHal::BindObjects() {
    PAGED_CODE();
    NTSTATUS status = BindSelectorListeners();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG engineCount = GetStreamEngineCount();
    for (ULONG index = 0; index < engineCount; ++index) {
        IStreamEngine* engine = NULL;
        status = GetStreamEngine(index, &engine);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = BindEngineObjects(engine);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return ApplyAllObjects();
}

// For every selector with at most AUDIO_HAL_MAX_SELECTOR_SOURCES sources, binds the
// chain upstream of each of its inputs. PASSIVE_LEVEL. The first failure is returned.
NTSTATUS CAudioHal::BindSelectorListeners() {
    PAGED_CODE();
    if (m_pObjectList == NULL) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
    PVOID element = NULL;
    while (NT_SUCCESS(status) && m_pObjectList->GetNext(&position, &element)) {
        IUacObject* object = static_cast<IUacObject*>(element);
        if (object->GetType() != UAC_OBJECT_TYPE_SELECTOR ||
            object->GetSourceCount() > AUDIO_HAL_MAX_SELECTOR_SOURCES) {
            continue;
        }
        ULONG sources[AUDIO_HAL_MAX_SELECTOR_SOURCES] = {};
        ULONG sourceCount = AUDIO_HAL_MAX_SELECTOR_SOURCES;
        status = object->GetSources(&sourceCount, sources);
        if (!NT_SUCCESS(status)) {
            break;
        }
        IUacSelector* selector = NULL;
        status = object->QueryInterface(IID_IUacSelector, reinterpret_cast<PVOID*>(&selector));
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s selector %u has no selector interface 0x%x\n",
                     "CAudioHal::BindSelectorListeners", object->GetId(), status);
            break;
        }
        for (ULONG input = 0; input < sourceCount && NT_SUCCESS(status); ++input) {
            status = BindSelectorInput(input + 1, selector, sources[input]);
        }
        selector->Release();
    }
    return status;
}

// One link of the chain upstream of a selector input: the object with that id when it
// has exactly one source, with that source's id in *SourceId; NULL where the chain ends
// (no such object, or one with no source or several). PASSIVE_LEVEL.
IUacObject* CAudioHal::ChainLink(ULONG Id, PULONG SourceId) {
    PAGED_CODE();
    IUacObject* object = NULL;
    if (!NT_SUCCESS(FindObjectById(Id, &object)) || object->GetSourceCount() != 1) {
        return NULL;
    }
    ULONG count = 1;
    if (!NT_SUCCESS(object->GetSources(&count, SourceId)) || count != 1) {
        return NULL;
    }
    return object;
}

// Makes every object on the chain upstream of selector input Input (the single-source
// objects from SourceId on) a listener of that input, the farthest first; each is told
// its input number and the selection current when it is bound, and objects that do not
// follow selectors are passed over. PASSIVE_LEVEL. The chain is walked without
// recursion: one longer than the object count loops, and the device's graph is refused
// with STATUS_DEVICE_DATA_ERROR; otherwise the first failure is returned.
NTSTATUS CAudioHal::BindSelectorInput(ULONG Input, IUacSelector* Selector, ULONG SourceId) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    IUacObject** chain = NULL;
    ULONG length = 0;
    ULONG limit = GetObjectCount();
    ULONG id = SourceId;

    while (ChainLink(id, &id) != NULL) {
        if (length == limit) {
            DbgPrint("%s input %u: the objects upstream of id %u form a cycle\n",
                     "CAudioHal::BindSelectorInput", Input, SourceId);
            status = STATUS_DEVICE_DATA_ERROR;
            goto Exit;
        }
        ++length;
    }
    if (length == 0) {
        goto Exit;
    }
    // Kept so that the farthest object can be bound first.
    chain = static_cast<IUacObject**>(
        ExAllocatePoolWithTag(PagedPool, length * sizeof(IUacObject*), AUDIO_HAL_TEMP_TAG));
    if (chain == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    id = SourceId;
    for (ULONG position = 0; position < length; ++position) {
        chain[position] = ChainLink(id, &id);
    }

    for (ULONG position = length; position > 0 && NT_SUCCESS(status); --position) {
        IUacObject* object = chain[position - 1];
        ULONG selection = 0;
        status = Selector->GetSelection(&selection);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ISelectorListener* listener = NULL;
        if (!NT_SUCCESS(object->QueryInterface(IID_ISelectorListener,
                                               reinterpret_cast<PVOID*>(&listener)))) {
            continue;
        }
        status = Selector->AddListener(listener);
        if (NT_SUCCESS(status)) {
            status = listener->SetSelectorInput(Input);
        }
        if (NT_SUCCESS(status)) {
            status = listener->OnSelectionChanged(selection);
        }
        listener->Release();
    }

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s input %u from id %u failed 0x%x\n", "CAudioHal::BindSelectorInput", Input,
                 SourceId, status);
    }
    if (chain != NULL) {
        ExFreePoolWithTag(chain, AUDIO_HAL_TEMP_TAG);
    }
    return status;
}

// Gives the objects of one engine that carry a hook interface their engine: a capture
// engine's IUacType15 (or else IUacType19) objects the engine itself, a render
// engine's IUacEngineHook objects a 0. PASSIVE_LEVEL. The first failure is returned.
NTSTATUS CAudioHal::BindEngineObjects(IStreamEngine* Engine) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN capture = Engine->IsCapture() != 0;
    ULONG objectCount = Engine->GetObjectCount();
    for (ULONG index = 0; index < objectCount && NT_SUCCESS(status); ++index) {
        IUacObject* object = NULL;
        status = Engine->GetObject(index, &object);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (capture) {
            IUacType15* type15 = NULL;
            IUacType19* type19 = NULL;
            if (NT_SUCCESS(
                    object->QueryInterface(IID_IUacType15, reinterpret_cast<PVOID*>(&type15)))) {
                status = type15->BindStreamEngine(Engine);
                type15->Release();
            } else if (NT_SUCCESS(object->QueryInterface(IID_IUacType19,
                                                         reinterpret_cast<PVOID*>(&type19)))) {
                status = type19->BindStreamEngine(Engine);
                type19->Release();
            }
        } else {
            IUacEngineHook* hook = NULL;
            if (NT_SUCCESS(
                    object->QueryInterface(IID_IUacEngineHook, reinterpret_cast<PVOID*>(&hook)))) {
                status = hook->BindRenderEngine(0);
                hook->Release();
            }
        }
    }
    return status;
}

// Follows a device power change: nothing when the state does not change; on the way
// to D0 every object's cached values go to the device first; D0 to D3 are stored, other
// values ignored. PASSIVE_LEVEL.
STDMETHODIMP_(void) CAudioHal::PowerChangeState(POWER_STATE NewState) {
    PAGED_CODE();
    ULONG state = static_cast<ULONG>(NewState.DeviceState);
    if (state == m_ulPowerState) {
        return;
    }
    if (state == PowerDeviceD0) {
        // A device that lost its values while powered down gets them back; a failure is
        // already reported and leaves nothing to undo.
        ApplyAllObjects();
    }
    if (state >= PowerDeviceD0 && state <= PowerDeviceD3) {
        m_ulPowerState = state;
    }
}

STDMETHODIMP_(NTSTATUS) CAudioHal::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    UNREFERENCED_PARAMETER(NewStateQuery);
    return STATUS_SUCCESS;
}

// The device may go without warning (it is unplugged): PnP must not report it.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for null capabilities.
STDMETHODIMP_(NTSTATUS) CAudioHal::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    if (PowerDeviceCaps == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PowerDeviceCaps->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}
