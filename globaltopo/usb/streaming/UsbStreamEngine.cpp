// CUsbStreamEngine: lifetime (callback object, streaming thread, limiter), the
// interface's formats, the engine states (Open, Run, Stop, Close) and content
// protection. The client protocol is UsbStreamEngineClients.cpp, the transfers
// UsbStreamEngineTransfers.cpp, the streaming thread and recovery
// UsbStreamEngineThread.cpp.
#include "UsbStreamEngine.h"

#include <ntstrsafe.h>

CUsbStreamEngine::CUsbStreamEngine(PUNKNOWN UnknownOuter, ULONG InterfaceNumber)
    : CStreamEngine(UnknownOuter, InterfaceNumber), m_lStreamState(USB_STREAM_STATE_CLOSED),
      m_pOpenedClient(NULL), m_pRunningClient(NULL), m_pHal(NULL), m_pInterfaceInfo(NULL),
      m_ucPipeIndex(0), m_lDeviceGone(0), m_ulFramesPerUrb(CYCLIC_MAX_MS_PER_URB),
      m_ulUrbCount(CYCLIC_MAX_URB_COUNT), m_ulPacketsPerMs(0), m_ulSamplesPerPacket(0),
      m_ulSampleRate(0), m_lPacketRemainder(0), m_pRingBuffer(NULL), m_ulRingSize(0),
      m_ulReadPosition(0), m_ulWritePosition(0), m_ulNextStartFrame(0), m_bExplicitStart(FALSE),
      m_lOutstanding(0), m_lWorkFlag(USB_STREAM_WORK_NONE), m_bTransferListsReady(FALSE),
      m_ulPacketsPerTransfer(0), m_ulDataBufferSize(0), m_pThread(NULL),
      m_pCyclicCallbackObject(NULL), m_pLimiter(NULL) {
    InitializeListHead(&m_UsbFormatList);
    RtlZeroMemory(m_FreeSlots, sizeof(m_FreeSlots));
    for (ULONG slot = 0; slot < USB_STREAM_TRANSFER_COUNT; ++slot) {
        m_InUseSlots[slot] = NULL;
    }
    KeInitializeEvent(&m_DrainedEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_WorkEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&m_ExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ExitedEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&m_SubmitLock);
    KeInitializeSpinLock(&m_SlotLock);
}

// Waits for the last client to go, ends the streaming thread and frees what the engine
// made. PASSIVE_LEVEL. Only what Initialize created is waited for or released.
CUsbStreamEngine::~CUsbStreamEngine() {
    PAGED_CODE();
    // Client records hold registrations on the callback object released below.
    WaitForClientsToLeave();
    while (!IsListEmpty(&m_UsbFormatList)) {
        PLIST_ENTRY link = RemoveHeadList(&m_UsbFormatList);
        ExFreePoolWithTag(CONTAINING_RECORD(link, USB_FORMAT_ENTRY, Link), USB_STREAM_ENGINE_TAG);
    }
    if (m_pThread != NULL) {
        KeSetEvent(&m_ExitEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&m_ExitedEvent, Executive, KernelMode, FALSE, NULL);
        KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(m_pThread);
        m_pThread = NULL;
    }
    // Every engine is closed by now; a derived Open that failed between its lists and
    // its state change may still have left them.
    DeleteTransfers();
    if (m_pInterfaceInfo != NULL) {
        ExFreePool(m_pInterfaceInfo);
        m_pInterfaceInfo = NULL;
    }
    if (m_pRingBuffer != NULL) {
        ExFreePool(m_pRingBuffer);
        m_pRingBuffer = NULL;
    }
    if (m_pCyclicCallbackObject != NULL) {
        // Temporary, so that the name goes with the last reference: a later engine at
        // the same address must not meet this one's receivers.
        ObMakeTemporaryObject(m_pCyclicCallbackObject);
        ObDereferenceObject(m_pCyclicCallbackObject);
        m_pCyclicCallbackObject = NULL;
    }
    if (m_pLimiter != NULL) {
        m_pLimiter->FreeBuffers();
        delete m_pLimiter;
        m_pLimiter = NULL;
    }
}

// A wave filter without a data range cannot be built, so an interface that lists no
// usable format has none. PASSIVE_LEVEL. STATUS_SUCCESS then, with a debugger message;
// the base's status otherwise.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngine::InstallMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter) {
    PAGED_CODE();
    if (GetFormatCount() == 0) {
        DbgPrint("%s interface %u offers no format: no wave filter\n",
                 "CUsbStreamEngine::InstallMiniport", m_ulStreamNumber);
        return STATUS_SUCCESS;
    }
    return CStreamEngine::InstallMiniport(DeviceObject, Irp, UnknownAdapter);
}

// Answers IID_IUnknown and IID_IStreamEngine with the IStreamEngine face,
// IID_ICyclicControl and IID_IStreamContentId with theirs, adding a reference. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngine::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (IsEqualGUID(Interface, IID_ICyclicControl)) {
        *Object = static_cast<ICyclicControl*>(this);
    } else if (IsEqualGUID(Interface, IID_IStreamContentId)) {
        *Object = static_cast<IStreamContentId*>(this);
    } else {
        return CStreamEngine::NonDelegatingQueryInterface(Interface, Object);
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// Creates the permanent callback object "\Callback\CyclicControlAddr%p" named after the
// engine. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without a name buffer, else the
// status of forming the name or of ExCreateCallback.
NTSTATUS CUsbStreamEngine::CreateCyclicCallbackObject() {
    PAGED_CODE();
    PWSTR name = static_cast<PWSTR>(ExAllocatePoolWithTag(
        PagedPool, STREAM_ENGINE_NAME_CCH * sizeof(WCHAR), USB_STREAM_ENGINE_TAG));
    if (name == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status =
        RtlStringCchPrintfW(name, STREAM_ENGINE_NAME_CCH, L"\\Callback\\CyclicControlAddr%p", this);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING objectName;
        OBJECT_ATTRIBUTES attributes;
        RtlInitUnicodeString(&objectName, name);
        InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT,
                                   NULL, NULL);
        status = ExCreateCallback(&m_pCyclicCallbackObject, &attributes, TRUE, TRUE);
    }
    ExFreePoolWithTag(name, USB_STREAM_ENGINE_TAG);
    return status;
}

// The system-thread start routine: runs the engine's ThreadProc. PASSIVE_LEVEL.
// Called by name, not through the table: the thread may first run while the engine is
// already being destroyed, when the table is being rewritten. A closed engine (every
// engine is closed by then, its clients gone) makes no other virtual call.
void NTAPI CUsbStreamEngine::ThreadStart(PVOID Context) {
    static_cast<CUsbStreamEngine*>(Context)->CUsbStreamEngine::ThreadProc();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Starts the streaming thread at its priority and keeps a reference on its object.
// PASSIVE_LEVEL. The status of creating the thread or of referencing it.
NTSTATUS CUsbStreamEngine::CreateStreamingThread() {
    PAGED_CODE();
    HANDLE handle = NULL;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ThreadStart, this);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID thread = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &thread, NULL);
    if (NT_SUCCESS(status)) {
        m_pThread = static_cast<PKTHREAD>(thread);
        KeSetPriorityThread(m_pThread, USB_STREAM_THREAD_PRIORITY);
    } else {
        // A thread that cannot be waited for must not outlive the engine: end it now.
        KeSetEvent(&m_ExitEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&m_ExitedEvent, Executive, KernelMode, FALSE, NULL);
    }
    ZwClose(handle);
    return status;
}

// Creates the base's lists and callback object, this engine's callback object, the
// streaming thread and the limiter. PASSIVE_LEVEL, once. The first failure is returned;
// a limiter that cannot be allocated is not one (the engine works without it).
NTSTATUS CUsbStreamEngine::Initialize(ULONG Capture, IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CStreamEngine::Initialize(Capture);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateCyclicCallbackObject();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateStreamingThread();
    if (!NT_SUCCESS(status)) {
        ObMakeTemporaryObject(m_pCyclicCallbackObject);
        ObDereferenceObject(m_pCyclicCallbackObject);
        m_pCyclicCallbackObject = NULL;
        return status;
    }
    m_pHal = Hal;
    SetDeviceGone(FALSE);
    m_pLimiter = new (NonPagedPoolNx, USB_STREAM_ENGINE_TAG) CDspLimiter();
    if (m_pLimiter != NULL) {
        m_pLimiter->Init();
        if (m_pLimiter->Allocate()) {
            m_pLimiter->SetMode(0);
            m_pLimiter->SetCeiling(1.0f);
            m_pLimiter->SetThreshold(1.0f);
        }
    }
    return STATUS_SUCCESS;
}

// Adds a format to the base's format lists and to the interface's formats with its
// alternate setting. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for null or an alternate
// setting beyond a byte; STATUS_INSUFFICIENT_RESOURCES or the base's status, with
// nothing kept, on failure.
NTSTATUS CUsbStreamEngine::AddFormat(const WAVEFORMATEXTENSIBLE* Format, ULONG AltSetting) {
    PAGED_CODE();
    if (Format == NULL || AltSetting > 0xFF) {
        return STATUS_INVALID_PARAMETER;
    }
    PUSB_FORMAT_ENTRY entry = static_cast<PUSB_FORMAT_ENTRY>(
        ExAllocatePoolWithTag(PagedPool, sizeof(USB_FORMAT_ENTRY), USB_STREAM_ENGINE_TAG));
    if (entry == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = AddFormatRecord(Format);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(entry, USB_STREAM_ENGINE_TAG);
        return status;
    }
    RtlCopyMemory(&entry->Format, Format, sizeof(WAVEFORMATEXTENSIBLE));
    entry->AltSetting = static_cast<UCHAR>(AltSetting);
    InsertTailList(&m_UsbFormatList, &entry->Link);
    return STATUS_SUCCESS;
}

void CUsbStreamEngine::RemoveFormats(BOOLEAN (*Matches)(const WAVEFORMATEXTENSIBLE* Format)) {
    PAGED_CODE();
    if (Matches == NULL) {
        return;
    }
    RemoveFormatRecords(Matches);
    PLIST_ENTRY link = m_UsbFormatList.Flink;
    while (link != &m_UsbFormatList) {
        PUSB_FORMAT_ENTRY entry = CONTAINING_RECORD(link, USB_FORMAT_ENTRY, Link);
        link = link->Flink;
        if (Matches(&entry->Format)) {
            RemoveEntryList(&entry->Link);
            ExFreePoolWithTag(entry, USB_STREAM_ENGINE_TAG);
        }
    }
}

// The alternate setting of the first interface format that matches: all 40 bytes for an
// extensible format (which needs a cbSize of at least 22), channels, rate, bits and the
// tag for a plain one. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for null arguments, a
// short extensible format or no match.
NTSTATUS CUsbStreamEngine::FindAltSetting(const WAVEFORMATEXTENSIBLE* Format, PULONG AltSetting) {
    PAGED_CODE();
    if (Format == NULL || AltSetting == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN extensible = Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (extensible && Format->Format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (PLIST_ENTRY link = m_UsbFormatList.Flink; link != &m_UsbFormatList; link = link->Flink) {
        PUSB_FORMAT_ENTRY entry = CONTAINING_RECORD(link, USB_FORMAT_ENTRY, Link);
        BOOLEAN match =
            extensible ? RtlEqualMemory(&entry->Format, Format, sizeof(WAVEFORMATEXTENSIBLE))
                       : entry->Format.Format.nChannels == Format->Format.nChannels &&
                             entry->Format.Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
                             entry->Format.Format.wBitsPerSample == Format->Format.wBitsPerSample &&
                             static_cast<USHORT>(entry->Format.SubFormat.Data1) ==
                                 Format->Format.wFormatTag;
        if (match) {
            *AltSetting = entry->AltSetting;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// The last object of the engine with that id, borrowed. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL, with *Object null, when none has it.
NTSTATUS CUsbStreamEngine::FindUnitById(ULONG Id, IUacObject** Object) {
    PAGED_CODE();
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    ULONG count = GetObjectCount();
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (NT_SUCCESS(GetObject(index, &object)) && object->GetId() == Id) {
            *Object = object;
        }
    }
    return *Object != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUsbStreamEngine::QueryUsbDevice(IUsbDevice** Device) {
    *Device = NULL;
    if (m_pHal == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pHal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(Device));
}

// Forwards a content id to the driver below, naming the engine's data pipe (null before
// an alternate setting was selected). PASSIVE_LEVEL. The device query's or PortCls's
// status; the rights are not used.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::SetContentId(ULONG ContentId, PCDRMRIGHTS Rights) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Rights);
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID pipe = NULL;
    if (m_pInterfaceInfo != NULL && m_ucPipeIndex < m_pInterfaceInfo->NumberOfPipes) {
        pipe = m_pInterfaceInfo->Pipes[m_ucPipeIndex].PipeHandle;
    }
    DRMFORWARD forward;
    RtlZeroMemory(&forward, sizeof(forward));
    forward.Flags = 0;
    forward.DeviceObject = device->GetLowerDeviceObject();
    forward.FileObject = static_cast<PFILE_OBJECT>(pipe);
    forward.Context = pipe;
    device->Release();
    return PcForwardContentToDeviceObject(ContentId, NULL, &forward);
}

// ---------------------------------------------------------------- each engine class's own

// The base class opens nothing; every engine class brings its own.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::Open(PCYCLIC_CLIENT Client, PULONG StartFrame) {
    UNREFERENCED_PARAMETER(Client);
    UNREFERENCED_PARAMETER(StartFrame);
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS)
CUsbStreamEngine::SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) {
    UNREFERENCED_PARAMETER(AltSetting);
    UNREFERENCED_PARAMETER(Client);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::SubmitTransfer() {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(BOOLEAN) CUsbStreamEngine::IsAltSettingUsable(ULONG AltSetting, ULONG SampleRate) {
    UNREFERENCED_PARAMETER(AltSetting);
    UNREFERENCED_PARAMETER(SampleRate);
    return TRUE;
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::StorePackets(PISO_TRANSFER Transfer) {
    UNREFERENCED_PARAMETER(Transfer);
    return STATUS_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------- states

// Starts streaming from an open engine: the limiter and effect nodes get the engine
// format and the first transfers go out. PASSIVE_LEVEL, takes the engine mutex.
// STATUS_UNSUCCESSFUL, nothing changed, unless the engine is open; on a failed
// submission the engine is open again, with nothing in flight, and the failure returned.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::Run(ULONG StartFrame, BOOLEAN ExplicitStart) {
    PAGED_CODE();
    m_EngineLock.Lock();
    NTSTATUS status = STATUS_SUCCESS;
    if (GetStreamState() != USB_STREAM_STATE_OPEN) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    if (m_pLimiter != NULL) {
        m_pLimiter->SetFormat(&m_CurrentWaveFormat);
    }
    InterlockedExchange(&m_lWorkFlag, USB_STREAM_WORK_NONE);
    m_ulNextStartFrame = StartFrame;
    m_bExplicitStart = ExplicitStart;
    KeClearEvent(&m_WorkEvent);
    SetStreamState(USB_STREAM_STATE_RUNNING);
    {
        // The effect list changes only while the engine is built; a node that refuses
        // the format keeps its old one and is not reported.
        ULONG count = m_pEffectNodeList != NULL ? m_pEffectNodeList->GetCount() : 0;
        for (ULONG index = 0; index < count; ++index) {
            PVOID node = NULL;
            if (!m_pEffectNodeList->GetAt(static_cast<LONG>(index), &node) ||
                !NT_SUCCESS(static_cast<IDspNode*>(node)->SetFormat(&m_CurrentWaveFormat))) {
                break;
            }
        }
    }
    for (ULONG count = 0; count < m_ulUrbCount; ++count) {
        status = SubmitTransfer();
        if (status == STATUS_BUFFER_TOO_SMALL) {
            // Every slot is in flight.
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        SetStreamState(USB_STREAM_STATE_OPEN);
        KeWaitForSingleObject(&m_DrainedEvent, Executive, KernelMode, FALSE, NULL);
    } else {
        // A transfer the stack holds answers STATUS_PENDING.
        status = STATUS_SUCCESS;
    }

Exit:
    m_EngineLock.Unlock();
    return status;
}

// Stops a running engine: waits until every transfer is back, resets the effect nodes
// and clears the limiter. PASSIVE_LEVEL, takes the engine mutex. STATUS_UNSUCCESSFUL
// unless running; otherwise the first Reset failure, after the engine has stopped.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::Stop() {
    PAGED_CODE();
    m_EngineLock.Lock();
    NTSTATUS status = STATUS_SUCCESS;
    if (GetStreamState() != USB_STREAM_STATE_RUNNING) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        // Completions in the open state resubmit nothing.
        SetStreamState(USB_STREAM_STATE_OPEN);
        KeWaitForSingleObject(&m_DrainedEvent, Executive, KernelMode, FALSE, NULL);
        ULONG count = m_pEffectNodeList != NULL ? m_pEffectNodeList->GetCount() : 0;
        for (ULONG index = 0; index < count && NT_SUCCESS(status); ++index) {
            PVOID node = NULL;
            if (m_pEffectNodeList->GetAt(static_cast<LONG>(index), &node)) {
                status = static_cast<IDspNode*>(node)->Reset(&m_CurrentWaveFormat, NULL, 0);
            }
        }
        if (m_pLimiter != NULL) {
            m_pLimiter->Clear();
        }
    }
    m_EngineLock.Unlock();
    return status;
}

// Closes an open engine: alternate setting 0, the transfers freed, the ring and the
// interface information let go. PASSIVE_LEVEL, takes the engine mutex.
// STATUS_INVALID_PARAMETER unless open; the alternate setting's failure unless the
// device is gone (the engine is closed either way).
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::Close() {
    PAGED_CODE();
    m_EngineLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (GetStreamState() == USB_STREAM_STATE_OPEN) {
        status = ResetAltSetting();
        FreeTransfers();
        SetStreamState(USB_STREAM_STATE_CLOSED);
        DeleteTransfers();
        if (m_pRingBuffer != NULL) {
            ExFreePool(m_pRingBuffer);
            m_pRingBuffer = NULL;
        }
        if (m_pInterfaceInfo != NULL) {
            ExFreePool(m_pInterfaceInfo);
            m_pInterfaceInfo = NULL;
        }
        if (IsDeviceGone()) {
            status = STATUS_SUCCESS;
        }
    }
    m_EngineLock.Unlock();
    return status;
}
