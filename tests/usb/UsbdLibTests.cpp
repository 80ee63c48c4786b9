// The USBD library: interface lookup in a configuration descriptor, descriptor
// search, and the select-configuration request it builds; every walk bounded.
#include "UsbTestSupport.h"

namespace {

using usbtest::Bytes;

// The returned pointer aliases the vector's storage, so the vector must outlive it and must not be
// resized.
PUSB_CONFIGURATION_DESCRIPTOR Config(Bytes& bytes) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// Interfaces numbered 0, 1 and 3; interface 1 has two alternate settings.
Bytes GappedConfiguration() {
    return {9, 2, 59, 0,    3, 1, 0, 0x80, 50,   9,    4,    0,    0,    0, 1,
            1, 0, 0,  9,    4, 1, 0, 0,    1,    2,    0,    0,    9,    4, 1,
            1, 1, 1,  2,    0, 0, 7, 5,    0x01, 0x09, 0xC0, 0x00, 1,    9, 4,
            3, 0, 1,  0xFF, 0, 0, 0, 7,    5,    0x81, 0x03, 0x08, 0x00, 4};
}

// Each argument of -1 matches anything. The expected offsets are byte positions in
// GappedConfiguration, and -1 there means no match.
TEST(UsbdLib, InterfaceLookupMatchesEveryArgumentThatIsNotMinusOne) {
    Bytes bytes = GappedConfiguration();
    PUSB_CONFIGURATION_DESCRIPTOR c = Config(bytes);
    struct Case {
        LONG number, alternate, cls, subClass;
        ptrdiff_t offset; // -1: not found
    } cases[] = {
        {0, 0, -1, -1, 9},      {1, 0, -1, -1, 18}, {1, 1, -1, -1, 27}, {3, -1, -1, -1, 43},
        {2, -1, -1, -1, -1},    {-1, -1, 1, 1, 9},  {-1, -1, 1, 2, 18}, {-1, 1, 1, 2, 27},
        {-1, -1, 0xFF, -1, 43}, {1, 2, -1, -1, -1},
    };
    for (const Case& k : cases) {
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(c, c, k.number, k.alternate, k.cls, k.subClass, -1);
        // A found descriptor is turned back into its byte offset so that it can be compared with
        // the table.
        ptrdiff_t offset = found ? reinterpret_cast<uint8_t*>(found) - bytes.data() : -1;
        EXPECT_EQ(offset, k.offset) << "interface " << k.number << " alternate " << k.alternate
                                    << " class " << k.cls << " subclass " << k.subClass;
    }
    // A start position past an interface finds the next match only.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, bytes.data() + 19, -1, -1, 1, 2, -1),
              reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 27));
}

TEST(UsbdLib, WalksStopAtTheTotalLengthAndAtAMalformedDescriptor) {
    Bytes bytes = GappedConfiguration();
    PUSB_CONFIGURATION_DESCRIPTOR c = Config(bytes);
    // Interface 3 lies beyond a shortened total length.
    c->wTotalLength = 43;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 3, -1, -1, -1, -1), nullptr);
    c->wTotalLength = 59;
    // A zero bLength ends the walk instead of looping or reading past it.
    bytes[18] = 0;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 1, 1, -1, -1, -1), nullptr);
    EXPECT_NE(USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1), nullptr);
    // A descriptor whose bLength runs past the end is not returned.
    bytes[18] = 9;
    // An endpoint at 52 claiming 200 bytes would run past byte 59. A search from 37 therefore
    // finds nothing, while the endpoint at 36 is still returned.
    bytes[52] = 200;
    EXPECT_EQ(USBD_ParseDescriptors(bytes.data(), 59, bytes.data(), USB_ENDPOINT_DESCRIPTOR_TYPE),
              reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(bytes.data() + 36));
    EXPECT_EQ(
        USBD_ParseDescriptors(bytes.data(), 59, bytes.data() + 37, USB_ENDPOINT_DESCRIPTOR_TYPE),
        nullptr);
    // A configuration shorter than its own header has no interfaces.
    c->wTotalLength = 4;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, -1, -1, -1), nullptr);
}

TEST(UsbdLib, ConfigurationRequestHoldsOneSizedRecordPerListedInterface) {
    Bytes bytes = GappedConfiguration();
    PUSB_CONFIGURATION_DESCRIPTOR c = Config(bytes);
    // The all-zero fourth entry ends the list that the library reads.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, 1, 1, -1, -1, -1);
    list[2].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, 3, 0, -1, -1, -1);
    PURB urb = USBD_CreateConfigurationRequestEx(c, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // The size covers 3 interfaces with 2 pipes in total, from pipe counts 0, 1 and 1.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 2));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, c);
    const uint8_t pipes[] = {0, 1, 1};
    const uint8_t numbers[] = {0, 1, 3};
    // The records are packed one after another from the Interface field. Each entry's Interface
    // pointer must land on the next record, and the last record must end exactly at the URB's
    // length.
    auto* expected = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    for (int i = 0; i < 3; ++i) {
        PUSBD_INTERFACE_INFORMATION record = list[i].Interface;
        ASSERT_EQ(reinterpret_cast<uint8_t*>(record), expected) << "record " << i;
        EXPECT_EQ(record->Length, GET_USBD_INTERFACE_SIZE(pipes[i]));
        EXPECT_EQ(record->InterfaceNumber, numbers[i]);
        EXPECT_EQ(record->NumberOfPipes, pipes[i]);
        for (ULONG p = 0; p < record->NumberOfPipes; ++p) {
            EXPECT_EQ(record->Pipes[p].MaximumTransferSize,
                      ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
        }
        expected += record->Length;
    }
    EXPECT_EQ(expected, reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length);
    // The URB comes from the library's pool allocation and is released here.
    ExFreePool(urb);

    USBD_INTERFACE_LIST_ENTRY empty[1] = {};
    // A list whose first entry is already the terminator builds no request.
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(c, empty), nullptr);
}

TEST(UsbdLib, InterfaceLengthCoversItsEndpointsUpToTheNextInterface) {
    Bytes bytes = GappedConfiguration();
    auto* alternate1 = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 27);
    // The length runs from the interface to the next interface descriptor or to the end: a 9-byte
    // interface plus one 7-byte endpoint gives 16.
    EXPECT_EQ(USBD_GetInterfaceLength(alternate1, bytes.data() + bytes.size()), 16u);
    auto* last = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 43);
    EXPECT_EQ(USBD_GetInterfaceLength(last, bytes.data() + bytes.size()), 16u);
    // An endpoint that runs past the end of the buffer is not counted.
    EXPECT_EQ(USBD_GetInterfaceLength(last, bytes.data() + 55), 9u);
}

} // namespace
