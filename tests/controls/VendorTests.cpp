// Vendor effect objects: the base keeps an enable byte it cannot send; the USB-bound
// object sends it as the control's channel-0 switch, caches and stores only what the
// device took, raises its change flags in any case, and answers IDspNode.
#include "ObjectsTestSupport.h"

#include "framework/IDspNode.h"
#include "framework/IUacEffect.h"
#include "usb/objects/UacVendorObject.h"
#include "usb/objects/UsbVendorObject.h"

namespace {

using namespace objects_test;

constexpr ULONG kVendorId = 12;
constexpr ULONG kControl = 0x8B;
const char* const kValueName = "Unit12_";

// The base object caches the byte even though SetEnable reports failure, so GetEnable then reads
// 1. A null out pointer gives STATUS_UNSUCCESSFUL here, while the USB-bound object gives
// STATUS_INVALID_PARAMETER. A two-value parameter range is refused both ways.
TEST(VendorObject, TheBaseKeepsTheByteButReportsThatNoDeviceTookIt) {
    Held<CUacVendorObject> vendor(kVendorId);
    ASSERT_EQ(vendor->Initialize(4), STATUS_SUCCESS);
    EXPECT_EQ(vendor->GetType(), ULONG(UAC_OBJECT_TYPE_EFFECT));
    EXPECT_EQ(vendor->SetEnable(1), STATUS_UNSUCCESSFUL);
    UCHAR enable = 0;
    EXPECT_EQ(vendor->GetEnable(&enable), STATUS_SUCCESS);
    EXPECT_EQ(enable, 1);
    EXPECT_EQ(vendor->GetEnable(nullptr), STATUS_UNSUCCESSFUL);
    ULONG values[2] = {};
    EXPECT_EQ(vendor->GetParameters(0, 2, values), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(vendor->SetParameters(0, 2, values), STATUS_INVALID_PARAMETER);
    // Preset to 9 so that a GetParameterCount which never wrote the count cannot pass as zero.
    ULONG count = 9;
    EXPECT_EQ(vendor->GetParameterCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// A vendor object on control 0x8B of a feature-unit entity whose device holds 0.
class UsbVendorTest : public ::testing::Test {
protected:
    // The fake entity reports 0 for the control until a test changes it.
    void SetUp() override { entity.switches[kControl] = 0; }
    void Bind() {
        ASSERT_EQ(vendor->InitializeUsb(&entity, kControl, device.Get()), STATUS_SUCCESS);
    }
    // TearDown runs before the fixture's members are destroyed, so this count is taken while
    // vendor still holds whatever it took at binding.
    void TearDown() override { EXPECT_EQ(entity.refs, 1u) << "entity interface not released"; }
    UCHAR Enable() {
        // 0xEE is neither 0 nor 1, so a GetEnable that leaves the byte untouched fails the
        // caller's comparison.
        UCHAR enable = 0xEE;
        EXPECT_EQ(vendor->GetEnable(&enable), STATUS_SUCCESS);
        return enable;
    }
    bool BothFlagsRaised() {
        // Both flags are taken before they are combined, because with `&&` a false first flag
        // would leave the second one raised for the next check.
        bool first = vendor->TakeChange(0), second = vendor->TakeChange(1);
        return first && second;
    }

    host::TestDeviceObject device;
    // Members are built in declaration order, so device must come before settings, which is
    // constructed from it.
    StoredSettings settings{device};
    FakeEntity entity;
    Held<CUsbVendorObject> vendor{kVendorId};
};

TEST_F(UsbVendorTest, AnEnableTheDeviceTookIsCachedStoredAndRaisesTheFlags) {
    Bind();
    EXPECT_FALSE(vendor->TakeChange(0)) << "flags raised by the initialisation";
    ASSERT_EQ(vendor->SetEnable(1), STATUS_SUCCESS);
    EXPECT_EQ(entity.switchesSent, (std::vector<std::pair<ULONG, UCHAR>>{{kControl, 1}}));
    EXPECT_EQ(Enable(), 1);
    EXPECT_EQ(settings.Stored(kValueName), (std::vector<uint8_t>{1}));
    EXPECT_TRUE(BothFlagsRaised());
    EXPECT_FALSE(vendor->TakeChange(0)) << "a taken flag stays raised";
}

// The stored 1 becomes the starting enable, so a refused 0 can be told apart from the cached and
// stored values, which must stay at 1.
TEST_F(UsbVendorTest, AnEnableTheDeviceRefusesStillRaisesTheFlagsButChangesNothingElse) {
    settings.Store(kValueName, {1});
    Bind();
    entity.setSwitchStatus = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(vendor->SetEnable(0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(BothFlagsRaised());
    EXPECT_EQ(Enable(), 1);
    EXPECT_EQ(settings.Stored(kValueName), (std::vector<uint8_t>{1}));
}

TEST_F(UsbVendorTest, TheStartingEnableIsTheStoredOneOverTheDevices) {
    struct Case {
        const char* name;
        std::optional<uint8_t> stored;
        bool deviceAnswers;
        UCHAR expected;
    };
    const Case cases[] = {
        {"device only", std::nullopt, true, 1},
        {"stored over the device", 0, true, 0},
        {"stored, device silent", 1, false, 1},
        {"neither", std::nullopt, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry is cleared for each case so that a value stored by an earlier case cannot
        // become this object's starting enable.
        host::Registry::Clear();
        // The device holds 1, so "stored over the device" (0) and "neither" (0) differ from a read
        // of the device.
        entity.switches[kControl] = 1;
        entity.getSwitchStatus = c.deviceAnswers ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        if (c.stored) {
            settings.Store(kValueName, {*c.stored});
        }
        // A new object is made per case because the starting enable is chosen during
        // InitializeUsb.
        Held<CUsbVendorObject> fresh(kVendorId);
        ASSERT_EQ(fresh->InitializeUsb(&entity, kControl, device.Get()), STATUS_SUCCESS);
        UCHAR enable = 0xEE;
        EXPECT_EQ(fresh->GetEnable(&enable), STATUS_SUCCESS);
        EXPECT_EQ(enable, c.expected);
        EXPECT_TRUE(entity.switchesSent.empty()) << "initialisation sent the enable";
    }
}

TEST_F(UsbVendorTest, ApplyResendsAndRefreshTakesTheDevicesByte) {
    Bind();
    ASSERT_EQ(vendor->SetEnable(1), STATUS_SUCCESS);
    vendor->TakeChange(0);
    vendor->TakeChange(1);
    // Apply sends the cached 1 a second time, so switchesSent grows from the one entry of
    // SetEnable to two.
    EXPECT_EQ(vendor->ApplyToDevice(), STATUS_SUCCESS);
    EXPECT_EQ(entity.switchesSent.size(), 2u);
    EXPECT_EQ(entity.switchesSent[1], std::make_pair(kControl, UCHAR(1)));
    // The flags are cleared here so that BothFlagsRaised below reflects only the refresh.
    vendor->TakeChange(0);
    vendor->TakeChange(1);

    entity.switches[kControl] = 0; // changed on the device
    EXPECT_EQ(vendor->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(Enable(), 0);
    EXPECT_EQ(settings.Stored(kValueName), (std::vector<uint8_t>{0}));
    EXPECT_TRUE(BothFlagsRaised());

    // A failed read returns the entity's status and raises no flag, as the next check shows.
    entity.getSwitchStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(vendor->RefreshFromDevice(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(vendor->TakeChange(0)) << "a failed read raised the flags";
}

TEST_F(UsbVendorTest, AnEntityWithoutSwitchesIsRefusedAndANullReadIsInvalid) {
    // The entity refuses the switch interface, so binding is declined with STATUS_NOT_SUPPORTED.
    // GetEnable on the unbound object still rejects a null pointer.
    entity.refused = {&IID_IUacFeatureSwitch};
    EXPECT_EQ(vendor->InitializeUsb(&entity, kControl, device.Get()), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(vendor->GetEnable(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbVendorTest, TheObjectIsAProcessingNodeThatLeavesTheAudioAlone) {
    Bind();
    PVOID face = nullptr;
    ASSERT_EQ(vendor->NonDelegatingQueryInterface(IID_IDspNode, &face), STATUS_SUCCESS);
    IDspNode* node = static_cast<IDspNode*>(face);
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = 48000;
    EXPECT_EQ(node->SetFormat(&format), STATUS_SUCCESS);
    EXPECT_EQ(node->SetFormat(nullptr), STATUS_INVALID_PARAMETER);
    float left[4] = {0.5f, -0.5f, 0.25f, 1.0f}, right[4] = {1, 2, 3, 4};
    float* channels[2] = {left, right};
    EXPECT_FALSE(node->ChangesAudio()) << "the engine would convert for a node that does nothing";
    // Process returns success and leaves the samples as they were, matching ChangesAudio's false.
    EXPECT_EQ(node->Process(&format, channels, 4), STATUS_SUCCESS);
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(right[3], 4.0f);
    EXPECT_EQ(node->Reset(&format, channels, 4), STATUS_SUCCESS);
    // The node and the effect face are one object.
    PVOID effect = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_IUacEffect, &effect), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IUacEffect*>(effect), static_cast<IUacEffect*>(vendor.get()));
    // Each successful QueryInterface added a reference, so both faces are released to keep the
    // entity and object counts balanced.
    static_cast<IUacEffect*>(effect)->Release();
    node->Release();
}

} // namespace
