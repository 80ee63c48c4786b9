// The ASIO test client: a user-mode ASIO driver's requests and its side of the rings.
#include "asio/host/AsioClient.h"

#include "kernel/host/HostClock.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace host {

namespace {

// A ring's samples are memory the client shares with the kernel, whose completions
// read (render) or write (capture) them at DISPATCH_LEVEL with nothing the client could
// synchronise with: a visit that comes late overlaps the kernel's copy, which on the
// platform is an underrun the client hears, not a fault. So ThreadSanitizer is not
// shown the client's side of the samples; the rings' headers and the driver's own
// state stay under its eye. Volatile, so that no optimisation moves the access out
// into an instrumented caller.
__attribute__((no_sanitize("thread"), noinline)) void StoreSample(uint8_t* at, uint8_t byte) {
    *static_cast<volatile uint8_t*>(at) = byte;
}
// The capture side's counterpart of StoreSample: one volatile byte read from the shared ring, kept
// out of ThreadSanitizer's view. Because it is not inlined, Consume's copy loop cannot fold the
// read into its own instrumented code.
__attribute__((no_sanitize("thread"), noinline)) uint8_t LoadSample(const uint8_t* at) {
    return *static_cast<const volatile uint8_t*>(at);
}

} // namespace

// Defined here and declared extern in the header. Open enumerates device interfaces of this class
// when it is given no link.
const GUID kAsioInterfaceClass = {
    0xBA0B034C, 0x0537, 0x4A87, {0x96, 0x14, 0xFA, 0x0D, 0x51, 0xA6, 0x9C, 0x38}};

// Each value is copied as 4 bytes in host byte order, in the order given. Example: Ulongs({1, 2})
// gives 8 bytes, which read 01 00 00 00 02 00 00 00 on a little-endian host.
std::vector<uint8_t> Ulongs(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    size_t offset = 0;
    for (uint32_t value : values) {
        std::memcpy(bytes.data() + offset, &value, 4);
        offset += 4;
    }
    return bytes;
}

// Only whole 32-bit words are read, so bytes past the last multiple of 4 are dropped. Example: 10
// bytes give 2 values, and 3 bytes give none.
std::vector<uint32_t> ToUlongs(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> values(bytes.size() / 4);
    // The copy is skipped for an empty result, so memcpy is never handed the data() of an empty
    // vector.
    if (!values.empty()) {
        std::memcpy(values.data(), bytes.data(), values.size() * 4);
    }
    return values;
}

// The played stream's trailing zero bytes are trimmed first. Three cases are then judged in order:
// a silent tail longer than maxSilence, more non-silent bytes than were written, and a differing
// byte within the trimmed length. Example: played {1,2,0,0,0}, written {1,2,3}, maxSilence 4. Then
// end is 2, the tail of 3 is within 4, 2 is within 3, and both bytes match, so the result is true.
bool PlayedAsWritten(const std::vector<uint8_t>& played, const std::vector<uint8_t>& written,
                     size_t maxSilence, std::string* why) {
    size_t end = played.size();
    // A zero the client itself wrote at the end is trimmed too, and counts toward the silent tail
    // like played silence.
    while (end > 0 && played[end - 1] == 0) {
        --end;
    }
    std::string reason;
    if (played.size() - end > maxSilence) {
        reason = "the stream ends in " + std::to_string(played.size() - end) +
                 " bytes of silence, more than " + std::to_string(maxSilence);
    } else if (end > written.size()) {
        reason = "the device played " + std::to_string(end) + " bytes, the client wrote " +
                 std::to_string(written.size());
    } else {
        // Only the trimmed prefix is compared. Written bytes beyond `end` are not judged at all.
        auto [at, unused] = std::mismatch(played.begin(), played.begin() + end, written.begin());
        if (at != played.begin() + end) {
            reason = "not the client's frames in order: first difference at byte " +
                     std::to_string(at - played.begin()) + " of " + std::to_string(end);
        }
    }
    // An empty reason means a match, so on success *why is set to the empty string.
    if (why) {
        *why = reason;
    }
    return reason.empty();
}

namespace {

// Returns word `index` of a reply, or 0 when the reply is too short to hold it. Example: with 8
// bytes, index 2 needs 12 bytes, so the result is 0.
uint32_t UlongAt(const std::vector<uint8_t>& bytes, size_t index) {
    uint32_t value = 0;
    if (bytes.size() >= (index + 1) * 4) {
        std::memcpy(&value, bytes.data() + index * 4, 4);
    }
    return value;
}

// Bytes of one ring sample of an ASIO sample type.
uint32_t SampleBytes(uint32_t type) {
    // Type 16 gives 2 bytes and 17 gives 3. Every other value, known or not, falls to 4, and this
    // width sizes every frame that Produce, Consume and Serve step over.
    switch (type) {
    case 16:
        return 2;
    case 17:
        return 3;
    default:
        return 4;
    }
}

// A header field the kernel may be writing: read as it publishes it.
uint32_t Published(const uint32_t& field) {
    // An acquire load, so later reads in this thread are not moved ahead of it. It also keeps the
    // compiler from caching or splitting the read of a field the kernel changes.
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

// The distance from `from` forward to `to` in a ring of `length` bytes.
uint32_t Ahead(uint32_t from, uint32_t to, uint32_t length) {
    // Only `from` is reduced modulo length, so `to` must already lie in [0, length), as Serve's
    // position does. Example: length 100, from 90, to 10 gives (10+100-90)%100 = 20. Equal
    // positions give 0, so a full lap looks like no movement. A zero length returns 0 instead of
    // dividing by zero.
    return length == 0 ? 0 : (to + length - from % length) % length;
}

} // namespace

// Depends only on frame and channel, so any reader can regenerate and compare it. The range is
// [-10000, 9999]. Example: frame 1, channel 2 gives (37 + 2018) % 20000 = 2055, and 2055 - 10000 =
// -7945.
int16_t AsioOutputSample(uint64_t frame, uint32_t channel) {
    return int16_t(int32_t((frame * 37 + channel * 1009) % 20000) - 10000);
}

// Keeps a reference, so the process must outlive the client. No handle or event exists until Open
// and Start.
AsioClient::AsioClient(UserProcess& process) : m_process(process) {}

// Close stops and disposes first when needed. The destructor discards every status.
AsioClient::~AsioClient() {
    Close();
}

// Every request goes through here. With no open handle it returns STATUS_INVALID_HANDLE and sends
// nothing. When output is given, the reply replaces *output whatever the status.
NTSTATUS AsioClient::Call(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength,
                          std::vector<uint8_t>* output) {
    if (m_handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    IoctlResult result = m_process.DeviceIoControl(m_handle, code, input, outputLength);
    if (output != nullptr) {
        *output = std::move(result.output);
    }
    return result.status;
}

// With an empty link, takes the first enabled interface of kAsioInterfaceClass with the matching
// reference string, in the order DeviceInterfaces lists them.
NTSTATUS AsioClient::Open(const std::string& symbolicLink) {
    std::string link = symbolicLink;
    if (link.empty()) {
        for (const DeviceInterface& found : DeviceInterfaces(kAsioInterfaceClass)) {
            if (found.enabled && found.referenceString == "OVASIOPrivateInterface") {
                link = found.symbolicLink;
                break;
            }
        }
    }
    if (link.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The returned handle is stored whatever the status reports.
    OpenResult opened = m_process.Open(link);
    m_handle = opened.handle;
    return opened.status;
}

// Asks for up to 256 bytes and cuts the reply at the first NUL; a reply with no NUL is kept whole.
// An empty string stands for any failure.
std::string AsioClient::DriverName() {
    std::vector<uint8_t> output;
    if (Call(asio_ioctl::kGetDriverName, {}, 256, &output) != STATUS_SUCCESS) {
        return {};
    }
    std::string name(output.begin(), output.end());
    return name.substr(0, name.find('\0'));
}

// Words 0, 1 and 2 become engines, outputs and inputs. Words missing from a short reply read as 0.
std::optional<AsioClient::ChannelCounts> AsioClient::Channels() {
    std::vector<uint8_t> output;
    if (Call(asio_ioctl::kGetChannelCounts, {}, 16, &output) != STATUS_SUCCESS) {
        return std::nullopt;
    }
    return ChannelCounts{UlongAt(output, 0), UlongAt(output, 1), UlongAt(output, 2)};
}

// A reply shorter than 4 bytes still succeeds and gives 0, not nullopt.
std::optional<uint32_t> AsioClient::SampleRate() {
    std::vector<uint8_t> output;
    if (Call(asio_ioctl::kGetSampleRate, {}, 4, &output) != STATUS_SUCCESS) {
        return std::nullopt;
    }
    return UlongAt(output, 0);
}

// Both setters send one word and ask for no reply, so the status is the only result.
NTSTATUS AsioClient::SetSampleRate(uint32_t rate) {
    return Call(asio_ioctl::kSetSampleRate, Ulongs({rate}), 0);
}

NTSTATUS AsioClient::SetLatency(uint32_t index) {
    return Call(asio_ioctl::kSetLatency, Ulongs({index}), 0);
}

// On success there are always four values. Each word is reinterpreted as signed, and absent words
// become 0.
std::optional<std::vector<int32_t>> AsioClient::BufferSize() {
    std::vector<uint8_t> output;
    if (Call(asio_ioctl::kGetBufferSize, {}, 16, &output) != STATUS_SUCCESS) {
        return std::nullopt;
    }
    std::vector<int32_t> sizes;
    for (size_t i = 0; i < 4; ++i) {
        sizes.push_back(int32_t(UlongAt(output, i)));
    }
    return sizes;
}

// Sends a 52-byte record that is zero except byte 4, which is 1 for input. Word 1 of the answer is
// taken as the sample type.
std::optional<uint32_t> AsioClient::SampleType(bool input) {
    std::vector<uint8_t> info(52, 0);
    info[4] = input ? 1 : 0;
    std::vector<uint8_t> answer;
    if (Call(asio_ioctl::kGetChannelInfo, info, 52, &answer) != STATUS_SUCCESS) {
        return std::nullopt;
    }
    return UlongAt(answer, 4);
}

// Call after Open and before Start. It reads the channel counts, the sample type and the rate,
// asks for rings for every output and input channel, then maps each ring the kernel returns
// through the process's own views. The width feeds every frame size, and the rate feeds Serve's
// gap check.
NTSTATUS AsioClient::CreateBuffers(uint32_t period) {
    std::optional<ChannelCounts> counts = Channels();
    if (!counts) {
        return STATUS_UNSUCCESSFUL;
    }
    // The sample type of the rings, as the channel information reports it.
    if (std::optional<uint32_t> type = SampleType(counts->outputs == 0)) {
        m_bytesPerSample = SampleBytes(*type);
    }
    // A failed query leaves 0, which turns off Serve's gap counting.
    m_rate = SampleRate().value_or(0);
    // The request is a zero word, the channel count and the period, then one (direction, index)
    // pair per channel, outputs first. Example: 2 outputs, 1 input and period 64 give 0,3,64, 0,0,
    // 0,1, 1,0.
    std::vector<uint8_t> request = Ulongs({0, counts->outputs + counts->inputs, period});
    for (uint32_t channel = 0; channel < counts->outputs + counts->inputs; ++channel) {
        bool input = channel >= counts->outputs;
        std::vector<uint8_t> entry =
            Ulongs({input ? 1u : 0u, input ? channel - counts->outputs : channel});
        request.insert(request.end(), entry.begin(), entry.end());
    }
    // The reply holds one pointer per engine, sized to the process: 4 bytes for a 32-bit process,
    // 8 otherwise.
    uint32_t width = m_process.Is32Bit() ? 4 : 8;
    std::vector<uint8_t> addresses;
    NTSTATUS status =
        Call(asio_ioctl::kCreateBuffers, request, counts->engines * width, &addresses);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // This is set before any ring is mapped. A later mapping failure therefore still leaves
    // buffers that DisposeBuffers and Close will release with the kernel.
    m_buffers = true;
    m_rings.clear();
    // Only whole pointers are read, so a trailing partial one is ignored. For a 4-byte pointer the
    // upper half of address stays 0.
    for (size_t offset = 0; offset + width <= addresses.size(); offset += width) {
        uint64_t address = 0;
        std::memcpy(&address, addresses.data() + offset, width);
        Ring ring;
        ring.user = reinterpret_cast<void*>(address);
        // The header is reached only through a view the process provides, never by dereferencing
        // the user address.
        ring.header =
            static_cast<AsioRingHeader*>(m_process.ViewData(ring.user, sizeof(AsioRingHeader)));
        if (ring.header == nullptr) {
            return STATUS_ACCESS_VIOLATION;
        }
        // Length, channel count and direction are copied once. Later visits re-read only position
        // and, in Start, startPosition.
        ring.length = Published(ring.header->length);
        ring.channels = Published(ring.header->channels);
        ring.input = Published(ring.header->isInput) != 0;
        ring.data = static_cast<uint8_t*>(m_process.ViewData(
            static_cast<uint8_t*>(ring.user) + sizeof(AsioRingHeader), ring.length));
        // A ring with no channels is refused, because Produce steps by its frame size and Consume
        // divides by it.
        if (ring.data == nullptr || ring.channels == 0) {
            return STATUS_ACCESS_VIOLATION;
        }
        // Rings the kernel did not mark selected are mapped and checked but not kept, so they are
        // never served.
        if (Published(ring.header->selected) != 0) {
            m_rings.push_back(ring);
        }
    }
    return STATUS_SUCCESS;
}

// Writes whole frames of AsioOutputSample values from byte `from` on, wrapping at the ring's
// length. Bytes past the last whole frame of `bytes` are not written. Only the first render ring
// in m_rings records its bytes and advances m_framesSent.
void AsioClient::Produce(Ring& ring, uint32_t from, uint32_t bytes) {
    uint32_t frameBytes = ring.channels * m_bytesPerSample;
    // The test compares addresses, so `ring` must be an element of m_rings, not a copy. A render
    // ring is always found, since only render rings are produced.
    bool first = &ring == &*std::find_if(m_rings.begin(), m_rings.end(),
                                         [](const Ring& r) { return !r.input; });
    // m_tapped is cleared on each call, so a tap receives exactly this visit's bytes.
    std::vector<uint8_t>& kept = m_sentTap ? m_tapped : m_sent;
    m_tapped.clear();
    for (uint32_t done = 0; done + frameBytes <= bytes; done += frameBytes) {
        for (uint32_t channel = 0; channel < ring.channels; ++channel) {
            int16_t value = AsioOutputSample(ring.frames, channel);
            for (uint32_t b = 0; b < m_bytesPerSample; ++b) {
                // The value in the top 16 bits of the sample, little-endian.
                uint32_t shift = 8 * (b + 2 - m_bytesPerSample);
                // Bytes below the top two are zero. Example: with 3-byte samples, -7945 (0xE0F7 as
                // 16 bits) is stored as 00 F7 E0.
                uint8_t byte = b + 2 < m_bytesPerSample ? 0 : uint8_t(uint16_t(value) >> shift);
                StoreSample(
                    &ring.data[(from + done + channel * m_bytesPerSample + b) % ring.length], byte);
                if (first) {
                    kept.push_back(byte);
                }
            }
        }
        // Each ring keeps its own frame count, so its pattern continues unbroken from one visit to
        // the next.
        ++ring.frames;
        if (first) {
            ++m_framesSent;
        }
    }
    // A tap is handed only non-empty batches.
    if (m_sentTap && !m_tapped.empty()) {
        m_sentTap(m_tapped);
    }
}

// Copies every byte of `bytes`, including a trailing part of a frame. Frames are counted as bytes
// divided by frame size, rounding down.
void AsioClient::Consume(Ring& ring, uint32_t from, uint32_t bytes) {
    bool first = &ring == &*std::find_if(m_rings.begin(), m_rings.end(),
                                         [](const Ring& r) { return r.input; });
    // Other capture rings are neither copied nor counted, though Serve still advances their
    // positions.
    if (!first) {
        return;
    }
    std::vector<uint8_t>& kept = m_receivedTap ? m_tapped : m_received;
    m_tapped.clear();
    for (uint32_t i = 0; i < bytes; ++i) {
        kept.push_back(LoadSample(&ring.data[(from + i) % ring.length]));
    }
    if (m_receivedTap && !m_tapped.empty()) {
        m_receivedTap(m_tapped);
    }
    // Example: 2 channels of 3 bytes and 100 bytes read give 100 / 6 = 16 frames counted, while
    // all 100 bytes are kept.
    m_framesReceived += bytes / (ring.channels * m_bytesPerSample);
}

// Needs a successful CreateBuffers. The buffer-switch event is created once and reused across
// later starts.
NTSTATUS AsioClient::Start() {
    if (!m_buffers) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (m_event == nullptr) {
        m_event = m_process.CreateEvent();
    }
    for (Ring& ring : m_rings) {
        // The kernel reads from the start position on: the whole ring is output ahead.
        ring.last = ring.input ? 0 : Published(ring.header->startPosition);
        // Render rings are filled in full before the request goes out. Capture rings start reading
        // at 0.
        if (!ring.input) {
            Produce(ring, ring.last, ring.length);
        }
    }
    // Only the first 4 or 8 bytes in memory of the 64-bit value are sent, matching the process's
    // pointer width.
    uint64_t value = reinterpret_cast<uint64_t>(m_event);
    std::vector<uint8_t> handle(m_process.Is32Bit() ? 4 : 8);
    std::memcpy(handle.data(), &value, handle.size());
    // The gap clock starts before the request, so the first Serve measures from here.
    m_lastServe = Clock::Now();
    NTSTATUS status = Call(asio_ioctl::kStart, handle, 0);
    // A failed start leaves m_started false, so Pump returns false and Stop refuses.
    m_started = status == STATUS_SUCCESS;
    return status;
}

// Runs in two passes. The first counts at most one gap per visit, whichever ring overran its time.
// The second advances each ring from its last position to the kernel's current one.
void AsioClient::Serve(bool drainOnly) {
    // A ring's worth of time between two visits: the kernel may have gone all the way
    // round, over output not yet written or input not yet read.
    int64_t now = Clock::Now();
    for (const Ring& ring : m_rings) {
        uint64_t frameBytes = uint64_t(ring.channels) * m_bytesPerSample;
        // A ring's duration in ticks is its whole frames times ticks per second, divided by the
        // rate. Example: a 1536-byte ring of 2 channels × 2 bytes at 48000 frames/s holds 384
        // frames, so 384 × 1000 / 48000 = 8 ms worth of ticks. An unknown rate or frame size
        // disables the check.
        int64_t ringTicks =
            m_rate == 0 || frameBytes == 0
                ? INT64_MAX
                : int64_t(ring.length / frameBytes * 1000 * kTicksPerMillisecond / m_rate);
        // The first ring past its time ends the check, so one late visit adds exactly one gap.
        if (now - m_lastServe >= ringTicks) {
            ++m_gaps;
            break;
        }
    }
    m_lastServe = now;
    for (Ring& ring : m_rings) {
        // The modulo keeps a published position inside the ring. The max with 1 avoids a division
        // by zero on a zero-length ring.
        uint32_t position = Published(ring.header->position) % std::max(ring.length, 1u);
        uint32_t moved = Ahead(ring.last, position, ring.length);
        if (ring.input) {
            // Capture rings are drained even when drainOnly is set.
            Consume(ring, ring.last, moved);
        } else if (!drainOnly) {
            Produce(ring, ring.last, moved);
        } else {
            // When draining, render rings are neither written nor advanced.
            continue;
        }
        // last now equals the kernel position, so the next visit counts only what moved after this
        // one.
        ring.last = position;
    }
}

// The rings are served whether or not the event arrived, so a missed or late signal still gets
// output topped up and input drained.
bool AsioClient::Pump(int64_t timeoutMs) {
    if (!m_started) {
        return false;
    }
    bool signalled = m_process.WaitForEvent(m_event, timeoutMs);
    if (signalled) {
        // Only signalled waits count as switches.
        ++m_switches;
    }
    Serve(false);
    return signalled;
}

// Pumps in waits of at most 100 ms until the deadline. Example: 250 ms gives waits of 100, 100 and
// then about 50, and only the first two can count as time-outs.
int AsioClient::Run(int64_t ms) {
    const int64_t slice = 100;
    int timeouts = 0;
    int64_t end = Clock::Now() + ms * kTicksPerMillisecond;
    while (Clock::Now() < end) {
        // The time left is rounded up to whole milliseconds, so a fraction left still waits 1 ms
        // rather than 0.
        int64_t left = (end - Clock::Now() + kTicksPerMillisecond - 1) / kTicksPerMillisecond;
        int64_t wait = std::min(left, slice);
        // Only a whole slice without a switch counts: the last one may be cut short.
        if (!Pump(wait) && wait == slice) {
            ++timeouts;
        }
    }
    return timeouts;
}

// Serve(true) runs before kStop so that input written so far is read. m_started drops before the
// request, so a second Stop returns STATUS_INVALID_DEVICE_STATE whatever the kernel answered.
NTSTATUS AsioClient::Stop() {
    if (!m_started) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    Serve(true);
    m_started = false;
    return Call(asio_ioctl::kStop, {}, 0);
}

// The rings are forgotten before the kernel is asked, so no later Serve touches them. The client's
// state changes even when the request fails.
NTSTATUS AsioClient::DisposeBuffers() {
    if (!m_buffers) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_buffers = false;
    m_rings.clear();
    return Call(asio_ioctl::kDisposeBuffers, {}, 0);
}

// Stops, disposes, then closes the device handle and the event, in that order. Only the device
// handle's close status is returned. A second call finds nothing open and returns STATUS_SUCCESS.
NTSTATUS AsioClient::Close() {
    if (m_started) {
        Stop();
    }
    if (m_buffers) {
        DisposeBuffers();
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (m_handle != nullptr) {
        status = m_process.Close(m_handle);
        m_handle = nullptr;
    }
    if (m_event != nullptr) {
        m_process.Close(m_event);
        m_event = nullptr;
    }
    return status;
}

} // namespace host
