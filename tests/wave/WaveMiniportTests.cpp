// The wave-cyclic miniport on its own: the filter it describes from the engine's
// formats, format intersection and acceptance, the one stream at a time, the RAW mode,
// its name and bridge terminal, and the private properties.
#include "WaveTestSupport.h"

#include "miniports/PrivatePropertySets.h"
#include "usb/UsbDeviceIds.h"

#include <cstring>

namespace wave_test {
namespace {

const GUID kFloat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

// Narrows a wide string to ASCII so gtest can compare it with a plain literal: each code unit at
// or above 0x80 becomes '?', and a null pointer yields an empty string.
std::string Utf8(const WCHAR* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(*text < 0x80 ? char(*text) : '?');
    }
    return out;
}

class WaveMiniport : public WaveMiniportTest {
protected:
    // Fetches the filter description again on every call and returns a reference into the
    // miniport's descriptor, so callers use it only after Build has produced a filter.
    const PCPIN_DESCRIPTOR& Pin(ULONG index) {
        PPCFILTER_DESCRIPTOR description = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, miniport->GetDescription(&description));
        return description->Pins[index];
    }
    // The streaming pin's data ranges alternate with their attribute lists, as the first test
    // asserts with four entries for two ranges, so range i sits at slot 2 * i and its list at 2 *
    // i + 1.
    const KSDATARANGE_AUDIO& Range(ULONG index) {
        return *reinterpret_cast<const KSDATARANGE_AUDIO*>(
            Pin(WAVE_PIN_STREAMING).KsPinDescriptor.DataRanges[2 * index]);
    }
    // DataRangeIntersection against this filter's first range.
    NTSTATUS Intersect(const KSDATARANGE_AUDIO& client, std::vector<uint8_t>* result,
                       ULONG length = WAVE_INTERSECTION_FORMAT_SIZE) {
        // Prefills the result with 0xCD so no byte reads as zero unless the miniport wrote it.
        result->assign(length, 0xCD);
        ULONG resultLength = 0;
        // With a length of 0 a null buffer is passed, which is the size-query form that the
        // refusal table expects to answer STATUS_BUFFER_OVERFLOW.
        return miniport->DataRangeIntersection(
            0, const_cast<PKSDATARANGE>(&client.DataRange),
            Pin(WAVE_PIN_STREAMING).KsPinDescriptor.DataRanges[0], length,
            length ? result->data() : nullptr, &resultLength);
    }
    // An intersection result is a 64-byte KSDATAFORMAT header followed directly by a 40-byte
    // WAVEFORMATEXTENSIBLE, 104 bytes in all, so the wave record starts right after the header.
    static const WAVEFORMATEXTENSIBLE& Wave(const std::vector<uint8_t>& result) {
        return *reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(result.data() + sizeof(KSDATAFORMAT));
    }
};

// The three PCM formats widen into one range: channels up to 2, bits 16 to 24 and rates 44100 to
// 48000, even though 48 kHz 24-bit is the only 24-bit entry and the mono one adds nothing to the
// maxima.
TEST_F(WaveMiniport, FormatsOfOneSubtypeMakeOneWidenedRangeWithPcmFirst) {
    Build(0, {EngineFormat(2, 44100, 16, kFloat), EngineFormat(2, 44100, 16),
              EngineFormat(2, 48000, 24), EngineFormat(1, 48000, 16)});
    const KSPIN_DESCRIPTOR& pin = Pin(WAVE_PIN_STREAMING).KsPinDescriptor;
    ASSERT_EQ(4u, pin.DataRangesCount) << "two ranges, each followed by its attribute list";
    const KSDATARANGE_AUDIO& pcm = Range(0);
    EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_SUBTYPE_PCM, pcm.DataRange.SubFormat))
        << "PCM comes first even when the engine lists float first";
    EXPECT_EQ(2u, pcm.MaximumChannels);
    EXPECT_EQ(16u, pcm.MinimumBitsPerSample);
    EXPECT_EQ(24u, pcm.MaximumBitsPerSample);
    EXPECT_EQ(44100u, pcm.MinimumSampleFrequency);
    EXPECT_EQ(48000u, pcm.MaximumSampleFrequency);
    EXPECT_EQ(ULONG(KSDATARANGE_ATTRIBUTES), pcm.DataRange.Flags);
    // 88 bytes is a 64-byte KSDATARANGE plus the six ULONG limits of KSDATARANGE_AUDIO.
    EXPECT_EQ(88u, pcm.DataRange.FormatSize);
    EXPECT_TRUE(IsEqualGUID(kFloat, Range(1).DataRange.SubFormat));
    const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(pin.DataRanges[1]);
    ASSERT_EQ(1u, list->Count);
    // 24 bytes is a bare KSATTRIBUTE, so the list names the processing-mode attribute without
    // carrying a mode GUID.
    EXPECT_EQ(24u, list->Attributes[0]->Size);
    EXPECT_TRUE(
        IsEqualGUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, list->Attributes[0]->Attribute));
    // Build's first argument 0 gives a render filter, so the streaming pin takes data in and the
    // bridge pin sends it out.
    EXPECT_EQ(KSPIN_DATAFLOW_IN, pin.DataFlow);
    EXPECT_EQ(KSPIN_DATAFLOW_OUT, Pin(WAVE_PIN_BRIDGE).KsPinDescriptor.DataFlow);
}

TEST_F(WaveMiniport, CaptureFilterRunsFromBridgeThroughAdcToStreamingPin) {
    Build(1, {EngineFormat(2, 48000, 16)});
    PPCFILTER_DESCRIPTOR description = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, miniport->GetDescription(&description));
    // With a first argument of 1 the graph is reversed: the bridge pin feeds the ADC node, which
    // feeds the streaming pin.
    EXPECT_TRUE(IsEqualGUID(KSNODETYPE_ADC, *description->Nodes[0].Type));
    EXPECT_EQ(ULONG(WAVE_PIN_BRIDGE), description->Connections[0].FromNodePin);
    EXPECT_EQ(ULONG(WAVE_PIN_STREAMING), description->Connections[1].ToNodePin);
    EXPECT_TRUE(IsEqualGUID(KSCATEGORY_CAPTURE, description->Categories[1]));
    EXPECT_EQ(KSPIN_DATAFLOW_OUT, Pin(WAVE_PIN_STREAMING).KsPinDescriptor.DataFlow);
}

TEST_F(WaveMiniport, EngineWithoutPcmFailsInitAndHoldsNothing) {
    GUID vendor = KSDATAFORMAT_SUBTYPE_PCM;
    // Replacing Data1 of the PCM GUID gives a subtype the miniport accepts neither as PCM nor as
    // float, so the engine offers nothing it can describe.
    vendor.Data1 = USB_VID_MAKER;
    Build(0, {EngineFormat(2, 48000, 16, vendor)}, STATUS_INSUFFICIENT_RESOURCES);
    PPCFILTER_DESCRIPTOR description = nullptr;
    // After the failed Init the miniport reports no filter at all rather than one with empty
    // ranges.
    EXPECT_EQ(STATUS_DEVICE_CONFIGURATION_ERROR, miniport->GetDescription(&description));
}

TEST_F(WaveMiniport, NamesItselfAfterItsEngineAndBridgesItsStreamingTerminal) {
    Build(0, {EngineFormat(2, 48000, 16)});
    ISubdeviceName* naming = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              miniport->QueryInterface(IID_ISubdeviceName, reinterpret_cast<PVOID*>(&naming)));
    PWSTR name = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, naming->GetSubdeviceName(&name));
    EXPECT_EQ("HeadSetOut00Wave", Utf8(name));
    // A null output pointer is checked before any name is written.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, naming->GetSubdeviceName(nullptr));
    // 99 is a sentinel, proving GetConnectionPin wrote the terminal number.
    ULONG pin = 99;
    EXPECT_EQ(STATUS_SUCCESS, naming->GetConnectionPin(&pin));
    EXPECT_EQ(7u, pin) << "the input terminal of kind Stream";
    naming->Release();
}

TEST_F(WaveMiniport, WildcardRangeProposesTheRangeMaximumWhenTheEngineHasIt) {
    Build(0, {EngineFormat(2, 44100, 16), EngineFormat(2, 48000, 24)});
    std::vector<uint8_t> result;
    KSDATARANGE_AUDIO wildcard = ClientRange(KSDATAFORMAT_SPECIFIER_WILDCARD, 0, 0, 0, 0, 0);
    // Sized to a bare KSDATARANGE, the wildcard offers no audio limits, so the miniport falls back
    // to its own range maxima: 2 channels, 24 bits and 48000 Hz, which the engine lists as a
    // format.
    wildcard.DataRange.FormatSize = sizeof(KSDATARANGE); // no audio fields to read
    ASSERT_EQ(STATUS_SUCCESS, Intersect(wildcard, &result));
    const auto& header = *reinterpret_cast<const KSDATAFORMAT*>(result.data());
    // 104 is the 64-byte header plus the 40-byte extensible record, and the wildcard answer leaves
    // SampleSize at 0.
    EXPECT_EQ(104u, header.FormatSize);
    EXPECT_EQ(0u, header.SampleSize);
    EXPECT_EQ(0u, header.Flags & KSDATAFORMAT_ATTRIBUTES) << "the result carries no attributes";
    WAVEFORMATEXTENSIBLE expected = EngineFormat(2, 48000, 24);
    EXPECT_EQ(0, std::memcmp(&expected, &Wave(result), sizeof(expected)))
        << "the engine's own 48 kHz 24-bit record";
}

TEST_F(WaveMiniport, WildcardRangeFailsWhenTheEngineLacksTheMaximumFormat) {
    // 44.1 kHz 24-bit and 48 kHz 16-bit widen to 48 kHz 24-bit, which the engine lacks.
    Build(0, {EngineFormat(2, 44100, 24), EngineFormat(2, 48000, 16)});
    std::vector<uint8_t> result;
    KSDATARANGE_AUDIO wildcard = ClientRange(KSDATAFORMAT_SPECIFIER_WILDCARD, 0, 0, 0, 0, 0);
    // The wildcard path proposes only the widened maximum and does not fall back to another engine
    // format, so a maximum the engine lacks gives no match.
    EXPECT_EQ(STATUS_NO_MATCH, Intersect(wildcard, &result));
}

TEST_F(WaveMiniport, SpecificRangeTakesTheSmallerMaximaAndTheEnginesRecord) {
    Build(0, {EngineFormat(2, 44100, 16), EngineFormat(2, 48000, 16), EngineFormat(2, 48000, 24)});
    std::vector<uint8_t> result;
    KSDATARANGE_AUDIO client =
        ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 16, 16, 8000, 48000);
    client.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    ASSERT_EQ(STATUS_SUCCESS, Intersect(client, &result));
    const auto& header = *reinterpret_cast<const KSDATAFORMAT*>(result.data());
    // One block of 16-bit stereo is 2 channels times 2 bytes.
    EXPECT_EQ(4u, header.SampleSize) << "the block of 16-bit stereo";
    // The client asked with attributes set, but the returned format still carries none.
    EXPECT_EQ(0u, header.Flags & KSDATAFORMAT_ATTRIBUTES);
    WAVEFORMATEXTENSIBLE expected = EngineFormat(2, 48000, 16);
    EXPECT_EQ(0, std::memcmp(&expected, &Wave(result), sizeof(expected)));
}

TEST_F(WaveMiniport, IntersectionRefusesWhatTheFilterCannotServe) {
    Build(0, {EngineFormat(2, 44100, 16), EngineFormat(2, 48000, 16)});
    struct Case {
        const char* what;
        KSDATARANGE_AUDIO client;
        ULONG length;
        NTSTATUS expected;
    };
    KSDATARANGE_AUDIO floatRange =
        ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 48000);
    // This is a float range against an engine holding only PCM formats.
    floatRange.DataRange.SubFormat = kFloat;
    KSDATARANGE_AUDIO shortRange =
        ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 48000);
    // The client range is too short to hold the audio limits, which is refused as a bad parameter,
    // unlike the wildcard whose short size the miniport accepts.
    shortRange.DataRange.FormatSize = sizeof(KSDATARANGE);
    const Case cases[] = {
        {"disjoint rates",
         ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 96000, 192000), 104,
         STATUS_NO_MATCH},
        {"disjoint bits", ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 24, 32, 8000, 48000),
         104, STATUS_NO_MATCH},
        {"subtype the engine lacks", floatRange, 104, STATUS_NO_MATCH},
        {"DirectSound", ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, 44100, 48000), 104,
         STATUS_NOT_SUPPORTED},
        {"size query", ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 48000), 0,
         STATUS_BUFFER_OVERFLOW},
        {"short buffer", ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 48000),
         103, STATUS_BUFFER_TOO_SMALL},
        {"short client range", shortRange, 104, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> result;
        EXPECT_EQ(c.expected, Intersect(c.client, &result, c.length)) << c.what;
    }
    // A null result buffer with a length is refused on both paths.
    ULONG resultLength = 0;
    for (const GUID& specifier :
         {KSDATAFORMAT_SPECIFIER_WILDCARD, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}) {
        KSDATARANGE_AUDIO client = ClientRange(specifier, 2, 16, 16, 44100, 48000);
        EXPECT_EQ(STATUS_INVALID_PARAMETER,
                  miniport->DataRangeIntersection(
                      0, &client.DataRange, Pin(WAVE_PIN_STREAMING).KsPinDescriptor.DataRanges[0],
                      104, nullptr, &resultLength));
    }
}

TEST_F(WaveMiniport, ConnectionFormatsOfWrongSizeOrCbSizeAreRefused) {
    Build(0, {EngineFormat(2, 48000, 16)});
    struct Case {
        const char* what;
        ULONG formatSize;
        ULONG flags;
        WORD cbSize;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"extensible, 104 bytes", 104, 0, 22, STATUS_SUCCESS},
        {"81 bytes", 81, 0, 0, STATUS_INVALID_PARAMETER},
        {"100 bytes", 100, 0, 22, STATUS_INVALID_PARAMETER},
        {"88 bytes without attributes", 88, 0, 22, STATUS_INVALID_PARAMETER},
        {"cbSize past the format", 104, 0, 24, STATUS_INVALID_PARAMETER},
        {"cbSize above 22 and past the format", 104, 0, 0xFFFF, STATUS_INVALID_PARAMETER},
        {"82 bytes claiming an extensible cbSize", 82, 0, 22, STATUS_INVALID_PARAMETER},
        {"DirectSound layout too short for its cbSize", 90, 0, 22, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Each case starts from a valid 104-byte extensible connection format and grows the vector
        // to at least the claimed size, so every byte the header claims exists; sizes below 104
        // only shrink what the header says.
        std::vector<uint8_t> format = ConnectFormat(EngineFormat(2, 48000, 16));
        format.resize(std::max<size_t>(format.size(), c.formatSize), 0);
        auto* header = reinterpret_cast<KSDATAFORMAT*>(format.data());
        header->FormatSize = c.formatSize;
        header->Flags = c.flags;
        reinterpret_cast<WAVEFORMATEX*>(format.data() + sizeof(KSDATAFORMAT))->cbSize = c.cbSize;
        EXPECT_EQ(c.expected, NewStream(format)) << c.what;
        // Each case's stream is released, failures included, so the one-stream limit cannot fail
        // the case after a success.
        ReleaseStream();
    }
}

TEST_F(WaveMiniport, SecondStreamIsRefusedUntilTheFirstIsGone) {
    Build(0, {EngineFormat(2, 48000, 16)});
    ASSERT_EQ(STATUS_SUCCESS, NewStream(ConnectFormat(EngineFormat(2, 48000, 16))));
    ASSERT_NE(nullptr, stream);
    ASSERT_NE(nullptr, dma);
    ASSERT_NE(nullptr, group);
    PMINIPORTWAVECYCLICSTREAM second = nullptr;
    PDMACHANNEL secondDma = nullptr;
    PSERVICEGROUP secondGroup = nullptr;
    std::vector<uint8_t> format = ConnectFormat(EngineFormat(2, 48000, 16));
    // The miniport is called directly rather than through the fixture helper, so the fixture's own
    // stream stays held while the second request is refused.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              miniport->NewStream(&second, nullptr, NonPagedPoolNx, 0, FALSE,
                                  reinterpret_cast<PKSDATAFORMAT>(format.data()), &secondDma,
                                  &secondGroup));
    // A refused stream leaves the output pointer null.
    EXPECT_EQ(nullptr, second);
    ReleaseStream();
    EXPECT_EQ(STATUS_SUCCESS, NewStream(ConnectFormat(EngineFormat(2, 48000, 16))))
        << "a new stream once the first is destroyed";
}

TEST_F(WaveMiniport, OnlyTheRawModeIsOfferedAndAccepted) {
    Build(0, {EngineFormat(2, 48000, 16)});
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              NewStream(ConnectFormatWithMode(EngineFormat(2, 48000, 16),
                                              AUDIO_SIGNALPROCESSINGMODE_DEFAULT)));
    EXPECT_EQ(nullptr, stream);
    std::vector<uint8_t> malformed =
        ConnectFormatWithMode(EngineFormat(2, 48000, 16), AUDIO_SIGNALPROCESSINGMODE_RAW);
    // The attribute list follows the 104-byte format as a KSMULTIPLE_ITEM header and then the
    // first attribute; shrinking that attribute's Size to 24 drops the 16-byte mode GUID a 40-byte
    // mode attribute carries.
    reinterpret_cast<KSATTRIBUTE*>(malformed.data() + 104 + sizeof(KSMULTIPLE_ITEM))->Size = 24;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, NewStream(malformed)) << "a mode attribute is 40 bytes";
    EXPECT_EQ(STATUS_SUCCESS, NewStream(ConnectFormatWithMode(EngineFormat(2, 48000, 16),
                                                              AUDIO_SIGNALPROCESSINGMODE_RAW)));
    ReleaseStream();

    PMINIPORTAUDIOSIGNALPROCESSING modes = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, miniport->QueryInterface(IID_IMiniportAudioSignalProcessing,
                                                       reinterpret_cast<PVOID*>(&modes)));
    GUID mode = {};
    ULONG count = 0;
    // Called with a count of 0, GetModes reports the one mode it has through count and refuses
    // with STATUS_BUFFER_TOO_SMALL; the second call, now with a count of 1, fills in the GUID.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, modes->GetModes(WAVE_PIN_STREAMING, &mode, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(STATUS_SUCCESS, modes->GetModes(WAVE_PIN_STREAMING, &mode, &count));
    EXPECT_TRUE(IsEqualGUID(AUDIO_SIGNALPROCESSINGMODE_RAW, mode));
    // Only the streaming pin has signal-processing modes, so the bridge pin is refused outright.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, modes->GetModes(WAVE_PIN_BRIDGE, &mode, &count));
    modes->Release();
}

TEST_F(WaveMiniport, PrivatePropertiesAnswerCapabilitiesAndCheckFormats) {
    Build(0, {EngineFormat(2, 48000, 16)});
    // The private methods are not on any COM interface, so the test recovers the class object from
    // the miniport's interface pointer.
    auto* wave = CMiniportWaveCyclic::FromMajorTarget(reinterpret_cast<PUNKNOWN>(miniport));
    AUDIO_FEATURE_CAPS caps = {};
    // A caps length of 31 is refused with STATUS_INVALID_DEVICE_REQUEST rather than a buffer-size
    // status.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, wave->GetEngineCapabilities(31, &caps));
    ASSERT_EQ(STATUS_SUCCESS, wave->GetEngineCapabilities(sizeof(caps), &caps));
    EXPECT_EQ(0x100u, caps.FeatureMask) << "engine 0's record";
    WAVEFORMATEXTENSIBLE format = EngineFormat(2, 48000, 16);
    EXPECT_EQ(STATUS_SUCCESS, wave->CheckFormat(sizeof(format), &format));
    // 39 bytes is one short of a 40-byte WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, wave->CheckFormat(39, &format));
    format.Format.nSamplesPerSec = 96000;
    // A 96 kHz rate, which this engine lacks, is refused even at full size, so CheckFormat matches
    // against the engine's formats and not just the layout.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, wave->CheckFormat(sizeof(format), &format));
}

} // namespace
} // namespace wave_test
