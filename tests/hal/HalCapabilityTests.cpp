// The HAL's capability answers per pin, and what it offers before it has engines.
#include "usb/UsbDeviceIds.h"
#include "usb/UsbHalUac1.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hal_test {
namespace {

// A HAL of its own (no outer unknown, no device): its device record stays zero, so
// every bit an answer shows comes from the pin's direction and kind.
class HalCapabilityTest : public ::testing::Test {
protected:
    CUsbHalUac1* Create(USHORT vendor, USHORT product) {
        PNONDELEGATINGUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateUsbHalUac1(&unknown, nullptr, vendor, product), STATUS_SUCCESS);
        m_unknown = unknown;
        return static_cast<CUsbHalUac1*>(static_cast<CUnknown*>(unknown));
    }
    void Release() {
        if (m_unknown != nullptr) {
            m_unknown->NonDelegatingRelease();
            m_unknown = nullptr;
        }
    }
    void TearDown() override { Release(); }

private:
    PNONDELEGATINGUNKNOWN m_unknown = nullptr;
};

TEST_F(HalCapabilityTest, MakersMicrophoneProductMarksOnlyItsCaptureMicrophone) {
    struct Case {
        USHORT vendor, product;
        ULONG direction, kind, mask;
    } cases[] = {
        {USB_VID_MAKER, USB_PID_MAKER_MIC_PRODUCT, AUDIO_HAL_DIRECTION_CAPTURE,
         TERMINAL_KIND_MICROPHONE, 0x800000},
        {USB_VID_MAKER, USB_PID_MAKER_MIC_PRODUCT, AUDIO_HAL_DIRECTION_RENDER,
         TERMINAL_KIND_MICROPHONE, 0},
        {USB_VID_MAKER, USB_PID_MAKER_MIC_PRODUCT, AUDIO_HAL_DIRECTION_CAPTURE,
         TERMINAL_KIND_HEADSET, 0},
        {USB_VID_BRANDED, USB_PID_BRANDED_HEADSET, AUDIO_HAL_DIRECTION_CAPTURE,
         TERMINAL_KIND_MICROPHONE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product << " direction "
                                        << c.direction << " kind " << c.kind);
        CUsbHalUac1* hal = Create(c.vendor, c.product);
        AUDIO_FEATURE_CAPS caps;
        std::memset(&caps, 0xCC, sizeof(caps));
        ASSERT_EQ(hal->GetCapabilities(c.direction, c.kind, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.FeatureMask, c.mask);
        EXPECT_EQ(caps.Value, 0u);
        EXPECT_EQ(caps.Reserved2, 0u) << "the record is not cleared";
        Release();
    }
}

TEST_F(HalCapabilityTest, NullRecordsAndMissingEnginesAreRefused) {
    CUsbHalUac1* hal = Create(USB_VID_BRANDED, USB_PID_BRANDED_HEADSET);
    EXPECT_EQ(hal->GetCapabilities(0, 0, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hal->GetCallbackObject(nullptr), STATUS_UNSUCCESSFUL);
    // Without engines there is nothing to re-create.
    EXPECT_EQ(hal->UpdateMiniports(3), STATUS_UNSUCCESSFUL);
    AUDIO_FEATURE_CAPS caps = {};
    EXPECT_EQ(hal->GetEngineCapabilities(5, &caps), STATUS_SUCCESS);
    // A status message before Initialize finds no entity.
    EXPECT_EQ(hal->NotifyControlChange(2), STATUS_NOT_FOUND);
    // Stop without a start has no thread to wait for.
    EXPECT_EQ(hal->Stop(), STATUS_SUCCESS);
}

} // namespace
} // namespace hal_test
