// The UAC1 stream parser: one engine per audio-streaming interface with the 40-byte
// formats of all its alternate settings, the objects bound on each path, the software
// mute of a terminal-to-terminal path, the connector wiring, and a table of malformed
// streaming descriptors that are each skipped or refused cleanly.
#include "framework/IUacConnector.h"
#include "usb/Uac1ControlParser.h"
#include "usb/Uac1StreamParser.h"
#include "usb/objects/UacSwitchControl.h"
#include "usb/objects/Unit.h"
#include "usb/streaming/UsbStreamEngine.h"

#include "support/EntityListHal.h"
#include "support/StubUsbDevice.h"

#include "kernel/host/HostDebugLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A device that answers the audio class's GET requests of the feature units (a level of
// 0 dB in -32..0 dB by 1 dB, switches off) and stalls every other request: terminals
// read no jacks and no output types.
class StallingUsbDevice : public StubUsbDevice {
public:
    // Only class requests to an interface that read into a buffer are answered. The value goes out
    // least significant byte first, cut to the buffer length, and TransferBufferLength reports how
    // many bytes were written.
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB urb) override {
        auto& request = urb->UrbControlVendorClassRequest;
        if (urb->UrbHeader.Function != URB_FUNCTION_CLASS_INTERFACE ||
            (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0 ||
            request.TransferBuffer == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        uint16_t value = 0;
        switch (request.Request) {
        case 0x82: // GET_MIN
            value = 0xE000;
            break;
        case 0x84: // GET_RES
            value = 0x0100;
            break;
        // A zero value answers both GET_CUR and GET_MAX, which gives a current level of 0 dB, a
        // maximum of 0 dB and switches reading off.
        default: // GET_CUR, GET_MAX
            break;
        }
        auto* bytes = static_cast<uint8_t*>(request.TransferBuffer);
        ULONG length = std::min<ULONG>(request.TransferBufferLength, 2);
        for (ULONG i = 0; i < length; ++i) {
            bytes[i] = uint8_t(value >> (8 * i));
        }
        request.TransferBufferLength = length;
        return STATUS_SUCCESS;
    }
};

// What the tests read of an engine that only the parser may fill.
struct EnginePeek : CUsbStreamEngine {
    static const LIST_ENTRY& UsbFormats(CUsbStreamEngine* engine) {
        // Naming the member through the derived class yields a pointer to a member of
        // CUsbStreamEngine. It can then be applied to an engine that was never built as an
        // EnginePeek.
        return engine->*(&EnginePeek::m_UsbFormatList);
    }
    static ULONG EffectNodes(CUsbStreamEngine* engine) {
        PCOBJECTLIST list = engine->*(&EnginePeek::m_pEffectNodeList);
        // An engine without an effect-node list counts as having none.
        return list != nullptr ? static_cast<ULONG>(list->GetCount()) : 0;
    }
};

struct Format {
    // The alternate setting that the parser recorded for this wave format.
    ULONG alt;
    WAVEFORMATEXTENSIBLE wave;
};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes Rate(uint32_t hz) {
    // Three bytes, least significant first: the same order that Uac1EncodeSampleRate writes.
    return {uint8_t(hz), uint8_t(hz >> 8), uint8_t(hz >> 16)};
}

// ---- audio-control descriptors
const Bytes kControlInterface = {9, 4, 0, 0, 0, 1, 1, 0, 0};
const Bytes kHeader = {9, 0x24, 1, 0x00, 0x01, 0x27, 0x00, 1, 1};
Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t channels) {
    // The terminal type sits little-endian in bytes 4-5 and the channel count in byte 7.
    return {12, 0x24, 2, id, uint8_t(type), uint8_t(type >> 8), 0, channels, 0x03, 0x00, 0, 0};
}
Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source) {
    // Byte 7 is the source entity's id; the path walks run through it.
    return {9, 0x24, 3, id, uint8_t(type), uint8_t(type >> 8), 0, source, 0};
}
// Master mute, volume on channels 1 and 2.
Bytes FeatureUnit(uint8_t id, uint8_t source) {
    return {10, 0x24, 6, id, source, 1, 0x01, 0x02, 0x02, 0};
}
// Render: USB streaming IT 1 -> FU 2 -> speaker OT 3. Capture: microphone IT 4 -> USB
// streaming OT 6.
const Bytes kRenderWithFeature =
    Join({InputTerminal(1, 0x0101, 2), FeatureUnit(2, 1), OutputTerminal(3, 0x0301, 2)});
// OT 3 takes IT 1 as its source directly, so no unit lies between the two terminals.
const Bytes kRenderStraight = Join({InputTerminal(1, 0x0101, 2), OutputTerminal(3, 0x0301, 1)});
// OT 6 takes IT 4 as its source, again with no unit between them.
const Bytes kCaptureStraight = Join({InputTerminal(4, 0x0201, 1), OutputTerminal(6, 0x0101, 4)});

// ---- audio-streaming descriptors
Bytes AsInterface(uint8_t number, uint8_t alt, uint8_t endpoints = 1) {
    // Alternate setting 0 is built with endpoints = 0, the empty setting that every interface here
    // starts with.
    return {9, 4, number, alt, endpoints, 1, 2, 0, 0};
}
Bytes AsGeneral(uint8_t link, uint16_t tag = 0x0001) {
    // Byte 3 links the setting to a terminal id; the format tag goes little-endian into bytes 5-6.
    return {7, 0x24, 1, link, 1, uint8_t(tag), uint8_t(tag >> 8)};
}
Bytes FormatType(uint8_t channels, uint8_t subframe, uint8_t bits,
                 std::initializer_list<uint32_t> rates, uint8_t type = 1) {
    // bLength is 8 plus 3 per discrete rate: two rates give 14. Byte 7 carries the rate count.
    Bytes bytes = {uint8_t(8 + 3 * rates.size()), 0x24, 2, type, channels, subframe, bits,
                   uint8_t(rates.size())};
    for (uint32_t rate : rates) {
        Bytes r = Rate(rate);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    return bytes;
}
Bytes ContinuousFormat(uint8_t channels, uint32_t lower, uint32_t upper) {
    // A rate count of 0 marks a range: the lower and upper bounds follow, which makes 8 + 6 = 14
    // bytes.
    return Join({Bytes{14, 0x24, 2, 1, channels, 2, 16, 0}, Rate(lower), Rate(upper)});
}
Bytes Endpoint(uint8_t address, uint16_t maxPacket) {
    // The maximum packet size is written little-endian into bytes 4-5. Render tests use address
    // 0x01 and capture tests 0x82.
    return {9, 5, address, 0x09, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 1, 0, 0};
}
const Bytes kCsEndpoint = {7, 0x25, 1, 0x01, 0, 0, 0};

// A render interface: alt 0 empty, alt 1 with the given format.
Bytes RenderInterface(uint8_t number, const Bytes& format, uint8_t link = 1) {
    // The default link of 1 ties the setting to the streaming input terminal IT 1 of the render
    // layouts.
    return Join({AsInterface(number, 0, 0), AsInterface(number, 1), AsGeneral(link), format,
                 Endpoint(0x01, 200), kCsEndpoint});
}

class StreamParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The HAL is built over the fixture's stub device. The test's own reference is taken next
        // and dropped in TearDown.
        hal = new (NonPagedPoolNx, 'tseT') CEntityListHal(&device);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Initialize(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    }
    void TearDown() override {
        hal->NonDelegatingRelease();
        // After the HAL's last release the device must be back at one reference: none taken by the
        // HAL or its engines may remain.
        EXPECT_EQ(device.refs, 1u) << "IUsbDevice reference kept";
    }

    // Lays out a configuration with the control entities and the streaming interfaces,
    // parses the entities, then the streams from the first streaming interface.
    NTSTATUS Parse(const Bytes& entities, const Bytes& streaming) {
        Bytes control = Join({kControlInterface, kHeader, entities});
        // The configuration header's total length covers its own 9 bytes, the control interface
        // and every streaming interface.
        size_t total = 9 + control.size() + streaming.size();
        config = Join({Bytes{9, 2, uint8_t(total), uint8_t(total >> 8), 3, 1, 0, 0x80, 50}, control,
                       streaming});
        // Control entities are parsed from the first interface descriptor after the 9-byte
        // configuration header. A failure there is recorded together with the debug log, and the
        // stream parse still runs.
        NTSTATUS status = Uac1ParseControlEntities(
            reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(config.data() + 9),
            static_cast<ULONG>(config.size() - 9), static_cast<IAudioHal*>(hal), hal);
        EXPECT_EQ(status, STATUS_SUCCESS) << "control entities: " << DebugText();
        // The stream parse starts at the first streaming interface and sees only the bytes from
        // there to the end.
        size_t offset = 9 + control.size();
        return Uac1ParseStreams(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data()),
                                reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(config.data() + offset),
                                static_cast<ULONG>(config.size() - offset),
                                static_cast<IAudioHal*>(hal), hal);
    }

    static std::string DebugText() {
        std::string text;
        for (const std::string& line : host::DebugLog::Lines()) {
            text += line;
        }
        return text;
    }

    CUsbStreamEngine* Engine(ULONG index) {
        IStreamEngine* engine = nullptr;
        EXPECT_EQ(hal->GetStreamEngine(index, &engine), STATUS_SUCCESS);
        // IStreamEngine reaches CUsbStreamEngine only through CStreamEngine, hence two casts. A
        // failed lookup is recorded and yields nullptr.
        return engine != nullptr
                   ? static_cast<CUsbStreamEngine*>(static_cast<CStreamEngine*>(engine))
                   : nullptr;
    }
    static std::vector<Format> Formats(CUsbStreamEngine* engine) {
        std::vector<Format> formats;
        const LIST_ENTRY& list = EnginePeek::UsbFormats(engine);
        // The list is circular with the head inside the engine: the walk ends when it comes back
        // to the head. Formats come out in list order.
        for (PLIST_ENTRY link = list.Flink; link != &list; link = link->Flink) {
            // CONTAINING_RECORD recovers the entry from its embedded Link field.
            PUSB_FORMAT_ENTRY entry = CONTAINING_RECORD(link, USB_FORMAT_ENTRY, Link);
            formats.push_back({entry->AltSetting, entry->Format});
        }
        return formats;
    }
    static std::vector<ULONG> Rates(const std::vector<Format>& formats) {
        std::vector<ULONG> rates;
        for (const Format& format : formats) {
            rates.push_back(format.wave.Format.nSamplesPerSec);
        }
        return rates;
    }
    static std::vector<ULONG> ObjectTypes(CUsbStreamEngine* engine) {
        std::vector<ULONG> types;
        for (ULONG i = 0; i < engine->GetObjectCount(); ++i) {
            IUacObject* object = nullptr;
            EXPECT_EQ(engine->GetObject(i, &object), STATUS_SUCCESS);
            // ~0u stands in for an object that could not be fetched, so the vector still has one
            // slot per index.
            types.push_back(object != nullptr ? object->GetType() : ~0u);
        }
        return types;
    }
    static std::vector<ULONG> Sources(IUacObject* object) {
        ULONG ids[16] = {};
        // In, the capacity of ids; out, the number of sources written.
        ULONG count = 16;
        EXPECT_EQ(object->GetSources(&count, ids), STATUS_SUCCESS);
        return std::vector<ULONG>(ids, ids + count);
    }
    IUacObject* HalObject(ULONG id) {
        // Linear search by id over the HAL's objects; nullptr when no object has that id.
        for (ULONG i = 0; i < hal->GetObjectCount(); ++i) {
            IUacObject* object = nullptr;
            if (NT_SUCCESS(hal->GetObject(i, &object)) && object->GetId() == id) {
                return object;
            }
        }
        return nullptr;
    }
    ULONG FirstObjectOf(ULONG entityId) {
        PCUNIT entity = nullptr;
        // Stays ~0u when the entity or its first object is not found; the failure is recorded.
        ULONG id = ~0u;
        EXPECT_EQ(hal->FindEntityById(entityId, &entity), STATUS_SUCCESS);
        if (entity != nullptr) {
            EXPECT_EQ(entity->GetFirstObjectId(&id), STATUS_SUCCESS);
        }
        return id;
    }

    StallingUsbDevice device;
    CEntityListHal* hal = nullptr;
    Bytes config;
};

TEST_F(StreamParserTest, StereoRenderFormatsCarryTheirRatesByteRatesMaskAndAltSetting) {
    Bytes streaming = RenderInterface(1, FormatType(2, 2, 16, {44100, 48000}));
    ASSERT_EQ(Parse(kRenderWithFeature, streaming), STATUS_SUCCESS);
    ASSERT_EQ(hal->GetStreamEngineCount(), 1u);
    CUsbStreamEngine* engine = Engine(0);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->IsCapture(), 0u);

    struct Expected {
        ULONG rate, avgBytes;
    };
    // Stereo 16-bit is 4 bytes per frame: 44100 * 4 = 176400 and 48000 * 4 = 192000.
    const Expected expected[] = {{44100, 176400}, {48000, 192000}};
    std::vector<Format> formats = Formats(engine);
    ASSERT_EQ(formats.size(), 2u);
    for (size_t i = 0; i < formats.size(); ++i) {
        const WAVEFORMATEXTENSIBLE& wave = formats[i].wave;
        SCOPED_TRACE("rate " + std::to_string(expected[i].rate));
        EXPECT_EQ(formats[i].alt, 1u);
        EXPECT_EQ(wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(wave.Format.nChannels, 2);
        EXPECT_EQ(wave.Format.nSamplesPerSec, expected[i].rate);
        EXPECT_EQ(wave.Format.nAvgBytesPerSec, expected[i].avgBytes);
        EXPECT_EQ(wave.Format.nBlockAlign, 4);
        EXPECT_EQ(wave.Format.wBitsPerSample, 16);
        // 22 is the size of the fields that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
        EXPECT_EQ(wave.Format.cbSize, 22);
        EXPECT_EQ(wave.Samples.wValidBitsPerSample, 16);
        EXPECT_EQ(wave.dwChannelMask, ULONG(KSAUDIO_SPEAKER_STEREO));
        EXPECT_TRUE(IsEqualGUID(wave.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        ULONG alt = 0;
        // The lookup must map each offered format back to the alternate setting it came from.
        EXPECT_EQ(engine->FindAltSetting(&wave, &alt), STATUS_SUCCESS);
        EXPECT_EQ(alt, 1u);
    }
}

TEST_F(StreamParserTest, EveryAltSettingOfOneInterfaceFeedsOneEngineWithItsOwnAltSetting) {
    // As the headset: 16-bit on alt 1, 24-bit in 3-byte subframes on alt 2.
    Bytes streaming = Join({RenderInterface(1, FormatType(2, 2, 16, {44100, 48000})),
                            AsInterface(1, 2), AsGeneral(1), FormatType(2, 3, 24, {44100, 48000}),
                            Endpoint(0x01, 294), kCsEndpoint});
    ASSERT_EQ(Parse(kRenderWithFeature, streaming), STATUS_SUCCESS);
    ASSERT_EQ(hal->GetStreamEngineCount(), 1u) << "one engine per interface number";
    std::vector<Format> formats = Formats(Engine(0));
    // Alt 1's two rates come first, then alt 2's, each pair in descriptor order.
    ASSERT_EQ(formats.size(), 4u);
    const ULONG alts[] = {1, 1, 2, 2};
    const ULONG bits[] = {16, 16, 24, 24};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(formats[i].alt, alts[i]) << "format " << i;
        EXPECT_EQ(formats[i].wave.Format.wBitsPerSample, bits[i]) << "format " << i;
        // With two channels, bits / 4 equals the block size: 16 bits in 2-byte subframes gives 4,
        // and 24 bits in 3-byte subframes gives 6.
        EXPECT_EQ(formats[i].wave.Format.nBlockAlign, bits[i] / 4) << "format " << i;
    }
}

TEST_F(StreamParserTest, MonoCaptureOffersEveryRateWithMaskThenWithoutMask) {
    Bytes streaming = Join({AsInterface(2, 0, 0), AsInterface(2, 1), AsGeneral(6),
                            FormatType(1, 2, 16, {44100, 48000}), Endpoint(0x82, 98)});
    ASSERT_EQ(Parse(kCaptureStraight, streaming), STATUS_SUCCESS);
    ASSERT_EQ(hal->GetStreamEngineCount(), 1u);
    CUsbStreamEngine* engine = Engine(0);
    EXPECT_EQ(engine->IsCapture(), 1u);
    std::vector<Format> formats = Formats(engine);
    ASSERT_EQ(formats.size(), 4u);
    // Each rate is listed once with the mono mask and then again with no mask, in that order.
    EXPECT_EQ(Rates(formats), (std::vector<ULONG>{44100, 48000, 44100, 48000}));
    const ULONG masks[] = {KSAUDIO_SPEAKER_MONO, KSAUDIO_SPEAKER_MONO, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(formats[i].wave.dwChannelMask, masks[i]) << "format " << i;
        // One channel in a 2-byte subframe gives a 2-byte block in every entry.
        EXPECT_EQ(formats[i].wave.Format.nBlockAlign, 2) << "format " << i;
    }
}

TEST_F(StreamParserTest, ContinuousRangeIsOfferedAtTheStandardRatesItSpans) {
    struct Case {
        uint32_t lower, upper;
        std::vector<ULONG> rates;
    };
    const Case cases[] = {
        {44100, 46000, {44100, 48000}},
        {8000, 8000, {8000}},
        {16000, 48000, {16000, 22050, 32000, 44100, 48000}},
        {96000, 44100, {44100, 48000, 88200, 96000}}, // bounds the wrong way round
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lower) + ".." + std::to_string(c.upper));
        // Each case gets a fresh HAL; the fixture's own TearDown still releases the last one.
        TearDown();
        SetUp();
        ASSERT_EQ(
            Parse(kRenderWithFeature, RenderInterface(1, ContinuousFormat(2, c.lower, c.upper))),
            STATUS_SUCCESS);
        ASSERT_EQ(hal->GetStreamEngineCount(), 1u);
        EXPECT_EQ(Rates(Formats(Engine(0))), c.rates);
    }
}

TEST_F(StreamParserTest, TypeThreeFormatsAreOfferedAsAc3AndWmaProOverIec61937) {
    Bytes streaming = Join({AsInterface(1, 0, 0), AsInterface(1, 1), AsGeneral(1, 0x2001),
                            FormatType(2, 2, 16, {48000}, 3), Endpoint(0x01, 200)});
    ASSERT_EQ(Parse(kRenderWithFeature, streaming), STATUS_SUCCESS);
    std::vector<Format> formats = Formats(Engine(0));
    ASSERT_EQ(formats.size(), 2u);
    // The two entries differ only in SubFormat.Data1. Data2 is checked against the PCM subtype's
    // Data2 below.
    EXPECT_EQ(formats[0].wave.SubFormat.Data1, 0x92u);
    EXPECT_EQ(formats[1].wave.SubFormat.Data1, 0x164u);
    for (const Format& format : formats) {
        EXPECT_EQ(format.alt, 1u);
        EXPECT_EQ(format.wave.Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(format.wave.SubFormat.Data2, KSDATAFORMAT_SUBTYPE_PCM.Data2);
    }
}

TEST_F(StreamParserTest, RenderPathWithFeatureUnitHoldsItsObjectsAndNoSoftwareMute) {
    ULONG objectsBefore = 0;
    Bytes streaming = RenderInterface(1, FormatType(2, 2, 16, {48000}));
    ASSERT_EQ(Parse(kRenderWithFeature, streaming), STATUS_SUCCESS);
    // The count is taken after the parse, so the last check covers only the engine reads in
    // between.
    objectsBefore = hal->GetObjectCount();
    CUsbStreamEngine* engine = Engine(0);
    std::vector<ULONG> types = ObjectTypes(engine);
    ASSERT_GE(types.size(), 3u);
    // The engine lists the path from the output terminal back to the streaming input terminal.
    EXPECT_EQ(types.front(), ULONG(UAC_OBJECT_TYPE_OUTPUT_TERMINAL)) << "output terminal first";
    EXPECT_EQ(types.back(), ULONG(UAC_OBJECT_TYPE_INPUT_TERMINAL)) << "streaming terminal last";
    EXPECT_EQ(std::count(types.begin(), types.end(), ULONG(UAC_OBJECT_TYPE_MUTE)), 1)
        << "the feature unit's own mute";
    EXPECT_EQ(std::count(types.begin(), types.end(), ULONG(UAC_OBJECT_TYPE_VOLUME)), 1);
    // No effect node means the driver adds no software mute; the feature unit's own controls are
    // used.
    EXPECT_EQ(EnginePeek::EffectNodes(engine), 0u);
    EXPECT_EQ(hal->GetObjectCount(), objectsBefore);
}

TEST_F(StreamParserTest, TerminalStraightToTerminalGetsSoftwareMuteBetweenThem) {
    struct Case {
        const char* name;
        Bytes entities, streaming;
        ULONG inputEntity, outputEntity;
    };
    const Case cases[] = {
        {"render", kRenderStraight, RenderInterface(1, FormatType(2, 2, 16, {48000})), 1, 3},
        {"capture", kCaptureStraight,
         Join({AsInterface(2, 0, 0), AsInterface(2, 1), AsGeneral(6), FormatType(1, 2, 16, {48000}),
               Endpoint(0x82, 98)}),
         4, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(Parse(c.entities, c.streaming), STATUS_SUCCESS);
        ASSERT_EQ(hal->GetStreamEngineCount(), 1u);
        CUsbStreamEngine* engine = Engine(0);
        // The first objects that the two terminal entities created, in HAL id terms.
        ULONG input = FirstObjectOf(c.inputEntity);
        ULONG output = FirstObjectOf(c.outputEntity);

        std::vector<ULONG> types = ObjectTypes(engine);
        // The mute comes after both terminals, since it is added once the path has been walked.
        ASSERT_EQ(types,
                  (std::vector<ULONG>{UAC_OBJECT_TYPE_OUTPUT_TERMINAL,
                                      UAC_OBJECT_TYPE_INPUT_TERMINAL, UAC_OBJECT_TYPE_MUTE}));
        IUacObject* mute = nullptr;
        ASSERT_EQ(engine->GetObject(2, &mute), STATUS_SUCCESS);
        // Its id is the HAL's count minus one, so it is the newest object the HAL holds.
        EXPECT_EQ(mute->GetId(), hal->GetObjectCount() - 1) << "the mute takes the next HAL id";
        EXPECT_EQ(HalObject(mute->GetId()), mute) << "the mute is one of the HAL's objects";
        // The mute takes its input from the input terminal's object, and the output terminal is
        // re-pointed to the mute.
        EXPECT_EQ(Sources(mute), std::vector<ULONG>{input});
        ASSERT_NE(HalObject(output), nullptr);
        EXPECT_EQ(Sources(HalObject(output)), std::vector<ULONG>{mute->GetId()})
            << "the output terminal is fed by the mute";
        EXPECT_EQ(EnginePeek::EffectNodes(engine), 1u) << "the mute runs once on the audio";
    }
}

TEST_F(StreamParserTest, RenderAndCaptureInterfacesBecomeOneEngineEach) {
    Bytes entities = Join({kRenderWithFeature, kCaptureStraight});
    Bytes streaming =
        Join({RenderInterface(1, FormatType(2, 2, 16, {48000})), AsInterface(2, 0, 0),
              AsInterface(2, 1), AsGeneral(6), FormatType(1, 2, 16, {48000}), Endpoint(0x82, 98),
              // Another class's interface after them is passed over.
              Bytes{9, 4, 3, 0, 0, 3, 0, 0, 0}, Bytes{9, 0x21, 0x11, 1, 0, 1, 0x22, 50, 0}});
    ASSERT_EQ(Parse(entities, streaming), STATUS_SUCCESS);
    // One engine per streaming interface, in interface order: render interface 1, then capture
    // interface 2.
    ASSERT_EQ(hal->GetStreamEngineCount(), 2u);
    EXPECT_EQ(Engine(0)->IsCapture(), 0u);
    EXPECT_EQ(Engine(1)->IsCapture(), 1u);
    EXPECT_EQ(Formats(Engine(0)).size(), 1u);
    // The mono capture format is offered twice, once with a channel mask and once without.
    EXPECT_EQ(Formats(Engine(1)).size(), 2u);
    // The capture path got a mute; the render path has the feature unit's controls.
    EXPECT_EQ(EnginePeek::EffectNodes(Engine(0)), 0u);
    EXPECT_EQ(EnginePeek::EffectNodes(Engine(1)), 1u);
}

// A connector that records who listens to it.
class CRecordingConnector : public CUacObjectImpl<IUacObject>, public IUacConnector {
public:
    CRecordingConnector(ULONG id, ULONG value)
        : CUacObjectImpl(nullptr, id, UAC_OBJECT_TYPE_CONNECTOR), value(value) {}
    ~CRecordingConnector() override {
        // Drops the reference that AddListener took on each listener.
        for (IConnectorListener* listener : listeners) {
            listener->Release();
        }
    }
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
        // QueryInterface, AddRef and Release all go to the outer unknown;
        // NonDelegatingQueryInterface does the real lookup.
        return GetOuterUnknown()->QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        NTSTATUS status = CUacObjectImpl::NonDelegatingQueryInterface(iid, object);
        // The base's answer stands unless it failed on a request for IUacConnector with a non-null
        // out pointer.
        if (NT_SUCCESS(status) || object == nullptr || !IsEqualGUID(iid, IID_IUacConnector)) {
            return status;
        }
        *object = static_cast<IUacConnector*>(this);
        // The returned interface carries its own reference, as a successful query requires.
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetValue(PULONG current) override {
        *current = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetValueCount(PULONG count) override {
        *count = 1;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetValues(PULONG values) override {
        values[0] = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG newValue) override {
        value = newValue;
        return STATUS_SUCCESS;
    }
    // Never reports a change, so only the value handed over while the chain is wired reaches the
    // listeners.
    STDMETHODIMP_(ULONG) IsChanged() override { return 0; }
    STDMETHODIMP_(NTSTATUS) ClearChanged() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) AddListener(IConnectorListener* listener) override {
        // Each listener is held, in the order of registration, until the connector is destroyed.
        listener->AddRef();
        listeners.push_back(listener);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG, PCULONG) override { return STATUS_SUCCESS; }

    ULONG value;
    std::vector<IConnectorListener*> listeners;
};

// A switch that records the connector values it is given.
class CListeningSwitch : public CUacSwitchControl {
public:
    CListeningSwitch(ULONG id) : CUacSwitchControl(nullptr, id, UAC_OBJECT_TYPE_MUTE) {}
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG value, PCALLBACK_OBJECT callback) override {
        // Every value is recorded, even repeats, so the tests can see a switch that was told
        // twice.
        values.push_back(value);
        return CUacSwitchControl::SetConnectorValue(value, callback);
    }
    std::vector<ULONG> values;
};

template <class T> T* Added(CEntityListHal* hal, T* object) {
    IUacObject* face = static_cast<IUacObject*>(object);
    face->AddRef();
    // AddRef and Release bracket AddObject, so the test holds no reference of its own afterwards.
    // The returned pointer is used while the HAL keeps the object.
    EXPECT_EQ(hal->AddObject(face), STATUS_SUCCESS);
    face->Release();
    return object;
}

TEST_F(StreamParserTest, EverySingleSourceObjectUpToTheConnectorFollowsIt) {
    // connector 100 <- switch 101 <- switch 102 <- switch 103 (two sources: the chain
    // stops before it) ; switch 104 is on no connector's chain.
    auto* connector = Added(hal, new (NonPagedPoolNx, 'tseT') CRecordingConnector(100, 7));
    auto* first = Added(hal, new (NonPagedPoolNx, 'tseT') CListeningSwitch(101));
    auto* second = Added(hal, new (NonPagedPoolNx, 'tseT') CListeningSwitch(102));
    auto* fork = Added(hal, new (NonPagedPoolNx, 'tseT') CListeningSwitch(103));
    auto* aside = Added(hal, new (NonPagedPoolNx, 'tseT') CListeningSwitch(104));
    // Two sources for 103 replace the single source given by Initialize.
    const ULONG forkSources[] = {1, 2};
    ASSERT_EQ(first->Initialize(102, 1), STATUS_SUCCESS);
    ASSERT_EQ(second->Initialize(103, 1), STATUS_SUCCESS);
    ASSERT_EQ(fork->Initialize(1, 1), STATUS_SUCCESS);
    ASSERT_EQ(fork->SetSources(2, forkSources), STATUS_SUCCESS);
    // 104 has 101 as its source, but nothing on the connector's chain has 104 as a source.
    ASSERT_EQ(aside->Initialize(101, 1), STATUS_SUCCESS);
    const ULONG connectorSource = 101;
    // The connector's only source is 101, which starts the chain.
    ASSERT_EQ(connector->SetSources(1, &connectorSource), STATUS_SUCCESS);

    // The connector wiring runs during the parse; any layout that parses serves here.
    ASSERT_EQ(Parse(kRenderWithFeature, RenderInterface(1, FormatType(2, 2, 16, {48000}))),
              STATUS_SUCCESS);
    EXPECT_EQ(first->values, std::vector<ULONG>{7});
    EXPECT_EQ(second->values, std::vector<ULONG>{7});
    // 103 is reached as 102's source but, with two sources, is not wired and stops the chain.
    EXPECT_TRUE(fork->values.empty()) << "an object with two sources ends the chain";
    EXPECT_TRUE(aside->values.empty());
    ASSERT_EQ(connector->listeners.size(), 2u);
    // Listeners are registered in chain order, starting next to the connector.
    EXPECT_EQ(connector->listeners[0], static_cast<IConnectorListener*>(first));
    EXPECT_EQ(connector->listeners[1], static_cast<IConnectorListener*>(second));
}

TEST_F(StreamParserTest, ConnectorChainThatLoopsEnds) {
    auto* connector = Added(hal, new (NonPagedPoolNx, 'tseT') CRecordingConnector(100, 3));
    auto* first = Added(hal, new (NonPagedPoolNx, 'tseT') CListeningSwitch(101));
    auto* second = Added(hal, new (NonPagedPoolNx, 'tseT') CListeningSwitch(102));
    // 101 and 102 name each other as source, so the walk would circle without a stop.
    ASSERT_EQ(first->Initialize(102, 1), STATUS_SUCCESS);
    ASSERT_EQ(second->Initialize(101, 1), STATUS_SUCCESS);
    const ULONG connectorSource = 101;
    ASSERT_EQ(connector->SetSources(1, &connectorSource), STATUS_SUCCESS);
    ASSERT_EQ(Parse(kRenderWithFeature, RenderInterface(1, FormatType(2, 2, 16, {48000}))),
              STATUS_SUCCESS);
    EXPECT_EQ(first->values, std::vector<ULONG>{3});
    EXPECT_EQ(second->values, std::vector<ULONG>{3});
    // The walk must stop when it reaches an object it already wired, so each listener is added
    // once.
    EXPECT_EQ(connector->listeners.size(), 2u) << "each object of the loop listens once";
}

TEST_F(StreamParserTest, MalformedStreamingDescriptorsAreSkippedOrRefused) {
    const Bytes alt0 = AsInterface(1, 0, 0);
    const Bytes alt1 = AsInterface(1, 1);
    const Bytes good = FormatType(2, 2, 16, {48000});
    const Bytes ep = Endpoint(0x01, 200);
    auto withFormat = [&](const Bytes& format) {
        // Alt 0, alt 1, AS_GENERAL linked to IT 1, the given format and one endpoint: only the
        // format varies.
        return Join({alt0, alt1, AsGeneral(1), format, ep});
    };
    struct Case {
        const char* name;
        Bytes streaming;
        NTSTATUS status;
        ULONG engines;
        // Checked only when at least one engine exists.
        ULONG formats; // of the first engine
    };
    const std::vector<Case> cases = {
        // Skipped: the alternate setting offers nothing, the parse goes on.
        {"no channels", withFormat(FormatType(0, 2, 16, {48000})), STATUS_SUCCESS, 1, 0},
        {"nine channels", withFormat(FormatType(9, 2, 16, {48000})), STATUS_SUCCESS, 1, 0},
        {"subframe of 5 bytes", withFormat(FormatType(2, 5, 16, {48000})), STATUS_SUCCESS, 1, 0},
        {"no subframe", withFormat(FormatType(2, 0, 16, {48000})), STATUS_SUCCESS, 1, 0},
        {"resolution beyond the subframe", withFormat(FormatType(2, 2, 17, {48000})),
         STATUS_SUCCESS, 1, 0},
        {"rates beyond bLength", withFormat(Bytes{11, 0x24, 2, 1, 2, 2, 16, 2, 0x80, 0xBB, 0x00}),
         STATUS_SUCCESS, 1, 0},
        {"range without its upper bound",
         withFormat(Bytes{11, 0x24, 2, 1, 2, 2, 16, 0, 0x44, 0xAC, 0}), STATUS_SUCCESS, 1, 0},
        {"rate of 0 Hz", withFormat(FormatType(2, 2, 16, {0})), STATUS_SUCCESS, 1, 0},
        {"format type shorter than its fields", withFormat(Bytes{7, 0x24, 2, 1, 2, 2, 16}),
         STATUS_SUCCESS, 1, 0},
        {"a bad setting beside a good one",
         Join({withFormat(FormatType(2, 9, 16, {44100})), AsInterface(1, 2), AsGeneral(1), good,
               ep}),
         STATUS_SUCCESS, 1, 1},
        // Refused: the parse fails with the driver's status.
        {"format before AS_GENERAL", Join({alt0, alt1, good, AsGeneral(1), ep}),
         STATUS_INVALID_PARAMETER, 0, 0},
        {"short AS_GENERAL", Join({alt0, alt1, Bytes{5, 0x24, 1, 1, 1}, good, ep}),
         STATUS_INVALID_PARAMETER, 0, 0},
        {"link to no entity", Join({alt0, alt1, AsGeneral(9), good, ep}), STATUS_NOT_FOUND, 0, 0},
        {"link to a feature unit", Join({alt0, alt1, AsGeneral(2), good, ep}),
         STATUS_INVALID_PARAMETER, 0, 0},
        {"format type II", withFormat(Bytes{9, 0x24, 2, 2, 0x00, 0x01, 0x00, 0x06, 1}),
         STATUS_INVALID_PARAMETER, 1, 0},
        {"type III without an IEC 61937 tag",
         Join({alt0, alt1, AsGeneral(1, 0x1000), FormatType(2, 2, 16, {48000}, 3), ep}),
         STATUS_UNSUCCESSFUL, 1, 0},
        {"range above 96 kHz", withFormat(ContinuousFormat(2, 44100, 192000)),
         STATUS_INVALID_PARAMETER, 1, 0},
        {"header past the end", Join({alt0, alt1, AsGeneral(1), Bytes{20, 0x24, 2, 1}}),
         STATUS_UNSUCCESSFUL, 1, 0},
        {"bLength 0", Join({alt0, alt1, AsGeneral(1), Bytes{0, 0x24, 2, 1, 2, 2, 16, 1}}),
         STATUS_UNSUCCESSFUL, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        EXPECT_EQ(Parse(kRenderWithFeature, c.streaming), c.status);
        ASSERT_EQ(hal->GetStreamEngineCount(), c.engines);
        if (c.engines != 0) {
            EXPECT_EQ(Formats(Engine(0)).size(), c.formats);
        }
    }
}

TEST_F(StreamParserTest, CallsThatAreNoStreamingInterfaceAreRefused) {
    Bytes bytes = Join({kControlInterface, kHeader});
    auto* control = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data());
    // The control interface is not a streaming interface and is refused.
    EXPECT_EQ(Uac1ParseStreams(nullptr, control, ULONG(bytes.size()), hal, hal),
              STATUS_INVALID_PARAMETER);
    Bytes streaming = AsInterface(1, 0, 0);
    auto* as = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(streaming.data());
    // 8 bytes cannot hold the 9-byte interface descriptor.
    EXPECT_EQ(Uac1ParseStreams(nullptr, as, 8, hal, hal), STATUS_INVALID_PARAMETER) << "short";
    EXPECT_EQ(Uac1ParseStreams(nullptr, nullptr, 9, hal, hal), STATUS_INVALID_PARAMETER);
    // Alternate setting 0 alone is accepted but offers nothing, so no engine is created.
    EXPECT_EQ(Uac1ParseStreams(nullptr, as, 9, hal, hal), STATUS_SUCCESS) << "alt 0 alone";
    EXPECT_EQ(hal->GetStreamEngineCount(), 0u);
}

TEST_F(StreamParserTest, RenderTerminalThatReachesNoOutputTerminalIsRefused) {
    // The streaming input terminal feeds nothing: no output terminal is downstream of it.
    Bytes entities = Join(
        {InputTerminal(1, 0x0101, 2), InputTerminal(7, 0x0201, 1), OutputTerminal(3, 0x0301, 7)});
    EXPECT_EQ(Parse(entities, RenderInterface(1, FormatType(2, 2, 16, {48000}))),
              STATUS_INVALID_PARAMETER);
}

TEST_F(StreamParserTest, SourceLoopBetweenUnitsEndsTheWalk) {
    // OT 3 <- FU 2 <- FU 5 <- FU 2: the streaming terminal is never reached.
    Bytes entities = Join({InputTerminal(1, 0x0101, 2), FeatureUnit(2, 5), FeatureUnit(5, 2),
                           OutputTerminal(3, 0x0301, 2)});
    EXPECT_EQ(Parse(entities, RenderInterface(1, FormatType(2, 2, 16, {48000}))),
              STATUS_INVALID_PARAMETER);
}

} // namespace
