// The wave-cyclic test driver: miniport, stream with timer-driven "hardware",
// and the adapter's entry points.
#include "WaveCyclicTestDriver.h"

#include <stdunk.h>

#include <cstring>

namespace wctest {
namespace {

// Pool tag passed to every allocation with new in this driver.
constexpr ULONG kTag = 'tsTW';
// Largest buffer each DMA channel may allocate; the port test's refused 400000-byte allocation is
// measured against it.
constexpr ULONG kMaximumBuffer = 307200;

// One log shared by every stream and miniport and by the tests through Log(); ResetLog replaces it
// in each fixture SetUp.
StreamLog g_log;

// ---------------------------------------------------------------- filter descriptions

const KSDATARANGE_AUDIO kRenderRange = {
    {{sizeof(KSDATARANGE_AUDIO),
      0,
      0,
      0,
      {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
      {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)},
      {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}}},
    2,     // MaximumChannels
    16,    // MinimumBitsPerSample
    16,    // MaximumBitsPerSample
    44100, // MinimumSampleFrequency
    48000, // MaximumSampleFrequency
};
// The capture range takes any subformat, so it bounds only channels, bits (16 to 24) and rate
// (8000 to 96000 Hz).
const KSDATARANGE_AUDIO kCaptureRange = {
    {{sizeof(KSDATARANGE_AUDIO),
      0,
      0,
      0,
      {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
      {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_WILDCARD)},
      {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}}},
    2,     // MaximumChannels
    16,    // MinimumBitsPerSample
    24,    // MaximumBitsPerSample
    8000,  // MinimumSampleFrequency
    96000, // MaximumSampleFrequency
};
// With KSPIN_COMMUNICATION_NONE and no instances in the descriptors below, this pin describes an
// analog connection point that takes no stream.
const KSDATARANGE kBridgeRange = {{sizeof(KSDATARANGE),
                                   0,
                                   0,
                                   0,
                                   {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                   {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                   {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};

// Each pin has exactly one range, matching the DataRangesCount of 1 that Pin() sets.
const PKSDATARANGE kRenderRanges[] = {PKSDATARANGE(&kRenderRange)};
const PKSDATARANGE kCaptureRanges[] = {PKSDATARANGE(&kCaptureRange)};
const PKSDATARANGE kBridgeRanges[] = {PKSDATARANGE(&kBridgeRange)};

// Uses one limit for both global and per-filter instances; the streaming pins get 1, so a second
// open on the same pin reports busy.
constexpr PCPIN_DESCRIPTOR Pin(const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                               KSPIN_COMMUNICATION communication, ULONG instances) {
    PCPIN_DESCRIPTOR pin = {};
    pin.MaxGlobalInstanceCount = instances;
    pin.MaxFilterInstanceCount = instances;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// The array index is the pin id, and Filter() reports kWcPinCount pins, so the order and length
// must agree with the header's pin constants.
const PCPIN_DESCRIPTOR kRenderPins[] = {
    Pin(kRenderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, 1),
    Pin(kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, 0),
};
// Capture mirrors render: data leaves through the streaming pin and enters through the bridge.
const PCPIN_DESCRIPTOR kCapturePins[] = {
    Pin(kCaptureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, 1),
    Pin(kBridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, 0),
};
// Two entries, matching the CategoryCount that Filter() sets.
const GUID kRenderCategories[] = {{STATICGUIDOF(KSCATEGORY_AUDIO)},
                                  {STATICGUIDOF(KSCATEGORY_RENDER)}};
const GUID kCaptureCategories[] = {{STATICGUIDOF(KSCATEGORY_AUDIO)},
                                   {STATICGUIDOF(KSCATEGORY_CAPTURE)}};

constexpr PCFILTER_DESCRIPTOR Filter(const PCPIN_DESCRIPTOR* pins, const GUID* categories) {
    PCFILTER_DESCRIPTOR filter = {};
    filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter.PinCount = kWcPinCount;
    filter.Pins = pins;
    filter.CategoryCount = 2;
    filter.Categories = categories;
    return filter;
}
const PCFILTER_DESCRIPTOR kRenderFilter = Filter(kRenderPins, kRenderCategories);
const PCFILTER_DESCRIPTOR kCaptureFilter = Filter(kCapturePins, kCaptureCategories);

// ---------------------------------------------------------------- stream

class CTestStream : public IMiniportWaveCyclicStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // The timer's DPC runs TickDpc with this stream as its context; the live count lets tests see
    // that every stream is destroyed.
    explicit CTestStream(PUNKNOWN outer) : CUnknown(outer) {
        KeInitializeSpinLock(&m_lock);
        KeInitializeTimer(&m_timer);
        KeInitializeDpc(&m_dpc, TickDpc, this);
        ++g_log.liveStreams;
    }
    // The hardware is stopped first, so no tick can touch the buffer or the port while they are
    // released. The log's pointers are cleared so tests never reach a freed group or channel.
    ~CTestStream() override {
        StopHardware();
        if (m_dma) {
            m_dma->FreeBuffer();
            m_dma->Release();
        }
        if (m_group) {
            m_group->Release();
        }
        if (m_port) {
            m_port->Release();
        }
        g_log.group = nullptr;
        g_log.dma = nullptr;
        --g_log.liveStreams;
    }

    // Only the WAVEFORMATEX that follows the KSDATAFORMAT header is copied, so any extensible tail
    // is ignored. If a step fails, whatever it already made stays in the members for the
    // destructor to release.
    NTSTATUS Init(PPORTWAVECYCLIC port, bool capture, PKSDATAFORMAT format) {
        m_port = port;
        m_port->AddRef();
        m_capture = capture;
        memcpy(&m_wave, reinterpret_cast<PUCHAR>(format) + sizeof(KSDATAFORMAT),
               sizeof(WAVEFORMATEX));
        NTSTATUS status = PcNewServiceGroup(&m_group, NULL);
        if (NT_SUCCESS(status)) {
            status = port->NewMasterDmaChannel(&m_dma, NULL, NULL, kMaximumBuffer, TRUE, FALSE,
                                               Width32Bits, MaximumDmaSpeed, NonPagedPoolNx);
        }
        if (NT_SUCCESS(status)) {
            // 50 ms of the stream's format, as the driver's streams keep.
            status = m_dma->AllocateBuffer(m_wave.nAvgBytesPerSec / 20, NULL);
        }
        if (NT_SUCCESS(status)) {
            m_buffer = static_cast<PUCHAR>(m_dma->SystemAddress());
            // m_size is the modulus for every wrap in TickDpc.
            m_size = m_dma->BufferSize();
            g_log.allocatedSize = m_dma->AllocatedBufferSize();
            g_log.group = m_group;
            g_log.dma = m_dma;
        }
        return status;
    }
    PDMACHANNEL Dma() const { return m_dma; }
    PSERVICEGROUP Group() const { return m_group; }

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }
    // The requested interval is ignored: the frame is always 10 ms of data (1920 bytes at 192000
    // bytes a second) and 10 ms is returned.
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG, PULONG FrameSize) override {
        *FrameSize = m_wave.nAvgBytesPerSec / 100;
        return 10;
    }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override {
        // The optional delay uses a negative relative time in 100 ns units, so 25 ms becomes
        // -250000; the thread waits while the clock moves on.
        if (g_log.stateChangeDelayMs) {
            LARGE_INTEGER delay;
            delay.QuadPart = -LONGLONG(g_log.stateChangeDelayMs) * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
        // Every state the port steps through is logged, which is how the tests see the
        // intermediate states.
        g_log.states.push_back(State);
        // RUN arms a periodic timer whose first expiry and period are both one hardware tick; any
        // other state stops the ticks and waits for a running DPC to finish.
        if (State == KSSTATE_RUN) {
            LARGE_INTEGER due;
            due.QuadPart = -LONGLONG(kHardwareTickMs) * 10000;
            KeSetTimerEx(&m_timer, due, LONG(kHardwareTickMs), &m_dpc);
        } else {
            StopHardware();
        }
        // The position is reset under the lock, because TickDpc reads and moves it from the DPC.
        if (State == KSSTATE_STOP) {
            KIRQL irql;
            KeAcquireSpinLock(&m_lock, &irql);
            m_position = 0;
            KeReleaseSpinLock(&m_lock, irql);
        }
        return STATUS_SUCCESS;
    }
    // Reads under the same lock as TickDpc, so the position is never taken while a tick is
    // changing it.
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        *Position = m_position;
        g_log.positions.push_back(m_position);
        KeReleaseSpinLock(&m_lock, irql);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override {
        *PhysicalPosition = *PhysicalPosition * 10000000 / m_wave.nAvgBytesPerSec;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override {
        memset(Buffer, 0, ByteCount);
    }

private:
    // Cancelling the timer, removing a queued DPC and flushing in this order means no tick is
    // pending or running once this returns.
    void StopHardware() {
        KeCancelTimer(&m_timer);
        KeRemoveQueueDpc(&m_dpc);
        KeFlushQueuedDpcs();
    }

    // One hardware tick: 5 ms of the format move through the buffer at the
    // position, and each second tick the port hears, with the lock held.
    static void NTAPI TickDpc(PKDPC, PVOID context, PVOID, PVOID) {
        // Runs at DISPATCH_LEVEL, hence the AtDpcLevel lock calls; the lock stays held across
        // Notify.
        auto* self = static_cast<CTestStream*>(context);
        KeAcquireSpinLockAtDpcLevel(&self->m_lock);
        // Bytes moved per tick: at 192000 bytes a second a 5 ms tick moves 960.
        ULONG count = self->m_wave.nAvgBytesPerSec * kHardwareTickMs / 1000;
        for (ULONG i = 0; i < count; ++i) {
            // Each byte's offset wraps at m_size, so a tick that crosses the buffer's end
            // continues at its start.
            ULONG at = (self->m_position + i) % self->m_size;
            if (self->m_capture) {
                // Capture writes the pattern from one global byte counter, so the recorded bytes
                // run on across ticks and wraps.
                self->m_buffer[at] = Pattern(g_log.captured++);
            } else {
                g_log.rendered.push_back(self->m_buffer[at]);
            }
        }
        self->m_position = (self->m_position + count) % self->m_size;
        // m_ticks is never reset, so the notification cadence continues across STOP and RUN.
        if (++self->m_ticks % kNotifyEveryTicks == 0) {
            // The flag marks the span of Notify, so a service sink that runs inline can detect it.
            g_log.inNotify = true;
            ++g_log.notifications;
            self->m_port->Notify(self->m_group);
            g_log.inNotify = false;
        }
        KeReleaseSpinLockFromDpcLevel(&self->m_lock);
    }

    PPORTWAVECYCLIC m_port = nullptr;
    PDMACHANNEL m_dma = nullptr;
    PSERVICEGROUP m_group = nullptr;
    bool m_capture = false;
    WAVEFORMATEX m_wave = {};
    KSPIN_LOCK m_lock;
    KTIMER m_timer;
    KDPC m_dpc;
    PUCHAR m_buffer = nullptr;
    ULONG m_size = 0;
    // Byte offset of the hardware in the buffer, from 0 to m_size minus 1, guarded by m_lock.
    ULONG m_position = 0;
    ULONG m_ticks = 0;
};

// IUnknown and IMiniportWaveCyclicStream answer with one pointer and add a reference; other
// interfaces fail and clear the out pointer.
STDMETHODIMP_(NTSTATUS) CTestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveCyclicStream)) {
        *object = PVOID(static_cast<PMINIPORTWAVECYCLICSTREAM>(this));
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- miniport

class CTestMiniport : public IMiniportWaveCyclic, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // m_capture picks which filter description the miniport reports.
    CTestMiniport(PUNKNOWN outer, bool capture) : CUnknown(outer), m_capture(capture) {
        ++g_log.liveMiniports;
    }
    ~CTestMiniport() override {
        if (m_port) {
            m_port->Release();
        }
        --g_log.liveMiniports;
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description =
            const_cast<PPCFILTER_DESCRIPTOR>(m_capture ? &kCaptureFilter : &kRenderFilter);
        return STATUS_SUCCESS;
    }
    // PortCls's own intersection serves these ranges.
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The port reference is kept so that each new stream can create its own DMA channel from it.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port) override {
        m_port = Port;
        m_port->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
              ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
              PSERVICEGROUP* ServiceGroup) override {
        // The out pointers are cleared first, so every failure returns them empty.
        UNREFERENCED_PARAMETER(Pin);
        *Stream = NULL;
        *DmaChannel = NULL;
        *ServiceGroup = NULL;
        // The format is logged before any check, so the tests see exactly what the port passed,
        // even for a stream that is then refused.
        g_log.lastFormat.assign(PUCHAR(DataFormat), PUCHAR(DataFormat) + DataFormat->FormatSize);
        if (!NT_SUCCESS(g_log.newStreamStatus)) {
            return g_log.newStreamStatus;
        }
        // A stream asked for in the other direction than this miniport's filter is refused.
        if (bool(Capture) != m_capture) {
            return STATUS_INVALID_PARAMETER;
        }
        CTestStream* stream = new (PoolType, kTag) CTestStream(OuterUnknown);
        if (!stream) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // A creation reference keeps the stream alive through Init.
        stream->NonDelegatingAddRef();
        NTSTATUS status = stream->Init(m_port, m_capture, DataFormat);
        // Only on success does the caller get its own reference to the stream, the channel and the
        // group.
        if (NT_SUCCESS(status)) {
            *Stream = stream;
            stream->AddRef();
            *DmaChannel = stream->Dma();
            stream->Dma()->AddRef();
            *ServiceGroup = stream->Group();
            stream->Group()->AddRef();
        }
        // Drops the creation reference; the caller keeps only the references given out above.
        stream->Release();
        return status;
    }

private:
    bool m_capture;
    PPORTWAVECYCLIC m_port = nullptr;
};

STDMETHODIMP_(NTSTATUS) CTestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
        *object = PVOID(static_cast<PMINIPORTWAVECYCLIC>(this));
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- adapter

NTSTATUS InstallSubdevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources, bool capture,
                          PCWSTR name) {
    PPORT port = NULL;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The miniport has no outer unknown; the non-delegating reference below is its only hold so
    // far.
    CTestMiniport* miniport = new (NonPagedPoolNx, kTag) CTestMiniport(NULL, capture);
    if (!miniport) {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    miniport->NonDelegatingAddRef();
    // INonDelegatingUnknown has IUnknown's layout, so calls through this pointer reach the
    // NonDelegating methods.
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(miniport));
    status = port->Init(device, irp, unknown, NULL, resources);
    // After Init the local reference is dropped; what the miniport then keeps is up to the port.
    unknown->Release();
    if (NT_SUCCESS(status)) {
        // The name registered here is the name the fixture opens, WcRender or WcCapture.
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(name), port);
    }
    port->Release();
    return status;
}

NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    // Capture is installed only if render was, and the first failure is returned.
    NTSTATUS status = InstallSubdevice(DeviceObject, Irp, ResourceList, false, L"WcRender");
    if (NT_SUCCESS(status)) {
        status = InstallSubdevice(DeviceObject, Irp, ResourceList, true, L"WcCapture");
    }
    return status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // Room for four subdevices and no device extension of the driver's own.
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 4, 0);
}

} // namespace

StreamLog& Log() {
    return g_log;
}

void ResetLog() {
    // Assigns a fresh default StreamLog, resetting every counter and clearing every recorded
    // vector.
    g_log = StreamLog();
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
}

} // namespace wctest
