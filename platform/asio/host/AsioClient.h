// A user-mode ASIO driver in miniature, for tests and the tool: it opens the ASIO private
// interface ("\OVASIOPrivateInterface") from a host::UserProcess, asks what a host
// application needs, creates the rings the kernel maps into its process, registers the
// buffer-switch event, starts, and on each buffer switch writes the next output frames
// into the render rings and reads what arrived from the capture rings, through its own
// views only. It knows the interface only by its wire format, which it declares itself
// as a user-mode driver would. Host-only.
#pragma once
#include "kernel/host/HostIo.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host {

// The interface's class: {BA0B034C-0537-4A87-9614-FA0D51A69C38}.
extern const GUID kAsioInterfaceClass;

// The I/O control codes a user-mode ASIO driver sends.
namespace asio_ioctl {
inline constexpr ULONG kGetDriverName = 0x001D6000;
inline constexpr ULONG kGetChannelCounts = 0x001D6004;
inline constexpr ULONG kGetChannelInfo = 0x001DE008;
inline constexpr ULONG kGetSampleRate = 0x001D6028;
inline constexpr ULONG kSetSampleRate = 0x001DA030;
inline constexpr ULONG kSetLatency = 0x001DA020;
inline constexpr ULONG kGetBufferSize = 0x001D6034;
inline constexpr ULONG kCreateBuffers = 0x001DE038;
inline constexpr ULONG kDisposeBuffers = 0x001DA03C;
inline constexpr ULONG kStart = 0x001DA040;
inline constexpr ULONG kStop = 0x001DA044;
} // namespace asio_ioctl

// The interface's requests and replies are records of little-endian 32-bit words.
std::vector<uint8_t> Ulongs(std::initializer_list<uint32_t> values);
std::vector<uint32_t> ToUlongs(const std::vector<uint8_t>& bytes);

// True when `played`, what a device played of a client's output, is what the client
// wrote, in order, up to its stop. The transfers in flight when the stop arrives carry
// what was already in them or silence, whichever the driver's streaming thread reached
// first, so the stream may end in up to `maxSilence` bytes of silence the client did not
// write. On false, *why (when given) says where the two part.
bool PlayedAsWritten(const std::vector<uint8_t>& played, const std::vector<uint8_t>& written,
                     size_t maxSilence, std::string* why = nullptr);

// The header at the start of each ring, as the kernel publishes it.
struct AsioRingHeader {
    uint32_t selected;
    uint32_t isInput;
    uint32_t channels;
    uint32_t firstChannel;
    uint32_t length;
    uint32_t position;
    uint32_t startPosition;
    uint32_t preRoll;
    uint32_t signal;
    uint32_t packetCount;
};
static_assert(sizeof(AsioRingHeader) == 40, "the ring data follow a 40-byte header");

// The output the client plays: sample `channel` of output frame `frame` (counted from
// the start of the stream over all outputs of one ring), a 16-bit value well inside full
// scale so that nothing on the way limits it. Stored in the ring's sample width with
// the value in the top 16 bits.
int16_t AsioOutputSample(uint64_t frame, uint32_t channel);

class AsioClient {
public:
    explicit AsioClient(UserProcess& process);
    // Stops, disposes and closes what is still open.
    ~AsioClient();
    AsioClient(const AsioClient&) = delete;
    AsioClient& operator=(const AsioClient&) = delete;

    // Opens the first enabled ASIO interface, or the one at `symbolicLink`.
    NTSTATUS Open(const std::string& symbolicLink = {});
    HANDLE Handle() const { return m_handle; }

    std::string DriverName();
    struct ChannelCounts {
        uint32_t engines = 0;
        uint32_t outputs = 0;
        uint32_t inputs = 0;
    };
    std::optional<ChannelCounts> Channels();
    std::optional<uint32_t> SampleRate();
    NTSTATUS SetSampleRate(uint32_t rate);
    NTSTATUS SetLatency(uint32_t index);
    // Minimum, maximum, preferred and granularity, in frames.
    std::optional<std::vector<int32_t>> BufferSize();
    // The ASIO sample type the first output (or input) channel reports.
    std::optional<uint32_t> SampleType(bool input);

    // Creates rings for every channel with `period` frames per buffer period.
    NTSTATUS CreateBuffers(uint32_t period);
    // Fills the render rings from their start positions and starts with a new event.
    NTSTATUS Start();
    // Serves one buffer switch: waits up to timeoutMs of clock time for the event, then
    // tops up the render rings and drains the capture rings. False on time-out.
    bool Pump(int64_t timeoutMs);
    // Pumps until `ms` of clock time have passed; the number of 100 ms slices that
    // passed without a buffer switch.
    int Run(int64_t ms);
    // Drains the capture rings one last time, then stops.
    NTSTATUS Stop();
    NTSTATUS DisposeBuffers();
    NTSTATUS Close();

    // What went through: output frames written to the first render ring, input frames
    // read from the first capture ring, and visits that came too late to keep every
    // frame (a ring's worth of time or more after the one before).
    uint64_t FramesSent() const { return m_framesSent; }
    uint64_t FramesReceived() const { return m_framesReceived; }
    uint64_t Gaps() const { return m_gaps; }
    uint64_t Switches() const { return m_switches; }
    uint32_t BytesPerSample() const { return m_bytesPerSample; }
    // Every output byte of the first render ring and every input byte of the first
    // capture ring, in stream order.
    const std::vector<uint8_t>& SentBytes() const { return m_sent; }
    const std::vector<uint8_t>& ReceivedBytes() const { return m_received; }
    // Those bytes go to the taps instead, as they are written and read, so that a long
    // stream keeps none of them (SentBytes and ReceivedBytes stay empty). Set before
    // Start; called on the thread that pumps.
    using ByteTap = std::function<void(std::span<const uint8_t> bytes)>;
    void TapStreams(ByteTap sent, ByteTap received) {
        m_sentTap = std::move(sent);
        m_receivedTap = std::move(received);
    }

private:
    struct Ring {
        void* user = nullptr;             // the address the kernel handed back
        AsioRingHeader* header = nullptr; // through the process's own view
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint32_t channels = 0;
        bool input = false;
        uint32_t last = 0;   // where the client's next write (render) or read (capture) is
        uint64_t frames = 0; // output frames produced for this ring
    };
    NTSTATUS Call(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength,
                  std::vector<uint8_t>* output = nullptr);
    void Produce(Ring& ring, uint32_t from, uint32_t bytes);
    void Consume(Ring& ring, uint32_t from, uint32_t bytes);
    void Serve(bool drainOnly);

    UserProcess& m_process;
    HANDLE m_handle = nullptr;
    HANDLE m_event = nullptr;
    bool m_started = false;
    bool m_buffers = false;
    uint32_t m_bytesPerSample = 2;
    uint32_t m_rate = 0;     // frames a second of the rings
    int64_t m_lastServe = 0; // clock time of the last visit to the rings
    std::vector<Ring> m_rings;
    std::vector<uint8_t> m_sent;
    std::vector<uint8_t> m_received;
    ByteTap m_sentTap;
    ByteTap m_receivedTap;
    std::vector<uint8_t> m_tapped; // one visit's bytes on their way to a tap
    uint64_t m_framesSent = 0;
    uint64_t m_framesReceived = 0;
    uint64_t m_gaps = 0;
    uint64_t m_switches = 0;
};

} // namespace host
