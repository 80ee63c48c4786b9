// The UAC1 mixer and selector unit entities on a simulated UAC1 device started by the
// real driver: their ids, types and input pins, the objects they create, and the
// selector's requests for the selected input.
#include "ControlTestHal.h"

#include "framework/IUacSelector.h"
#include "usb/objects/UnitUac1Mixer.h"
#include "usb/objects/UnitUac1Selector.h"

#include "sim/Uac1Device.h"
#include "support/usbbench/UsbDeviceFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace controls_test {
namespace {

constexpr uint8_t kSelectorUnit = 4;
constexpr uint8_t kMixerUnit = 6;
// Leaves the first three match fields open and matches only the fourth, 4 << 8 = 0x0400, which
// puts unit 4 in the high byte and interface 0 in the low byte, as UAC1 class requests address a
// unit.
const sim::RequestMatch kSelectorRequests{std::nullopt, std::nullopt, std::nullopt,
                                          uint16_t(kSelectorUnit << 8)};

// A capture path that chooses among microphone 1, line 2 and microphone 7 (selector 4,
// to streaming terminal 3), and a render path that mixes the microphone and the line
// (mixer 6, to speaker 5).
sim::DescriptorSet MixerSelectorDevice() {
    namespace desc = sim::desc;
    // The device has one configuration whose single interface is audio control with no endpoints.
    sim::DescriptorSet set;
    sim::ByteWriter d;
    // An 18-byte device descriptor with class, subclass and protocol left at 0, so the interface
    // carries the audio class.
    d.U8(18).U8(desc::kDevice).U16(0x0110).U8(0).U8(0).U8(0).U8(64);
    d.U16(0xF3A0).U16(0x0001).U16(0x0100).U8(0).U8(0).U8(0).U8(1);
    set.device = d.Take();

    sim::ByteWriter c;
    // wTotalLength is written as 0 here and set below, once the whole configuration is known.
    c.U8(9).U8(desc::kConfiguration).U16(0).U8(1).U8(1).U8(0).U8(0x80).U8(50);
    c.U8(9).U8(desc::kInterface).U8(0).U8(0).U8(0);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioControl).U8(0).U8(0);
    // Offset of the class-specific header: 9 bytes of configuration plus 9 of interface, so 18.
    size_t header = c.Data().size();
    // The header's wTotalLength, at offsets 5 and 6, starts as 0 and is set below.
    c.U8(8).U8(desc::kCsInterface).U8(desc::kAcHeader).U16(0x0100).U16(0).U8(0);
    // Each input terminal is 12 bytes with one channel; the ids 1, 2 and 7 are the sources the
    // selector and mixer name below.
    for (auto [id, type] : {std::pair{1, 0x0201}, std::pair{2, 0x0603}, std::pair{7, 0x0201}}) {
        c.U8(12).U8(desc::kCsInterface).U8(desc::kAcInputTerminal).U8(id).U16(type);
        c.U8(0).U8(1).U16(0x0004).U8(0).U8(0);
    }
    //   selector: id, bNrInPins, baSourceID..., iSelector
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcSelectorUnit).U8(kSelectorUnit).U8(3);
    // The order of the sources gives the pin numbers: pin 1 is id 1, pin 2 is id 2 and pin 3 is id
    // 7. The length is 5 + 3 pins + 1 = 9.
    c.U8(1).U8(2).U8(7).U8(0);
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal).U8(3).U16(0x0101);
    c.U8(0).U8(kSelectorUnit).U8(0);
    //   mixer: id, bNrInPins, baSourceID..., bNrChannels, wChannelConfig, iChannelNames,
    //   bmControls, iMixer
    c.U8(13).U8(desc::kCsInterface).U8(desc::kAcMixerUnit).U8(kMixerUnit).U8(2);
    // The 13 bytes are 5 + 2 pins + 1 channel count + 2 for wChannelConfig + 1 + 1 byte of
    // bmControls + 1; 2 pins times 1 channel needs 2 bits, so one byte of bmControls is enough.
    c.U8(1).U8(2).U8(1).U16(0x0004).U8(0).U8(0).U8(0);
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal).U8(5).U16(0x0301);
    c.U8(0).U8(kMixerUnit).U8(0);
    // Spans from the header to the end: 8 + 3 × 12 + 9 + 9 + 13 + 9 = 84 bytes, stored
    // little-endian into the header.
    size_t classSpecific = c.Data().size() - header;
    c.Data()[header + 5] = static_cast<uint8_t>(classSpecific);
    c.Data()[header + 6] = static_cast<uint8_t>(classSpecific >> 8);
    sim::Bytes config = c.Take();
    // The full configuration is 9 + 9 + 84 = 102 bytes, written little-endian into bytes 2 and 3.
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
    set.configurations.push_back(std::move(config));
    return set;
}

class MixerSelectorEntityTest : public usbdevice_test::UsbDeviceTest {
protected:
    void SetUp() override {
        UsbDeviceTest::SetUp();
        // A driver that did not load leaves nothing to start the device with.
        if (HasFatalFailure()) {
            return;
        }
        // Set before the device is started, so that the start builds the test HAL that SetUp casts
        // to below.
        bench.createHal = CreateControlTestHal;
        device = std::make_shared<sim::Uac1Device>(MixerSelectorDevice(), sim::UsbSpeed::Full);
        ASSERT_EQ(PlugAndStart(device), STATUS_SUCCESS);
        IMiniportUpdate* update = nullptr;
        // The query adds a reference, which is dropped at once. The pointer stays borrowed from
        // the started device, and the static_cast depends on CControlTestHal deriving from
        // IMiniportUpdate.
        ASSERT_EQ(Device()->QueryInterface(IID_IMiniportUpdate, reinterpret_cast<PVOID*>(&update)),
                  STATUS_SUCCESS);
        update->Release();
        hal = static_cast<CControlTestHal*>(update);
        PCUNIT entity = nullptr;
        ASSERT_EQ(hal->FindEntityById(kSelectorUnit, &entity), STATUS_SUCCESS);
        selector = static_cast<CUnitUac1Selector*>(entity);
        ASSERT_EQ(hal->FindEntityById(kMixerUnit, &entity), STATUS_SUCCESS);
        mixer = static_cast<CUnitUac1Mixer*>(entity);
        // Clears the requests the start sent, so each test sees only its own.
        device->ClearControlLog();
    }
    // Room for 16 ids; count goes in as the room and comes back as the number written, so only
    // that many are returned.
    static std::vector<ULONG> Sources(IUacObject* object) {
        ULONG ids[16] = {};
        ULONG count = 16;
        EXPECT_EQ(object->GetSources(&count, ids), STATUS_SUCCESS);
        return std::vector<ULONG>(ids, ids + count);
    }
    // The unit's one object, borrowed.
    static IUacObject* OnlyObject(PCUNIT unit) {
        ULONG count = 0;
        EXPECT_EQ(unit->GetObjectCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
        IUacObject* object = nullptr;
        EXPECT_EQ(unit->GetObjectAt(0, &object), STATUS_SUCCESS);
        return object;
    }

    std::shared_ptr<sim::Uac1Device> device;
    CControlTestHal* hal = nullptr;
    CUnitUac1Selector* selector = nullptr;
    CUnitUac1Mixer* mixer = nullptr;
};

TEST_F(MixerSelectorEntityTest, SelectorWithThreeInputsReportsThemAndCreatesItsObject) {
    // 5 is the UAC1 descriptor subtype of a selector unit.
    EXPECT_EQ(selector->GetType(), 5u);
    EXPECT_EQ(Sources(selector), (std::vector<ULONG>{1, 2, 7}));
    ULONG count = 0;
    EXPECT_EQ(selector->GetInputCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    // A null out-pointer is refused instead of written.
    EXPECT_EQ(selector->GetInputCount(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->AddListener(nullptr), STATUS_NOT_IMPLEMENTED);

    IUacObject* object = OnlyObject(selector);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetType(), ULONG(UAC_OBJECT_TYPE_SELECTOR));
    // Preset to 99 so a call that wrote nothing would show.
    ULONG id = 99;
    EXPECT_EQ(selector->GetObjectForControl(0, 0, &id), STATUS_SUCCESS)
        << "a status interrupt from the unit refreshes its one object";
    EXPECT_EQ(id, object->GetId());

    IUacSelector* face = nullptr;
    ASSERT_EQ(selector->QueryInterface(IID_IUacSelector, reinterpret_cast<PVOID*>(&face)),
              STATUS_SUCCESS);
    // The interface handed out is the unit's own IUacSelector base, not a separate object.
    EXPECT_EQ(static_cast<PVOID>(face), static_cast<PVOID>(static_cast<IUacSelector*>(selector)));
    face->Release();
}

TEST_F(MixerSelectorEntityTest, SelectionIsReadAndSetOnTheDeviceWithinTheInputs) {
    // Changes the selection inside the simulated device, without the driver. GetSelection must
    // therefore read it from the device.
    ASSERT_TRUE(device->ChangeSelectionOnDevice(kSelectorUnit, 2));
    ULONG selection = 0;
    EXPECT_EQ(selector->GetSelection(&selection), STATUS_SUCCESS);
    EXPECT_EQ(selection, 2u);
    EXPECT_EQ(selector->GetSelection(nullptr), STATUS_INVALID_PARAMETER);

    // Clears the read above, so the log check below sees only the set requests.
    device->ClearControlLog();
    // Pins run from 1 to the input count of 3, so 0 and 4 fall outside.
    EXPECT_EQ(selector->SetSelection(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->SetSelection(4), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(device->ControlLog(kSelectorRequests).empty()) << "nothing sent for a bad pin";

    // Pin 3 selects source id 7.
    EXPECT_EQ(selector->SetSelection(3), STATUS_SUCCESS);
    std::vector<sim::ControlRecord> sent = device->ControlLog(kSelectorRequests);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.requestType, 0x21) << "class SET_CUR to the interface";
    EXPECT_EQ(sent[0].setup.request, 0x01);
    // A UAC1 selector request carries wValue 0; the single data byte is the pin number.
    EXPECT_EQ(sent[0].setup.value, 0);
    EXPECT_EQ(sent[0].out, sim::Bytes{3});
    EXPECT_EQ(device->Selection(kSelectorUnit), 3);

    // Every later request to the selector stalls, so both reading and setting fail.
    device->StallRequest(kSelectorRequests, sim::kAlways);
    selection = 99;
    EXPECT_FALSE(NT_SUCCESS(selector->GetSelection(&selection)));
    EXPECT_EQ(selection, 99u) << "nothing written after a failed request";
    EXPECT_FALSE(NT_SUCCESS(selector->SetSelection(1)));
}

TEST_F(MixerSelectorEntityTest, MixerKeepsItsInputPinsAndCreatesItsObject) {
    // 4 is the UAC1 descriptor subtype of a mixer unit.
    EXPECT_EQ(mixer->GetType(), 4u);
    EXPECT_EQ(Sources(mixer), (std::vector<ULONG>{1, 2}));
    IUacObject* object = OnlyObject(mixer);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetType(), ULONG(UAC_OBJECT_TYPE_MIXER));
    ULONG id = 99;
    EXPECT_EQ(mixer->GetObjectForControl(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, object->GetId());
    IUacSelector* face = nullptr;
    // Unlike the selector, the mixer refuses IUacSelector with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(mixer->QueryInterface(IID_IUacSelector, reinterpret_cast<PVOID*>(&face)),
              STATUS_INVALID_PARAMETER)
        << "a mixer answers IUacObject only";
}

} // namespace
} // namespace controls_test
