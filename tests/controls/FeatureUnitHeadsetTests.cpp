// The simulated headset started through the real DriverEntry: its feature units parse
// into their control objects with the device's ranges, a volume set through its object
// reaches the device and "Settings", and a stored volume is sent again at the next
// start.
#include "ControlTestHalFixture.h"
#include "ControlTestSupport.h"

#include "framework/IUacLevel.h"
#include "usb/objects/Unit.h"

#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostRegistry.h"
#include "sim/BrandedHeadset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace controls_test {
namespace feature_unit_headset_tests {

constexpr LONG kDb = 65536;
constexpr uint8_t kVolumeSelector = 2;

class HeadsetFeatureUnitTest : public ControlTestHalTest {
protected:
    void SetUp() override {
        ControlTestHalTest::SetUp();
        headset = std::make_shared<sim::BrandedHeadset>();
    }
    // The unit's objects from the oldest (its output) to the newest.
    std::vector<IUacObject*> Objects(ULONG unitId) {
        std::vector<IUacObject*> objects;
        PCUNIT unit = nullptr;
        if (!NT_SUCCESS(Hal()->FindEntityById(unitId, &unit))) {
            return objects;
        }
        ULONG count = 0;
        EXPECT_EQ(unit->GetObjectCount(&count), STATUS_SUCCESS);
        for (ULONG i = count; i-- > 0;) {
            IUacObject* object = nullptr;
            EXPECT_EQ(unit->GetObjectAt(i, &object), STATUS_SUCCESS);
            objects.push_back(object);
        }
        return objects;
    }
    std::vector<ULONG> Types(ULONG unitId) {
        std::vector<ULONG> types;
        for (IUacObject* object : Objects(unitId)) {
            types.push_back(object->GetType());
        }
        return types;
    }
    // The unit's volume object with one reference, which the caller releases.
    IUacLevel* Volume(ULONG unitId) {
        for (IUacObject* object : Objects(unitId)) {
            if (object->GetType() == UAC_OBJECT_TYPE_VOLUME) {
                IUacLevel* level = nullptr;
                EXPECT_EQ(object->QueryInterface(IID_IUacLevel, reinterpret_cast<PVOID*>(&level)),
                          STATUS_SUCCESS);
                return level;
            }
        }
        return nullptr;
    }
    std::string SettingsPath() {
        return host::DriverKeyPath(Hal()->GetDeviceObject()) + "\\Settings";
    }
    // The stored value of one channel of an object, whatever output type it is kept for.
    std::vector<Bytes> StoredChannel(ULONG objectId, ULONG channel) {
        char prefix[16];
        snprintf(prefix, sizeof(prefix), "Unit%02u_", static_cast<unsigned>(objectId));
        std::string suffix = "_" + std::to_string(channel);
        std::vector<Bytes> values;
        for (const std::string& name : host::Registry::ValueNames(SettingsPath())) {
            if (name.rfind(prefix, 0) == 0 &&
                name.size() == std::string(prefix).size() + 2 + suffix.size()) {
                if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    values.push_back(host::Registry::GetValue(SettingsPath(), name)->data);
                }
            }
        }
        return values;
    }
    int32_t DeviceVolume(uint8_t channel) {
        auto control =
            headset->GetControl(sim::BrandedHeadset::kRenderFeatureUnit, kVolumeSelector, channel);
        return control ? control->current : -1;
    }

    std::shared_ptr<sim::BrandedHeadset> headset;
};

TEST_F(HeadsetFeatureUnitTest, FeatureUnitsBecomeTheirControlObjectsWithTheDeviceRanges) {
    ASSERT_EQ(PlugAndStart(headset), STATUS_SUCCESS);
    // Render unit: master mute, volume on channels 1 and 2, vendor controls 0x8B, 0x8C.
    EXPECT_EQ(Types(sim::BrandedHeadset::kRenderFeatureUnit),
              (std::vector<ULONG>{UAC_OBJECT_TYPE_MUTE, UAC_OBJECT_TYPE_VOLUME,
                                  UAC_OBJECT_TYPE_EFFECT, UAC_OBJECT_TYPE_EFFECT}));
    // Capture unit: mute, volume and AGC on the master.
    EXPECT_EQ(
        Types(sim::BrandedHeadset::kCaptureFeatureUnit),
        (std::vector<ULONG>{UAC_OBJECT_TYPE_MUTE, UAC_OBJECT_TYPE_VOLUME, UAC_OBJECT_TYPE_AGC}));
    struct Expected {
        ULONG unit;
        LONG maximum, minimum, step, current;
        ULONG channels;
    };
    const Expected volumes[] = {
        {sim::BrandedHeadset::kRenderFeatureUnit, 0, -45 * kDb, kDb / 2, -10 * kDb, 2},
        {sim::BrandedHeadset::kCaptureFeatureUnit, 30 * kDb, -12 * kDb, kDb / 2, 0, 1},
    };
    for (const Expected& e : volumes) {
        SCOPED_TRACE("unit " + std::to_string(e.unit));
        IUacLevel* volume = Volume(e.unit);
        ASSERT_NE(volume, nullptr);
        LONG maximum = 0, minimum = 0, step = 0, current = 1;
        EXPECT_EQ(volume->GetRange(&maximum, &minimum, &step), STATUS_SUCCESS);
        EXPECT_EQ(maximum, e.maximum);
        EXPECT_EQ(minimum, e.minimum);
        EXPECT_EQ(step, e.step);
        EXPECT_EQ(volume->GetLevel(0, &current), STATUS_SUCCESS);
        EXPECT_EQ(current, e.current);
        ULONG channels = 0;
        EXPECT_EQ(volume->GetChannelCount(&channels), STATUS_SUCCESS);
        EXPECT_EQ(channels, e.channels);
        volume->Release();
    }
}

TEST_F(HeadsetFeatureUnitTest, VolumeSetReachesTheDeviceAndSettings) {
    ASSERT_EQ(PlugAndStart(headset), STATUS_SUCCESS);
    IUacLevel* volume = Volume(sim::BrandedHeadset::kRenderFeatureUnit);
    ASSERT_NE(volume, nullptr);
    // -6.3 dB goes out on the 0.5 dB step as -6 dB and is kept as asked.
    ASSERT_EQ(volume->SetLevel(1, -6 * kDb - kDb * 3 / 10), STATUS_SUCCESS);
    EXPECT_EQ(DeviceVolume(2), -6 * 256) << "index 1 is channel 2 on the wire";
    EXPECT_EQ(DeviceVolume(1), -10 * 256);
    ULONG id = 0;
    IUacObject* object = nullptr;
    ASSERT_EQ(volume->QueryInterface(IID_IUacObject, reinterpret_cast<PVOID*>(&object)),
              STATUS_SUCCESS);
    id = object->GetId();
    object->Release();
    EXPECT_EQ(StoredChannel(id, 1), std::vector<Bytes>{LongBytes(-6 * kDb - kDb * 3 / 10)});
    volume->Release();
}

// The settings of the first device are those of the next: the same headset plugged in
// again after the driver kept a volume for it.
TEST_F(HeadsetFeatureUnitTest, StoredVolumeIsSentAgainAtTheNextStart) {
    ASSERT_EQ(PlugAndStart(headset), STATUS_SUCCESS);
    IUacLevel* volume = Volume(sim::BrandedHeadset::kRenderFeatureUnit);
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->SetLevel(0, -20 * kDb), STATUS_SUCCESS);
    volume->Release();
    std::string kept = SettingsPath();
    std::vector<std::pair<std::string, Bytes>> values;
    for (const std::string& name : host::Registry::ValueNames(kept)) {
        values.push_back({name, host::Registry::GetValue(kept, name)->data});
    }
    bus->Unplug(port);
    host::Clock::RunUntilQuiet();

    headset = std::make_shared<sim::BrandedHeadset>();
    ASSERT_EQ(DeviceVolume(1), -10 * 256);
    port = bus->Plug(headset);
    ASSERT_NE(port, nullptr);
    node = port->Node();
    ASSERT_NE(node, nullptr);
    for (const auto& [name, data] : values) {
        ASSERT_TRUE(
            host::Registry::SetValue(node->DriverKeyPath() + "\\Settings", name, REG_BINARY, data));
    }
    ASSERT_EQ(pnp->AddDevice(node, driver), STATUS_SUCCESS);
    ASSERT_EQ(pnp->Start(node), STATUS_SUCCESS);

    EXPECT_EQ(DeviceVolume(1), -20 * 256) << "stored volume not sent at start";
    EXPECT_EQ(DeviceVolume(2), -10 * 256);
    volume = Volume(sim::BrandedHeadset::kRenderFeatureUnit);
    ASSERT_NE(volume, nullptr);
    LONG level = 0;
    EXPECT_EQ(volume->GetLevel(0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -20 * kDb);
    volume->Release();
}

} // namespace feature_unit_headset_tests
} // namespace controls_test
