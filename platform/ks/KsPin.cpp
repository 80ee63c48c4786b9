// Opening, running and feeding a streaming pin, as the platform's audio engine
// does with a wave-cyclic pin.
#include "ks/host/KsPin.h"

#include "kernel/Scheduler.h"
#include "kernel/host/HostIo.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

// Name opened relative to the filter handle to create a pin; the connect structure and format
// travel as its parameters.
constexpr char16_t kPinObjectName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
// The largest read the capture pump asks for at once.
constexpr size_t kCaptureChunk = 64 * 1024;

// Channel mask used when the caller gives none. Mono maps to front center and stereo to front left
// and right.
uint32_t DefaultMask(uint16_t channels) {
    switch (channels) {
    case 1:
        return SPEAKER_FRONT_CENTER;
    case 2:
        return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    default:
        // Other counts set the lowest bits, e.g. 6 channels give 0x3F; 32 or more set every bit,
        // since shifting a 32-bit value by 32 would be undefined.
        return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
    }
}

// size is the whole structure, header included, and sampleSize is the frame size in bytes (zero
// for ranges).
KSDATAFORMAT AudioHeader(ULONG size, ULONG sampleSize) {
    KSDATAFORMAT header = {};
    header.FormatSize = size;
    header.SampleSize = sampleSize;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    return header;
}

} // namespace

// Example: 2 channels, 48000 Hz and 24 bits give block align 6 and 288000 bytes per second. cbSize
// counts only the extension bytes after WAVEFORMATEX. A validBits of zero means every bit is
// valid, and a zero mask falls back to DefaultMask.
std::vector<uint8_t> WaveFormatExtensible(uint16_t channels, uint32_t rate, uint16_t bits,
                                          uint16_t validBits, uint32_t channelMask) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
    WAVEFORMATEXTENSIBLE& wave = format.WaveFormatExt;
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = channels;
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = bits;
    wave.Format.nBlockAlign = uint16_t(channels * bits / 8);
    wave.Format.nAvgBytesPerSec = rate * wave.Format.nBlockAlign;
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.Samples.wValidBitsPerSample = validBits ? validBits : bits;
    wave.dwChannelMask = channelMask ? channelMask : DefaultMask(channels);
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat = AudioHeader(sizeof(format), wave.Format.nBlockAlign);
    return BytesOf(format);
}

// Plain PCM variant: cbSize stays zero and no channel mask is sent.
std::vector<uint8_t> WaveFormatPcm(uint16_t channels, uint32_t rate, uint16_t bits) {
    KSDATAFORMAT_WAVEFORMATEX format = {};
    WAVEFORMATEX& wave = format.WaveFormatEx;
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = channels;
    wave.nSamplesPerSec = rate;
    wave.wBitsPerSample = bits;
    wave.nBlockAlign = uint16_t(channels * bits / 8);
    wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
    format.DataFormat = AudioHeader(sizeof(format), wave.nBlockAlign);
    return BytesOf(format);
}

// Used as a query for the pin data intersection, so callers pass equal minimum and maximum to ask
// for one exact point.
KSDATARANGE_AUDIO AudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate) {
    KSDATARANGE_AUDIO range = {};
    range.DataRange = AudioHeader(sizeof(range), 0);
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

// Packs the ranges as a KSMULTIPLE_ITEM list, with the header first and each range after it.
KsReply KsDataIntersection(KsFilter& filter, ULONG pin,
                           const std::vector<std::vector<uint8_t>>& ranges) {
    std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM));
    for (const std::vector<uint8_t>& range : ranges) {
        list.insert(list.end(), range.begin(), range.end());
        // Each range is padded to an 8-byte boundary, the last included, and the padding counts in
        // Size. Example: the 8-byte header plus a 20-byte range reaches 28, which pads to 32.
        list.resize((list.size() + 7) & ~size_t(7), 0);
    }
    // The header is written last because Size is known only after every range has been appended.
    KSMULTIPLE_ITEM header = {ULONG(list.size()), ULONG(ranges.size())};
    std::memcpy(list.data(), &header, sizeof(header));
    return filter.Get(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KsTarget::Pin(pin), list);
}

// Rejects any format whose declared sizes do not fit: FormatSize must lie within the given bytes
// and must hold the header plus WAVEFORMATEX plus cbSize extension bytes. The major format must be
// audio and the specifier must be WAVEFORMATEX.
std::optional<KsWaveFormat> ReadWaveFormat(std::span<const uint8_t> format) {
    KSDATAFORMAT header;
    WAVEFORMATEX wave;
    if (!ReadValue(format, &header) || header.FormatSize > format.size() ||
        header.FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) ||
        !IsEqualGUID(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        !ReadValue(format.subspan(sizeof(KSDATAFORMAT)), &wave) ||
        sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) + wave.cbSize > header.FormatSize) {
        return std::nullopt;
    }
    KsWaveFormat layout;
    layout.channels = wave.nChannels;
    layout.rate = wave.nSamplesPerSec;
    layout.bits = wave.wBitsPerSample;
    layout.validBits = wave.wBitsPerSample;
    // Extensible formats need the full extension and a PCM subformat, and their valid bits and
    // mask replace the defaults; any tag other than PCM or extensible is refused.
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        WAVEFORMATEXTENSIBLE extensible;
        if (wave.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
            !ReadValue(format.subspan(sizeof(KSDATAFORMAT)), &extensible) ||
            !IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            return std::nullopt;
        }
        layout.validBits = extensible.Samples.wValidBitsPerSample;
        layout.channelMask = extensible.dwChannelMask;
    } else if (wave.wFormatTag != WAVE_FORMAT_PCM) {
        return std::nullopt;
    }
    // Only whole-byte containers with a consistent block align pass, e.g. 2 channels of 16 bits
    // need nBlockAlign 4.
    if (layout.channels == 0 || layout.bits == 0 || layout.bits % 8 != 0 || layout.validBits == 0 ||
        layout.validBits > layout.bits || wave.nBlockAlign != layout.channels * layout.bits / 8) {
        return std::nullopt;
    }
    return layout;
}

// The range asks for valid bits, not container bits, so a driver may answer with a wider
// container; the comparison then catches it. A nonzero wanted mask must match exactly.
KsResult<KsFormatProposal> KsProposeWaveFormat(KsFilter& filter, ULONG pin,
                                               const KsWaveFormat& wanted) {
    uint16_t validBits = wanted.validBits ? wanted.validBits : wanted.bits;
    KSDATARANGE_AUDIO range =
        AudioRange(wanted.channels, validBits, validBits, wanted.rate, wanted.rate);
    KsReply reply = KsDataIntersection(filter, pin, {BytesOf(range)});
    KsResult<KsFormatProposal> result;
    // A failed request leaves the proposal empty, with no format bytes to inspect.
    if (!reply.ok()) {
        result.status = reply.status;
        return result;
    }
    // The offered bytes are kept even on STATUS_NO_MATCH, so the caller can see or reuse what the
    // driver proposed.
    result.value.format = std::move(reply.bytes);
    result.value.wave = ReadWaveFormat(result.value.format);
    const std::optional<KsWaveFormat>& offered = result.value.wave;
    bool same = offered.has_value() && offered->channels == wanted.channels &&
                offered->rate == wanted.rate && offered->bits == wanted.bits &&
                offered->validBits == validBits &&
                (wanted.channelMask == 0 || offered->channelMask == wanted.channelMask);
    result.status = same ? STATUS_SUCCESS : STATUS_NO_MATCH;
    return result;
}

// ---------------------------------------------------------------- KsPin

KsResult<std::unique_ptr<KsPin>> KsPin::Open(KsClient& client, KsFilter& filter, ULONG pin,
                                             std::span<const uint8_t> format) {
    // KsClient opens every filter through a UserProcessTransport of its process.
    HANDLE filterHandle = static_cast<UserProcessTransport&>(filter.Transport()).Handle();
    // Standard streaming interface, any-instance medium, normal priority; the format bytes follow
    // this structure in the create parameters.
    KSPIN_CONNECT connect = {};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    connect.PinId = pin;
    // Sized once and copied: gcc 12 misreads a vector insert after a fixed-size copy
    // as an out-of-bounds move.
    std::vector<uint8_t> parameters(sizeof(connect) + format.size());
    std::memcpy(parameters.data(), &connect, sizeof(connect));
    if (!format.empty()) {
        std::memcpy(parameters.data() + sizeof(connect), format.data(), format.size());
    }
    OpenResult open = client.Process().OpenRelative(filterHandle, kPinObjectName, parameters);
    if (!NT_SUCCESS(open.status)) {
        return {open.status, nullptr};
    }
    // The pin keeps its own copy of the format, from which the constructor takes block align and
    // byte rate.
    std::unique_ptr<KsPin> opened(new KsPin(&client.Process(), open.handle,
                                            std::vector<uint8_t>(format.begin(), format.end())));
    return {STATUS_SUCCESS, std::move(opened)};
}

// Block align and byte rate are read only when the format carries a WAVEFORMATEX; otherwise the
// members keep their initial values.
KsPin::KsPin(UserProcess* process, HANDLE handle, std::vector<uint8_t> format)
    : m_process(process), m_handle(handle), m_format(std::move(format)) {
    // A notification event stays signaled until StartPump clears it, so every wait in the pump
    // sees the stop.
    KeInitializeEvent(&m_stopEvent, NotificationEvent, FALSE);
    KSDATAFORMAT header;
    WAVEFORMATEX wave;
    if (ReadValue(std::span<const uint8_t>(m_format), &header) &&
        IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        m_format.size() >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        std::memcpy(&wave, m_format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
        // Forced to at least 1 because StartRender and PumpRender divide by it.
        m_blockAlign = wave.nBlockAlign ? wave.nBlockAlign : 1;
        m_bytesPerSecond = wave.nAvgBytesPerSec;
    }
}

// Joining the pump first keeps its thread from sending requests on a closed handle.
KsPin::~KsPin() {
    StopPump();
    m_process->Close(m_handle);
}

// For both get and set, the value travels in the output buffer, as IOCTL_KS_PROPERTY expects.
KsReply KsPin::Property(ULONG flags, const GUID& set, ULONG id, std::span<uint8_t> value) {
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    KsReply reply;
    IoctlResult result =
        m_process->DeviceIoControl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property),
                                   value.data(), ULONG(value.size()));
    reply.status = result.status;
    if (NT_SUCCESS(result.status)) {
        // Keeps only what the driver reported, capped at the buffer size; on failure bytes stay
        // empty.
        size_t kept = std::min<size_t>(result.information, value.size());
        reply.bytes.assign(value.begin(), value.begin() + kept);
    }
    return reply;
}

NTSTATUS KsPin::SetState(KSSTATE state) {
    return Property(KSPROPERTY_TYPE_SET, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                    std::span<uint8_t>(reinterpret_cast<uint8_t*>(&state), sizeof(state)))
        .status;
}

// Reads one fixed-size property value.
template <class T> KsResult<T> GetPinValue(KsPin& pin, const GUID& set, ULONG id) {
    T value{};
    KsReply reply = pin.Property(KSPROPERTY_TYPE_GET, set, id,
                                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof(T)));
    KsResult<T> result{reply.status, value};
    // A success that filled fewer bytes than T becomes STATUS_INVALID_BUFFER_SIZE, so a partly
    // filled value is never reported as complete.
    if (result.ok() && reply.bytes.size() < sizeof(T)) {
        result.status = STATUS_INVALID_BUFFER_SIZE;
    }
    return result;
}

KsResult<KSSTATE> KsPin::State() {
    return GetPinValue<KSSTATE>(*this, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE);
}

KsResult<KSAUDIO_POSITION> KsPin::Position() {
    return GetPinValue<KSAUDIO_POSITION>(*this, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION);
}

KsResult<KSALLOCATOR_FRAMING> KsPin::Framing() {
    return GetPinValue<KSALLOCATOR_FRAMING>(*this, KSPROPSETID_Connection,
                                            KSPROPERTY_CONNECTION_ALLOCATORFRAMING);
}

// Offers 1024 bytes and returns only what the driver filled; a larger format gets the driver's
// failure status.
KsResult<std::vector<uint8_t>> KsPin::DataFormat() {
    std::vector<uint8_t> value(1024);
    KsReply reply = Property(KSPROPERTY_TYPE_GET, KSPROPSETID_Connection,
                             KSPROPERTY_CONNECTION_DATAFORMAT, value);
    return {reply.status, reply.bytes};
}

// One request queues the whole span; FrameExtent and DataUsed both cover it.
NTSTATUS KsPin::Write(std::span<const uint8_t> data) {
    KSSTREAM_HEADER header = {};
    header.Size = sizeof(header);
    header.Data = const_cast<uint8_t*>(data.data());
    header.FrameExtent = ULONG(data.size());
    header.DataUsed = ULONG(data.size());
    return m_process
        ->DeviceIoControl(m_handle, IOCTL_KS_WRITE_STREAM, nullptr, 0, &header, sizeof(header))
        .status;
}

// Offers the whole span; the driver reports the filled amount in DataUsed.
KsResult<size_t> KsPin::Read(std::span<uint8_t> data) {
    KSSTREAM_HEADER header = {};
    header.Size = sizeof(header);
    header.Data = data.data();
    header.FrameExtent = ULONG(data.size());
    NTSTATUS status =
        m_process
            ->DeviceIoControl(m_handle, IOCTL_KS_READ_STREAM, nullptr, 0, &header, sizeof(header))
            .status;
    // The count is zero whenever the request fails.
    return {status, NT_SUCCESS(status) ? size_t(header.DataUsed) : 0};
}

// ---------------------------------------------------------------- streaming

NTSTATUS KsPin::StartRender(KsRenderSource source, KsPinOptions options) {
    // Any running pump is joined before the callbacks change, so its thread never sees a
    // half-swapped source.
    StopPump();
    m_source = std::move(source);
    m_sink = nullptr;
    // The pin goes to pause and reports its framing before any data is written; a pause failure
    // takes precedence over the framing status.
    NTSTATUS status = SetState(KSSTATE_PAUSE);
    KsResult<KSALLOCATOR_FRAMING> framing = Framing();
    if (NT_SUCCESS(status) && !framing.ok()) {
        status = framing.status;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The target is the port buffer plus the lead, converted from ticks to bytes and rounded down
    // to whole frames. Example: 4 frames of 4800 bytes give 19200; at 192000 bytes per second a
    // lead of a tenth of a second adds 19200, so the target is 38400.
    uint64_t buffer = uint64_t(framing.value.Frames) * framing.value.FrameSize;
    uint64_t lead = uint64_t(m_bytesPerSecond) * uint64_t(options.lead) / uint64_t(kTicksPerSecond);
    m_target = (buffer + lead) / m_blockAlign * m_blockAlign;
    m_options = options;
    // The first fill happens before RUN, so playback starts with data queued.
    status = PumpRender();
    if (NT_SUCCESS(status)) {
        status = SetState(KSSTATE_RUN);
    }
    // A failed fill or run returns the pin to STOP, and no pump thread starts.
    if (!NT_SUCCESS(status)) {
        SetState(KSSTATE_STOP);
        return status;
    }
    StartPump(options);
    return STATUS_SUCCESS;
}

// Capture has nothing to prefill, so it goes straight to RUN.
NTSTATUS KsPin::StartCapture(KsCaptureSink sink, KsPinOptions options) {
    StopPump();
    m_sink = std::move(sink);
    m_source = nullptr;
    m_options = options;
    // Reaches RUN in one step from whatever state the pin is in.
    NTSTATUS status = SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        SetState(KSSTATE_STOP);
        return status;
    }
    StartPump(options);
    return STATUS_SUCCESS;
}

// The pump is joined first so that only this thread reads.
NTSTATUS KsPin::Stop() {
    StopPump();
    NTSTATUS status = SetState(KSSTATE_PAUSE);
    // After pausing, capture drains what was recorded before stopping.
    if (NT_SUCCESS(status) && m_sink) {
        status = PumpCapture();
    }
    NTSTATUS stop = SetState(KSSTATE_STOP);
    // The first failure is reported; otherwise the result of STOP.
    return NT_SUCCESS(status) ? stop : status;
}

// Resets the stop event and the pump status before the thread exists, since Pump starts at once on
// the new thread.
void KsPin::StartPump(KsPinOptions options) {
    m_options = options;
    KeClearEvent(&m_stopEvent);
    m_pumpStatus.store(STATUS_SUCCESS);
    m_thread = std::make_unique<HostThread>([this] { Pump(); });
}

// Does nothing when no pump runs, so the start methods and the destructor can call it
// unconditionally.
void KsPin::StopPump() {
    if (!m_thread) {
        return;
    }
    KeSetEvent(&m_stopEvent, IO_NO_INCREMENT, FALSE);
    m_thread->Join();
    m_thread.reset();
}

// Runs once a period until told to stop or until a request fails. In virtual time the
// scheduler runs each round on the thread advancing the clock when it can (WaitTicking):
// the pump's own thread then only waits for the stop.
void KsPin::Pump() {
    DISPATCHER_HEADER* stop = &m_stopEvent.Header;
    sched::WaitTicking(
        1, &stop, WaitAny, m_options.period,
        [this] {
            // Counts every round of the pump, whether it renders or captures.
            m_wakes.fetch_add(1);
            NTSTATUS status = m_source ? PumpRender() : PumpCapture();
            // Returning false ends the wait loop, and the failing status stays in m_pumpStatus for
            // the owner.
            if (!NT_SUCCESS(status)) {
                m_pumpStatus.store(status);
                return false;
            }
            return true;
        },
        "the KS pump");
}

// Tops the queued data up to the target: what fills the port's buffer and the
// lead beyond it, in whole frames.
NTSTATUS KsPin::PumpRender() {
    KsResult<KSAUDIO_POSITION> position = Position();
    if (!position.ok()) {
        return position.status;
    }
    // Bytes written but not yet played are still queued in the port.
    uint64_t queued = position.value.WriteOffset - position.value.PlayOffset;
    if (queued >= m_target) {
        return STATUS_SUCCESS;
    }
    // Example: with target 38400, 10001 queued bytes and block align 4, the gap of 28399 rounds
    // down to 28396. A gap below one frame gives zero.
    size_t count = size_t(m_target - queued) / m_blockAlign * m_blockAlign;
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    m_scratch.resize(count);
    // The source fills exactly count bytes, which then go to the driver in one write.
    m_source(m_scratch.data(), count);
    NTSTATUS status = Write(m_scratch);
    if (NT_SUCCESS(status)) {
        // Only bytes the driver accepted are counted.
        m_bytes.fetch_add(count);
    }
    return status;
}

// Reads everything recorded since the last look and hands it to the sink.
NTSTATUS KsPin::PumpCapture() {
    // Reads in 64 KiB chunks until a read returns nothing; on a failure, chunks read earlier have
    // already gone to the sink.
    m_scratch.resize(kCaptureChunk);
    for (;;) {
        KsResult<size_t> read = Read(m_scratch);
        if (!read.ok()) {
            return read.status;
        }
        // An empty read means everything recorded so far has been handed on.
        if (read.value == 0) {
            return STATUS_SUCCESS;
        }
        m_sink(m_scratch.data(), read.value);
        m_bytes.fetch_add(read.value);
    }
}

} // namespace host
