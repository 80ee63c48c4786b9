// The driver starts on the simulated headset with the branded adapter and the UAC1 HAL:
// the objects of its entities, the stored values sent at start, the capability record
// from the chip registers, the device strings, and the devices the adapter refuses.
#include "HalTestSupport.h"

#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <functional>

namespace hal_test {
namespace {

using sim::BrandedHeadset;

// The instance key of the node under its first hardware ID (the one with the revision).
std::string RevisionInstanceKey(const host::DeviceNode* node) {
    // The key joins the Enum path, the node's first hardware ID and the last backslash-separated
    // part of its instance ID, backslash included; an instance ID ending in "\\7&x" adds "\\7&x"
    // after that hardware ID.
    const std::string& id = node->InstanceId();
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" +
           node->Config().hardwareIds.at(0) + id.substr(id.rfind('\\'));
}

// Checks the order in which objects and entities are created at start, and the stream engines'
// names.
TEST_F(HalTest, HeadsetStartsWithTheObjectsOfItsEntitiesInDescriptorOrder) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    CUsbHalUac1* hal = Hal();
    ASSERT_NE(hal, nullptr);

    // Each entity creates its objects when it is parsed; ids are list positions.
    static const ULONG kTypes[] = {
        UAC_OBJECT_TYPE_INPUT_TERMINAL,  // IT 1, USB streaming
        UAC_OBJECT_TYPE_MUTE,            // FU 2
        UAC_OBJECT_TYPE_VOLUME,          // FU 2
        UAC_OBJECT_TYPE_EFFECT,          // FU 2, vendor control 0x8B
        UAC_OBJECT_TYPE_EFFECT,          // FU 2, vendor control 0x8C
        UAC_OBJECT_TYPE_OUTPUT_TERMINAL, // OT 3, headset
        UAC_OBJECT_TYPE_OUTPUT_TERMINAL, // OT 3
        UAC_OBJECT_TYPE_CONNECTOR,       // OT 3, output-type selection
        UAC_OBJECT_TYPE_INPUT_TERMINAL,  // IT 4, headset microphone
        UAC_OBJECT_TYPE_MUTE,            // FU 5
        UAC_OBJECT_TYPE_VOLUME,          // FU 5
        UAC_OBJECT_TYPE_AGC,             // FU 5
        UAC_OBJECT_TYPE_OUTPUT_TERMINAL, // OT 6, USB streaming
    };
    // Thirteen objects: five for unit 2, three for terminal 3, three for unit 5 and one for each
    // of the other three terminals.
    ASSERT_EQ(hal->GetObjectCount(), ARRAYSIZE(kTypes));
    for (ULONG index = 0; index < ARRAYSIZE(kTypes); ++index) {
        IUacObject* object = nullptr;
        // Object ids must match list positions, so index 3 is the first vendor effect of unit 2.
        ASSERT_EQ(hal->GetObject(index, &object), STATUS_SUCCESS);
        EXPECT_EQ(object->GetId(), index) << "object " << index;
        EXPECT_EQ(object->GetType(), kTypes[index]) << "object " << index;
    }

    // The entity list keeps descriptor ids, newest first.
    std::vector<ULONG> entities;
    // Walking the entity list by index shows the order in which entities were added.
    for (ULONG index = 0; index < hal->GetEntityCount(); ++index) {
        PCUNIT entity = nullptr;
        ASSERT_EQ(hal->GetEntityAt(index, &entity), STATUS_SUCCESS);
        entities.push_back(entity->GetId());
    }
    // The descriptor declares entities 1 to 6, and each new one goes to the front of the list.
    EXPECT_EQ(entities, (std::vector<ULONG>{6, 5, 4, 3, 2, 1}));
    PCUNIT found = nullptr;
    // Id 7 is not in the descriptor, so the lookup must fail and also reset the output to null.
    EXPECT_EQ(hal->FindEntityById(7, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(found, nullptr);

    EXPECT_TRUE(hal->HasStatusThread());
    // One engine per streaming interface, named after its terminal kind.
    std::vector<std::string> names;
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
        IStreamEngine* engine = nullptr;
        ASSERT_EQ(hal->GetStreamEngine(i, &engine), STATUS_SUCCESS);
        // One element more than the maximum, zeroed, so the name ends with a terminator even at
        // full length.
        WCHAR name[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
        ASSERT_EQ(engine->GetName(name), STATUS_SUCCESS);
        std::u16string text;
        // Copies the UTF-16 units up to the zero so they can be compared as UTF-8.
        for (const WCHAR* c = name; *c != 0; ++c) {
            text.push_back(static_cast<char16_t>(*c));
        }
        names.push_back(sim::Utf16ToUtf8(text));
    }
    // Render comes before capture, as the streaming interfaces appear in the descriptor.
    EXPECT_EQ(names, (std::vector<std::string>{"HeadSetOut00", "HeadSetIn00"}));
}

// Checks that start writes each object's stored value to the device with SET_CUR.
TEST_F(HalTest, StartSendsTheControlsStoredValuesToTheDevice) {
    auto device = std::make_shared<BrandedHeadset>();
    ASSERT_EQ(StartHeadset(device), STATUS_SUCCESS);
    // SET_CUR of the render volume on both channels: the values the objects hold.
    for (uint16_t channel : {1, 2}) {
        sim::RequestMatch match;
        // 0x21 is a class request from host to device, sent to an interface.
        match.requestType = 0x21;
        match.request = sim::uac1::kSetCur;
        // UAC1 wValue puts the control selector in the high byte and the channel in the low byte,
        // so channel 2 of volume is kVolume<<8|2.
        match.value = static_cast<uint16_t>(sim::uac1::kVolume << 8 | channel);
        // wIndex puts the unit id in the high byte and the audio-control interface number in the
        // low byte.
        match.index = static_cast<uint16_t>(BrandedHeadset::kRenderFeatureUnit << 8 |
                                            BrandedHeadset::kControlInterface);
        EXPECT_FALSE(device->ControlLog(match).empty()) << "volume channel " << channel;
    }
}

// Register A sets the mode and register B must be zero. 0x0E and 0x0F give ASIO, 0x08 gives none,
// and 0x0A or any nonzero register B stops the start.
TEST_F(HalTest, CapabilityRecordFollowsTheChipRegisters) {
    struct Case {
        uint8_t registerA;
        uint8_t registerB;
        bool starts;
        ULONG mask;
        ULONG streamFlags;
    } cases[] = {
        {0x0E, 0x00, true, 0x3E087, AUDIO_STREAM_FLAG_ASIO},
        {0x08, 0x00, true, 0x3E087, 0},
        {0x0F, 0x00, true, 0x3E087, AUDIO_STREAM_FLAG_ASIO}, // bit 0 is not part of the mode
        {0x0A, 0x00, false, 0, 0},
        {0x0E, 0x02, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "register A 0x" << std::hex << int(c.registerA)
                                        << ", register B 0x" << int(c.registerB));
        // Each case needs a new device so the register values of the last case do not carry over.
        auto device = std::make_shared<BrandedHeadset>();
        device->SetRegister(BrandedHeadset::kRegisterA, c.registerA);
        device->SetRegister(BrandedHeadset::kRegisterB, c.registerB);
        NTSTATUS status = StartHeadset(device);
        if (!c.starts) {
            EXPECT_FALSE(NT_SUCCESS(status));
            // A start that fails leaves no adapter behind.
            EXPECT_EQ(Adapter(), nullptr);
        } else {
            ASSERT_EQ(status, STATUS_SUCCESS);
            AUDIO_FEATURE_CAPS caps = {};
            ASSERT_EQ(Adapter()->GetEngineCapabilities(0, &caps), STATUS_SUCCESS);
            EXPECT_EQ(caps.FeatureMask, c.mask);
            EXPECT_EQ(caps.StreamFlags, c.streamFlags);
            EXPECT_EQ(caps.Value, 0u);
            // An SPDIF pin has no capabilities whatever the device's record.
            EXPECT_EQ(
                Adapter()->GetCapabilities(AUDIO_HAL_DIRECTION_RENDER, TERMINAL_KIND_SPDIF, &caps),
                STATUS_SUCCESS);
            // caps still holds the engine's record, so this only passes if GetCapabilities clears
            // the mask for SPDIF.
            EXPECT_EQ(caps.FeatureMask, 0u);
        }
        // The device is unplugged so the next case starts on the same port from nothing.
        bus->Unplug(port);
    }
}

TEST_F(HalTest, AdapterAcceptsOnlyTheBrandedHeadsetWithItsChipString) {
    struct Case {
        const char* name;
        // A factory builds a new device in each case so the changes of one case do not reach the
        // next.
        std::function<std::shared_ptr<BrandedHeadset>()> make;
        NTSTATUS status;
    } cases[] = {
        {"string 0x50 stalls, 0x32 holds the chip string",
         [] {
             auto d = std::make_shared<BrandedHeadset>();
             // With the first index gone, its request stalls and the adapter has to find the chip
             // string at the other index.
             d->RemoveString(BrandedHeadset::kChipStringIndex);
             return d;
         },
         STATUS_SUCCESS},
        {"the chip string says OVK932",
         [] {
             auto d = std::make_shared<BrandedHeadset>();
             // A different chip name at both indexes is refused.
             d->SetString(BrandedHeadset::kChipStringIndex, u"OVK932 1.00");
             d->SetString(BrandedHeadset::kChipStringIndexAlt, u"OVK932");
             return d;
         },
         STATUS_UNSUCCESSFUL},
        {"no chip string at all",
         [] {
             auto d = std::make_shared<BrandedHeadset>();
             d->RemoveString(BrandedHeadset::kChipStringIndex);
             d->RemoveString(BrandedHeadset::kChipStringIndexAlt);
             return d;
         },
         STATUS_UNSUCCESSFUL},
        {"a chip string whose length claims more than arrived",
         [] {
             auto d = std::make_shared<BrandedHeadset>();
             // bLength says 60, but only 16 bytes are sent: the 2-byte header and seven UTF-16
             // characters.
             sim::Bytes raw = {60,  USB_STRING_DESCRIPTOR_TYPE,
                               'O', 0,
                               'V', 0,
                               'K', 0,
                               '9', 0,
                               '3', 0,
                               '0', 0,
                               'B', 0};
             d->SetRawString(BrandedHeadset::kChipStringIndex, raw);
             // The other index is removed so the short descriptor is the only chip string there
             // is.
             d->RemoveString(BrandedHeadset::kChipStringIndexAlt);
             return d;
         },
         STATUS_UNSUCCESSFUL},
        {"the right chip string with another product ID",
         [] {
             sim::DescriptorSet set = HeadsetDescriptors();
             // The right chip string is not enough: the product ID must be an exact match.
             SetProductId(set, USB_PID_BRANDED_HEADSET + 1);
             return std::make_shared<BrandedHeadset>(set);
         },
         STATUS_UNSUCCESSFUL},
        {"an audio-control interface of protocol 0x20",
         [] {
             sim::DescriptorSet set = HeadsetDescriptors();
             // The adapter also checks the protocol field of the audio-control interface.
             SetControlProtocol(set, 0x20);
             return std::make_shared<BrandedHeadset>(set);
         },
         STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StartHeadset(c.make()), c.status);
        // A HAL exists exactly when the start succeeds.
        EXPECT_EQ(Hal() != nullptr, NT_SUCCESS(c.status));
        bus->Unplug(port);
    }
}

TEST_F(HalTest, DeviceStringsAreWrittenIntoTheInstanceKey) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    // Both values come from the device's string descriptors.
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "FriendlyName"), "TAVORIN GAMING HEADSET");
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "Mfg"), "TAVORIN");
    // The ID with the revision has no instance key: none is created for it.
    EXPECT_FALSE(host::Registry::KeyExists(RevisionInstanceKey(node)));
}

// The callback passed to StartHeadset writes Probe under the revision ID's instance key, so that
// key exists when the strings are written.
TEST_F(HalTest, EveryHardwareIdWithAnInstanceKeyGetsTheStrings) {
    ASSERT_EQ(
        StartHeadset(
            nullptr,
            [&] { ASSERT_TRUE(host::Registry::SetDword(RevisionInstanceKey(node), "Probe", 1)); }),
        STATUS_SUCCESS);
    // The strings go to every instance key that exists, not only to the device key.
    EXPECT_EQ(RegistryString(RevisionInstanceKey(node), "FriendlyName"), "TAVORIN GAMING HEADSET");
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "FriendlyName"), "TAVORIN GAMING HEADSET");
}

TEST_F(HalTest, ManufacturerIsWrittenWithoutItsTrailingBlanks) {
    auto device = std::make_shared<BrandedHeadset>();
    // Index 1 holds the manufacturer string, here with three spaces at the end.
    device->SetString(1, u"ABCDE   ");
    ASSERT_EQ(StartHeadset(device), STATUS_SUCCESS);
    std::optional<host::RegistryValue> value =
        host::Registry::GetValue(node->DeviceKeyPath(), "Mfg");
    ASSERT_TRUE(value.has_value());
    // 12 bytes is six UTF-16 units: five letters and the terminator, with no blanks.
    EXPECT_EQ(value->data.size(), 12u) << "five characters and the terminator";
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "Mfg"), "ABCDE");
}

TEST_F(HalTest, LongManufacturerIsCutWithinTheBound) {
    auto device = std::make_shared<BrandedHeadset>();
    // Sixty characters are sent, and only the first 49 are kept.
    device->SetString(1, std::u16string(60, u'M'));
    ASSERT_EQ(StartHeadset(device), STATUS_SUCCESS);
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "Mfg"), std::string(49, 'M'));
}

TEST_F(HalTest, DeviceWithoutProductStringKeepsItsFriendlyNameButGetsItsManufacturer) {
    sim::DescriptorSet set = HeadsetDescriptors();
    // Offset 15 of the device descriptor is iProduct, and zero there means the device has no
    // product string.
    set.device[15] = 0; // iProduct
    ASSERT_EQ(StartHeadset(std::make_shared<BrandedHeadset>(set)), STATUS_SUCCESS);
    // With no product string, the FriendlyName stays as it was set before start, and Mfg is still
    // written.
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "FriendlyName"), "<none>");
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "Mfg"), "TAVORIN");
}

} // namespace
} // namespace hal_test
