// The driver's start on headsets that lie: one table of hostile descriptor sets and reply
// scripts, each with the outcome it must have (the start fails with a given status, or
// it starts, without what was bad), the debugger message that must say why, and then a
// removal that leaves no pool and no thread. Each row runs as its own test.
#include "HardeningSupport.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace hardening_test {
namespace hostile_device_tests {

using sim::BrandedHeadset;
namespace desc = sim::desc;

enum class Outcome { Fails, Starts };

struct HostileCase {
    const char* name; // the test's name
    std::function<std::shared_ptr<ScriptedHeadset>()> make;
    Outcome outcome;
    NTSTATUS status;     // the start's status when it fails
    const char* message; // what the debugger output must hold
    // After a start: what must or must not be there (may stream, may send interrupts).
    std::function<void(HardeningTest&)> check = nullptr;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

// ---------------------------------------------------------------- makers

std::function<std::shared_ptr<ScriptedHeadset>()>
Edited(Edit edit, sim::UsbSpeed speed = sim::UsbSpeed::Full) {
    return [edit, speed] {
        DescriptorSet set = BrandedHeadset::MakeDescriptors();
        edit(set);
        return std::make_shared<ScriptedHeadset>(set, speed);
    };
}

Bytes& Config(DescriptorSet& set) {
    return set.configurations.at(0);
}

// A byte of the AS_GENERAL descriptor that follows the render interface's alt 1.
Edit RenderGeneralByte(size_t at, uint8_t value) {
    return [=](DescriptorSet& set) {
        size_t alt = FindInterface(Config(set), BrandedHeadset::kRenderInterface, 1);
        if (alt != kNotFound) {
            Poke(set, alt + 9 + at, value);
        }
    };
}

// Inserts class-specific bytes after the entity with that id.
Edit InsertAfterEntity(uint8_t id, Bytes bytes) {
    return [=](DescriptorSet& set) {
        size_t at = FindEntity(Config(set), id);
        if (at != kNotFound) {
            Splice(set, at + Config(set)[at], 0, bytes);
        }
    };
}

// A byte of the render interface's alt 1 FORMAT_TYPE.
Edit RenderFormatByte(size_t at, uint8_t value) {
    return [=](DescriptorSet& set) {
        size_t format = FindFormat(Config(set), BrandedHeadset::kRenderInterface,
                                   BrandedHeadset::kRender16BitAlt);
        if (format != kNotFound) {
            Poke(set, format + at, value);
        }
    };
}

// Both render alternate settings' endpoints.
Edit RenderEndpoints(const std::function<void(DescriptorSet&, size_t)>& edit) {
    return [=](DescriptorSet& set) {
        for (uint8_t alt : {BrandedHeadset::kRender16BitAlt, BrandedHeadset::kRender24BitAlt}) {
            size_t endpoint = FindEndpoint(Config(set), BrandedHeadset::kRenderInterface, alt);
            if (endpoint != kNotFound) {
                edit(set, endpoint);
            }
        }
    };
}

// Scripts the device's answers to the configuration reads.
std::shared_ptr<ScriptedHeadset>
ConfigurationRead(std::function<void(const sim::UsbSetup&, sim::UsbReply&)> change) {
    auto device = std::make_shared<ScriptedHeadset>();
    device->onReply = [change](const sim::UsbSetup& setup, int, sim::UsbReply& reply) {
        if (setup.requestType == 0x80 && setup.request == USB_REQUEST_GET_DESCRIPTOR &&
            (setup.value >> 8) == desc::kConfiguration) {
            change(setup, reply);
        }
    };
    return device;
}

// The size of the headset's configuration.
size_t ConfigurationSize() {
    return BrandedHeadset::MakeDescriptors().configurations.at(0).size();
}

// ---------------------------------------------------------------- checks

// The stream engines' names and format counts, "HeadSetOut00:4".
std::vector<std::string> Engines(HardeningTest& t) {
    std::vector<std::string> engines;
    CUsbHalUac1* hal = t.Hal();
    if (hal == nullptr) {
        return engines;
    }
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
        IStreamEngine* engine = nullptr;
        if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine))) {
            continue;
        }
        WCHAR name[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
        engine->GetName(name);
        std::u16string text;
        for (const WCHAR* c = name; *c != 0; ++c) {
            text.push_back(static_cast<char16_t>(*c));
        }
        engines.push_back(sim::Utf16ToUtf8(text) + ":" + std::to_string(engine->GetFormatCount()));
    }
    return engines;
}

using Names = std::vector<std::string>;

// The render engine offers its formats twice over (alt 1 and 2, two rates each); the
// capture engine four (one alt, two rates, with and without a channel mask).
const Names kAllEngines = {"HeadSetOut00:4", "HeadSetIn00:4"};

// The render engine is there without formats and gets no wave filter; capture runs.
void RenderFailsCleanly(HardeningTest& t) {
    EXPECT_EQ(Engines(t), (Names{"HeadSetOut00:0", "HeadSetIn00:4"}));
    EXPECT_TRUE(host::DebugLog::Contains("interface 1 offers no format: no wave filter"));
    EXPECT_EQ(t.RenderBriefly(), STATUS_OBJECT_NAME_NOT_FOUND) << "no render filter";
    EXPECT_EQ(t.CaptureBriefly(), STATUS_SUCCESS) << "capture has nothing wrong";
}

// ---------------------------------------------------------------- the table

const HostileCase kCases[] = {
    // ---- headers that do not tile the configuration
    {"DescriptorWithBLengthZeroMidConfiguration", Edited(EntityByte(2, 0, 0)), Outcome::Fails,
     STATUS_DEVICE_DATA_ERROR, "malformed descriptor header"},
    {"DescriptorWithBLengthOneMidConfiguration", Edited(EntityByte(2, 0, 1)), Outcome::Fails,
     STATUS_DEVICE_DATA_ERROR, "malformed descriptor header"},
    {"DescriptorRunningPastTotalLength",
     Edited([](DescriptorSet& set) { Poke16(set, 2, static_cast<uint16_t>(Config(set).size() - 3)); }),
     Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "malformed descriptor header"},
    {"TotalLengthBelowTheConfigurationHeader", Edited([](DescriptorSet& set) { Poke16(set, 2, 5); }),
     Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "GetDeviceDescriptor failed 0xc000009c"},
    {"EmptyConfiguration", Edited([](DescriptorSet& set) { Config(set).clear(); }),
     Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "descriptor type 2: 0 bytes of 9"},
    {"MoreInterfacesAnnouncedThanHeld", Edited([](DescriptorSet& set) { Poke(set, 4, 5); }),
     Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "announces 5 interfaces and holds 3"},

    // ---- audio-control entities shorter than they claim
    {"ControlHeaderCollectionPastBLength",
     Edited([](DescriptorSet& set) {
         size_t header = FindDescriptor(Config(set), desc::kCsInterface, desc::kAcHeader);
         if (header != kNotFound) {
             Poke(set, header + 7, 5); // five streaming interfaces in a 10-byte header
         }
     }),
     Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 10"},
    {"FeatureUnitWithControlSizeZero", Edited(EntityByte(2, 5, 0)), Outcome::Fails,
     STATUS_UNSUCCESSFUL, "malformed entity descriptor length 10"},
    {"FeatureUnitWithHugeControlSize", Edited(EntityByte(2, 5, 0xFF)), Outcome::Fails,
     STATUS_UNSUCCESSFUL, "malformed entity descriptor length 10"},
    {"InputTerminalShorterThanItsFixedPart", Edited(ResizeEntity(1, 8)), Outcome::Fails,
     STATUS_UNSUCCESSFUL, "malformed entity descriptor length 8"},
    {"OutputTerminalShorterThanItsFixedPart", Edited(ResizeEntity(3, 7)), Outcome::Fails,
     STATUS_UNSUCCESSFUL, "malformed entity descriptor length 7"},
    {"MixerPinCountPastBLength",
     Edited(InsertAfterEntity(6, {13, desc::kCsInterface, desc::kAcMixerUnit, 7, 200, 1, 2, 2, 3,
                                  0, 0, 0, 0})),
     Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 13"},
    {"SelectorPinCountPastBLength",
     Edited(InsertAfterEntity(6, {7, desc::kCsInterface, desc::kAcSelectorUnit, 7, 50, 1, 0})),
     Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 7"},
    {"SelectorWithoutInputPins",
     Edited(InsertAfterEntity(6, {6, desc::kCsInterface, desc::kAcSelectorUnit, 7, 0, 0})),
     Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 6"},
    {"ClassDescriptorWithoutSubtype", Edited(InsertAfterEntity(6, {2, desc::kCsInterface})),
     Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 2"},
    {"EntityOfUnknownSubtype",
     Edited(InsertAfterEntity(6, {7, desc::kCsInterface, 0x0B, 7, 1, 0, 0})), Outcome::Fails,
     STATUS_UNSUCCESSFUL, "entity 7 is not supported (entity subtype 0xb "},

    // ---- the source graph
    {"SourceIdPointingAtItself", Edited(EntityByte(2, 4, 2)), Outcome::Fails,
     STATUS_INVALID_PARAMETER, "reaches no output terminal"},
    {"SourceLoopThroughTwoUnits",
     Edited([](DescriptorSet& set) {
         EntityByte(2, 4, 5)(set);
         EntityByte(5, 4, 2)(set);
     }),
     Outcome::Fails, STATUS_INVALID_PARAMETER, "reaches no output terminal"},
    {"ChainOf240FeatureUnits",
     Edited([](DescriptorSet& set) {
         size_t at = FindEntity(Config(set), 2);
         Splice(set, at, Config(set)[at], FeatureUnitChain(7, 240, 1));
         EntityByte(3, 7, 246)(set); // the headset output takes the chain's end
     }),
     Outcome::Fails, STATUS_INSUFFICIENT_RESOURCES, "source graph too deep"},
    {"DanglingSourceId", Edited(EntityByte(2, 4, 99)), Outcome::Fails, STATUS_NOT_FOUND,
     "source 99 of entity 2 names no entity"},
    {"DuplicateEntityId",
     Edited([](DescriptorSet& set) {
         // The capture unit takes the render unit's id; the capture output follows it.
         EntityByte(6, 7, 2)(set);
         EntityByte(5, 3, 2)(set);
     }),
     Outcome::Fails, STATUS_UNSUCCESSFUL, "duplicate entity id 2"},
    {"StreamingInterfaceLinkedToAUnit",
     Edited(RenderGeneralByte(3, 2)),
     Outcome::Fails, STATUS_INVALID_PARAMETER, "links to entity 2, no terminal"},
    {"StreamingInterfaceLinkedToNothing",
     Edited(RenderGeneralByte(3, 99)),
     Outcome::Fails, STATUS_NOT_FOUND, "links to entity 99, no terminal"},

    // ---- formats: a bad one is skipped, the interface keeps the others
    {"FormatWithZeroChannels", Edited(RenderFormatByte(4, 0)), Outcome::Starts, STATUS_SUCCESS,
     "refused descriptor type 0x24 length 14",
     [](HardeningTest& t) { EXPECT_EQ(Engines(t), (Names{"HeadSetOut00:2", "HeadSetIn00:4"})); }},
    {"FormatWithSubframeZero", Edited(RenderFormatByte(5, 0)), Outcome::Starts, STATUS_SUCCESS,
     "refused descriptor type 0x24 length 14",
     [](HardeningTest& t) { EXPECT_EQ(Engines(t), (Names{"HeadSetOut00:2", "HeadSetIn00:4"})); }},
    {"FormatWithSubframeFive", Edited(RenderFormatByte(5, 5)), Outcome::Starts, STATUS_SUCCESS,
     "refused descriptor type 0x24 length 14",
     [](HardeningTest& t) { EXPECT_EQ(Engines(t), (Names{"HeadSetOut00:2", "HeadSetIn00:4"})); }},
    {"RateListRunningPastBLength", Edited(RenderFormatByte(7, 5)), Outcome::Starts,
     STATUS_SUCCESS, "refused descriptor type 0x24 length 14",
     [](HardeningTest& t) { EXPECT_EQ(Engines(t), (Names{"HeadSetOut00:2", "HeadSetIn00:4"})); }},
    {"RateOfZero",
     Edited([](DescriptorSet& set) {
         for (size_t i : {11, 12, 13}) {
             RenderFormatByte(i, 0)(set);
         }
     }),
     Outcome::Starts, STATUS_SUCCESS, "refused descriptor type 0x24 length 14",
     [](HardeningTest& t) { EXPECT_EQ(Engines(t), (Names{"HeadSetOut00:2", "HeadSetIn00:4"})); }},
    // ---- streaming descriptors the driver cannot serve: the start fails
    {"FormatTypeTwo", Edited(RenderFormatByte(3, 2)), Outcome::Fails, STATUS_INVALID_PARAMETER,
     "format type 2 is not supported"},
    {"ContinuousRangeBeyondTheStandardRates",
     Edited([](DescriptorSet& set) {
         RenderFormatByte(7, 0)(set); // a range: 44.1 kHz to the upper bound
         RenderFormatByte(11, 0x00)(set);
         RenderFormatByte(12, 0xEE)(set);
         RenderFormatByte(13, 0x02)(set); // 192 kHz
     }),
     Outcome::Fails, STATUS_INVALID_PARAMETER, "rate range 44100 to 192000 Hz"},
    {"StreamingGeneralShorterThanItsFixedPart",
     Edited([](DescriptorSet& set) {
         size_t alt = FindInterface(Config(set), BrandedHeadset::kRenderInterface, 1);
         if (alt == kNotFound) {
             return;
         }
         size_t general = alt + 9;
         Bytes cut(Config(set).begin() + static_cast<std::ptrdiff_t>(general),
                   Config(set).begin() + static_cast<std::ptrdiff_t>(general + 5));
         cut[0] = 5;
         Splice(set, general, 7, cut);
     }),
     Outcome::Fails, STATUS_INVALID_PARAMETER, "a format before its AS_GENERAL"},

    // ---- endpoints: the start goes through, the interface without a usable one gets no
    //      wave filter
    {"StreamingEndpointMissing",
     Edited(RenderEndpoints([](DescriptorSet& set, size_t at) {
         // The endpoint and its class-specific descriptor go; bNumEndpoints still says 1.
         Splice(set, at, 9 + 7, {});
     })),
     Outcome::Starts, STATUS_SUCCESS, "alt 1 has no isochronous endpoint", RenderFailsCleanly},
    {"StreamingEndpointWithMaxPacketSizeZero",
     Edited(RenderEndpoints([](DescriptorSet& set, size_t at) { Poke16(set, at + 4, 0); })),
     Outcome::Starts, STATUS_SUCCESS, "alt 1: endpoint 0x1 has wMaxPacketSize 0", RenderFailsCleanly},
    {"HighSpeedEndpointWithIntervalZero",
     Edited(RenderEndpoints([](DescriptorSet& set, size_t at) { Poke(set, at + 6, 0); }),
            sim::UsbSpeed::High),
     Outcome::Starts, STATUS_SUCCESS, "alt 1: endpoint 0x1 has bInterval 0", RenderFailsCleanly},
    {"HighSpeedEndpointWithIntervalFive",
     Edited(RenderEndpoints([](DescriptorSet& set, size_t at) { Poke(set, at + 6, 5); }),
            sim::UsbSpeed::High),
     Outcome::Starts, STATUS_SUCCESS, "alt 1: endpoint 0x1 has bInterval 5", RenderFailsCleanly},

    // ---- replies
    {"StatusInterruptOfOneByte", [] { return std::make_shared<ScriptedHeadset>(); },
     Outcome::Starts, STATUS_SUCCESS, "status message of 1 byte",
     [](HardeningTest& t) {
         t.ListenToHal();
         t.Settle();
         t.ClearNotified();
         t.headset->QueueInterruptData(BrandedHeadset::kStatusEndpoint, {0x80});
         t.Settle();
         EXPECT_TRUE(t.Notified().empty()) << "a 1-byte message names no entity";
         // The thread goes on: the next whole message is followed.
         t.headset->QueueInterruptData(BrandedHeadset::kStatusEndpoint,
                                       {0x80, BrandedHeadset::kRenderFeatureUnit});
         t.Settle();
         EXPECT_FALSE(t.Notified().empty());
         t.StopListening();
     }},
    {"DeviceDescriptorReplyCutShort",
     [] {
         auto device = std::make_shared<ScriptedHeadset>();
         sim::RequestMatch match;
         match.request = USB_REQUEST_GET_DESCRIPTOR;
         match.value = desc::kDevice << 8;
         device->ShortReply(match, 8);
         return device;
     },
     Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "descriptor type 1: 8 bytes of 18"},
    {"ConfigurationGrowingBetweenTwoReads",
     [] {
         return ConfigurationRead([](const sim::UsbSetup& setup, sim::UsbReply& reply) {
             if (setup.length == 9) { // the header read announces 16 bytes more
                 uint16_t total = static_cast<uint16_t>(ConfigurationSize() + 16);
                 reply.data[2] = static_cast<uint8_t>(total);
                 reply.data[3] = static_cast<uint8_t>(total >> 8);
             }
         });
     },
     Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "descriptor type 2:"},
    {"ConfigurationShrinkingBetweenTwoReads",
     [] {
         return ConfigurationRead([](const sim::UsbSetup& setup, sim::UsbReply& reply) {
             if (setup.length == 9) { // the header read announces 16 bytes fewer
                 uint16_t total = static_cast<uint16_t>(ConfigurationSize() - 16);
                 reply.data[2] = static_cast<uint8_t>(total);
                 reply.data[3] = static_cast<uint8_t>(total >> 8);
             }
         });
     },
     Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "configuration header does not describe"},
};

class HostileDevice : public HardeningTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileDevice, StartEndsCleanlyWithAMessageAndRemovalLeavesNothing) {
    const HostileCase& c = GetParam();
    size_t threads = host::LiveSystemThreadCount();
    uint64_t mark = host::Pool::Mark();
    NTSTATUS status = StartHeadset(c.make());
    if (c.outcome == Outcome::Fails) {
        EXPECT_EQ(status, c.status) << DebugText();
        EXPECT_EQ(Adapter(), nullptr);
    } else {
        ASSERT_EQ(status, STATUS_SUCCESS) << DebugText();
        ASSERT_NE(Hal(), nullptr);
        if (c.check) {
            c.check(*this);
        } else {
            EXPECT_EQ(Engines(*this), kAllEngines);
        }
    }
    EXPECT_TRUE(host::DebugLog::Contains(c.message))
        << "no \"" << c.message << "\" in the debugger output:\n"
        << DebugText();
    RemoveAndExpectNothingLeft(mark, threads, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileDevice, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace hostile_device_tests
} // namespace hardening_test
