// What the device object makes of the descriptors a device sends: hostile ones stop the
// start before any configuration is selected; a configuration with a gap in its
// interface numbers is selected with its interfaces in order.
#include "support/usbbench/UsbDeviceFixture.h"

#include "sim/BrandedHeadset.h"

namespace usbdevice_test {
namespace {

// The headset's descriptors with every interface descriptor numbered `from` renumbered.
sim::DescriptorSet RenumberInterface(sim::DescriptorSet set, uint8_t from, uint8_t to) {
    sim::Bytes& configuration = set.configurations[0];
    for (size_t offset = 0; offset + 2 < configuration.size() && configuration[offset] >= 2;
         offset += configuration[offset]) {
        if (configuration[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
            configuration[offset + 2] == from) {
            configuration[offset + 2] = to;
        }
    }
    return set;
}

// The first descriptor of `type` in the headset's configuration.
size_t FirstOf(const sim::Bytes& configuration, uint8_t type) {
    for (size_t offset = 0; offset + 1 < configuration.size(); offset += configuration[offset]) {
        if (configuration[offset + 1] == type) {
            return offset;
        }
    }
    ADD_FAILURE() << "no descriptor of type " << int(type);
    return 0;
}

TEST_F(UsbDeviceTest, HostileDescriptorsStopTheStartBeforeAnyConfigurationIsSelected) {
    struct Case {
        const char* name;
        std::function<void(sim::DescriptorSet&)> alter;
        // A fault the device injects instead (on its reply to a request).
        std::function<void(sim::UsbSimDevice&)> fault;
    };
    const Case cases[] = {
        {"device descriptor cut to 17 bytes", nullptr,
         [](sim::UsbSimDevice& device) {
             device.ShortReply({.request = USB_REQUEST_GET_DESCRIPTOR, .value = 0x0100}, 17);
         }},
        {"device descriptor of another type",
         [](sim::DescriptorSet& set) { set.device[1] = USB_INTERFACE_DESCRIPTOR_TYPE; }, nullptr},
        {"configuration header cut to 8 bytes", nullptr,
         [](sim::UsbSimDevice& device) {
             device.ShortReply({.request = USB_REQUEST_GET_DESCRIPTOR, .value = 0x0200}, 8);
         }},
        {"wTotalLength beyond the bytes the device sends",
         [](sim::DescriptorSet& set) { set.configurations[0][2] += 16; }, nullptr},
        {"wTotalLength below 9",
         [](sim::DescriptorSet& set) {
             set.configurations[0][2] = 7;
             set.configurations[0][3] = 0;
         },
         nullptr},
        {"an endpoint descriptor with bLength 0",
         [](sim::DescriptorSet& set) {
             sim::Bytes& configuration = set.configurations[0];
             configuration[FirstOf(configuration, USB_ENDPOINT_DESCRIPTOR_TYPE)] = 0;
         },
         nullptr},
        {"more interfaces announced than held",
         [](sim::DescriptorSet& set) { set.configurations[0][4] += 1; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DescriptorSet set = sim::BrandedHeadset::MakeDescriptors();
        if (c.alter) {
            c.alter(set);
        }
        auto device = std::make_shared<sim::UsbSimDevice>(set, host::UsbSpeed::Full);
        if (c.fault) {
            c.fault(*device);
        }
        EXPECT_NE(PlugAndStart(device), STATUS_SUCCESS);
        int number = port->Number();
        auto selects = bus->Log().Find([number](const host::UsbTrafficEntry& entry) {
            return entry.port == number && entry.function == URB_FUNCTION_SELECT_CONFIGURATION;
        });
        EXPECT_TRUE(selects.empty()) << "a configuration was selected";
        EXPECT_EQ(port->Configuration(), 0);
        EXPECT_EQ(bench.devicesAlive, 0);
    }
}

// Interfaces 0, 1 and 3: the search runs past the missing 2 and selects all three in
// order, each with alternate setting 0.
TEST_F(UsbDeviceTest, InterfacesNumberedWithAGapAreSelectedInOrder) {
    sim::DescriptorSet set = RenumberInterface(sim::BrandedHeadset::MakeDescriptors(), 2, 3);
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::UsbSimDevice>(set, host::UsbSpeed::Full)),
              STATUS_SUCCESS);

    ASSERT_EQ(Device()->InterfaceCount(), 3u);
    const UCHAR expected[] = {0, 1, 3};
    for (ULONG i = 0; i < 3; ++i) {
        const USBD_INTERFACE_INFORMATION* record = Device()->InterfaceRecord(i);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->InterfaceNumber, expected[i]) << "record " << i;
        EXPECT_EQ(record->AlternateSetting, 0) << "record " << i;
        EXPECT_GE(record->Length, FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes));
    }
    EXPECT_EQ(port->Configuration(), set.configurations[0][5]);
    EXPECT_EQ(Usb()->GetControlInterfaceNumber(), sim::BrandedHeadset::kControlInterface);
}

} // namespace
} // namespace usbdevice_test
