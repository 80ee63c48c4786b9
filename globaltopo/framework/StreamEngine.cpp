// CStreamEngine: lifetime, name, terminal kind, formats, objects, callback object, and
// the client and node lists.
#include "StreamEngine.h"

#include "common/dsp/DspSrcDesign.h"

#include <ntstrsafe.h>

#include "IUacConnector.h"
#include "IUacTerminal.h"
#include "UacObjectType.h"

CStreamEngine::CStreamEngine(PUNKNOWN UnknownOuter, ULONG StreamNumber)
    : CUnknown(UnknownOuter), m_ulStreamNumber(StreamNumber), m_ulCapture(0), m_pwszName(NULL),
      m_pWavePort(NULL), m_bWaveConnected(FALSE), m_pfnCreateMiniport(NULL), m_pTopologyPort(NULL),
      m_pTopologyMiniport(NULL), m_ulTopologyPin(0), m_pSrcDesign(NULL), m_pEffectNodeList(NULL),
      m_pObjectList(NULL), m_pFormatList(NULL), m_pStereoFormatList(NULL),
      m_pRegisteredClientList(NULL), m_pActiveClientList(NULL), m_pAttachedClientList(NULL),
      m_pClientNodeList(NULL), m_pTapNodeList(NULL), m_pWorkBuffer(NULL), m_ppChannelBuffers(NULL),
      m_pCallbackObject(NULL) {
    RtlZeroMemory(&m_PortClassId, sizeof(m_PortClassId));
    RtlZeroMemory(&m_CurrentWaveFormat, sizeof(m_CurrentWaveFormat));
    // Initialize sets it up again; until then the destructor may take it.
    KeInitializeSpinLock(&m_ListLock);
}

// Waits for the last client to go, then releases the nodes, buffers, objects, formats,
// lists, callback object and ports. PASSIVE_LEVEL. Clients unregister themselves when
// their streams close; their records use the node lists and buffers, so nothing is
// released while one is listed.
CStreamEngine::~CStreamEngine() {
    PAGED_CODE();
    WaitForClientsToLeave();
    FreeLists();
    if (m_pCallbackObject != NULL) {
        // Temporary first, so that the name goes with the last reference: a later engine
        // at the same address must not find this one's registrations under its name.
        ObMakeTemporaryObject(m_pCallbackObject);
        ObDereferenceObject(m_pCallbackObject);
        m_pCallbackObject = NULL;
    }
    if (m_pWavePort != NULL) {
        m_pWavePort->Release();
        m_pWavePort = NULL;
    }
    if (m_pTopologyPort != NULL) {
        m_pTopologyPort->Release();
        m_pTopologyPort = NULL;
    }
    CDspSrcDesign::Release(m_pSrcDesign);
    m_pSrcDesign = NULL;
}

void CStreamEngine::WaitForClientsToLeave() {
    PAGED_CODE();
    PCOBJECTLIST clientLists[] = {m_pAttachedClientList, m_pActiveClientList,
                                  m_pRegisteredClientList};
    for (ULONG index = 0; index < ARRAYSIZE(clientLists); ++index) {
        while (clientLists[index] != NULL && !clientLists[index]->IsEmpty()) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10000LL * STREAM_ENGINE_CLIENT_POLL_MS;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
}

// Answers IID_IUnknown and IID_IStreamEngine with the IStreamEngine face and a
// reference. Any IRQL. STATUS_INVALID_PARAMETER, with *Object cleared, for anything
// else: derived engines ask this after their own interfaces.
STDMETHODIMP_(NTSTATUS)
CStreamEngine::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (!IsEqualGUID(Interface, IID_IUnknown) && !IsEqualGUID(Interface, IID_IStreamEngine)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = static_cast<IStreamEngine*>(this);
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// Frees every record of a format list and the list. PASSIVE_LEVEL.
static void FreeFormatList(PCOBJECTLIST* List) {
    if (*List == NULL) {
        return;
    }
    PVOID element = NULL;
    while ((*List)->RemoveHead(&element)) {
        ExFreePoolWithTag(element, STREAM_ENGINE_TAG);
    }
    delete *List;
    *List = NULL;
}

// Empties and frees every list, the processing buffers and the name. PASSIVE_LEVEL, with
// no client listed. Node references are dropped outside the list lock.
void CStreamEngine::FreeLists() {
    PAGED_CODE();
    PVOID element = NULL;
    ReleaseNodeList(m_pEffectNodeList);
    ReleaseNodeList(m_pClientNodeList);
    ReleaseNodeList(m_pTapNodeList);
    if (m_ppChannelBuffers != NULL) {
        for (ULONG channel = 0; channel < STREAM_ENGINE_MAX_CHANNELS; ++channel) {
            if (m_ppChannelBuffers[channel] != NULL) {
                ExFreePoolWithTag(m_ppChannelBuffers[channel], STREAM_ENGINE_TAG);
            }
        }
        ExFreePoolWithTag(m_ppChannelBuffers, STREAM_ENGINE_TAG);
        m_ppChannelBuffers = NULL;
    }
    if (m_pWorkBuffer != NULL) {
        ExFreePoolWithTag(m_pWorkBuffer, STREAM_ENGINE_TAG);
        m_pWorkBuffer = NULL;
    }
    if (m_pObjectList != NULL) {
        while (m_pObjectList->RemoveHead(&element)) {
            static_cast<IUacObject*>(element)->Release();
        }
    }
    FreeFormatList(&m_pFormatList);
    FreeFormatList(&m_pStereoFormatList);

    PCOBJECTLIST* lists[] = {&m_pEffectNodeList,   &m_pObjectList,         &m_pRegisteredClientList,
                             &m_pActiveClientList, &m_pAttachedClientList, &m_pClientNodeList,
                             &m_pTapNodeList};
    for (ULONG index = 0; index < ARRAYSIZE(lists); ++index) {
        if (*lists[index] != NULL) {
            delete *lists[index];
            *lists[index] = NULL;
        }
    }
    if (m_pwszName != NULL) {
        ExFreePoolWithTag(m_pwszName, STREAM_ENGINE_TAG);
        m_pwszName = NULL;
    }
}

// Creates the permanent, named callback object "\Callback\StreamEngineAddr%p" of this
// engine. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without a name buffer, else the
// status of forming the name or of ExCreateCallback.
NTSTATUS CStreamEngine::CreateCallbackObject() {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    PWSTR name = static_cast<PWSTR>(ExAllocatePoolWithTag(
        PagedPool, STREAM_ENGINE_NAME_CCH * sizeof(WCHAR), STREAM_ENGINE_TAG));
    if (name == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = RtlStringCchPrintfW(name, STREAM_ENGINE_NAME_CCH, L"\\Callback\\StreamEngineAddr%p",
                                 static_cast<IStreamEngine*>(this));
    if (NT_SUCCESS(status)) {
        UNICODE_STRING objectName;
        OBJECT_ATTRIBUTES attributes;
        RtlInitUnicodeString(&objectName, name);
        InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT,
                                   NULL, NULL);
        status = ExCreateCallback(&m_pCallbackObject, &attributes, TRUE, TRUE);
    }
    ExFreePoolWithTag(name, STREAM_ENGINE_TAG);
    return status;
}

// Stores the direction and creates the nine lists, the name buffer and the callback
// object. PASSIVE_LEVEL. On failure nothing of it stays, so Initialize may run again:
// STATUS_INSUFFICIENT_RESOURCES for a list or the name, else the callback's status;
// STATUS_INVALID_DEVICE_STATE when the engine is already initialised.
STDMETHODIMP_(NTSTATUS) CStreamEngine::Initialize(ULONG Capture) {
    PAGED_CODE();
    if (m_pObjectList != NULL || m_pCallbackObject != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_ulCapture = Capture != 0 ? 1 : 0;

    NTSTATUS status = STATUS_SUCCESS;
    PCOBJECTLIST* lists[] = {&m_pEffectNodeList,     &m_pObjectList,           &m_pFormatList,
                             &m_pStereoFormatList,   &m_pRegisteredClientList, &m_pActiveClientList,
                             &m_pAttachedClientList, &m_pClientNodeList,       &m_pTapNodeList};
    for (ULONG index = 0; index < ARRAYSIZE(lists); ++index) {
        *lists[index] = new (NonPagedPoolNx, STREAM_ENGINE_TAG) CObjectList();
        if (*lists[index] == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
    }
    m_pwszName = static_cast<PWSTR>(ExAllocatePoolWithTag(
        PagedPool, STREAM_ENGINE_NAME_CCH * sizeof(WCHAR), STREAM_ENGINE_TAG));
    if (m_pwszName == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    m_pwszName[0] = L'\0';
    // Nothing in the driver notifies it; components outside may register on it.
    status = CreateCallbackObject();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    KeInitializeSpinLock(&m_ListLock);

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CStreamEngine::Initialize", status);
        FreeLists();
    }
    return status;
}

// Names the engine, under the wave-filter lock: the wave filter is registered under the
// name. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER, keeping the old name, for a null name or
// one longer than STREAM_ENGINE_NAME_CCH_MAX characters; STATUS_INVALID_DEVICE_STATE
// before Initialize.
STDMETHODIMP_(NTSTATUS) CStreamEngine::SetName(PCWSTR Name) {
    PAGED_CODE();
    m_WaveFilterLock.Lock();
    NTSTATUS status = SetNameLocked(Name);
    m_WaveFilterLock.Unlock();
    return status;
}

// SetName's work, under the wave-filter lock. PASSIVE_LEVEL.
NTSTATUS CStreamEngine::SetNameLocked(PCWSTR Name) {
    PAGED_CODE();
    if (Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pwszName == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    size_t length = 0;
    if (!NT_SUCCESS(RtlStringCchLengthW(Name, STREAM_ENGINE_NAME_CCH, &length))) {
        return STATUS_INVALID_PARAMETER;
    }
    return RtlStringCchCopyW(m_pwszName, STREAM_ENGINE_NAME_CCH, Name);
}

// Copies the name into a buffer of STREAM_ENGINE_NAME_CCH characters, under the
// wave-filter lock so that a renaming is never seen half done. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for null; STATUS_INVALID_DEVICE_STATE before Initialize.
STDMETHODIMP_(NTSTATUS) CStreamEngine::GetName(PWSTR Name) {
    PAGED_CODE();
    if (Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_WaveFilterLock.Lock();
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    if (m_pwszName == NULL) {
        Name[0] = L'\0';
    } else {
        status = RtlStringCchCopyW(Name, STREAM_ENGINE_NAME_CCH, m_pwszName);
    }
    m_WaveFilterLock.Unlock();
    return status;
}

// The engine's TERMINAL_KIND, from its objects. PASSIVE_LEVEL.
// Render: a connector's current value decides; without one, the last output terminal.
// Capture: the first non-zero input kind, except that S/PDIF yields to a later other
// kind; two or more inputs of kinds other than S/PDIF make a recording path ("Rec").
STDMETHODIMP_(ULONG) CStreamEngine::GetTerminalKind() {
    PAGED_CODE();
    ULONG kind = TERMINAL_KIND_STREAM;
    ULONG otherKinds = 0;
    if (m_pObjectList == NULL) {
        return kind;
    }
    CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
    PVOID element = NULL;
    while (m_pObjectList->GetNext(&position, &element)) {
        IUacObject* object = static_cast<IUacObject*>(element);
        ULONG type = object->GetType();
        if (!m_ulCapture && type == UAC_OBJECT_TYPE_CONNECTOR) {
            IUacConnector* connector = NULL;
            if (NT_SUCCESS(object->QueryInterface(IID_IUacConnector,
                                                  reinterpret_cast<PVOID*>(&connector)))) {
                ULONG value = TERMINAL_KIND_STREAM;
                NTSTATUS status = connector->GetValue(&value);
                connector->Release();
                return NT_SUCCESS(status) ? value : kind;
            }
            continue;
        }
        ULONG wanted =
            m_ulCapture ? UAC_OBJECT_TYPE_INPUT_TERMINAL : UAC_OBJECT_TYPE_OUTPUT_TERMINAL;
        if (type != wanted) {
            continue;
        }
        IUacTerminal* terminal = NULL;
        if (!NT_SUCCESS(
                object->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG terminalKind = TERMINAL_KIND_STREAM;
        if (!NT_SUCCESS(terminal->GetKind(&terminalKind))) {
            terminalKind = TERMINAL_KIND_STREAM;
        }
        terminal->Release();
        if (!m_ulCapture) {
            kind = terminalKind;
            continue;
        }
        if (terminalKind == TERMINAL_KIND_STREAM) {
            continue;
        }
        if (terminalKind != TERMINAL_KIND_SPDIF) {
            ++otherKinds;
        }
        if (kind == TERMINAL_KIND_STREAM ||
            (kind == TERMINAL_KIND_SPDIF && terminalKind != TERMINAL_KIND_SPDIF)) {
            kind = terminalKind;
        }
    }
    return otherKinds > 1 ? static_cast<ULONG>(TERMINAL_KIND_RECORD) : kind;
}

// Render engines whose endpoint is a two-channel device offer only the formats that
// reach it as stereo (ReachesStereoEndpoint).
PCOBJECTLIST CStreamEngine::DisplayedFormatList() {
    if (!m_ulCapture) {
        switch (GetTerminalKind()) {
        case TERMINAL_KIND_HEADPHONES:
        case TERMINAL_KIND_SPDIF:
        case TERMINAL_KIND_HEADSET:
        case TERMINAL_KIND_FRONT_HEADPHONES:
            return m_pStereoFormatList;
        default:
            break;
        }
    }
    return m_pFormatList;
}

STDMETHODIMP_(ULONG) CStreamEngine::GetFormatCount() {
    PAGED_CODE();
    PCOBJECTLIST list = DisplayedFormatList();
    return list != NULL ? static_cast<ULONG>(list->GetCount()) : 0;
}

// Copies the 40-byte record Index of the list GetFormatCount counts. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL without a list, STATUS_INVALID_PARAMETER for a null Format or an
// index not below the count.
STDMETHODIMP_(NTSTATUS) CStreamEngine::GetFormat(ULONG Index, PWAVEFORMATEXTENSIBLE Format) {
    PAGED_CODE();
    PCOBJECTLIST list = DisplayedFormatList();
    PVOID record = NULL;
    if (list == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Format == NULL || Index >= static_cast<ULONG>(list->GetCount()) ||
        !list->GetAt(static_cast<LONG>(Index), &record)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Format, record, sizeof(WAVEFORMATEXTENSIBLE));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CStreamEngine::GetObjectCount() {
    return m_pObjectList != NULL ? static_cast<ULONG>(m_pObjectList->GetCount()) : 0;
}

// A borrowed object by index. Any IRQL (the list changes only while the engine is
// built). *Object is null on failure: STATUS_UNSUCCESSFUL without a list,
// STATUS_INVALID_PARAMETER beyond the count.
STDMETHODIMP_(NTSTATUS) CStreamEngine::GetObject(ULONG Index, IUacObject** Object) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (m_pObjectList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PVOID element = NULL;
    if (Index >= static_cast<ULONG>(m_pObjectList->GetCount()) ||
        !m_pObjectList->GetAt(static_cast<LONG>(Index), &element)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = static_cast<IUacObject*>(element);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CStreamEngine::SetMiniportCreator(PFNCREATEWAVEMINIPORT Creator, REFCLSID PortClassId) {
    PAGED_CODE();
    if (Creator == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    m_pfnCreateMiniport = Creator;
    m_PortClassId = PortClassId;
    return STATUS_SUCCESS;
}

// Keeps the topology port (referenced) and its miniport's naming interface (not
// referenced: the port keeps the miniport). PASSIVE_LEVEL. STATUS_NO_SUCH_DEVICE for a
// null argument; the query's status when the miniport has no ISubdeviceName, with the
// previous topology kept.
STDMETHODIMP_(NTSTATUS)
CStreamEngine::SetTopology(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport) {
    PAGED_CODE();
    if (TopologyPort == NULL || TopologyMiniport == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    ISubdeviceName* naming = NULL;
    NTSTATUS status =
        TopologyMiniport->QueryInterface(IID_ISubdeviceName, reinterpret_cast<PVOID*>(&naming));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    naming->Release();
    TopologyPort->AddRef();
    if (m_pTopologyPort != NULL) {
        m_pTopologyPort->Release();
    }
    m_pTopologyPort = TopologyPort;
    m_pTopologyMiniport = naming;
    return STATUS_SUCCESS;
}

// Completes or matches a caller's format against the engine's records. PASSIVE_LEVEL.
// Extensible: success when a record equals all 40 bytes; STATUS_INVALID_PARAMETER when
// cbSize says the caller's format is shorter than that. Plain: the first record with the
// same channels, rate, bits and tag gives its first 16 bytes, with the caller's tag and a
// cbSize of 0 (18 bytes written). STATUS_NO_MATCH otherwise.
STDMETHODIMP_(NTSTATUS) CStreamEngine::FindFormat(PWAVEFORMATEX Format) {
    PAGED_CODE();
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pFormatList == NULL) {
        return STATUS_NO_MATCH;
    }
    BOOLEAN extensible = Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (extensible && Format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return STATUS_INVALID_PARAMETER;
    }
    CObjectList::POSITION position = m_pFormatList->GetHeadPosition();
    PVOID element = NULL;
    while (m_pFormatList->GetNext(&position, &element)) {
        PWAVEFORMATEXTENSIBLE record = static_cast<PWAVEFORMATEXTENSIBLE>(element);
        if (extensible) {
            if (RtlEqualMemory(record, Format, sizeof(WAVEFORMATEXTENSIBLE))) {
                return STATUS_SUCCESS;
            }
            continue;
        }
        if (record->Format.nChannels == Format->nChannels &&
            record->Format.nSamplesPerSec == Format->nSamplesPerSec &&
            record->Format.wBitsPerSample == Format->wBitsPerSample &&
            static_cast<USHORT>(record->SubFormat.Data1) == Format->wFormatTag) {
            WORD tag = Format->wFormatTag;
            RtlCopyMemory(Format, record, FIELD_OFFSET(WAVEFORMATEX, cbSize));
            Format->wFormatTag = tag;
            Format->cbSize = 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// Registers a callback on the engine's callback object. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a null out pointer; STATUS_UNSUCCESSFUL without a
// callback object or when no registration is made.
STDMETHODIMP_(NTSTATUS)
CStreamEngine::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration) {
    PAGED_CODE();
    if (Registration == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Registration = NULL;
    if (m_pCallbackObject == NULL || Callback == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Registration = ExRegisterCallback(m_pCallbackObject, Callback, Context);
    return *Registration != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::UnregisterCallback(PVOID Registration) {
    PAGED_CODE();
    if (Registration == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ExUnregisterCallback(Registration);
    return STATUS_SUCCESS;
}

// The base engine has no device state to change.
STDMETHODIMP_(NTSTATUS) CStreamEngine::SetPowerState(POWER_STATE NewState) {
    UNREFERENCED_PARAMETER(NewState);
    return STATUS_SUCCESS;
}

// Appends an audio object with the list's reference; an object that is also a
// processing node joins the effect nodes. PASSIVE_LEVEL. An object whose id is listed
// already is not added (success). STATUS_INVALID_PARAMETER for null,
// STATUS_INVALID_DEVICE_STATE before Initialize, STATUS_INSUFFICIENT_RESOURCES with
// nothing kept when a node cannot be allocated.
NTSTATUS CStreamEngine::AddObject(IUacObject* Object) {
    PAGED_CODE();
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pObjectList == NULL || m_pEffectNodeList == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG id = Object->GetId();
    CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
    PVOID element = NULL;
    while (m_pObjectList->GetNext(&position, &element)) {
        if (static_cast<IUacObject*>(element)->GetId() == id) {
            return STATUS_SUCCESS;
        }
    }

    IDspNode* node = NULL;
    if (!NT_SUCCESS(Object->QueryInterface(IID_IDspNode, reinterpret_cast<PVOID*>(&node)))) {
        node = NULL;
    }
    Object->AddRef();
    CObjectList::POSITION objectPosition = m_pObjectList->AddTail(Object);
    BOOLEAN nodeAdded = TRUE;
    if (objectPosition != NULL && node != NULL) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&m_ListLock, &oldIrql);
        nodeAdded = m_pEffectNodeList->AddTail(node) != NULL;
        KeReleaseSpinLock(&m_ListLock, oldIrql);
    }
    if (objectPosition != NULL && nodeAdded) {
        return STATUS_SUCCESS;
    }
    if (objectPosition != NULL) {
        m_pObjectList->RemoveAt(objectPosition);
    }
    if (node != NULL) {
        node->Release();
    }
    Object->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Appends a processing node run on every buffer, with the list's reference.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for null, STATUS_INVALID_DEVICE_STATE before
// Initialize, STATUS_INSUFFICIENT_RESOURCES (nothing kept) without a list node.
NTSTATUS CStreamEngine::AddEffectNode(IDspNode* Node) {
    PAGED_CODE();
    return AddNode(m_pEffectNodeList, Node);
}

// Appends a 40-byte copy of Format to the format list and, for two channels, another to
// the stereo list. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for null,
// STATUS_INVALID_DEVICE_STATE before Initialize, STATUS_INSUFFICIENT_RESOURCES with
// neither list changed when a copy or a node cannot be allocated.
NTSTATUS CStreamEngine::AddFormatRecord(const WAVEFORMATEXTENSIBLE* Format) {
    PAGED_CODE();
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pFormatList == NULL || m_pStereoFormatList == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    BOOLEAN stereo = ReachesStereoEndpoint(Format);
    CObjectList::POSITION position = NULL;
    PVOID record =
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEXTENSIBLE), STREAM_ENGINE_TAG);
    PVOID stereoRecord =
        stereo
            ? ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEXTENSIBLE), STREAM_ENGINE_TAG)
            : NULL;
    if (record == NULL || (stereo && stereoRecord == NULL)) {
        goto Exit;
    }
    RtlCopyMemory(record, Format, sizeof(WAVEFORMATEXTENSIBLE));
    position = m_pFormatList->AddTail(record);
    if (position == NULL) {
        goto Exit;
    }
    if (stereo) {
        RtlCopyMemory(stereoRecord, Format, sizeof(WAVEFORMATEXTENSIBLE));
        if (m_pStereoFormatList->AddTail(stereoRecord) == NULL) {
            m_pFormatList->RemoveAt(position);
            goto Exit;
        }
    }
    return STATUS_SUCCESS;

Exit:
    if (record != NULL) {
        ExFreePoolWithTag(record, STREAM_ENGINE_TAG);
    }
    if (stereoRecord != NULL) {
        ExFreePoolWithTag(stereoRecord, STREAM_ENGINE_TAG);
    }
    return status;
}

// Removes the matching records of one list. PASSIVE_LEVEL. How many went.
static ULONG RemoveMatchingRecords(PCOBJECTLIST List,
                                   BOOLEAN (*Matches)(const WAVEFORMATEXTENSIBLE* Format)) {
    ULONG removed = 0;
    if (List == NULL) {
        return 0;
    }
    CObjectList::POSITION position = List->GetHeadPosition();
    while (position != NULL) {
        CObjectList::POSITION current = position;
        PVOID element = NULL;
        if (!List->GetNext(&position, &element)) {
            break;
        }
        if (Matches(static_cast<const WAVEFORMATEXTENSIBLE*>(element))) {
            List->RemoveAt(current);
            ExFreePoolWithTag(element, STREAM_ENGINE_TAG);
            ++removed;
        }
    }
    return removed;
}

ULONG CStreamEngine::RemoveFormatRecords(BOOLEAN (*Matches)(const WAVEFORMATEXTENSIBLE* Format)) {
    PAGED_CODE();
    if (Matches == NULL) {
        return 0;
    }
    RemoveMatchingRecords(m_pStereoFormatList, Matches);
    return RemoveMatchingRecords(m_pFormatList, Matches);
}

// Allocates whichever processing buffer is still missing. PASSIVE_LEVEL, before the
// engine first runs. Success only when the work buffer and all eight channel buffers
// exist; what was allocated stays for a later call or the destructor.
NTSTATUS CStreamEngine::AllocateProcessBuffers() {
    PAGED_CODE();
    if (m_pWorkBuffer == NULL) {
        m_pWorkBuffer = static_cast<FLOAT*>(ExAllocatePoolWithTag(
            NonPagedPoolNx, STREAM_ENGINE_WORK_BUFFER_BYTES, STREAM_ENGINE_TAG));
    }
    if (m_ppChannelBuffers == NULL) {
        m_ppChannelBuffers = static_cast<FLOAT**>(ExAllocatePoolWithTag(
            NonPagedPoolNx, STREAM_ENGINE_MAX_CHANNELS * sizeof(FLOAT*), STREAM_ENGINE_TAG));
        if (m_ppChannelBuffers == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(m_ppChannelBuffers, STREAM_ENGINE_MAX_CHANNELS * sizeof(FLOAT*));
    }
    BOOLEAN complete = m_pWorkBuffer != NULL;
    for (ULONG channel = 0; channel < STREAM_ENGINE_MAX_CHANNELS; ++channel) {
        if (m_ppChannelBuffers[channel] == NULL) {
            m_ppChannelBuffers[channel] = static_cast<FLOAT*>(ExAllocatePoolWithTag(
                NonPagedPoolNx, STREAM_ENGINE_CHUNK_FRAMES * sizeof(FLOAT), STREAM_ENGINE_TAG));
        }
        if (m_ppChannelBuffers[channel] == NULL) {
            complete = FALSE;
        }
    }
    return complete ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// ---------------------------------------------------------------- client lists

// The first record of List registered as Registration, unlinked when Remove is set.
// Up to DISPATCH_LEVEL; takes the list lock. Null when there is none.
PCYCLIC_CLIENT CStreamEngine::FindClient(PCOBJECTLIST List, PVOID Registration, BOOLEAN Remove) {
    if (List == NULL) {
        return NULL;
    }
    PCYCLIC_CLIENT found = NULL;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    CObjectList::POSITION position = List->GetHeadPosition();
    while (position != NULL) {
        CObjectList::POSITION current = position;
        PVOID element = NULL;
        List->GetNext(&position, &element);
        PCYCLIC_CLIENT client = static_cast<PCYCLIC_CLIENT>(element);
        if (client->Registration == Registration) {
            found = client;
            if (Remove) {
                List->RemoveAt(current);
            }
            break;
        }
    }
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return found;
}

// Inserts Client ahead of the first record whose kind is not above its own, so the head
// is the highest kind and, among equal kinds, the newest. Up to DISPATCH_LEVEL; takes
// the list lock. STATUS_INVALID_PARAMETER for null or a record already listed,
// STATUS_INSUFFICIENT_RESOURCES without a node.
NTSTATUS CStreamEngine::InsertClientByKind(PCOBJECTLIST List, PCYCLIC_CLIENT Client) {
    if (Client == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (List == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    CObjectList::POSITION before = NULL;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    CObjectList::POSITION position = List->GetHeadPosition();
    while (position != NULL) {
        CObjectList::POSITION current = position;
        PVOID element = NULL;
        List->GetNext(&position, &element);
        PCYCLIC_CLIENT listed = static_cast<PCYCLIC_CLIENT>(element);
        if (listed == Client) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (before == NULL && listed->Kind <= Client->Kind) {
            before = current;
        }
    }
    if (NT_SUCCESS(status)) {
        CObjectList::POSITION added =
            before != NULL ? List->InsertBefore(before, Client) : List->AddTail(Client);
        if (added == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return status;
}

PCYCLIC_CLIENT CStreamEngine::GetTopClient(PCOBJECTLIST List) {
    if (List == NULL) {
        return NULL;
    }
    PVOID element = NULL;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    if (!List->GetHead(&element)) {
        element = NULL;
    }
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return static_cast<PCYCLIC_CLIENT>(element);
}

// Appends a registered client. Up to DISPATCH_LEVEL. STATUS_INVALID_PARAMETER for null,
// STATUS_INSUFFICIENT_RESOURCES without a node.
NTSTATUS CStreamEngine::AddRegisteredClient(PCYCLIC_CLIENT Client) {
    if (Client == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pRegisteredClientList == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    BOOLEAN added = m_pRegisteredClientList->AddTail(Client) != NULL;
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return added ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

PCYCLIC_CLIENT CStreamEngine::FindRegisteredClient(PVOID Registration) {
    return FindClient(m_pRegisteredClientList, Registration, FALSE);
}

PCYCLIC_CLIENT CStreamEngine::FindActiveClient(PVOID Registration) {
    return FindClient(m_pActiveClientList, Registration, FALSE);
}

PCYCLIC_CLIENT CStreamEngine::FindAttachedClient(PVOID Registration) {
    return FindClient(m_pAttachedClientList, Registration, FALSE);
}

PCYCLIC_CLIENT CStreamEngine::RemoveRegisteredClient(PVOID Registration) {
    return FindClient(m_pRegisteredClientList, Registration, TRUE);
}

PCYCLIC_CLIENT CStreamEngine::RemoveActiveClient(PVOID Registration) {
    return FindClient(m_pActiveClientList, Registration, TRUE);
}

PCYCLIC_CLIENT CStreamEngine::RemoveAttachedClient(PVOID Registration) {
    return FindClient(m_pAttachedClientList, Registration, TRUE);
}

NTSTATUS CStreamEngine::InsertActiveClient(PCYCLIC_CLIENT Client) {
    return InsertClientByKind(m_pActiveClientList, Client);
}

NTSTATUS CStreamEngine::InsertAttachedClient(PCYCLIC_CLIENT Client) {
    return InsertClientByKind(m_pAttachedClientList, Client);
}

PCYCLIC_CLIENT CStreamEngine::GetTopActiveClient() {
    return GetTopClient(m_pActiveClientList);
}

PCYCLIC_CLIENT CStreamEngine::GetTopAttachedClient() {
    return GetTopClient(m_pAttachedClientList);
}

// ---------------------------------------------------------------- node lists

// Appends Node with a reference of the list's, under the list lock. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for null, STATUS_INVALID_DEVICE_STATE without the list,
// STATUS_INSUFFICIENT_RESOURCES (reference dropped after the lock) without a list node.
NTSTATUS CStreamEngine::AddNode(PCOBJECTLIST List, IDspNode* Node) {
    PAGED_CODE();
    if (Node == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (List == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    Node->AddRef();
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    BOOLEAN added = List->AddTail(Node) != NULL;
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    if (!added) {
        Node->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Unlinks Node under the list lock and drops the list's reference after it.
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL when it is not listed.
NTSTATUS CStreamEngine::RemoveNode(PCOBJECTLIST List, IDspNode* Node) {
    PAGED_CODE();
    if (Node == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (List == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN found = FALSE;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    CObjectList::POSITION position = List->GetHeadPosition();
    while (position != NULL) {
        CObjectList::POSITION current = position;
        PVOID element = NULL;
        List->GetNext(&position, &element);
        if (element == Node) {
            List->RemoveAt(current);
            found = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    if (!found) {
        return STATUS_UNSUCCESSFUL;
    }
    Node->Release();
    return STATUS_SUCCESS;
}

// Takes every node off List, one under the lock at a time, and releases each after
// dropping the lock. PASSIVE_LEVEL.
void CStreamEngine::ReleaseNodeList(PCOBJECTLIST List) {
    PAGED_CODE();
    if (List == NULL) {
        return;
    }
    for (;;) {
        PVOID element = NULL;
        KIRQL oldIrql;
        KeAcquireSpinLock(&m_ListLock, &oldIrql);
        BOOLEAN taken = List->RemoveHead(&element);
        KeReleaseSpinLock(&m_ListLock, oldIrql);
        if (!taken) {
            break;
        }
        static_cast<IDspNode*>(element)->Release();
    }
}

NTSTATUS CStreamEngine::AddClientNode(IDspNode* Node) {
    return AddNode(m_pClientNodeList, Node);
}

NTSTATUS CStreamEngine::AddTapNode(IDspNode* Node) {
    return AddNode(m_pTapNodeList, Node);
}

NTSTATUS CStreamEngine::RemoveClientNode(IDspNode* Node) {
    return RemoveNode(m_pClientNodeList, Node);
}

NTSTATUS CStreamEngine::RemoveTapNode(IDspNode* Node) {
    return RemoveNode(m_pTapNodeList, Node);
}
