// Streaming through the driver's wave filters as an audio engine does: a pin opened with
// the format the pin proposes for the audio's layout (data intersection), kept fed (render)
// or drained (capture) by the KS client's pump, in virtual time, with the faults of --fault
// injected half-way. Audio comes from a source and goes to a sink a block at a time, so a
// stream of any length takes the same memory. Host code.
#pragma once
#include "Audio.h"
#include "PinFormats.h"
#include "Rig.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace headset_sim {

// The device's streaming pin for one direction and the formats it takes, each as it is
// ("PCM 2 ch, 16 bit, 44100 or 48000 Hz; PCM 2 ch, 24 bit, 44100 or 48000 Hz").
struct WaveFilterInfo {
    std::string name; // "HeadSetOut00Wave"
    ULONG streamingPin = 0;
    std::vector<OfferedFormat> offered;
    // What the streaming pin takes, readable.
    std::string Formats() const { return OfferedFormatsText(offered); }
};
// The render (or capture) wave filter of the started device; nothing when it has none.
std::optional<WaveFilterInfo> FindWaveFilter(Rig& rig, bool capture);

// Gives the next bytes to play into `data`, up to `size`; fewer once the audio ends.
// Called by the pin's pump (on its thread, or on the thread advancing the clock).
using AudioSource = std::function<size_t(uint8_t* data, size_t size)>;
// Takes streamed audio in stream order, a block at a time, on the program's thread.
using AudioSink = std::function<void(std::span<const uint8_t> bytes)>;
// Called every tenth of a second of stream time, with the seconds done and to do.
using Progress = std::function<void(double done, double total)>;

// A whole signal, or a WAV file read a block at a time (the reader is the caller's and
// must outlive the stream), as a source.
AudioSource PcmSource(const Pcm& pcm);
AudioSource WavSource(WavReader& reader);

struct StreamOutcome {
    std::string filter;  // the wave filter streamed through
    uint64_t frames = 0; // render: frames the headset received; capture: frames recorded
    double streamedSeconds = 0;
    uint64_t packets = 0;    // isochronous packets the device saw
    int runs = 0;            // render: separate runs the device's sink saw; capture: runs
                             // of packets that arrived, between those the bus lost
    int sinkErrors = 0;      // render: packets the sink found wrong
    std::string fault;       // what was injected, when, in words
    std::string interrupted; // why the stream ended early (unplug, a failing pump, a signal)
    int stopSignal = 0;      // the signal (SIGINT, SIGTERM) that ended it, if one did

    // Packets the --fault failed on the bus (among `packets`).
    uint64_t failedPackets = 0;
    // Capture: frames the microphone sent in packets the bus lost (a failed packet's
    // frames are lost, not sent again: the recording lacks them).
    uint64_t lostFrames = 0;
};

// The render pin's wider layout of the same rate and sample size, when it refuses
// `format`'s channel count and proposes more (the chip-4871 takes only 7.1): an audio
// engine plays a narrower file placed in it (PlaceChannels). Nothing when the pin takes
// `format` or proposes nothing of the kind.
std::optional<PcmFormat> WiderRenderFormat(Rig& rig, const PcmFormat& format);

// Where a narrower file's channels lie in a wider pin's frames, by speaker position.
struct ChannelPlacement {
    // For each of the pin's channels, the file channel it carries; -1 for silence.
    std::vector<int> sources;
    // The positions of the file's channels in order, a channel that goes to two joined
    // by "+": "FL+FR", "FR FC".
    std::string positions;
    // Where the positions come from: "the file's channel mask 0x06", "the usual layout
    // of a plain 4-channel file", "a mono file, heard in both ears".
    std::string basis;
};
// Places `file`'s channels on the pin's (`pin`: the layout the pin proposed) by the
// positions the file's channel mask names, else by the usual layout of a plain file of
// its channel count (the default mask of a plain WAVEFORMATEX: 3 FL FR FC, 4 FL FR BL
// BR, 5 FL FR FC BL BR, 6 5.1, 7 5.1 and BC, 8 7.1), a plain mono file in both front
// channels. Nothing when the file names (or its layout has) a position the pin lacks;
// *fileMask, when given, gets the mask that was placed or refused.
std::optional<ChannelPlacement> PlaceChannels(const PcmFormat& file, const PcmFormat& pin,
                                              uint32_t* fileMask = nullptr);
// The same, for the render pin of the started device: a CommandError naming both masks
// when the file cannot be placed.
ChannelPlacement PlaceOnRenderPin(Rig& rig, const PcmFormat& file, const PcmFormat& pin);
// `narrow`'s frames (of `narrowChannels` samples of `sampleBytes` each) laid out in
// wider frames as `placement` says.
AudioSource PlacedSource(AudioSource narrow, uint16_t narrowChannels, uint32_t sampleBytes,
                         const ChannelPlacement& placement);

// The gain the driver applies by design to what it plays: a UAC2 function's vendor
// volume, which the device applies and the driver applies again in software, as linear
// factors per feature unit and channel, with the levels they come from.
class SoftwareGain {
public:
    SoftwareGain() = default;
    // Levels in the device's units (1/256 dB), per unit and channel, as the device holds
    // them; 0x8000 is silence.
    explicit SoftwareGain(const std::vector<std::vector<int32_t>>& levels);
    // No unit, or every level 0 dB: the driver leaves the samples as they are.
    bool Unity() const;
    // Whole frames of `format` scaled in place as the driver scales them: to float, each
    // unit's factor on its channels in turn, and back, with the driver's own conversions
    // and rounding.
    void Apply(const PcmFormat& format, uint8_t* frames, size_t count) const;
    // "-6.0 dB", or "-6.0 dB, -3.0 dB" when the channels differ.
    std::string Describe() const;

private:
    std::vector<std::vector<float>> m_gains;
    std::vector<std::vector<int32_t>> m_levels;
};

// The gain the driver applies to a render stream of `format`.
SoftwareGain DriverSoftwareGain(Rig& rig, const PcmFormat& format);

// The format the headset receives when `format` is played: the same, or the same rate
// and sample size with fewer channels when the device has no stream that wide and the
// driver folds the layout down (the chip-4871 takes 7.1 and sends stereo).
PcmFormat ReceivedFormat(Rig& rig, const PcmFormat& format);

// Plays `frames` frames of `format` from `source` to the headset; everything the headset
// received, the silence around the audio too, goes to `received`. A format the pin
// refuses is a CommandError naming the formats it takes.
StreamOutcome Play(Rig& rig, const PcmFormat& format, uint64_t frames, const AudioSource& source,
                   const AudioSink& received, const Progress& progress);
// What the headset received of a played signal, taken as it arrives and counted one way
// wherever a play is reported: measured, and held against what was played. Where the
// driver folded the layout down to the device's, the samples are the driver's and only
// the sound's length is held against the played sound's.
class ReceivedSound {
public:
    // `format` is what the headset receives; `played` reads the played signal's sound,
    // `playedSoundFrames` long.
    ReceivedSound(const PcmFormat& format, PcmComparer played, uint64_t playedSoundFrames,
                  bool folded)
        : m_meter(format), m_comparer(std::move(played)), m_playedSoundFrames(playedSoundFrames),
          m_folded(folded) {}
    void Take(std::span<const uint8_t> bytes) {
        m_meter.Feed(bytes);
        if (!m_folded) {
            m_comparer.Feed(bytes);
        }
    }
    // What was heard. A break in the packet stream (a new run of the sink) is a gap in
    // it, silent or not: the frames of failed packets are simply missing.
    Measure Heard(const StreamOutcome& played) const;
    // The first frame of sound that differs from what was played, or -1 (never for a
    // folded stream, whose samples are not the played ones).
    int64_t FirstDifference() const { return m_folded ? -1 : m_comparer.FirstDifference(); }
    // Empty when the sound arrived as played; otherwise what differed, `what` naming
    // what was played ("the file"): "it differs from frame 42648 on". A folded sound
    // arrived when none of it went missing: no shorter than what was played (the
    // driver's effects may add a tail) and through an unbroken packet stream.
    std::string Damage(const StreamOutcome& played, const std::string& what) const;

private:
    PcmMeter m_meter;
    PcmComparer m_comparer;
    uint64_t m_playedSoundFrames;
    bool m_folded;
};

// What a capture recorded, taken as it arrives and counted one way wherever a recording
// is reported: measured, each break the bus made in the microphone's packet stream a gap
// in it, silent or not (a lost packet's frames are simply missing).
class RecordedSound {
public:
    explicit RecordedSound(const PcmFormat& format) : m_meter(format) {}
    void Take(std::span<const uint8_t> bytes) { m_meter.Feed(bytes); }
    Measure Heard(const StreamOutcome& recorded) const;

private:
    PcmMeter m_meter;
};
// Empty when every packet the microphone sent arrived; otherwise what the bus lost: "3
// packet errors lost 144 frames in 1 gap".
std::string CaptureLoss(const StreamOutcome& recorded);
// The microphone's counts of its stream on `endpoint` into `outcome`: the packets it
// sent, those a fault failed, the frames lost with them and the runs between.
void CountCapture(Rig& rig, uint8_t endpoint, StreamOutcome& outcome);

// Records `seconds` from the headset's microphone in `format` into `recorded` (exactly
// that long unless the stream ends early). The microphone keeps no history meanwhile.
StreamOutcome Record(Rig& rig, const PcmFormat& format, double seconds, const AudioSink& recorded,
                     const Progress& progress);

// A format for a test tone the render pin takes: 16-bit stereo at 48 kHz where it can,
// else as near to it as the pin's formats come (48 kHz, 16 bits, two channels, in that
// order of weight). Throws a CommandError naming the pin's formats when it takes none
// the program can play.
PcmFormat ChooseRenderFormat(Rig& rig);

// A capture format a user asked for: any part left out is the device's choice.
struct FormatWish {
    std::optional<uint32_t> rate;
    std::optional<uint16_t> bits;
    std::optional<uint16_t> channels;
};
// The first of the microphone's formats that has what `wish` asks for, at 48 kHz when it
// can. Throws a CommandError naming the formats the microphone takes when none has it.
PcmFormat ChooseCaptureFormat(Rig& rig, const FormatWish& wish = {});

// Injects the --fault, if one was asked for: 3 failed (or stalled) packets on each of
// the endpoints (0 stands for none), or the device unplugged. What was done, in words
// with the stream time `at` ("the endpoint stalled at 1.00 s"); empty without a fault.
std::string InjectFault(Rig& rig, std::initializer_list<uint8_t> endpoints, double at);

// "1.25 s".
std::string SecondsText(double seconds);

// Progress as a user sees it on `err`: "playing 12.3 / 60.0 s" redrawn on one line on a
// terminal, elsewhere a line every ten seconds and one at the end. `verb`: "playing".
Progress ProgressLines(std::ostream& err, bool interactive, const std::string& verb);

} // namespace headset_sim
