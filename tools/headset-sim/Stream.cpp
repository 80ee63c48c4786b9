// Render and capture through the wave filters, with the --fault injections. Audio is
// handed between threads a step at a time: the pin's pump (on its own thread, or on the
// program's thread while it advances the clock) takes the source's bytes as the pin asks
// for them; what the device received (render) or the pump read (capture) is put in a
// handover by the thread that has it, and the program's thread passes it to the sink
// after every step of virtual time.
#include "Stream.h"

#include "Command.h"
#include "PinFormats.h"
#include "StopSignals.h"

#include "common/dsp/DspConvert.h"
#include "common/dsp/DspPow.h"
#include "common/dsp/DspTypes.h"
#include "common/dsp/DspVector.h"
#include "kernel/host/HostClock.h"
#include "ks/host/KsNames.h"
#include "ks/host/KsPin.h"

#include <ksmedia.h>
#include <mmreg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace headset_sim {

namespace {

constexpr int64_t kStepMs = 100;
// Frames read from a WAV file at a time.
constexpr size_t kSourceBlockFrames = 4800;
// Silence played before the audio (see Play).
constexpr int64_t kLeadSilenceMs = 200;

// The streaming alternate setting of the device that carries `format` in that direction.
// With `reduced`, one of the same rate and sample size with fewer channels will do: the
// render engine of a device that folds a wider layout down (the chip-4871 takes 7.1 and
// sends stereo) plays on it.
const sim::StreamAltSetting* FindAltSetting(Rig& rig, const PcmFormat& format, bool capture,
                                            bool reduced = false) {
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        bool channels = reduced ? alt.format.channels < format.channels
                                : alt.format.channels == format.channels;
        if (alt.endpoint.IsIn() == capture && channels && alt.format.bitResolution == format.bits &&
            alt.format.Supports(format.rate)) {
            return &alt;
        }
    }
    return nullptr;
}

struct OpenStream {
    std::string filterName;
    std::unique_ptr<host::KsFilter> filter;
    std::unique_ptr<host::KsPin> pin;
};

// ", channel mask 0x33".
std::string MaskText(uint32_t mask) {
    char text[32];
    std::snprintf(text, sizeof(text), ", channel mask 0x%02X", unsigned(mask));
    return text;
}

// Opens the wave filter of that direction and its streaming pin with the format the pin
// proposes for `format` (its own channel mask unless the file names one). Throws a
// CommandError naming the formats the pin takes when it refuses, with the channel masks
// when they are the difference.
OpenStream OpenPin(Rig& rig, const PcmFormat& format, bool capture) {
    std::optional<WaveFilterInfo> info = FindWaveFilter(rig, capture);
    if (!info.has_value()) {
        throw CommandError(std::string("the device has no ") + (capture ? "capture" : "render") +
                           " wave filter");
    }
    if (!format.Streamable()) {
        throw CommandError(rig.Called() + " does not take " + format.Describe() + " (it takes " +
                           info->Formats() + ")");
    }
    OpenStream stream;
    stream.filterName = info->name;
    auto filter = rig.Ks().Open(info->name);
    if (!filter.ok()) {
        throw CommandError("cannot open " + info->name + ": " + StatusText(filter.status));
    }
    stream.filter = std::move(filter.value);
    host::KsWaveFormat wanted{format.channels, format.rate, uint16_t(format.SampleBytes() * 8),
                              format.bits, format.channelMask};
    auto proposal = host::KsProposeWaveFormat(*stream.filter, info->streamingPin, wanted);
    if (!proposal.ok()) {
        const std::optional<host::KsWaveFormat>& offered = proposal.value.wave;
        host::KsWaveFormat unmasked = offered.value_or(host::KsWaveFormat{});
        unmasked.channelMask = wanted.channelMask;
        if (offered.has_value() && unmasked == wanted) {
            throw CommandError(rig.Called() + " does not take " + format.Describe() +
                               MaskText(wanted.channelMask) + " (it takes " + info->Formats() +
                               MaskText(offered->channelMask) + ")");
        }
        throw CommandError(rig.Called() + " does not take " + format.Describe() + " (it takes " +
                           info->Formats() + ")");
    }
    auto pin =
        host::KsPin::Open(rig.Ks(), *stream.filter, info->streamingPin, proposal.value.format);
    if (!pin.ok()) {
        throw CommandError(rig.Called() + " does not take " + format.Describe() + " (it takes " +
                           info->Formats() + "; the pin refused it with " + StatusText(pin.status) +
                           ")");
    }
    stream.pin = std::move(pin.value);
    return stream;
}

// Bytes another thread hands to the program's thread, which passes them on between
// steps; at most `limit` bytes in all are taken, the rest is dropped.
class Handover {
public:
    explicit Handover(uint64_t limit = UINT64_MAX) : m_limit(limit) {}

    // Any thread.
    void Put(std::span<const uint8_t> bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t take = size_t(std::min<uint64_t>(bytes.size(), m_limit - m_taken));
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(take));
        m_taken += take;
    }
    // The program's thread: what is pending, to `sink`.
    void Pass(const AudioSink& sink) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_passing.swap(m_pending);
        }
        if (!m_passing.empty() && sink) {
            sink(m_passing);
        }
        m_passed += m_passing.size();
        m_passing.clear();
    }
    uint64_t Passed() const { return m_passed; }

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_pending; // under m_lock
    uint64_t m_taken = 0;           // under m_lock
    uint64_t m_limit;
    std::vector<uint8_t> m_passing; // the program's thread only
    uint64_t m_passed = 0;
};

// Lets the stream run, a step at a time, passing what came in to `sink` after each,
// until `done` says so, the device is gone or a stop signal came; injects the fault
// half-way through `total`. The seconds streamed.
double RunStream(Rig& rig, host::KsPin& pin, uint8_t endpoint, double total,
                 const std::function<bool()>& done, Handover& handover, const AudioSink& sink,
                 const Progress& progress, StreamOutcome& outcome) {
    int64_t limitMs = int64_t(total * 1000) + 5000;
    bool injected = rig.Options().fault.empty();
    int64_t elapsedMs = 0;
    while (elapsedMs < limitMs) {
        host::Clock::AdvanceMs(kStepMs);
        elapsedMs += kStepMs;
        handover.Pass(sink);
        double seconds = double(elapsedMs) / 1000;
        if (progress) {
            progress(std::min(seconds, total), total);
        }
        if (int signal = StopSignals::Raised()) {
            outcome.stopSignal = signal;
            outcome.interrupted = std::string("stopped by ") + StopSignals::Name(signal) + " at " +
                                  SecondsText(seconds);
            break;
        }
        if (!injected && seconds >= total / 2) {
            injected = true;
            outcome.fault = InjectFault(rig, {endpoint}, seconds);
        }
        if (rig.Unplugged()) {
            outcome.interrupted = outcome.fault;
            break;
        }
        if (!NT_SUCCESS(pin.PumpStatus())) {
            outcome.interrupted = "the stream stopped at " + SecondsText(seconds) + ": " +
                                  StatusText(pin.PumpStatus());
            break;
        }
        if (done()) {
            break;
        }
    }
    if (outcome.interrupted.empty() && elapsedMs >= limitMs) {
        outcome.interrupted =
            "the stream did not finish within " + SecondsText(double(limitMs) / 1000);
    }
    return double(elapsedMs) / 1000;
}

// Stops the pin and lets everything in flight land, then passes the last of it on.
void EndStream(OpenStream& stream, Handover& handover, const AudioSink& sink) {
    stream.pin->Stop();
    stream.pin.reset();
    stream.filter.reset();
    host::Clock::RunUntilQuiet();
    handover.Pass(sink);
}

} // namespace

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", seconds);
    return text;
}

// Faults on the streaming endpoints; the unplug takes the whole device.
std::string InjectFault(Rig& rig, std::initializer_list<uint8_t> endpoints, double at) {
    const std::string& fault = rig.Options().fault;
    for (uint8_t endpoint : endpoints) {
        if (endpoint == 0) {
            continue;
        }
        if (fault == "packet-error") {
            rig.Device().FailPackets(endpoint, 3, sim::UsbHandshake::CrcError);
        } else if (fault == "stall") {
            rig.Device().FailPackets(endpoint, 3, sim::UsbHandshake::Stall);
        }
    }
    if (fault == "packet-error") {
        return "3 packets failed (CRC error) at " + SecondsText(at);
    }
    if (fault == "stall") {
        return "the endpoint stalled at " + SecondsText(at);
    }
    if (fault == "unplug") {
        rig.UnplugNow();
        return "the device was unplugged at " + SecondsText(at);
    }
    return "";
}

Progress ProgressLines(std::ostream& err, bool interactive, const std::string& verb) {
    return [&err, interactive, verb, nextShown = 10.0](double done, double total) mutable {
        char text[64];
        std::snprintf(text, sizeof(text), "%.1f / %.1f s", done, total);
        if (interactive) {
            err << "\r" << verb << " " << text << std::flush;
        } else if (done >= nextShown || (done >= total && nextShown <= total + 10)) {
            err << verb << " " << text << "\n" << std::flush;
            nextShown = done >= total ? total + 20 : nextShown + 10;
        }
    };
}

AudioSource PcmSource(const Pcm& pcm) {
    return [&pcm, given = size_t(0)](uint8_t* data, size_t size) mutable {
        size_t take = std::min(size, pcm.bytes.size() - given);
        std::memcpy(data, pcm.bytes.data() + given, take);
        given += take;
        return take;
    };
}

AudioSource WavSource(WavReader& reader) {
    // Whole frames come from the file; the pin may ask for any number of bytes.
    auto block = std::make_shared<std::vector<uint8_t>>();
    return [&reader, block, at = size_t(0)](uint8_t* data, size_t size) mutable {
        uint32_t frameBytes = reader.Format().FrameBytes();
        size_t done = 0;
        while (done < size) {
            if (at == block->size()) {
                block->resize(kSourceBlockFrames * frameBytes);
                block->resize(reader.Read(block->data(), kSourceBlockFrames) * frameBytes);
                at = 0;
                if (block->empty()) {
                    break;
                }
            }
            size_t take = std::min(size - done, block->size() - at);
            std::memcpy(data + done, block->data() + at, take);
            done += take;
            at += take;
        }
        return done;
    };
}

// The first filter of the category with a sink pin of that direction. Nothing when the
// device has none (or none that opens).
std::optional<WaveFilterInfo> FindWaveFilter(Rig& rig, bool capture) {
    const GUID& category = capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
    for (const host::KsFilterEntry& entry : rig.Ks().Filters(category)) {
        auto filter = rig.Ks().Open(entry);
        if (!filter.ok()) {
            continue;
        }
        auto count = filter.value->PinCount();
        for (ULONG pin = 0; count.ok() && pin < count.value; ++pin) {
            auto communication = filter.value->PinCommunication(pin);
            auto flow = filter.value->PinDataFlow(pin);
            if (!communication.ok() || !flow.ok() ||
                (communication.value != KSPIN_COMMUNICATION_SINK &&
                 communication.value != KSPIN_COMMUNICATION_BOTH) ||
                (flow.value == KSPIN_DATAFLOW_OUT) != capture) {
                continue;
            }
            WaveFilterInfo info{entry.name, pin, {}};
            auto ranges = filter.value->PinDataRanges(pin);
            info.offered = ReadOfferedFormats(*filter.value, pin, ranges.value, StreamRates(rig));
            return info;
        }
    }
    return std::nullopt;
}

PcmFormat ChooseRenderFormat(Rig& rig) {
    std::optional<WaveFilterInfo> info = FindWaveFilter(rig, false);
    if (!info.has_value()) {
        throw CommandError("the device has no render wave filter");
    }
    std::optional<PcmFormat> chosen;
    int best = -1;
    for (const OfferedFormat& offered : info->offered) {
        PcmFormat format;
        format.channels = offered.channels;
        format.bits = offered.bits;
        // The program's streams carry samples packed in whole bytes.
        if (offered.subFormat != "PCM" || offered.rates.empty() || !format.Streamable() ||
            offered.containerBits != format.SampleBytes() * 8) {
            continue;
        }
        bool at48k = std::count(offered.rates.begin(), offered.rates.end(), 48000) != 0;
        format.rate = at48k ? 48000 : offered.rates.front();
        int score = (at48k ? 4 : 0) + (format.bits == 16 ? 2 : 0) + (format.channels == 2 ? 1 : 0);
        if (score > best) {
            best = score;
            chosen = format;
        }
    }
    if (!chosen.has_value()) {
        throw CommandError("the render pin takes no format the program plays (it takes " +
                           info->Formats() + ")");
    }
    return *chosen;
}

// Among the microphone's streams that have what the wish asks for: the first that runs
// at 48 kHz, else the first at its own default rate (or the rate wished for).
PcmFormat ChooseCaptureFormat(Rig& rig, const FormatWish& wish) {
    std::optional<PcmFormat> chosen;
    bool any = false;
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        if (!alt.endpoint.IsIn()) {
            continue;
        }
        any = true;
        if ((wish.channels && alt.format.channels != *wish.channels) ||
            (wish.bits && alt.format.bitResolution != *wish.bits) ||
            (wish.rate && !alt.format.Supports(*wish.rate))) {
            continue;
        }
        bool at48k = alt.format.Supports(48000);
        if (chosen.has_value() && (wish.rate || chosen->rate == 48000 || !at48k)) {
            continue;
        }
        PcmFormat format;
        format.channels = alt.format.channels;
        format.bits = alt.format.bitResolution;
        format.rate = wish.rate ? *wish.rate : at48k ? 48000 : alt.format.DefaultRate();
        chosen = format;
    }
    if (!any) {
        throw CommandError("the device has no microphone stream");
    }
    if (!chosen.has_value()) {
        std::string asked;
        if (wish.rate) {
            asked = std::to_string(*wish.rate) + " Hz";
        }
        if (wish.bits) {
            asked += (asked.empty() ? "" : ", ") + std::to_string(*wish.bits) + "-bit";
        }
        if (wish.channels) {
            asked += (asked.empty() ? "" : ", ") + std::to_string(*wish.channels) + " ch";
        }
        std::optional<WaveFilterInfo> info = FindWaveFilter(rig, true);
        throw CommandError("the microphone does not record " + asked + " (it takes " +
                           (info ? info->Formats() : std::string("no format")) + ")");
    }
    return *chosen;
}

std::optional<PcmFormat> WiderRenderFormat(Rig& rig, const PcmFormat& format) {
    std::optional<WaveFilterInfo> info = FindWaveFilter(rig, false);
    if (!info.has_value() || !format.Streamable()) {
        return std::nullopt;
    }
    auto filter = rig.Ks().Open(info->name);
    if (!filter.ok()) {
        return std::nullopt;
    }
    host::KsWaveFormat wanted{format.channels, format.rate, uint16_t(format.SampleBytes() * 8),
                              format.bits, format.channelMask};
    if (host::KsProposeWaveFormat(*filter.value, info->streamingPin, wanted).ok()) {
        return std::nullopt;
    }
    // The widest layout the pin's ranges name, asked for with the pin's own mask.
    auto ranges = filter.value->PinDataRanges(info->streamingPin);
    ULONG widest = 0;
    for (const host::KsDataRange& range :
         ranges.ok() ? ranges.value : std::vector<host::KsDataRange>{}) {
        if (const KSDATARANGE_AUDIO* audio = range.Audio()) {
            widest = std::max(widest, audio->MaximumChannels);
        }
    }
    if (widest <= format.channels || widest > 0xFFFF) {
        return std::nullopt;
    }
    wanted.channels = uint16_t(widest);
    wanted.channelMask = 0;
    auto proposal = host::KsProposeWaveFormat(*filter.value, info->streamingPin, wanted);
    if (!proposal.ok() || !proposal.value.wave.has_value()) {
        return std::nullopt;
    }
    PcmFormat wider = format;
    wider.channels = proposal.value.wave->channels;
    wider.channelMask = proposal.value.wave->channelMask;
    return wider;
}

namespace {

// The positions a channel mask can name, in the order of their bits, by the short names
// a user reads in a layout ("FL FR FC LFE").
const char* const kPositionNames[] = {"FL", "FR", "FC", "LFE", "BL",  "BR",  "FLC", "FRC", "BC",
                                      "SL", "SR", "TC", "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"};
constexpr int kPositions = int(std::size(kPositionNames));

// The positions taken for a plain WAVEFORMATEX of that many channels; 0 for a count
// without a usual layout.
uint32_t UsualChannelMask(uint16_t channels) {
    switch (channels) {
    case 1:
        return KSAUDIO_SPEAKER_MONO;
    case 2:
        return KSAUDIO_SPEAKER_STEREO;
    case 3:
        return KSAUDIO_SPEAKER_3POINT0;
    case 4:
        return KSAUDIO_SPEAKER_QUAD;
    case 5:
        return KSAUDIO_SPEAKER_3POINT0 | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
    case 6:
        return KSAUDIO_SPEAKER_5POINT1;
    case 7:
        return KSAUDIO_SPEAKER_5POINT1 | SPEAKER_BACK_CENTER;
    case 8:
        return KSAUDIO_SPEAKER_7POINT1_SURROUND;
    default:
        return 0;
    }
}

// The positions of a pin's layout: the mask it proposed, else the usual one.
uint32_t PinChannelMask(const PcmFormat& pin) {
    return pin.channelMask != 0 ? pin.channelMask : UsualChannelMask(pin.channels);
}

// "BC", "FLC or FRC": the positions of the mask.
std::string PositionsText(uint32_t mask, const char* separator) {
    std::string text;
    for (int bit = 0; bit < kPositions; ++bit) {
        if (mask & (1u << bit)) {
            text += (text.empty() ? "" : separator) + std::string(kPositionNames[bit]);
        }
    }
    return text;
}

} // namespace

std::optional<ChannelPlacement> PlaceChannels(const PcmFormat& file, const PcmFormat& pin,
                                              uint32_t* fileMask) {
    uint32_t pinMask = PinChannelMask(pin);
    // A mask that does not name one position for every channel names none of them.
    bool named = file.channelMask != 0 && std::popcount(file.channelMask) == file.channels;
    uint32_t mask = named ? file.channelMask : UsualChannelMask(file.channels);
    if (fileMask != nullptr) {
        *fileMask = mask;
    }
    ChannelPlacement placement;
    placement.sources.assign(pin.channels, -1);
    // The slot of each of the pin's positions is its rank among the pin's positions.
    auto slotOf = [pinMask](uint32_t bit) { return std::popcount(pinMask & (bit - 1)); };
    if (!named && file.channels == 1) {
        // A plain mono file names no speaker: it is heard in both ears at its own level,
        // as on a stereo device (the driver's fold would take the centre to each ear 3 dB
        // down).
        constexpr uint32_t kFront = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        if ((pinMask & kFront) != kFront || slotOf(SPEAKER_FRONT_RIGHT) >= pin.channels) {
            return std::nullopt;
        }
        placement.sources[size_t(slotOf(SPEAKER_FRONT_LEFT))] = 0;
        placement.sources[size_t(slotOf(SPEAKER_FRONT_RIGHT))] = 0;
        placement.positions = "FL+FR";
        placement.basis = "a mono file, heard in both ears";
        return placement;
    }
    if (mask == 0 || std::popcount(mask) != file.channels || (mask & ~pinMask) != 0) {
        return std::nullopt;
    }
    int channel = 0;
    for (int bit = 0; bit < 32; ++bit) {
        uint32_t position = 1u << bit;
        if ((mask & position) == 0) {
            continue;
        }
        int slot = slotOf(position);
        if (slot >= pin.channels) {
            return std::nullopt;
        }
        placement.sources[size_t(slot)] = channel++;
    }
    placement.positions = PositionsText(mask, " ");
    char basis[80];
    if (named) {
        std::snprintf(basis, sizeof(basis), "the file's channel mask 0x%02X", unsigned(mask));
    } else {
        std::snprintf(basis, sizeof(basis), "the usual layout of a plain %u-channel file",
                      unsigned(file.channels));
    }
    placement.basis = basis;
    return placement;
}

ChannelPlacement PlaceOnRenderPin(Rig& rig, const PcmFormat& file, const PcmFormat& pin) {
    uint32_t mask = 0;
    std::optional<ChannelPlacement> placement = PlaceChannels(file, pin, &mask);
    if (placement.has_value()) {
        return *placement;
    }
    std::optional<WaveFilterInfo> info = FindWaveFilter(rig, false);
    uint32_t pinMask = PinChannelMask(pin);
    // A mask the file names is its own; any other is the one taken for its count.
    std::string named =
        mask == file.channelMask
            ? ""
            : ", the usual layout of a plain " + std::to_string(file.channels) + "-channel file";
    std::string lacking = PositionsText(mask & ~pinMask, " or ");
    throw CommandError(rig.Called() + " does not take " + file.Describe() + MaskText(mask) + named +
                       " (it takes " + (info.has_value() ? info->Formats() : "") +
                       MaskText(pinMask) + ")" +
                       (lacking.empty() ? "" : ": the pin has no " + lacking));
}

AudioSource PlacedSource(AudioSource narrow, uint16_t narrowChannels, uint32_t sampleBytes,
                         const ChannelPlacement& placement) {
    // Frames laid out at a time.
    constexpr size_t kFrames = 480;
    struct Blocks {
        std::vector<uint8_t> narrow;
        std::vector<uint8_t> wide;
        size_t at = 0; // bytes of `wide` given
    };
    auto blocks = std::make_shared<Blocks>();
    size_t narrowFrameBytes = size_t(narrowChannels) * sampleBytes;
    size_t wideFrameBytes = placement.sources.size() * sampleBytes;
    return [narrow = std::move(narrow), sources = placement.sources, blocks, narrowFrameBytes,
            wideFrameBytes, sampleBytes](uint8_t* data, size_t size) mutable {
        size_t done = 0;
        while (done < size) {
            if (blocks->at == blocks->wide.size()) {
                blocks->narrow.resize(kFrames * narrowFrameBytes);
                size_t got = 0;
                while (got < blocks->narrow.size()) {
                    size_t more = narrow(blocks->narrow.data() + got, blocks->narrow.size() - got);
                    if (more == 0) {
                        break;
                    }
                    got += more;
                }
                // The audio ended where fewer came (a partial frame is dropped).
                size_t frames = got / narrowFrameBytes;
                blocks->wide.assign(frames * wideFrameBytes, 0);
                blocks->at = 0;
                for (size_t frame = 0; frame < frames; ++frame) {
                    const uint8_t* from = blocks->narrow.data() + frame * narrowFrameBytes;
                    uint8_t* to = blocks->wide.data() + frame * wideFrameBytes;
                    for (size_t slot = 0; slot < sources.size(); ++slot) {
                        if (sources[slot] >= 0) {
                            std::memcpy(to + slot * sampleBytes,
                                        from + size_t(sources[slot]) * sampleBytes, sampleBytes);
                        }
                    }
                }
                if (frames == 0) {
                    break;
                }
            }
            size_t take = std::min(size - done, blocks->wide.size() - blocks->at);
            std::memcpy(data + done, blocks->wide.data() + blocks->at, take);
            done += take;
            blocks->at += take;
        }
        return done;
    };
}

namespace {
constexpr int32_t kWireSilence = -0x8000; // the volume word's minus infinity
} // namespace

// The factor of a level as the driver's soft volume computes it, from the level in
// 1/65536 dB that the device's word stands for.
SoftwareGain::SoftwareGain(const std::vector<std::vector<int32_t>>& levels) : m_levels(levels) {
    for (const std::vector<int32_t>& unit : levels) {
        std::vector<float>& gains = m_gains.emplace_back();
        for (int32_t level : unit) {
            gains.push_back(
                level == kWireSilence ? 0.0f : DspPow(10.0, double(level * 256) / 65536.0 / 20.0));
        }
    }
}

bool SoftwareGain::Unity() const {
    for (const std::vector<float>& unit : m_gains) {
        for (float gain : unit) {
            if (gain != 1.0f) {
                return false;
            }
        }
    }
    return true;
}

// As the stream engine converts a transfer around its processing nodes, interleaved
// here: the arithmetic per sample is the same.
void SoftwareGain::Apply(const PcmFormat& format, uint8_t* frames, size_t count) const {
    if (Unity() || count == 0 || format.floating) {
        return;
    }
    int samples = int(count * format.channels);
    std::vector<float> work(static_cast<size_t>(samples));
    // The driver converts by the sample's container, whatever its valid bits.
    uint32_t container = format.SampleBytes() * 8;
    switch (container) {
    case 16:
        VectorInt16ToFloatScaled(reinterpret_cast<const SHORT*>(frames), work.data(), samples, 15);
        break;
    case 24:
        VectorInt24ToFloat(frames, work.data(), samples);
        VectorDivConstInPlace(8388608.0f, work.data(), samples);
        break;
    case 32:
        VectorInt32ToFloatScaled(reinterpret_cast<const LONG*>(frames), work.data(), samples, 31);
        break;
    default:
        return;
    }
    for (const std::vector<float>& unit : m_gains) {
        size_t channels = std::min<size_t>(unit.size(), format.channels);
        for (size_t frame = 0; frame < count; ++frame) {
            for (size_t channel = 0; channel < channels; ++channel) {
                work[frame * format.channels + channel] *= unit[channel];
            }
        }
    }
    switch (container) {
    case 16:
        VectorFloatToInt16Scaled(work.data(), reinterpret_cast<SHORT*>(frames), samples,
                                 DSP_ROUND_TOWARD_ZERO, -15);
        break;
    case 24:
        VectorFloatToInt24Scaled(work.data(), frames, samples, -23);
        break;
    default:
        VectorFloatToInt32Scaled(work.data(), reinterpret_cast<LONG*>(frames), samples,
                                 DSP_ROUND_TOWARD_ZERO, -31);
        break;
    }
}

std::string SoftwareGain::Describe() const {
    std::vector<std::string> texts;
    for (const std::vector<int32_t>& unit : m_levels) {
        for (int32_t level : unit) {
            char text[32];
            if (level == kWireSilence) {
                std::snprintf(text, sizeof(text), "silence");
            } else {
                std::snprintf(text, sizeof(text), "%.1f dB", double(level) / 256.0);
            }
            if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
                texts.push_back(text);
            }
        }
    }
    std::string joined;
    for (const std::string& text : texts) {
        joined += (joined.empty() ? "" : ", ") + text;
    }
    return joined;
}

SoftwareGain DriverSoftwareGain(Rig& rig, const PcmFormat& format) {
    const sim::StreamAltSetting* alt = FindAltSetting(rig, format, false);
    if (alt == nullptr) {
        return {};
    }
    return SoftwareGain(rig.Device().SoftVolumeLevels(alt->endpoint.address));
}

PcmFormat ReceivedFormat(Rig& rig, const PcmFormat& format) {
    const sim::StreamAltSetting* alt = FindAltSetting(rig, format, false);
    if (alt == nullptr) {
        alt = FindAltSetting(rig, format, false, true);
    }
    if (alt == nullptr || alt->format.channels == format.channels) {
        return format;
    }
    PcmFormat received = format;
    received.channels = alt->format.channels;
    received.channelMask = 0;
    return received;
}

Measure ReceivedSound::Heard(const StreamOutcome& played) const {
    Measure heard = m_meter.Result();
    heard.gaps = std::max(heard.gaps, played.runs - 1);
    return heard;
}

std::string ReceivedSound::Damage(const StreamOutcome& played, const std::string& what) const {
    if (!m_folded) {
        int64_t difference = FirstDifference();
        return difference < 0 ? "" : "it differs from frame " + std::to_string(difference) + " on";
    }
    uint64_t sound = m_meter.Result().soundFrames;
    if (sound < m_playedSoundFrames) {
        return std::to_string(sound) + " frames of sound, " + what + " has " +
               std::to_string(m_playedSoundFrames);
    }
    uint64_t errors = uint64_t(played.sinkErrors) + played.failedPackets;
    if (played.runs > 1 || errors != 0) {
        return "the packet stream broke (" + std::to_string(played.runs) + " runs, " +
               std::to_string(errors) + " packet errors)";
    }
    return "";
}

// Streams the audio (after a lead of silence) until the pin's play position has passed
// it, passing what the device's sink takes on the matching alternate setting to
// `received` as it comes. Throws a CommandError when the pin cannot be opened or started.
StreamOutcome Play(Rig& rig, const PcmFormat& format, uint64_t frames, const AudioSource& source,
                   const AudioSink& received, const Progress& progress) {
    StreamOutcome outcome;
    // Declared first, it outlives the pin and the tap that put bytes in it.
    Handover handover;
    const sim::StreamAltSetting* alt = FindAltSetting(rig, format, false);
    OpenStream stream = OpenPin(rig, format, false);
    if (alt == nullptr) {
        // The pin took the format, so the driver reduces it to one of the device's.
        alt = FindAltSetting(rig, format, false, true);
    }
    if (alt == nullptr) {
        throw CommandError("the device has no stream for " + format.Describe());
    }
    outcome.filter = stream.filterName;
    uint8_t endpoint = alt->endpoint.address;
    uint8_t alternate = alt->alternateSetting;

    // The device's bus thread hands what arrives over; nothing is kept on the device.
    rig.Device().TapSink(endpoint,
                         [&handover, alternate](uint8_t setting, std::span<const uint8_t> bytes) {
                             if (setting == alternate) {
                                 handover.Put(bytes);
                             }
                         });
    struct Untap {
        Rig& rig;
        uint8_t endpoint;
        ~Untap() { rig.Device().TapSink(endpoint, nullptr); }
    } untap{rig, endpoint};

    // The pump gives silence first, then the audio's bytes in order, then
    // silence. The render engine's first transfer goes out before the client's data is in
    // place and takes the end of the pin's cyclic buffer: with silence in front, that
    // buffer holds silence then, and the headset hears nothing but the audio.
    uint64_t lead = uint64_t(format.rate) * kLeadSilenceMs / 1000 * format.FrameBytes();
    uint64_t total = lead + frames * format.FrameBytes();
    uint64_t given = 0;
    NTSTATUS status =
        stream.pin->StartRender([&given, &source, lead, total](uint8_t* data, size_t size) {
            for (size_t done = 0; done < size;) {
                size_t take = size - done;
                size_t got = 0;
                if (given < lead) {
                    take = size_t(std::min<uint64_t>(take, lead - given));
                } else if (given < total) {
                    take = size_t(std::min<uint64_t>(take, total - given));
                    got = source(data + done, take);
                }
                // Silence around the audio, and where a source ends short.
                std::memset(data + done + got, 0, take - got);
                done += take;
                given += take;
            }
        });
    if (!NT_SUCCESS(status)) {
        throw CommandError("the stream did not start: " + StatusText(status));
    }
    host::KsPin& pin = *stream.pin;
    double seconds = format.rate == 0 ? 0 : double(frames) / format.rate;
    outcome.streamedSeconds = RunStream(
        rig, pin, endpoint, seconds + kLeadSilenceMs / 1000.0,
        [&pin, total] {
            auto position = pin.Position();
            return position.ok() && position.value.PlayOffset >= total;
        },
        handover, received,
        [&progress, seconds](double done, double) {
            if (progress) {
                progress(std::clamp(done - kLeadSilenceMs / 1000.0, 0.0, seconds), seconds);
            }
        },
        outcome);
    // The last packets in flight reach the headset.
    host::Clock::AdvanceMs(kStepMs);
    EndStream(stream, handover, received);

    sim::IsoSink sink = rig.Device().Sink(endpoint);
    outcome.frames = handover.Passed() / ReceivedFormat(rig, format).FrameBytes();
    // A failed packet never reaches the sink: the device saw it all the same.
    outcome.failedPackets = rig.Device().FailedPackets(endpoint);
    outcome.packets = sink.Packets() + outcome.failedPackets;
    outcome.runs = sink.Runs();
    outcome.sinkErrors = sink.Errors();
    return outcome;
}

// Captures until the pump has read `seconds` of frames; what it read beyond that is not
// passed on. Throws a CommandError when the pin cannot be opened or started.
StreamOutcome Record(Rig& rig, const PcmFormat& format, double seconds, const AudioSink& recorded,
                     const Progress& progress) {
    StreamOutcome outcome;
    uint64_t wanted = uint64_t(std::llround(seconds * format.rate)) * format.FrameBytes();
    // Declared first, it outlives the pin whose pump puts bytes in it.
    Handover handover(wanted);
    const sim::StreamAltSetting* alt = FindAltSetting(rig, format, true);
    OpenStream stream = OpenPin(rig, format, true);
    if (alt == nullptr) {
        throw CommandError("the device has no stream for " + format.Describe());
    }
    outcome.filter = stream.filterName;
    uint8_t endpoint = alt->endpoint.address;
    rig.Device().KeepSourceHistory(endpoint, false);
    NTSTATUS status = stream.pin->StartCapture([&handover](const uint8_t* data, size_t size) {
        handover.Put({data, size});
    });
    if (!NT_SUCCESS(status)) {
        throw CommandError("the stream did not start: " + StatusText(status));
    }
    host::KsPin& pin = *stream.pin;
    outcome.streamedSeconds = RunStream(
        rig, pin, endpoint, seconds, [&pin, wanted] { return pin.Bytes() >= wanted; }, handover,
        recorded, progress, outcome);
    EndStream(stream, handover, recorded);
    outcome.frames = handover.Passed() / format.FrameBytes();
    CountCapture(rig, endpoint, outcome);
    return outcome;
}

void CountCapture(Rig& rig, uint8_t endpoint, StreamOutcome& outcome) {
    sim::IsoSource source = rig.Device().Source(endpoint);
    outcome.failedPackets = rig.Device().FailedPackets(endpoint);
    // A failed packet was made and lost: the microphone counts it among those it sent.
    outcome.packets = source.Packets();
    outcome.lostFrames = source.LostFrames();
    outcome.runs = 1 + int(source.Breaks());
}

Measure RecordedSound::Heard(const StreamOutcome& recorded) const {
    Measure heard = m_meter.Result();
    heard.gaps = std::max(heard.gaps, recorded.runs - 1);
    return heard;
}

std::string CaptureLoss(const StreamOutcome& recorded) {
    if (recorded.failedPackets == 0 && recorded.lostFrames == 0 && recorded.runs <= 1) {
        return "";
    }
    int gaps = std::max(recorded.runs - 1, 0);
    return std::to_string(recorded.failedPackets) +
           (recorded.failedPackets == 1 ? " packet error lost " : " packet errors lost ") +
           std::to_string(recorded.lostFrames) + " frames in " + std::to_string(gaps) +
           (gaps == 1 ? " gap" : " gaps");
}

} // namespace headset_sim
