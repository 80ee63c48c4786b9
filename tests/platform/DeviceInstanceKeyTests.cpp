// The device's instance key as a driver finds it: the hardware IDs as a multi-string,
// the instance name from the current hardware profile's key, and the instance key under
// the enumeration tree, which ZwOpenKey opens and ZwSetValueKey writes.
#include "IoTestDriver.h"
#include "WideText.h"

#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using iotest::TestDriver;

// Fixture that resets the test driver, loads it as "IoTest" through its own PnpManager and plugs
// one USB node with the instance "0007"; the node is not started here.
class DeviceInstanceKeyTest : public testing::Test {
protected:
    void SetUp() override {
        TestDriver::Reset();
        // An ASSERT failure in SetUp skips the test body, so no test runs with a null driver or
        // node.
        ASSERT_EQ(pnp.LoadDriver(TestDriver::DriverEntry, "IoTest", &driver), STATUS_SUCCESS);
        node = pnp.Plug(iotest::UsbNode("0007"), driver);
        ASSERT_NE(node, nullptr);
    }

    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
};

// The strings of a REG_MULTI_SZ buffer, up to the empty one that ends it.
std::vector<std::string> MultiString(const std::vector<WCHAR>& buffer) {
    std::vector<std::string> strings;
    std::u16string current;
    for (WCHAR c : buffer) {
        if (c != 0) {
            current.push_back(static_cast<char16_t>(c));
            continue;
        }
        if (current.empty()) {
            break;
        }
        // The reinterpret_cast is needed because WCHAR and char16_t are distinct types; c_str
        // supplies the terminator.
        strings.push_back(widetext::Utf8(reinterpret_cast<const WCHAR*>(current.c_str())));
        current.clear();
    }
    return strings;
}

// A REG_SZ value as UTF-8, or "<none>".
std::string StringValue(const std::string& path, const std::string& name) {
    std::optional<host::RegistryValue> value = host::Registry::GetValue(path, name);
    if (!value.has_value() || value->type != REG_SZ) {
        return "<none>";
    }
    // The byte size is divided into UTF-16 units, dropping any odd byte. "Probe text" stored with
    // its terminator is 22 bytes, which gives 11 units.
    std::u16string text(value->data.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), value->data.data(), text.size() * sizeof(char16_t));
    return widetext::Utf8(widetext::W(text));
}

TEST_F(DeviceInstanceKeyTest, HardwareIdsReadAsAMultiStringAfterASizeQuery) {
    ULONG length = 0;
    // The size query passes no buffer and zero length; it fails with STATUS_BUFFER_TOO_SMALL and
    // sets length to the bytes needed.
    ASSERT_EQ(IoGetDeviceProperty(node->Pdo(), DevicePropertyHardwareID, 0, nullptr, &length),
              STATUS_BUFFER_TOO_SMALL);
    // length is in bytes, so it is divided into WCHAR elements for the buffer.
    std::vector<WCHAR> buffer(length / sizeof(WCHAR));
    ASSERT_EQ(
        IoGetDeviceProperty(node->Pdo(), DevicePropertyHardwareID, length, buffer.data(), &length),
        STATUS_SUCCESS);
    // The final zero is the empty string's terminator, after each ID's own terminator.
    EXPECT_EQ(buffer.back(), 0) << "the list ends with an empty string";
    // Both IDs are expected, the one with the revision first, and nothing else.
    EXPECT_EQ(MultiString(buffer), (std::vector<std::string>{"USB\\VID_1234&PID_5678&REV_0100",
                                                             "USB\\VID_1234&PID_5678"}));
}

TEST_F(DeviceInstanceKeyTest, HardwareProfileKeyIsNamedAfterTheInstance) {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(node->Pdo(),
                                      PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                      KEY_READ, &key),
              STATUS_SUCCESS);
    ULONG length = 0;
    // The same two-step pattern: the first call only learns the size of the key information.
    EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, nullptr, 0, &length), STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> buffer(length);
    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), length, &length), STATUS_SUCCESS);
    ZwClose(key);
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer.data());
    // NameLength is in bytes and Name is not terminated, so the string is built from the count.
    std::u16string name(reinterpret_cast<const char16_t*>(info->Name),
                        info->NameLength / sizeof(WCHAR));
    // The last component of the key's name is the instance given to UsbNode in SetUp.
    EXPECT_EQ(widetext::Utf8(widetext::W(name)), "0007");
}

TEST_F(DeviceInstanceKeyTest, InstanceKeyUnderTheEnumerationTreeTakesAValue) {
    // The instance key sits under the hardware ID without its revision, followed by the instance.
    std::u16string path = widetext::Utf16(
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678"
        "\\0007");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, widetext::W(path));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_SET_VALUE, &attributes), STATUS_SUCCESS);
    std::u16string text = widetext::Utf16("Probe text");
    std::u16string valueName = widetext::Utf16("FriendlyName");
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, widetext::W(valueName));
    // The size is in bytes and includes the terminator: (10 + 1) units of WCHAR for "Probe text".
    EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_SZ, widetext::W(text),
                            ULONG((text.size() + 1) * sizeof(WCHAR))),
              STATUS_SUCCESS);
    ZwClose(key);
    // Reading through the node's own DeviceKeyPath shows that ZwOpenKey reached the key the node
    // uses.
    EXPECT_EQ(StringValue(node->DeviceKeyPath(), "FriendlyName"), "Probe text");

    // An ID under which no instance key exists is not created by opening it.
    std::u16string missing = widetext::Utf16("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum"
                                             "\\USB\\VID_1234&PID_5678&REV_0100\\0007");
    // attributes still points at name, so re-pointing name is enough to open another path.
    RtlInitUnicodeString(&name, widetext::W(missing));
    // The ID with the revision is one of the device's hardware IDs, yet no instance key exists
    // under it, and opening it does not make one.
    EXPECT_EQ(ZwOpenKey(&key, KEY_SET_VALUE, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
