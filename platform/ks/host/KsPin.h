// A streaming pin opened on a KS filter, driven the way the platform's audio
// engine drives a wave-cyclic pin: open it with a format, run it, and from a
// thread that wakes once a period keep the port's cyclic buffer filled ahead of
// the play position (render, from a source callback) or drained behind the
// record position (capture, into a sink callback). The thread is host-managed:
// in virtual time ten seconds of audio pass as fast as the stack can move them,
// in real time at the wall clock's pace. In virtual time a round of the pump runs on
// the thread advancing the clock when there is one (sched::WaitTicking), so the
// callbacks run there or on the pump's thread, one round at a time. Host-only.
#pragma once
#include "kernel/host/HostClock.h"
#include "kernel/host/HostThread.h"
#include "ks/host/KsClient.h"

#include <ksmedia.h>
#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace host {

// A KSDATAFORMAT followed by a WAVEFORMATEXTENSIBLE (104 bytes): PCM, channel
// mask from the channel count when not given, valid bits = bits when 0.
std::vector<uint8_t> WaveFormatExtensible(uint16_t channels, uint32_t rate, uint16_t bits,
                                          uint16_t validBits = 0, uint32_t channelMask = 0);
// A KSDATAFORMAT followed by a plain PCM WAVEFORMATEX (82 bytes).
std::vector<uint8_t> WaveFormatPcm(uint16_t channels, uint32_t rate, uint16_t bits);
// A KSDATARANGE_AUDIO for PCM with a wave-format specifier.
KSDATARANGE_AUDIO AudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate);

// KSPROPERTY_PIN_DATAINTERSECTION: the format the filter picks for the first of
// the client's ranges (each a KSDATARANGE of FormatSize bytes) that it can serve.
KsReply KsDataIntersection(KsFilter& filter, ULONG pin,
                           const std::vector<std::vector<uint8_t>>& ranges);

// A PCM stream's layout: what a client asks a pin for, and what a pin's format says.
struct KsWaveFormat {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;        // container bits per sample
    uint16_t validBits = 0;   // 0: all of the container's
    uint32_t channelMask = 0; // speaker positions; 0 in a request: the pin's own

    bool operator==(const KsWaveFormat&) const = default;
};

// The PCM layout a format carries: a KSDATAFORMAT of audio with a WAVEFORMATEX (PCM) or
// a WAVEFORMATEXTENSIBLE (PCM subformat) whose sizes agree with each other and with the
// bytes. Nothing for anything else, so a driver's answer is read no further than it
// holds.
std::optional<KsWaveFormat> ReadWaveFormat(std::span<const uint8_t> format);

// What a pin proposes for a wanted layout: the format as the filter wrote it, and its
// layout when it is PCM.
struct KsFormatProposal {
    std::vector<uint8_t> format; // empty when the filter proposed none
    std::optional<KsWaveFormat> wave;
};

// The format to open a streaming pin with for `wanted`, chosen as an audio engine
// chooses it: through the filter's data intersection, with one PCM range of exactly the
// wanted channels, rate and valid bits, so that the filter fills in what the client
// leaves to it (the channel mask of the device). STATUS_SUCCESS when the proposal has
// the wanted channels, rate, container and valid bits, and the wanted channel mask when
// one is named; STATUS_NO_MATCH, with whatever was proposed (for messages), when it
// differs or nothing was; the request's failure otherwise.
KsResult<KsFormatProposal> KsProposeWaveFormat(KsFilter& filter, ULONG pin,
                                               const KsWaveFormat& wanted);

// Render: fills `bytes` bytes with the next audio to play.
using KsRenderSource = std::function<void(uint8_t* data, size_t bytes)>;
// Capture: takes the next bytes recorded.
using KsCaptureSink = std::function<void(const uint8_t* data, size_t bytes)>;

struct KsPinOptions {
    int64_t period = Milliseconds(10); // how often the pump wakes
    // Render: how much the client keeps queued beyond what fills the pin's buffer.
    int64_t lead = Milliseconds(30);
};

class KsPin {
public:
    // Opens pin factory `pin` of an open filter (which the client opened) with a
    // data format (KSDATAFORMAT and what follows it), as KsCreatePin does. The
    // client's process must outlive the pin.
    static KsResult<std::unique_ptr<KsPin>> Open(KsClient& client, KsFilter& filter, ULONG pin,
                                                 std::span<const uint8_t> format);
    // Stops the pump and closes the handle; PortCls steps the pin down to STOP.
    ~KsPin();
    KsPin(const KsPin&) = delete;
    KsPin& operator=(const KsPin&) = delete;

    HANDLE Handle() const { return m_handle; }
    const std::vector<uint8_t>& Format() const { return m_format; }
    ULONG BlockAlign() const { return m_blockAlign; }
    ULONG BytesPerSecond() const { return m_bytesPerSecond; }

    // ------------------------------------------------------------ requests
    NTSTATUS SetState(KSSTATE state);
    KsResult<KSSTATE> State();
    // KSPROPERTY_AUDIO_POSITION: render, the client bytes played and written;
    // capture, the bytes recorded and read.
    KsResult<KSAUDIO_POSITION> Position();
    KsResult<KSALLOCATOR_FRAMING> Framing();
    KsResult<std::vector<uint8_t>> DataFormat();
    // One IOCTL_KS_WRITE_STREAM with these bytes.
    NTSTATUS Write(std::span<const uint8_t> data);
    // One IOCTL_KS_READ_STREAM into data: how many bytes came.
    KsResult<size_t> Read(std::span<uint8_t> data);
    // Any property of the pin, as KsFilter::Property does for a filter.
    KsReply Property(ULONG flags, const GUID& set, ULONG id, std::span<uint8_t> value);

    // ------------------------------------------------------------ streaming
    // Render: PAUSE, the first data written, RUN, then the pump keeps the port
    // ahead. A failing step is returned and nothing runs.
    NTSTATUS StartRender(KsRenderSource source, KsPinOptions options = {});
    // Capture: RUN, then the pump reads what was recorded each period.
    NTSTATUS StartCapture(KsCaptureSink sink, KsPinOptions options = {});
    // Stops the pump (capture reads what is left first) and steps the pin to STOP.
    NTSTATUS Stop();
    bool Running() const { return m_thread != nullptr; }

    // Bytes the source gave or the sink took, pump wakes, and the first failure
    // the pump met (STATUS_SUCCESS while none); a pump that met one stops.
    uint64_t Bytes() const { return m_bytes.load(); }
    uint64_t Wakes() const { return m_wakes.load(); }
    NTSTATUS PumpStatus() const { return m_pumpStatus.load(); }

private:
    KsPin(UserProcess* process, HANDLE handle, std::vector<uint8_t> format);

    void StartPump(KsPinOptions options);
    void StopPump();
    void Pump();
    NTSTATUS PumpRender();
    NTSTATUS PumpCapture();

    UserProcess* m_process;
    HANDLE m_handle;
    std::vector<uint8_t> m_format;
    ULONG m_blockAlign = 1;
    ULONG m_bytesPerSecond = 0;

    KsPinOptions m_options;
    KsRenderSource m_source;
    KsCaptureSink m_sink;
    uint64_t m_target = 0; // render: bytes to keep queued ahead of the play position
    std::vector<uint8_t> m_scratch;
    KEVENT m_stopEvent;
    std::unique_ptr<HostThread> m_thread;
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<uint64_t> m_wakes{0};
    std::atomic<NTSTATUS> m_pumpStatus{STATUS_SUCCESS};
};

} // namespace host
