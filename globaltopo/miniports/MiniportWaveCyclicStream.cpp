// CMiniportWaveCyclicStream: format and states, the engine client it registers while it
// runs, the positions it interpolates between completed transfers, the software DMA
// channel over its cyclic buffer, and the engine notifications that move data and
// positions.
#include "MiniportWaveCyclicStream.h"

#include "MiniportWaveCyclic.h"
#include "usb/streaming/IStreamContentId.h"

CMiniportWaveCyclicStream::CMiniportWaveCyclicStream(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter), m_pMiniport(NULL), m_pEngine(NULL), m_State(KSSTATE_STOP),
      m_ulNotificationInterval(WAVE_NOTIFICATION_MS), m_ulMsPerUrb(WAVE_STREAM_MS_PER_URB),
      m_pClientHandle(NULL), m_pClient(NULL), m_pServiceGroup(NULL),
      m_ulUrbCount(WAVE_STREAM_URB_COUNT), m_pBuffer(NULL), m_ulAllocatedSize(0),
      m_ulPlayPosition(0), m_ulBufferSize(0), m_ulReportedPosition(0), m_ulBufferOffset(0),
      m_ulCurrentPacket(0), m_ulLeadSilence(0), m_llCompletionTime(0), m_bCapture(FALSE),
      m_bInitialised(FALSE), m_ulRingRead(0), m_ulRingWrite(0), m_pConverter(NULL) {
    RtlZeroMemory(&m_StreamFormat, sizeof(m_StreamFormat));
    RtlZeroMemory(&m_EngineFormat, sizeof(m_EngineFormat));
    RtlZeroMemory(m_PacketRing, sizeof(m_PacketRing));
    RtlZeroMemory(&m_EngineBytesPerMs, sizeof(m_EngineBytesPerMs));
    RtlZeroMemory(&m_PositionCarry, sizeof(m_PositionCarry));
    RtlZeroMemory(&m_PacketCarry, sizeof(m_PacketCarry));
    KeInitializeSpinLock(&m_Lock);
}

// Steps down to STOP one state at a time (leaving RUN releases the engine client), then
// lets go of the buffer, the service group, the engine and the conversion chain, and
// unmarks the miniport. PASSIVE_LEVEL. A failing step is logged; STOP is reached anyway.
CMiniportWaveCyclicStream::~CMiniportWaveCyclicStream() {
    PAGED_CODE();
    static const KSSTATE steps[] = {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
    for (ULONG index = 0; index < SIZEOF_ARRAY(steps); ++index) {
        if (m_State > steps[index]) {
            NTSTATUS status = SetState(steps[index]);
            if (!NT_SUCCESS(status)) {
                DbgPrint("%s step to %d failed 0x%x\n", "CMiniportWaveCyclicStream::~",
                         steps[index], status);
                m_State = steps[index];
            }
        }
    }
    FreeBuffer();
    if (m_pServiceGroup != NULL) {
        m_pServiceGroup->Release();
        m_pServiceGroup = NULL;
    }
    if (m_pEngine != NULL) {
        m_pEngine->Release();
        m_pEngine = NULL;
    }
    if (m_pConverter != NULL) {
        delete m_pConverter;
        m_pConverter = NULL;
    }
    if (m_bInitialised && m_pMiniport != NULL) {
        m_pMiniport->StreamDestroyed();
    }
    m_pMiniport = NULL;
}

STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclicStream::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (IsEqualGUID(Interface, IID_IUnknown) ||
        IsEqualGUID(Interface, IID_IMiniportWaveCyclicStream)) {
        *Object = static_cast<PMINIPORTWAVECYCLICSTREAM>(this);
    } else if (IsEqualGUID(Interface, IID_IDmaChannel)) {
        *Object = static_cast<PDMACHANNEL>(this);
    } else if (IsEqualGUID(Interface, IID_IDrmAudioStream)) {
        *Object = static_cast<PDRMAUDIOSTREAM>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::Init(CMiniportWaveCyclic* Miniport, ULONG Pin, BOOLEAN Capture,
                                         PKSDATAFORMAT DataFormat, IStreamEngine* Engine,
                                         PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Pin);
    if (Miniport == NULL || Engine == NULL || ServiceGroup == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ServiceGroup = NULL;
    m_pMiniport = Miniport;
    m_pEngine = Engine;
    m_pEngine->AddRef();
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = PcNewServiceGroup(&m_pServiceGroup, NULL);
    if (!NT_SUCCESS(status)) {
        m_pServiceGroup = NULL;
        goto Exit;
    }
    m_pConverter = new (NonPagedPoolNx, DSP_CHAIN_TAG) CDspInterleaveSrc();
    if (m_pConverter == NULL || !m_pConverter->Init(Miniport->GetSrcDesign())) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    m_State = KSSTATE_STOP;
    m_bCapture = Capture;
    m_ulNotificationInterval = WAVE_NOTIFICATION_MS;
    m_ulMsPerUrb = WAVE_STREAM_MS_PER_URB;
    m_ulUrbCount = WAVE_STREAM_URB_COUNT;
    ResetPositions();
    m_ulBufferOffset = 0;

    status = Miniport->AcceptFormat(DataFormat, &wave);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    RtlZeroMemory(&m_StreamFormat, sizeof(m_StreamFormat));
    RtlCopyMemory(&m_StreamFormat, wave, sizeof(WAVEFORMATEX) + wave->cbSize);
    status = AllocateBuffer(m_StreamFormat.Format.nAvgBytesPerSec / 20, NULL);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    m_pServiceGroup->AddRef();
    *ServiceGroup = m_pServiceGroup;
    Miniport->StreamCreated();
    m_bInitialised = TRUE;
    RtlCopyMemory(&m_EngineFormat, &m_StreamFormat, sizeof(m_EngineFormat));

Exit:
    if (!NT_SUCCESS(status)) {
        if (m_pServiceGroup != NULL) {
            m_pServiceGroup->Release();
            m_pServiceGroup = NULL;
        }
        m_pEngine->Release();
        m_pEngine = NULL;
        m_pMiniport = NULL;
    }
    return status;
}

// Positions, the packet ring and the rate carries start over; the caller holds the
// lock or owns the stream alone.
void CMiniportWaveCyclicStream::ResetPositions() {
    m_ulPlayPosition = 0;
    m_ulReportedPosition = 0;
    m_ulCurrentPacket = 0;
    RtlZeroMemory(m_PacketRing, sizeof(m_PacketRing));
    RtlZeroMemory(&m_PositionCarry, sizeof(m_PositionCarry));
    RtlZeroMemory(&m_PacketCarry, sizeof(m_PacketCarry));
    m_ulRingRead = 0;
    m_ulRingWrite = 0;
    m_ulLeadSilence = 0;
}

// The performance counter in units of 10 us, without overflow for any counter value.
LONGLONG CMiniportWaveCyclicStream::NowInTimeUnits() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart <= 0) {
        return 0;
    }
    LONGLONG whole = counter.QuadPart / frequency.QuadPart;
    LONGLONG rest = counter.QuadPart % frequency.QuadPart;
    return whole * WAVE_TIME_UNITS_PER_SECOND +
           rest * WAVE_TIME_UNITS_PER_SECOND / frequency.QuadPart;
}

// Takes a new format while not running; a different format replaces the buffer with
// 50 ms of it. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL while running, the acceptance's
// failure, or the reallocation's (the old format and buffer then stay).
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::SetFormat(PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    if (m_State == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_pMiniport == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = m_pMiniport->AcceptFormat(DataFormat, &wave);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WAVEFORMATEXTENSIBLE candidate;
    RtlZeroMemory(&candidate, sizeof(candidate));
    RtlCopyMemory(&candidate, wave, sizeof(WAVEFORMATEX) + wave->cbSize);
    if (RtlEqualMemory(&candidate, &m_StreamFormat, sizeof(candidate))) {
        return STATUS_SUCCESS;
    }
    status = AllocateBuffer(candidate.Format.nAvgBytesPerSec / 20, NULL);
    if (NT_SUCCESS(status)) {
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        RtlCopyMemory(&m_StreamFormat, &candidate, sizeof(candidate));
        KeReleaseSpinLock(&m_Lock, irql);
    }
    return status;
}

// Always 10 ms, whatever PortCls asks: *FrameSize is 10 ms of the stream format.
STDMETHODIMP_(ULONG)
CMiniportWaveCyclicStream::SetNotificationFreq(ULONG Interval, PULONG FrameSize) {
    UNREFERENCED_PARAMETER(Interval);
    if (FrameSize != NULL) {
        *FrameSize = (m_StreamFormat.Format.nSamplesPerSec * WAVE_NOTIFICATION_MS / 1000) *
                     (m_StreamFormat.Format.wBitsPerSample / 8) * m_StreamFormat.Format.nChannels;
    }
    m_ulNotificationInterval = WAVE_NOTIFICATION_MS;
    return WAVE_NOTIFICATION_MS;
}

// Registers, opens and starts the stream's engine client. PASSIVE_LEVEL. A failing step
// undoes the ones before it, in reverse, and returns its status.
NTSTATUS CMiniportWaveCyclicStream::StartClient() {
    PAGED_CODE();
    if (m_pBuffer == NULL || m_ulAllocatedSize == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    ICyclicControl* control = NULL;
    NTSTATUS status =
        m_pEngine->QueryInterface(IID_ICyclicControl, reinterpret_cast<PVOID*>(&control));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KIRQL irql;
    PCYCLIC_CLIENT client = NULL;
    ULONG msPerUrb = m_ulMsPerUrb;
    ULONG startFrame = 0;
    status = control->RegisterClient(CYCLIC_CLIENT_WAVE, &m_StreamFormat, WAVE_STREAM_MS_PER_URB,
                                     WAVE_STREAM_URB_COUNT, OnEngineNotify, this, &client);
    if (!NT_SUCCESS(status) || client == NULL) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        goto Exit;
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    m_pClient = client;
    m_pClientHandle = client->Registration;
    KeReleaseSpinLock(&m_Lock, irql);

    status = control->OpenClient(m_pClientHandle, &msPerUrb, &startFrame);
    if (NT_SUCCESS(status)) {
        status = control->StartClient(m_pClientHandle, startFrame + 2, &msPerUrb, NULL);
        if (!NT_SUCCESS(status)) {
            control->CloseClient(m_pClientHandle);
        }
    }
    if (!NT_SUCCESS(status)) {
        PVOID handle = m_pClientHandle;
        KeAcquireSpinLock(&m_Lock, &irql);
        m_pClient = NULL;
        m_pClientHandle = NULL;
        KeReleaseSpinLock(&m_Lock, irql);
        control->UnregisterClient(handle);
        goto Exit;
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    m_ulMsPerUrb = msPerUrb;
    m_llCompletionTime = NowInTimeUnits();
    KeReleaseSpinLock(&m_Lock, irql);

Exit:
    control->Release();
    return status;
}

// Stops, closes and unregisters the engine client. PASSIVE_LEVEL. Each failure is
// logged; the client is forgotten either way, so the stream always reaches PAUSE.
NTSTATUS CMiniportWaveCyclicStream::StopClient() {
    PAGED_CODE();
    if (m_pClientHandle == NULL) {
        return STATUS_SUCCESS;
    }
    ICyclicControl* control = NULL;
    NTSTATUS status =
        m_pEngine->QueryInterface(IID_ICyclicControl, reinterpret_cast<PVOID*>(&control));
    PVOID handle = m_pClientHandle;
    if (NT_SUCCESS(status)) {
        NTSTATUS stop = control->StopClient(handle, NULL);
        NTSTATUS close = control->CloseClient(handle);
        // Until the callback is gone a notification may still read the client.
        status = control->UnregisterClient(handle);
        if (!NT_SUCCESS(stop) || !NT_SUCCESS(close)) {
            DbgPrint("%s stop 0x%x close 0x%x\n", "CMiniportWaveCyclicStream::StopClient", stop,
                     close);
        }
        control->Release();
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s unregister 0x%x\n", "CMiniportWaveCyclicStream::StopClient", status);
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_pClient = NULL;
    m_pClientHandle = NULL;
    KeReleaseSpinLock(&m_Lock, irql);
    return status;
}

// STOP and ACQUIRE start the positions over; PAUSE from RUN releases the engine client;
// RUN registers and starts one. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL for RUN without a
// buffer; a failing client step's status with the state unchanged (leaving RUN always
// reaches PAUSE).
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::SetState(KSSTATE State) {
    PAGED_CODE();
    if (State == m_State) {
        return STATUS_SUCCESS;
    }
    KIRQL irql;
    NTSTATUS status = STATUS_SUCCESS;
    switch (State) {
    case KSSTATE_STOP:
    case KSSTATE_ACQUIRE:
        KeAcquireSpinLock(&m_Lock, &irql);
        ResetPositions();
        m_ulBufferOffset = 0;
        m_State = State;
        KeReleaseSpinLock(&m_Lock, irql);
        break;
    case KSSTATE_PAUSE:
        if (m_State == KSSTATE_RUN) {
            StopClient();
        }
        KeAcquireSpinLock(&m_Lock, &irql);
        m_ulReportedPosition = m_ulPlayPosition;
        m_State = State;
        KeReleaseSpinLock(&m_Lock, irql);
        break;
    case KSSTATE_RUN:
        status = StartClient();
        if (NT_SUCCESS(status)) {
            KeAcquireSpinLock(&m_Lock, &irql);
            m_State = State;
            KeReleaseSpinLock(&m_Lock, irql);
        }
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    return status;
}

// Where the stream stands in its buffer: the last completed transfer's position plus
// what the clock says has moved since, never more than the transfer in progress.
// Up to DISPATCH_LEVEL. Always success.
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::GetPosition(PULONG Position) {
    if (Position == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_State == KSSTATE_RUN && m_ulAllocatedSize != 0) {
        LONGLONG since = NowInTimeUnits() - m_llCompletionTime;
        ULONGLONG elapsed = since > 0 ? static_cast<ULONGLONG>(since) *
                                            m_StreamFormat.Format.nAvgBytesPerSec /
                                            WAVE_TIME_UNITS_PER_SECOND
                                      : 0;
        if (elapsed > m_ulCurrentPacket) {
            elapsed = m_ulCurrentPacket;
        }
        ULONG position = 0;
        ULONG block =
            m_StreamFormat.Format.nBlockAlign != 0 ? m_StreamFormat.Format.nBlockAlign : 1;
        if (!m_bCapture) {
            // In whole frames: PortCls writes the client's next bytes where the position
            // stands, so a position inside a frame splices that frame from two wherever
            // the play position jumps (a format notification starts it over).
            position = static_cast<ULONG>((m_ulPlayPosition + block * (elapsed / block)) %
                                          m_ulAllocatedSize);
        } else {
            ULONG held = static_cast<ULONG>((block * ((m_ulCurrentPacket - elapsed) / block)) %
                                            m_ulAllocatedSize);
            position = static_cast<ULONG>(
                (static_cast<ULONGLONG>(m_ulPlayPosition) + m_ulAllocatedSize - held) %
                m_ulAllocatedSize);
        }
        m_ulReportedPosition = position;
    }
    *Position = m_ulReportedPosition;
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

// Bytes of the stream format into 100-ns units. Any IRQL. STATUS_INVALID_PARAMETER for
// a null pointer; 0 for a format without a frame size or rate.
STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclicStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    if (PhysicalPosition == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG frame = (m_StreamFormat.Format.wBitsPerSample / 8) * m_StreamFormat.Format.nChannels;
    ULONG rate = m_StreamFormat.Format.nSamplesPerSec;
    if (frame == 0 || rate == 0) {
        *PhysicalPosition = 0;
        return STATUS_SUCCESS;
    }
    LONGLONG unitsPerFrame = static_cast<LONGLONG>(10000000UL / frame);
    *PhysicalPosition = unitsPerFrame * *PhysicalPosition / static_cast<LONGLONG>(rate);
    return STATUS_SUCCESS;
}

BOOLEAN CMiniportWaveCyclicStream::InsideBuffer(PVOID Address, ULONG ByteCount) const {
    if (m_pBuffer == NULL || Address == NULL) {
        return FALSE;
    }
    ULONG_PTR start = reinterpret_cast<ULONG_PTR>(m_pBuffer);
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(Address);
    return address >= start && address - start <= m_ulAllocatedSize &&
           ByteCount <= m_ulAllocatedSize - (address - start);
}

// Fills a range of the cyclic buffer with silence. Up to DISPATCH_LEVEL. A range
// outside the buffer is left alone.
STDMETHODIMP_(void) CMiniportWaveCyclicStream::Silence(PVOID Buffer, ULONG ByteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (InsideBuffer(Buffer, ByteCount)) {
        RtlFillMemory(Buffer, ByteCount, m_StreamFormat.Format.wBitsPerSample == 8 ? 0x80 : 0);
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

// Replaces the cyclic buffer with a zeroed one of Size bytes (0: no buffer); positions,
// offset and the pending ring start over. PASSIVE_LEVEL (the allocation), the swap under
// the lock. STATUS_INSUFFICIENT_RESOURCES keeps the old buffer.
STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclicStream::AllocateBuffer(ULONG Size, PPHYSICAL_ADDRESS Constraint) {
    UNREFERENCED_PARAMETER(Constraint);
    PUCHAR buffer = NULL;
    if (Size != 0) {
        buffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, Size, WAVE_STREAM_BUFFER_TAG));
        if (buffer == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(buffer, Size);
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    PUCHAR old = m_pBuffer;
    m_pBuffer = buffer;
    m_ulAllocatedSize = Size;
    m_ulBufferSize = Size;
    ResetPositions();
    m_ulBufferOffset = 0;
    KeReleaseSpinLock(&m_Lock, irql);
    if (old != NULL) {
        ExFreePoolWithTag(old, WAVE_STREAM_BUFFER_TAG);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CMiniportWaveCyclicStream::FreeBuffer() {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    PUCHAR old = m_pBuffer;
    m_pBuffer = NULL;
    m_ulAllocatedSize = 0;
    m_ulPlayPosition = 0;
    KeReleaseSpinLock(&m_Lock, irql);
    if (old != NULL) {
        ExFreePoolWithTag(old, WAVE_STREAM_BUFFER_TAG);
    }
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::TransferCount() {
    return m_ulAllocatedSize;
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::MaximumBufferSize() {
    return WAVE_MAX_BUFFER_SIZE;
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::AllocatedBufferSize() {
    return m_ulAllocatedSize;
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::BufferSize() {
    return m_ulBufferSize != 0 ? m_ulBufferSize : m_ulAllocatedSize;
}

STDMETHODIMP_(void) CMiniportWaveCyclicStream::SetBufferSize(ULONG Size) {
    if (Size < m_ulAllocatedSize) {
        m_ulBufferSize = Size;
    }
}

STDMETHODIMP_(PVOID) CMiniportWaveCyclicStream::SystemAddress() {
    return m_pBuffer;
}

STDMETHODIMP_(PHYSICAL_ADDRESS)
CMiniportWaveCyclicStream::PhysicalAddress(PPHYSICAL_ADDRESS Address) {
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    if (Address != NULL) {
        *Address = none;
    }
    return none;
}

STDMETHODIMP_(PADAPTER_OBJECT) CMiniportWaveCyclicStream::GetAdapterObject() {
    return NULL;
}

// Copies into the cyclic buffer. DISPATCH_LEVEL. A destination outside it is ignored.
STDMETHODIMP_(void)
CMiniportWaveCyclicStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (Source != NULL && InsideBuffer(Destination, ByteCount)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

// Copies out of the cyclic buffer. DISPATCH_LEVEL. A source outside it is ignored.
STDMETHODIMP_(void)
CMiniportWaveCyclicStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (Destination != NULL && InsideBuffer(Source, ByteCount)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

// Hands the content id to the engine that carries the data. PASSIVE_LEVEL. The query's
// or the engine's status.
STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclicStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    PAGED_CODE();
    if (m_pEngine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    IStreamContentId* contentId = NULL;
    NTSTATUS status =
        m_pEngine->QueryInterface(IID_IStreamContentId, reinterpret_cast<PVOID*>(&contentId));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = contentId->SetContentId(ContentId, DrmRights);
    contentId->Release();
    return status;
}

void NTAPI CMiniportWaveCyclicStream::OnEngineNotify(PVOID Context, PVOID Argument1,
                                                     PVOID Argument2) {
    UNREFERENCED_PARAMETER(Argument2);
    if (Context == NULL || Argument1 == NULL) {
        return;
    }
    static_cast<CMiniportWaveCyclicStream*>(Context)->HandleNotify(
        static_cast<PCYCLIC_NOTIFY>(Argument1));
}

// Dispatches one engine notification under the stream lock. Nothing happens while the
// stream has no client; transfers, pulls and pushes only while it is started.
void CMiniportWaveCyclicStream::HandleNotify(PCYCLIC_NOTIFY Notify) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    PCYCLIC_CLIENT client = m_pClient;
    if (client == NULL || Notify->Client == NULL) {
        KeReleaseSpinLock(&m_Lock, irql);
        return;
    }
    // Started and stopped by the engine under its mutex, read here at DISPATCH_LEVEL.
    BOOLEAN active = ReadBooleanAcquire(&client->Active);
    BOOLEAN own = Notify->Client->Registration == m_pClientHandle;
    BOOLEAN sameRate = SameByteRate(&Notify->Client->Format);
    switch (Notify->Type) {
    case CYCLIC_NOTIFY_TRANSFER_DONE:
        if (active) {
            AdvancePosition(sameRate ? Notify->u.ByteCount
                                     : EngineToStreamBytes(Notify->u.ByteCount, &m_PositionCarry));
        }
        break;
    case CYCLIC_NOTIFY_FORMAT:
        OnFormatNotify(Notify);
        break;
    case CYCLIC_NOTIFY_RENDER_PULL:
        if (active) {
            FillEnginePacket(Notify, own);
        }
        break;
    case CYCLIC_NOTIFY_CAPTURE_PUSH:
        if (active) {
            StoreEnginePacket(Notify, own);
        }
        break;
    default:
        break;
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

BOOLEAN CMiniportWaveCyclicStream::SameByteRate(const WAVEFORMATEXTENSIBLE* EngineFormat) const {
    return EngineFormat->Format.nAvgBytesPerSec == m_StreamFormat.Format.nAvgBytesPerSec;
}

// A format notification: a new engine format re-formats the conversion chain and starts
// positions over, with the render offset placed so that the transfers queued ahead of
// the first completion, all but the last, stand on the end of the buffer. The engine
// then always holds one transfer of the stream's bytes beyond the play position: the
// position is interpolated up to a transfer past the last completion and PortCls
// refills everything behind it, so bytes behind it must already have been pulled.
// Those first transfers go out silent: PortCls filled the end of the buffer with the
// client's audio for later in the first lap, which must not play ahead of its time.
// Under the lock.
void CMiniportWaveCyclicStream::OnFormatNotify(PCYCLIC_NOTIFY Notify) {
    const WAVEFORMATEXTENSIBLE* engineFormat = &Notify->Client->Format;
    ULONG formatWord = Notify->u.Format.FormatWord;
    ULONG msPerUrb = formatWord & ~CYCLIC_NOTIFY_FORMAT_CHANGED;
    BOOLEAN changed = (formatWord & CYCLIC_NOTIFY_FORMAT_CHANGED) != 0;
    if (!RtlEqualMemory(engineFormat, &m_EngineFormat, sizeof(m_EngineFormat))) {
        RtlCopyMemory(&m_EngineFormat, engineFormat, sizeof(m_EngineFormat));
        changed = TRUE;
    }
    if (changed) {
        if (m_pConverter != NULL) {
            m_pConverter->Reset();
            if (!m_pConverter->SetFormat(&m_EngineFormat, &m_StreamFormat)) {
                DbgPrint("%s the chain keeps its formats\n", "CMiniportWaveCyclicStream");
            }
        }
        ResetPositions();
        m_ulBufferOffset = 0;
        if (!m_bCapture && m_ulAllocatedSize != 0) {
            ULONG urbCount = Notify->u.Format.UrbCount;
            ULONGLONG lead = static_cast<ULONGLONG>(m_StreamFormat.Format.nSamplesPerSec / 1000) *
                             m_StreamFormat.Format.nBlockAlign * msPerUrb *
                             (urbCount > 0 ? urbCount - 1 : 0);
            lead %= m_ulAllocatedSize;
            m_ulBufferOffset = static_cast<ULONG>((m_ulAllocatedSize - lead) % m_ulAllocatedSize);
            m_ulLeadSilence = static_cast<ULONG>(lead);
        }
    }
    SetRateRatio(msPerUrb, engineFormat);
}

void CMiniportWaveCyclicStream::SetRateRatio(ULONG MsPerUrb,
                                             const WAVEFORMATEXTENSIBLE* EngineFormat) {
    if (!SameByteRate(EngineFormat)) {
        m_EngineBytesPerMs.Whole = EngineFormat->Format.nAvgBytesPerSec / 1000;
        m_EngineBytesPerMs.Thousandths = EngineFormat->Format.nAvgBytesPerSec % 1000;
        RtlZeroMemory(&m_PositionCarry, sizeof(m_PositionCarry));
        RtlZeroMemory(&m_PacketCarry, sizeof(m_PacketCarry));
    }
    m_ulMsPerUrb = MsPerUrb;
}

// Engine bytes into whole frames of stream bytes by whole milliseconds. Carry takes the
// engine bytes short of a millisecond, the thousandths of the engine's rate and the
// part of a stream frame short of a whole one to the next call of its sequence, so
// that after N milliseconds the sum is exactly the whole frames the stream plays in N
// ms: a position inside a frame would have PortCls splice a frame from two. Under the
// lock. 0 for an engine rate below 1000 bytes a second.
ULONG CMiniportWaveCyclicStream::EngineToStreamBytes(ULONG EngineBytes, PWAVE_RATE_CARRY Carry) {
    ULONG whole = m_EngineBytesPerMs.Whole;
    if (whole == 0) {
        return 0;
    }
    LONGLONG pending = static_cast<LONG>(Carry->EngineBytes) + static_cast<LONGLONG>(EngineBytes);
    if (pending < 0) {
        Carry->EngineBytes = static_cast<ULONG>(static_cast<LONG>(pending));
        return 0;
    }
    ULONGLONG ms = static_cast<ULONGLONG>(pending) / whole;
    ULONGLONG thousandths = m_EngineBytesPerMs.Thousandths * ms + Carry->EngineThousandths;
    LONGLONG left =
        pending - static_cast<LONGLONG>(whole * ms) - static_cast<LONGLONG>(thousandths / 1000);
    Carry->EngineBytes = static_cast<ULONG>(static_cast<LONG>(left));
    Carry->EngineThousandths = static_cast<ULONG>(thousandths % 1000);
    ULONGLONG frameThousandths =
        ms * m_StreamFormat.Format.nSamplesPerSec + Carry->FrameThousandths;
    Carry->FrameThousandths = static_cast<ULONG>(frameThousandths % 1000);
    return static_cast<ULONG>((frameThousandths / 1000) * m_StreamFormat.Format.nBlockAlign);
}

void CMiniportWaveCyclicStream::RecordPendingPacket(ULONG Bytes) {
    if (m_ulRingRead == m_ulRingWrite) {
        m_ulCurrentPacket = Bytes;
    }
    m_PacketRing[m_ulRingWrite] = Bytes;
    m_ulRingWrite = (m_ulRingWrite + 1) % WAVE_PACKET_RING;
}

// A render pull: with the stream's byte rate the packet is taken from the buffer (only
// copied when the pull is for the stream's own client; the lead after a format
// notification goes out as silence); with another rate the packet goes out as the
// engine prepared it and only its length in stream bytes is counted. Under the lock.
// A pull of at least the buffer's size is ignored.
void CMiniportWaveCyclicStream::FillEnginePacket(PCYCLIC_NOTIFY Notify, BOOLEAN Copy) {
    ULONG bytes = Notify->DataBytes;
    if (m_pBuffer == NULL || m_ulAllocatedSize == 0) {
        return;
    }
    if (!SameByteRate(&Notify->Client->Format)) {
        RecordPendingPacket(EngineToStreamBytes(bytes, &m_PacketCarry));
        return;
    }
    if (bytes >= m_ulAllocatedSize) {
        return;
    }
    ULONG silent = min(bytes, m_ulLeadSilence);
    if (Copy && Notify->u.Data != NULL) {
        PUCHAR packet = static_cast<PUCHAR>(Notify->u.Data);
        RtlFillMemory(packet, silent, m_StreamFormat.Format.wBitsPerSample == 8 ? 0x80 : 0);
        ULONG offset = (m_ulBufferOffset + silent) % m_ulAllocatedSize;
        ULONG rest = bytes - silent;
        ULONG first = min(rest, m_ulAllocatedSize - offset);
        RtlCopyMemory(packet + silent, m_pBuffer + offset, first);
        RtlCopyMemory(packet + silent + first, m_pBuffer, rest - first);
    }
    m_ulLeadSilence -= silent;
    m_ulBufferOffset = (m_ulBufferOffset + bytes) % m_ulAllocatedSize;
    RecordPendingPacket(bytes);
}

// A capture push: the stream's own client's data is stored at the buffer offset; a push
// for another client leaves silence of the length it stands for in the stream's format,
// carrying the part of a frame left over as the position does.
// Under the lock. A push of at least the buffer's size is ignored.
void CMiniportWaveCyclicStream::StoreEnginePacket(PCYCLIC_NOTIFY Notify, BOOLEAN Copy) {
    ULONG bytes = Notify->DataBytes;
    if (m_pBuffer == NULL || m_ulAllocatedSize == 0 || bytes >= m_ulAllocatedSize) {
        return;
    }
    BOOLEAN copy = Copy && Notify->u.Data != NULL && SameByteRate(&Notify->Client->Format);
    if (!copy && !SameByteRate(&Notify->Client->Format)) {
        // Whole frames that sum as the positions do: the silence ends where the capture
        // position will stand, never short of it on stale bytes.
        bytes = EngineToStreamBytes(bytes, &m_PacketCarry);
        if (bytes >= m_ulAllocatedSize) {
            return;
        }
    }
    ULONG first = min(bytes, m_ulAllocatedSize - m_ulBufferOffset);
    if (copy) {
        PUCHAR packet = static_cast<PUCHAR>(Notify->u.Data);
        RtlCopyMemory(m_pBuffer + m_ulBufferOffset, packet, first);
        RtlCopyMemory(m_pBuffer, packet + first, bytes - first);
    } else {
        UCHAR silence = m_StreamFormat.Format.wBitsPerSample == 8 ? 0x80 : 0;
        RtlFillMemory(m_pBuffer + m_ulBufferOffset, first, silence);
        RtlFillMemory(m_pBuffer, bytes - first, silence);
    }
    m_ulBufferOffset = (m_ulBufferOffset + bytes) % m_ulAllocatedSize;
}

// A completed transfer of StreamBytes: the play position moves on, the interpolation
// clock restarts and PortCls is told. Under the lock (the notification goes through the
// port's DPC).
void CMiniportWaveCyclicStream::AdvancePosition(ULONG StreamBytes) {
    if (m_ulAllocatedSize == 0) {
        return;
    }
    m_ulPlayPosition = static_cast<ULONG>((static_cast<ULONGLONG>(m_ulPlayPosition) + StreamBytes) %
                                          m_ulAllocatedSize);
    m_llCompletionTime = NowInTimeUnits();
    if (m_bCapture) {
        m_ulCurrentPacket = StreamBytes;
    } else if (m_ulRingRead == m_ulRingWrite) {
        m_ulCurrentPacket = 0;
    } else {
        m_ulRingRead = (m_ulRingRead + 1) % WAVE_PACKET_RING;
        m_ulCurrentPacket = m_PacketRing[m_ulRingRead];
    }
    PPORTWAVECYCLIC port = m_pMiniport != NULL ? m_pMiniport->GetPort() : NULL;
    if (port != NULL && m_pServiceGroup != NULL) {
        port->Notify(m_pServiceGroup);
    }
}
