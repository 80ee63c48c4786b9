// The formats a streaming pin takes, asked of it one layout at a time.
#include "PinFormats.h"

#include "ks/host/KsNames.h"
#include "ks/host/KsPin.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace headset_sim {

namespace {

// The rates devices commonly run at; a range's own ends and the device's rates are
// asked for besides.
constexpr uint32_t kCommonRates[] = {8000,   11025,  12000,  16000,  22050,  24000,
                                     32000,  44100,  48000,  64000,  88200,  96000,
                                     176400, 192000, 352800, 384000, 705600, 768000};
// Valid bit depths to ask for, besides the range's own minimum and maximum.
constexpr uint16_t kCommonBits[] = {8, 16, 20, 24, 32};
// More channels than any audio function streams: a range that claims more is asked for
// this many at most, so that a hostile range cannot make the listing endless.
constexpr uint32_t kMaxChannelsAsked = 32;

// The layout the pin proposed, read as far as its answer holds.
struct Proposal {
    GUID subFormat;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t containerBits = 0;
    // Equals containerBits unless the format is extensible and states its own wValidBitsPerSample.
    uint16_t validBits = 0;
};

// Yields nothing when a ReadValue fails, when FormatSize claims more bytes than the reply holds,
// or when it is too small for the header plus a WAVEFORMATEX.
std::optional<Proposal> ReadProposal(std::span<const uint8_t> bytes) {
    KSDATAFORMAT header;
    WAVEFORMATEX wave;
    if (!host::ReadValue(bytes, &header) || header.FormatSize > bytes.size() ||
        header.FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) ||
        !host::ReadValue(bytes.subspan(sizeof(KSDATAFORMAT)), &wave)) {
        return std::nullopt;
    }
    Proposal proposal{header.SubFormat, wave.nChannels, wave.nSamplesPerSec, wave.wBitsPerSample,
                      wave.wBitsPerSample};
    WAVEFORMATEXTENSIBLE extensible;
    // The extensible part is read only when the tag says so and FormatSize covers the whole
    // WAVEFORMATEXTENSIBLE.
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        header.FormatSize >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE) &&
        host::ReadValue(bytes.subspan(sizeof(KSDATAFORMAT)), &extensible)) {
        proposal.validBits = extensible.Samples.wValidBitsPerSample;
    }
    return proposal;
}

// Whether the pin proposes exactly this layout for a client range of just it.
std::optional<Proposal> Ask(host::KsFilter& filter, ULONG pin, const GUID& subFormat,
                            uint16_t channels, uint16_t bits, uint32_t rate) {
    // The client range is narrowed to this one channel count, one bit depth and one rate, so the
    // pin's proposal can be checked against exactly that.
    KSDATARANGE_AUDIO range = host::AudioRange(channels, bits, bits, rate, rate);
    range.DataRange.SubFormat = subFormat;
    host::KsReply reply = host::KsDataIntersection(filter, pin, {host::BytesOf(range)});
    if (!reply.ok()) {
        return std::nullopt;
    }
    std::optional<Proposal> proposal = ReadProposal(reply.bytes);
    // Subformat, channels, valid bits and rate must all match what was asked, or the layout counts
    // as not taken. Container bits may differ, which is how a 24-bit sample in a 32-bit container
    // shows up.
    if (!proposal.has_value() || !IsEqualGUID(proposal->subFormat, subFormat) ||
        proposal->channels != channels || proposal->validBits != bits || proposal->rate != rate) {
        return std::nullopt;
    }
    return proposal;
}

// Joins the rates with commas and " or " before the last one: {44100, 48000, 96000} gives "44100,
// 48000 or 96000 Hz", and {48000} gives "48000 Hz".
std::string RatesText(const std::vector<uint32_t>& rates) {
    std::string text;
    for (size_t i = 0; i < rates.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
    }
    return text + " Hz";
}

} // namespace

std::string OfferedFormat::Describe() const {
    // Zero channels marks a range that is not audio, which has only its three names.
    if (channels == 0) {
        return majorFormat + "/" + subFormat + "/" + specifier;
    }
    std::string text =
        subFormat + " " + std::to_string(channels) + " ch, " + std::to_string(bits) + " bit";
    if (containerBits != bits) {
        text += " (" + std::to_string(containerBits) + "-bit container)";
    }
    return text + ", " + RatesText(rates);
}

std::vector<OfferedFormat> ReadOfferedFormats(host::KsFilter& filter, ULONG pin,
                                              const std::vector<host::KsDataRange>& ranges,
                                              std::span<const uint32_t> moreRates) {
    std::vector<OfferedFormat> formats;
    for (const host::KsDataRange& range : ranges) {
        OfferedFormat base;
        base.majorFormat = host::KsShortGuidName(range.Header().MajorFormat, "KSDATAFORMAT_TYPE_");
        base.subFormat = host::KsShortGuidName(range.Header().SubFormat, "KSDATAFORMAT_SUBTYPE_");
        base.specifier = host::KsShortGuidName(range.Header().Specifier, "KSDATAFORMAT_SPECIFIER_");
        const KSDATARANGE_AUDIO* audio = range.Audio();
        // A range that is not audio is listed once, with no layout, and the pin is not asked about
        // it.
        if (audio == nullptr) {
            formats.push_back(base);
            continue;
        }
        // Being sets, these drop duplicate rates and iterate in ascending order, which is what
        // keeps each layout's rates ascending.
        std::set<uint32_t> rates(std::begin(kCommonRates), std::end(kCommonRates));
        rates.insert(moreRates.begin(), moreRates.end());
        rates.insert({audio->MinimumSampleFrequency, audio->MaximumSampleFrequency});
        std::set<uint16_t> bits(std::begin(kCommonBits), std::end(kCommonBits));
        // The range's bit ends are added as candidates only when they fit in 16 bits; either way,
        // depths outside the range's bounds are skipped below.
        if (audio->MinimumBitsPerSample <= 0xFFFF && audio->MaximumBitsPerSample <= 0xFFFF) {
            bits.insert(
                {uint16_t(audio->MinimumBitsPerSample), uint16_t(audio->MaximumBitsPerSample)});
        }
        // For example, a range claiming 255 channels is asked for 1 through 32.
        uint32_t channels = std::min(audio->MaximumChannels, kMaxChannelsAsked);
        // Each layout (channels, bits, container) once, in the order first met, with its
        // rates in ascending order.
        std::vector<std::tuple<uint16_t, uint16_t, uint16_t>> order;
        std::map<std::tuple<uint16_t, uint16_t, uint16_t>, std::vector<uint32_t>> layouts;
        for (uint16_t count = 1; count <= channels; ++count) {
            for (uint16_t sampleBits : bits) {
                if (sampleBits < audio->MinimumBitsPerSample ||
                    sampleBits > audio->MaximumBitsPerSample) {
                    continue;
                }
                for (uint32_t rate : rates) {
                    // Zero is skipped, since a range end of 0 may have been inserted above; so are
                    // rates outside the range's bounds.
                    if (rate == 0 || rate < audio->MinimumSampleFrequency ||
                        rate > audio->MaximumSampleFrequency) {
                        continue;
                    }
                    std::optional<Proposal> proposal =
                        Ask(filter, pin, range.Header().SubFormat, count, sampleBits, rate);
                    if (!proposal.has_value()) {
                        continue;
                    }
                    // The container size comes from the pin's proposal, so the same valid bits in
                    // two containers become two formats.
                    auto layout = std::make_tuple(count, sampleBits, proposal->containerBits);
                    // The first time a layout is met it is recorded in order; every accepted rate
                    // is appended to that layout's list.
                    auto [at, added] = layouts.try_emplace(layout);
                    if (added) {
                        order.push_back(layout);
                    }
                    at->second.push_back(rate);
                }
            }
        }
        // Formats come out in the order first met: by channel count, then by bit depth.
        for (const auto& layout : order) {
            OfferedFormat format = base;
            std::tie(format.channels, format.bits, format.containerBits) = layout;
            format.rates = layouts[layout];
            formats.push_back(std::move(format));
        }
    }
    return formats;
}

// Gathers each alternate setting's listed rates and its lower and upper rate; duplicates and zeros
// are left for ReadOfferedFormats, whose rate set and zero check absorb them.
std::vector<uint32_t> StreamRates(Rig& rig) {
    std::vector<uint32_t> rates;
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        rates.insert(rates.end(), alt.format.rates.begin(), alt.format.rates.end());
        rates.push_back(alt.format.lowerRate);
        rates.push_back(alt.format.upperRate);
    }
    return rates;
}

std::string OfferedFormatsText(const std::vector<OfferedFormat>& formats) {
    std::string text;
    for (const OfferedFormat& format : formats) {
        text += (text.empty() ? "" : "; ") + format.Describe();
    }
    return text;
}

} // namespace headset_sim
