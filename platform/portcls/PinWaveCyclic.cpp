// The streaming pins of wave-cyclic filters. A pin is created from KSPIN_CONNECT
// and a data format checked against the pin factory's data ranges; the miniport's
// NewStream gives it a stream, a DMA channel and a service group. The pin steps
// the stream through the KS states, and each time the group is serviced (from the
// DPC that the stream's Notify queues) it reads the stream's position and moves
// data: render data that the client wrote (IOCTL_KS_WRITE_STREAM) goes into the
// cyclic buffer up to the play position, keeping the buffer full, with silence
// where the client has not written yet; capture data behind the record position
// comes out of the buffer for the client to read (IOCTL_KS_READ_STREAM).
#include "WaveCyclicPrivate.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pcls {
namespace {

// Data the pin keeps for a client before the oldest bytes are dropped: render
// data written far ahead, or capture data nobody reads.
constexpr size_t kMaximumQueuedBytes = 4 * 1024 * 1024;
// The notification interval the port asks every stream for, in milliseconds.
constexpr ULONG kNotificationIntervalMs = 10;

// The bytes a pin holds for its client, oldest first, in one buffer that is emptied
// and moved down rather than freed: a stream that adds and takes bytes at every
// service allocates nothing once the buffer has grown.
class ByteQueue {
public:
    size_t size() const { return m_bytes.size() - m_head; }
    UCHAR* Front() { return m_bytes.data() + m_head; }
    // Room for `count` more bytes at the back, to be written there.
    UCHAR* Extend(size_t count) {
        if (m_head != 0 && m_head >= m_bytes.size() / 2) {
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + ptrdiff_t(m_head));
            m_head = 0;
        }
        m_bytes.resize(m_bytes.size() + count);
        return m_bytes.data() + m_bytes.size() - count;
    }
    void Append(const UCHAR* bytes, size_t count) {
        if (count) {
            memcpy(Extend(count), bytes, count);
        }
    }
    // Takes the oldest `count` bytes (at most size()) off the front.
    void Drop(size_t count) {
        m_head += count;
        if (m_head >= m_bytes.size()) {
            clear();
        }
    }
    void clear() {
        m_bytes.clear();
        m_head = 0;
    }

private:
    std::vector<UCHAR> m_bytes;
    size_t m_head = 0;
};

size_t AlignQuad(size_t size) {
    return (size + 7) & ~size_t(7);
}

bool IsWildcard(const GUID& guid) {
    return IsEqualGUID(guid, KSDATAFORMAT_TYPE_WILDCARD) != FALSE;
}

// A range GUID admits a format GUID when equal or a wildcard.
bool Admits(const GUID& range, const GUID& format) {
    return IsWildcard(range) || IsEqualGUID(range, format);
}

// Two range GUIDs are compatible when equal or when either is a wildcard.
bool Compatible(const GUID& a, const GUID& b) {
    return IsWildcard(a) || IsWildcard(b) || IsEqualGUID(a, b);
}

// The data ranges of a pin factory. A range flagged KSDATARANGE_ATTRIBUTES is
// followed in the array by its attribute list, which is not a range.
template <class Visit> void ForEachRange(const KSPIN_DESCRIPTOR& pin, Visit visit) {
    if (!pin.DataRanges) {
        return;
    }
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE* range = pin.DataRanges[i];
        if (!range) {
            continue;
        }
        if (visit(range)) {
            return;
        }
        if (range->Flags & KSDATARANGE_ATTRIBUTES) {
            ++i;
        }
    }
}

// The wave format of a KSDATAFORMAT_WAVEFORMATEX layout, with the bits that a
// range is compared with (the valid bits of an extensible format). False when the
// format is too short for its wave format and the cbSize it declares.
struct WaveFields {
    WAVEFORMATEX wave;
    ULONG bits;
};
bool ReadWave(const KSDATAFORMAT* format, WaveFields* fields) {
    if (format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT);
    memcpy(&fields->wave, bytes, sizeof(WAVEFORMATEX));
    if (sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) + fields->wave.cbSize > format->FormatSize) {
        return false;
    }
    fields->bits = fields->wave.wBitsPerSample;
    if (fields->wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        fields->wave.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        WAVEFORMATEXTENSIBLE extensible;
        memcpy(&extensible, bytes, sizeof(extensible));
        fields->bits = extensible.Samples.wValidBitsPerSample;
    }
    return true;
}

// Whether a connect format falls inside one data range: the GUIDs (the range's may
// be wildcards) and, for an audio range and a wave format, channels, bits and rate.
bool FormatInRange(const KSDATAFORMAT* format, const KSDATARANGE* range) {
    if (!Admits(range->MajorFormat, format->MajorFormat) ||
        !Admits(range->SubFormat, format->SubFormat) ||
        !Admits(range->Specifier, format->Specifier)) {
        return false;
    }
    if (!IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        range->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return true;
    }
    WaveFields fields;
    if (!ReadWave(format, &fields)) {
        return false;
    }
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    return fields.wave.nChannels >= 1 && fields.wave.nChannels <= audio->MaximumChannels &&
           fields.bits >= audio->MinimumBitsPerSample &&
           fields.bits <= audio->MaximumBitsPerSample &&
           fields.wave.nSamplesPerSec >= audio->MinimumSampleFrequency &&
           fields.wave.nSamplesPerSec <= audio->MaximumSampleFrequency;
}

// PortCls's own intersection for a miniport that leaves it to PortCls: a PCM
// wave format at the highest channels, rate and bits that both audio ranges allow.
NTSTATUS DefaultIntersection(const KSDATARANGE* client, const KSDATARANGE* mine, ULONG outputLength,
                             void* result, ULONG* resultLength) {
    if (!IsEqualGUID(mine->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        mine->FormatSize < sizeof(KSDATARANGE_AUDIO) || IsWildcard(mine->SubFormat)) {
        return STATUS_NO_MATCH;
    }
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(mine);
    ULONG channels = audio->MaximumChannels;
    ULONG minRate = audio->MinimumSampleFrequency, maxRate = audio->MaximumSampleFrequency;
    ULONG minBits = audio->MinimumBitsPerSample, maxBits = audio->MaximumBitsPerSample;
    if (client->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
        IsEqualGUID(client->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        const auto* theirs = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
        channels = std::min(channels, theirs->MaximumChannels);
        minRate = std::max(minRate, theirs->MinimumSampleFrequency);
        maxRate = std::min(maxRate, theirs->MaximumSampleFrequency);
        minBits = std::max(minBits, theirs->MinimumBitsPerSample);
        maxBits = std::min(maxBits, theirs->MaximumBitsPerSample);
    }
    if (channels == 0 || minRate > maxRate || minBits > maxBits || maxBits % 8 != 0) {
        return STATUS_NO_MATCH;
    }
    *resultLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    if (outputLength == 0) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KSDATAFORMAT_WAVEFORMATEX format = {};
    format.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = mine->SubFormat;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    format.WaveFormatEx.nChannels = WORD(channels);
    format.WaveFormatEx.nSamplesPerSec = maxRate;
    format.WaveFormatEx.wBitsPerSample = WORD(maxBits);
    format.WaveFormatEx.nBlockAlign = WORD(channels * maxBits / 8);
    format.WaveFormatEx.nAvgBytesPerSec = maxRate * format.WaveFormatEx.nBlockAlign;
    format.DataFormat.SampleSize = format.WaveFormatEx.nBlockAlign;
    memcpy(result, &format, sizeof(format));
    return STATUS_SUCCESS;
}

// A KMUTEX held for a scope. The pins' locks are kernel mutexes rather than
// host ones because they are held across the stream's state changes, which may
// wait for the device: a thread queued on a kernel mutex is blocked as the
// scheduler sees it, so virtual time goes on moving.
class MutexGuard {
public:
    explicit MutexGuard(PRKMUTEX mutex) : m_mutex(mutex) {
        KeWaitForSingleObject(m_mutex, Executive, KernelMode, FALSE, NULL);
    }
    ~MutexGuard() { KeReleaseMutex(m_mutex, FALSE); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    PRKMUTEX m_mutex;
};

class CWaveCyclicPin;

// Open pins, so that instance counts can be answered and removal can stop them.
struct PinTable {
    PinTable() { KeInitializeMutex(&lock, 0); }
    KMUTEX lock;
    std::vector<CWaveCyclicPin*> pins;
};
PinTable& Pins() {
    static PinTable* table = new PinTable;
    return *table;
}

class CWaveCyclicPin : public CIrpTarget {
public:
    CWaveCyclicPin(CPortBase* port, ULONG pinId, bool capture, std::vector<UCHAR> format)
        : m_port(port), m_pinId(pinId), m_capture(capture), m_format(std::move(format)) {
        m_port->AddRef();
        KeInitializeMutex(&m_stateLock, 0);
        KeInitializeSpinLock(&m_lock);
        m_sink.pin = this;
    }
    ~CWaveCyclicPin() override {
        Shutdown();
        {
            MutexGuard guard(&Pins().lock);
            auto& pins = Pins().pins;
            pins.erase(std::remove(pins.begin(), pins.end(), this), pins.end());
        }
        m_port->Release();
    }

    // Takes over the stream, its DMA channel and service group (one reference each)
    // and the lease on the miniport, joins the group and opens the handle.
    void Start(PFILE_OBJECT file, MiniportLease* lease, PMINIPORTWAVECYCLICSTREAM stream,
               PDMACHANNEL dma, PSERVICEGROUP group, ULONG framing) {
        m_lease.Set(lease->Miniport(), lease->Descriptor(), nullptr);
        m_stream = stream;
        m_dma = dma;
        m_group = group;
        m_framing = framing;
        RefreshBuffer();
        m_group->AddMember(&m_sink);
        {
            MutexGuard guard(&Pins().lock);
            Pins().pins.push_back(this);
        }
        Attach(file);
    }

    CPortBase* Port() const { return m_port; }
    ULONG PinId() const { return m_pinId; }

    NTSTATUS DeviceControl(PIRP irp) override;
    void Close() override { Shutdown(); }

    // Steps down to STOP, leaves the service group and lets go of the stream, its
    // channel and group and the miniport. PASSIVE_LEVEL. Idempotent.
    void Shutdown();

private:
    // The sink that the stream's service group calls; its lifetime is the pin's,
    // which leaves the group before it goes, so the references are not counted.
    struct Sink : public IServiceSink {
        CWaveCyclicPin* pin = nullptr;
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
            if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink)) {
                *object = PVOID(static_cast<PSERVICESINK>(this));
                return STATUS_SUCCESS;
            }
            *object = NULL;
            return STATUS_INVALID_PARAMETER;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return 2; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
        STDMETHODIMP_(void) RequestService() override { pin->Service(); }
    };

    void Service();
    NTSTATUS SetState(KSSTATE target);
    NTSTATUS StepTo(KSSTATE next);
    NTSTATUS Property(PIRP irp);
    NTSTATUS WriteStream(PIRP irp);
    NTSTATUS ReadStream(PIRP irp);

    // Under m_lock (DISPATCH_LEVEL).
    void RefreshBuffer();
    void AccountLocked();
    void FillLocked();
    void ResetCountsLocked();

    CPortBase* m_port; // referenced
    ULONG m_pinId;
    bool m_capture;
    std::vector<UCHAR> m_format;
    Sink m_sink;
    MiniportLease m_lease;

    KMUTEX m_stateLock; // serialises state changes and shutdown (PASSIVE_LEVEL)
    KSSTATE m_state = KSSTATE_STOP;
    PMINIPORTWAVECYCLICSTREAM m_stream = nullptr; // referenced, null after shutdown
    PDMACHANNEL m_dma = nullptr;                  // referenced
    PSERVICEGROUP m_group = nullptr;              // referenced
    ULONG m_framing = 0;

    KSPIN_LOCK m_lock; // everything below: the service DPC reads and writes it
    bool m_running = false;
    bool m_positionKnown = false;
    PUCHAR m_buffer = nullptr;
    ULONG m_bufferSize = 0;
    ULONG m_lastPosition = 0;
    ULONGLONG m_advanced = 0; // bytes the stream position moved since STOP
    ULONGLONG m_placed = 0;   // render: client bytes in the buffer; capture: bytes taken out
    ULONGLONG m_client = 0;   // render: bytes the client wrote; capture: bytes it read
    ULONGLONG m_silenced = 0; // render: bytes played that the client had not written
    ULONGLONG m_dropped = 0;  // bytes dropped from a full queue
    ByteQueue m_queue;
};

void CWaveCyclicPin::RefreshBuffer() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_buffer = m_dma ? static_cast<PUCHAR>(m_dma->SystemAddress()) : nullptr;
    m_bufferSize = m_dma && m_buffer ? m_dma->BufferSize() : 0;
    KeReleaseSpinLock(&m_lock, irql);
}

void CWaveCyclicPin::ResetCountsLocked() {
    m_positionKnown = false;
    m_lastPosition = 0;
    m_advanced = m_placed = m_client = m_silenced = 0;
    m_queue.clear();
}

// Reads the stream's position and accounts for the bytes it moved over since the
// last look; capture copies them out of the buffer. DISPATCH_LEVEL, under m_lock.
void CWaveCyclicPin::AccountLocked() {
    ULONG position = 0;
    if (!m_stream || m_bufferSize == 0 || !NT_SUCCESS(m_stream->GetPosition(&position))) {
        return;
    }
    position %= m_bufferSize;
    if (!m_positionKnown) {
        m_positionKnown = true;
        m_lastPosition = position;
        return;
    }
    ULONG advance = (position + m_bufferSize - m_lastPosition) % m_bufferSize;
    if (m_capture && advance) {
        UCHAR* data = m_queue.Extend(advance);
        ULONG first = std::min(advance, m_bufferSize - m_lastPosition);
        m_dma->CopyFrom(data, m_buffer + m_lastPosition, first);
        if (first < advance) {
            m_dma->CopyFrom(data + first, m_buffer, advance - first);
        }
        if (m_queue.size() > kMaximumQueuedBytes) {
            size_t excess = m_queue.size() - kMaximumQueuedBytes;
            m_queue.Drop(excess);
            m_dropped += excess;
        }
        m_placed += advance;
    }
    m_lastPosition = position;
    m_advanced += advance;
    if (!m_capture && m_advanced > m_placed + m_silenced) {
        // The position passed the client's data: what played there was silence.
        m_silenced = m_advanced - m_placed;
    }
}

// Keeps the render buffer full: the client's queued bytes go in after those still
// to be played, and silence fills the rest until the client writes more.
// DISPATCH_LEVEL, under m_lock.
void CWaveCyclicPin::FillLocked() {
    if (m_capture || m_bufferSize == 0 || !m_positionKnown) {
        return;
    }
    ULONGLONG consumed = m_advanced - m_silenced; // client bytes the stream went past
    ULONG pending = ULONG(std::min<ULONGLONG>(m_placed - consumed, m_bufferSize));
    ULONG room = m_bufferSize - pending;
    ULONG offset = (m_lastPosition + pending) % m_bufferSize;
    ULONG count = ULONG(std::min<size_t>(room, m_queue.size()));
    if (count) {
        UCHAR* data = m_queue.Front();
        ULONG first = std::min(count, m_bufferSize - offset);
        m_dma->CopyTo(m_buffer + offset, data, first);
        if (first < count) {
            m_dma->CopyTo(m_buffer, data + first, count - first);
        }
        m_queue.Drop(count);
        m_placed += count;
    }
    ULONG silence = room - count;
    if (silence) {
        ULONG start = (offset + count) % m_bufferSize;
        ULONG first = std::min(silence, m_bufferSize - start);
        m_stream->Silence(m_buffer + start, first);
        if (first < silence) {
            m_stream->Silence(m_buffer, silence - first);
        }
    }
}

// The service group's call, from its DPC. DISPATCH_LEVEL.
void CWaveCyclicPin::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    if (m_running) {
        AccountLocked();
        FillLocked();
    }
    KeReleaseSpinLock(&m_lock, irql);
}

// One KS state step. Entering RUN, the render buffer is filled first so that the
// stream starts on the client's data; leaving RUN, the last movement is counted;
// reaching STOP, positions and queued data are forgotten. PASSIVE_LEVEL, under
// m_stateLock. The stream's status; on failure the state stays where it was.
NTSTATUS CWaveCyclicPin::StepTo(KSSTATE next) {
    KIRQL irql;
    if (next == KSSTATE_RUN) {
        RefreshBuffer();
        KeAcquireSpinLock(&m_lock, &irql);
        AccountLocked();
        FillLocked();
        m_running = true;
        KeReleaseSpinLock(&m_lock, irql);
    }
    NTSTATUS status = m_stream->SetState(next);
    KeAcquireSpinLock(&m_lock, &irql);
    if (!NT_SUCCESS(status)) {
        if (next == KSSTATE_RUN) {
            m_running = false;
        }
    } else if (m_state == KSSTATE_RUN) {
        AccountLocked();
        m_running = false;
    } else if (next == KSSTATE_STOP) {
        ResetCountsLocked();
    }
    KeReleaseSpinLock(&m_lock, irql);
    if (NT_SUCCESS(status)) {
        m_state = next;
    }
    return status;
}

// Moves to the target state one step at a time, as KS does. PASSIVE_LEVEL.
NTSTATUS CWaveCyclicPin::SetState(KSSTATE target) {
    MutexGuard guard(&m_stateLock);
    if (!m_stream) {
        return STATUS_DEVICE_REMOVED;
    }
    while (m_state != target) {
        KSSTATE next = KSSTATE(target > m_state ? m_state + 1 : m_state - 1);
        NTSTATUS status = StepTo(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void CWaveCyclicPin::Shutdown() {
    MutexGuard guard(&m_stateLock);
    if (!m_stream) {
        return;
    }
    while (m_state != KSSTATE_STOP) {
        KSSTATE next = KSSTATE(m_state - 1);
        if (!NT_SUCCESS(StepTo(next))) {
            // A stream that refuses to step down is let go all the same.
            m_state = next;
        }
    }
    m_group->RemoveMember(&m_sink);
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_running = false;
    m_buffer = nullptr;
    m_bufferSize = 0;
    ResetCountsLocked();
    KeReleaseSpinLock(&m_lock, irql);
    m_stream->Release();
    m_stream = nullptr;
    m_dma->Release();
    m_dma = nullptr;
    m_group->Release();
    m_group = nullptr;
    m_lease.Reset();
}

NTSTATUS CWaveCyclicPin::DeviceControl(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return Property(irp);
    case IOCTL_KS_WRITE_STREAM:
        return m_capture ? STATUS_INVALID_DEVICE_REQUEST : WriteStream(irp);
    case IOCTL_KS_READ_STREAM:
        return m_capture ? ReadStream(irp) : STATUS_INVALID_DEVICE_REQUEST;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// The pin's properties: KSPROPSETID_Connection state, data format and allocator
// framing, and KSPROPERTY_AUDIO_POSITION. PASSIVE_LEVEL. STATUS_NOT_FOUND for
// any other property; STATUS_DEVICE_REMOVED once the stream is gone.
NTSTATUS CWaveCyclicPin::Property(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG valueLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* value = irp->UserBuffer;
    if (!stack->Parameters.DeviceIoControl.Type3InputBuffer || inputLength < sizeof(KSPROPERTY)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    KSPROPERTY property;
    memcpy(&property, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(property));
    auto answer = [&](const void* data, ULONG size) {
        if (valueLength == 0) {
            irp->IoStatus.Information = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (valueLength < size || !value) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(value, data, size);
        irp->IoStatus.Information = size;
        return STATUS_SUCCESS;
    };
    bool get = property.Flags == KSPROPERTY_TYPE_GET;
    bool set = property.Flags == KSPROPERTY_TYPE_SET;
    if (IsEqualGUID(property.Set, KSPROPSETID_Connection)) {
        switch (property.Id) {
        case KSPROPERTY_CONNECTION_STATE:
            if (get) {
                MutexGuard guard(&m_stateLock);
                KSSTATE state = m_state;
                return answer(&state, sizeof(state));
            }
            if (set) {
                if (valueLength < sizeof(KSSTATE) || !value) {
                    return STATUS_BUFFER_TOO_SMALL;
                }
                // The client's value is read as a number: it may name no state.
                ULONG target;
                memcpy(&target, value, sizeof(target));
                if (target > ULONG(KSSTATE_RUN)) {
                    return STATUS_INVALID_PARAMETER;
                }
                return SetState(KSSTATE(target));
            }
            return STATUS_INVALID_DEVICE_REQUEST;
        case KSPROPERTY_CONNECTION_DATAFORMAT: {
            if (!get) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            const auto* format = reinterpret_cast<const KSDATAFORMAT*>(m_format.data());
            return answer(m_format.data(), format->FormatSize);
        }
        case KSPROPERTY_CONNECTION_ALLOCATORFRAMING: {
            if (!get) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            {
                MutexGuard guard(&m_stateLock);
                if (!m_stream) {
                    return STATUS_DEVICE_REMOVED;
                }
            }
            KIRQL irql;
            KeAcquireSpinLock(&m_lock, &irql);
            ULONG size = m_bufferSize;
            KeReleaseSpinLock(&m_lock, irql);
            KSALLOCATOR_FRAMING framing = {};
            framing.PoolType = NonPagedPoolNx;
            framing.FrameSize = m_framing ? m_framing : size;
            framing.Frames = framing.FrameSize ? size / framing.FrameSize : 0;
            return answer(&framing, sizeof(framing));
        }
        default:
            return STATUS_NOT_FOUND;
        }
    }
    if (IsEqualGUID(property.Set, KSPROPSETID_Audio) && property.Id == KSPROPERTY_AUDIO_POSITION) {
        if (!get) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        KSAUDIO_POSITION position = {};
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (m_running) {
            AccountLocked();
            FillLocked();
        }
        // Render: the client's bytes played and written; capture: the bytes
        // recorded and those the client has read.
        position.PlayOffset = m_capture ? m_advanced : m_advanced - m_silenced;
        position.WriteOffset = m_client;
        KeReleaseSpinLock(&m_lock, irql);
        return answer(&position, sizeof(position));
    }
    return STATUS_NOT_FOUND;
}

// The KSSTREAM_HEADERs of a stream request: in the output buffer, as KS passes them.
struct Headers {
    PUCHAR bytes;
    ULONG length;
};
Headers StreamHeaders(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return {static_cast<PUCHAR>(irp->UserBuffer),
            stack->Parameters.DeviceIoControl.OutputBufferLength};
}

// Queues the data of every header for the buffer; a running pin moves it in at
// once. PASSIVE_LEVEL. STATUS_INVALID_DEVICE_STATE in STOP, as KS refuses data then.
NTSTATUS CWaveCyclicPin::WriteStream(PIRP irp) {
    Headers headers = StreamHeaders(irp);
    if (!headers.bytes || headers.length < sizeof(KSSTREAM_HEADER)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    {
        MutexGuard guard(&m_stateLock);
        if (!m_stream) {
            return STATUS_DEVICE_REMOVED;
        }
        if (m_state == KSSTATE_STOP) {
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    ULONG offset = 0;
    while (headers.length - offset >= sizeof(KSSTREAM_HEADER)) {
        KSSTREAM_HEADER header;
        memcpy(&header, headers.bytes + offset, sizeof(header));
        if (header.Size < sizeof(KSSTREAM_HEADER) || header.Size > headers.length - offset ||
            (header.DataUsed && !header.Data) || header.DataUsed > header.FrameExtent) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto* data = static_cast<const UCHAR*>(header.Data);
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (m_queue.size() + header.DataUsed > kMaximumQueuedBytes) {
            KeReleaseSpinLock(&m_lock, irql);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_queue.Append(data, header.DataUsed);
        m_client += header.DataUsed;
        if (m_running) {
            AccountLocked();
            FillLocked();
        }
        KeReleaseSpinLock(&m_lock, irql);
        offset += header.Size;
    }
    irp->IoStatus.Information = offset;
    return STATUS_SUCCESS;
}

// Hands the client the captured bytes not yet read, up to each header's extent;
// DataUsed says how many. PASSIVE_LEVEL.
NTSTATUS CWaveCyclicPin::ReadStream(PIRP irp) {
    Headers headers = StreamHeaders(irp);
    if (!headers.bytes || headers.length < sizeof(KSSTREAM_HEADER)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    {
        MutexGuard guard(&m_stateLock);
        if (!m_stream) {
            return STATUS_DEVICE_REMOVED;
        }
        if (m_state == KSSTATE_STOP) {
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    ULONG offset = 0;
    while (headers.length - offset >= sizeof(KSSTREAM_HEADER)) {
        KSSTREAM_HEADER header;
        memcpy(&header, headers.bytes + offset, sizeof(header));
        if (header.Size < sizeof(KSSTREAM_HEADER) || header.Size > headers.length - offset ||
            (header.FrameExtent && !header.Data)) {
            return STATUS_INVALID_PARAMETER;
        }
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (m_running) {
            AccountLocked();
        }
        ULONG count = ULONG(std::min<size_t>(header.FrameExtent, m_queue.size()));
        if (count) {
            memcpy(header.Data, m_queue.Front(), count);
        }
        m_queue.Drop(count);
        m_client += count;
        KeReleaseSpinLock(&m_lock, irql);
        header.DataUsed = count;
        memcpy(headers.bytes + offset, &header, sizeof(header));
        offset += header.Size;
    }
    irp->IoStatus.Information = offset;
    return STATUS_SUCCESS;
}

// The create parameters after the pin's object name: "{146F1A80-...}\" then the
// KSPIN_CONNECT and the data format (and its attributes). Empty when the name is
// not a pin's.
std::vector<UCHAR> CreateParameters(PFILE_OBJECT file) {
    static const char16_t kPinName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";
    const auto* bytes = reinterpret_cast<const UCHAR*>(file->FileName.Buffer);
    size_t length = file->FileName.Length;
    size_t offset = 0;
    auto charAt = [&](size_t at) { return char16_t(bytes[at] | (bytes[at + 1] << 8)); };
    while (offset + 2 <= length && charAt(offset) == u'\\') {
        offset += 2;
    }
    for (const char16_t* c = kPinName; *c; ++c, offset += 2) {
        if (offset + 2 > length) {
            return {};
        }
        char16_t have = charAt(offset);
        char16_t want = *c;
        if (have >= u'a' && have <= u'z') {
            have = char16_t(have - u'a' + u'A');
        }
        if (have != want) {
            return {};
        }
    }
    if (offset + 2 > length || charAt(offset) != u'\\') {
        return {};
    }
    offset += 2;
    return std::vector<UCHAR>(bytes + offset, bytes + length);
}

} // namespace

// Validates the connect request against the pin factory, then has the miniport
// make the stream. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a malformed
// request (a format or attribute list that runs past it) or an unknown pin,
// STATUS_INVALID_DEVICE_REQUEST for a pin that takes no streams, STATUS_NO_MATCH for an interface,
// medium or format the pin does not offer, STATUS_DEVICE_BUSY when the pin has all its instances;
// the miniport's status when NewStream fails. Nothing is left behind on failure.
NTSTATUS CreateWaveCyclicPin(CPortBase* port, CFilter* filter, PIRP irp) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(filter);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::vector<UCHAR> parameters = CreateParameters(file);
    if (parameters.size() < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSPIN_CONNECT connect;
    memcpy(&connect, parameters.data(), sizeof(connect));
    std::vector<UCHAR> format(parameters.begin() + sizeof(KSPIN_CONNECT), parameters.end());
    KSDATAFORMAT header;
    memcpy(&header, format.data(), sizeof(header));
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > format.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!(header.Flags & KSDATAFORMAT_ATTRIBUTES)) {
        format.resize(header.FormatSize);
    } else {
        // The attribute list at the format's 8-byte boundary: its Size counts its
        // header and must fit in what the request carries, so that the miniport may
        // walk the list by its Size alone. The copy ends where the list does.
        size_t listAt = AlignQuad(header.FormatSize);
        if (listAt + sizeof(KSMULTIPLE_ITEM) > format.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        KSMULTIPLE_ITEM list;
        memcpy(&list, format.data() + listAt, sizeof(list));
        if (list.Size < sizeof(KSMULTIPLE_ITEM) || list.Size > format.size() - listAt) {
            return STATUS_INVALID_PARAMETER;
        }
        format.resize(listAt + list.Size);
    }
    // Zero padding past the parameters keeps a stream that reads the attribute
    // list at its 8-byte boundary inside the copy.
    format.resize(AlignQuad(format.size()), 0);
    const auto* dataFormat = reinterpret_cast<const KSDATAFORMAT*>(format.data());

    MiniportLease lease;
    if (!port->AcquireMiniport(&lease)) {
        return STATUS_DEVICE_REMOVED;
    }
    const PCFILTER_DESCRIPTOR* descriptor = lease.Descriptor();
    if (connect.PinId >= descriptor->PinCount || !descriptor->Pins) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR* pin = PinAt(descriptor, connect.PinId);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    if (ks.Communication != KSPIN_COMMUNICATION_SINK &&
        ks.Communication != KSPIN_COMMUNICATION_BOTH) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        !IsEqualGUID(connect.Medium.Set, KSMEDIUMSETID_Standard)) {
        return STATUS_NO_MATCH;
    }
    if (WaveCyclicPinCount(port, connect.PinId) >=
        std::min(pin->MaxFilterInstanceCount, pin->MaxGlobalInstanceCount)) {
        return STATUS_DEVICE_BUSY;
    }
    bool matched = false;
    ForEachRange(ks, [&](const KSDATARANGE* range) {
        matched = FormatInRange(dataFormat, range);
        return matched;
    });
    if (!matched) {
        return STATUS_NO_MATCH;
    }

    PMINIPORTWAVECYCLIC miniport = nullptr;
    NTSTATUS status = lease.Miniport()->QueryInterface(IID_IMiniportWaveCyclic, (PVOID*)&miniport);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    bool capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
    auto* pinObject = new CWaveCyclicPin(port, connect.PinId, capture, format);
    if (!pinObject) {
        miniport->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    status = miniport->NewStream(&stream, NULL, NonPagedPoolNx, connect.PinId, capture,
                                 reinterpret_cast<PKSDATAFORMAT>(format.data()), &dma, &group);
    miniport->Release();
    if (NT_SUCCESS(status) && (!stream || !dma || !group)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        if (stream) {
            stream->Release();
        }
        if (dma) {
            dma->Release();
        }
        if (group) {
            group->Release();
        }
        delete pinObject;
        return status;
    }
    ULONG framing = 0;
    stream->SetNotificationFreq(kNotificationIntervalMs, &framing);
    pinObject->Start(file, &lease, stream, dma, group, framing);
    return STATUS_SUCCESS;
}

ULONG WaveCyclicPinCount(CPortBase* port, ULONG pinId) {
    MutexGuard guard(&Pins().lock);
    ULONG count = 0;
    for (CWaveCyclicPin* pin : Pins().pins) {
        if (pin->Port() == port && pin->PinId() == pinId) {
            ++count;
        }
    }
    return count;
}

void StopWaveCyclicPinsOfDevice(PDEVICE_OBJECT fdo) {
    PAGED_CODE();
    MutexGuard guard(&Pins().lock);
    for (CWaveCyclicPin* pin : Pins().pins) {
        if (pin->Port()->DeviceObject() == fdo) {
            pin->Shutdown();
        }
    }
}

NTSTATUS WaveCyclicDataIntersection(CPortBase* port, PMINIPORT miniport,
                                    const PCFILTER_DESCRIPTOR* descriptor, const KSP_PIN* request,
                                    ULONG inputLength, void* value, ULONG valueLength,
                                    ULONG_PTR* information) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(port);
    if (request->PinId >= descriptor->PinCount || !descriptor->Pins) {
        return STATUS_INVALID_PARAMETER;
    }
    // The client's ranges follow the request as a KSMULTIPLE_ITEM; every length
    // in them is checked before a range is read.
    const auto* input = reinterpret_cast<const UCHAR*>(request);
    size_t available = inputLength - sizeof(KSP_PIN);
    KSMULTIPLE_ITEM list;
    if (available < sizeof(list)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    memcpy(&list, input + sizeof(KSP_PIN), sizeof(list));
    if (list.Size < sizeof(list) || list.Size > available) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    std::vector<UCHAR> ranges(input + sizeof(KSP_PIN), input + sizeof(KSP_PIN) + list.Size);
    const KSPIN_DESCRIPTOR& ks = PinAt(descriptor, request->PinId)->KsPinDescriptor;
    std::vector<UCHAR> result(valueLength);
    size_t offset = sizeof(list);
    for (ULONG i = 0; i < list.Count; ++i) {
        if (offset + sizeof(KSDATARANGE) > ranges.size()) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        auto* client = reinterpret_cast<KSDATARANGE*>(ranges.data() + offset);
        if (client->FormatSize < sizeof(KSDATARANGE) ||
            client->FormatSize > ranges.size() - offset) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        NTSTATUS answer = STATUS_NO_MATCH;
        ULONG resultLength = 0;
        ForEachRange(ks, [&](const KSDATARANGE* mine) {
            if (!Compatible(client->MajorFormat, mine->MajorFormat) ||
                !Compatible(client->SubFormat, mine->SubFormat) ||
                !Compatible(client->Specifier, mine->Specifier)) {
                return false;
            }
            // The miniport's answer is checked as a property handler's is.
            auto intersect = [&](UCHAR* buffer) {
                ULONG length = 0;
                NTSTATUS status = miniport->DataRangeIntersection(
                    request->PinId, client, const_cast<PKSDATARANGE>(mine), valueLength,
                    valueLength ? buffer : NULL, &length);
                return ReplyRun{status, length};
            };
            auto what = [&] {
                return "data intersection on pin " + std::to_string(request->PinId);
            };
            ReplyRun run = valueLength
                               ? CallCheckingReply(what, result.data(), valueLength, intersect)
                               : intersect(nullptr);
            NTSTATUS status = run.status;
            resultLength = run.reported;
            if (status == STATUS_NOT_IMPLEMENTED) {
                resultLength = 0;
                status =
                    DefaultIntersection(client, mine, valueLength, result.data(), &resultLength);
            }
            answer = status;
            return status != STATUS_NO_MATCH && status != STATUS_NOT_SUPPORTED &&
                   status != STATUS_INVALID_PARAMETER;
        });
        if (NT_SUCCESS(answer)) {
            if (resultLength > valueLength) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            memcpy(value, result.data(), resultLength);
            *information = resultLength;
            return answer;
        }
        if (answer == STATUS_BUFFER_OVERFLOW) {
            *information = resultLength;
            return answer;
        }
        if (answer == STATUS_BUFFER_TOO_SMALL) {
            return answer;
        }
        offset = AlignQuad(offset + client->FormatSize);
        if (client->Flags & KSDATARANGE_ATTRIBUTES) {
            KSMULTIPLE_ITEM attributes;
            if (offset + sizeof(attributes) > ranges.size()) {
                return STATUS_INVALID_BUFFER_SIZE;
            }
            memcpy(&attributes, ranges.data() + offset, sizeof(attributes));
            if (attributes.Size < sizeof(attributes) || attributes.Size > ranges.size() - offset) {
                return STATUS_INVALID_BUFFER_SIZE;
            }
            offset = AlignQuad(offset + attributes.Size);
        }
    }
    return STATUS_NO_MATCH;
}

} // namespace pcls
