// Device interfaces: registration, the symbolic link's form, enabling and
// disabling, the host's table, and what removal leaves.
#include "IoTestDriver.h"
#include "WideText.h"

#include "kernel/host/HostIo.h"
#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

namespace {

using iotest::TestDriver;

// KSCATEGORY_AUDIO.
const GUID kAudio = {0x6994ad04, 0x93ef, 0x11d0, {0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
// KSCATEGORY_RENDER.
const GUID kRender = {0x65e8773e, 0x8f56, 0x11d0, {0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};

// A symbolic link name that frees itself.
struct Link {
    // Zero-initialised, so the destructor frees only a buffer that a successful registration
    // filled in.
    UNICODE_STRING name{};
    ~Link() {
        // A failed registration leaves Buffer null, and then nothing is freed.
        if (name.Buffer) {
            RtlFreeUnicodeString(&name);
        }
    }
    std::string Text() const { return widetext::Utf8(name); }
};

// Fixture that plugs and starts one USB node with the default instance, which shows as "0001" in
// every link.
class DeviceInterfaceTest : public testing::Test {
protected:
    void SetUp() override {
        TestDriver::Reset();
        ASSERT_EQ(pnp.LoadDriver(TestDriver::DriverEntry, "IoTest", &driver), STATUS_SUCCESS);
        node = pnp.Plug(iotest::UsbNode(), driver);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
    }

    // A null reference passes no reference string at all, rather than an empty one. A null device
    // means the node's PDO. text must outlive the call, because referenceString points into it.
    NTSTATUS Register(const GUID& guid, const char* reference, Link& link,
                      PDEVICE_OBJECT device = nullptr) {
        std::u16string text = widetext::Utf16(reference ? reference : "");
        UNICODE_STRING referenceString;
        RtlInitUnicodeString(&referenceString, widetext::W(text));
        return IoRegisterDeviceInterface(device ? device : node->Pdo(), &guid,
                                         reference ? &referenceString : nullptr, &link.name);
    }

    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
};

TEST_F(DeviceInterfaceTest, RegisteredInterfaceHasThePlatformsLinkFormAndStartsDisabled) {
    Link link;
    ASSERT_EQ(Register(kAudio, "Wave", link), STATUS_SUCCESS);
    EXPECT_EQ(link.Text(), "\\??\\USB#VID_1234&PID_5678#0001#"
                           "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave");
    // Reads the WCHAR just past Length, which must be a terminator inside the buffer.
    EXPECT_EQ(link.name.Buffer[link.name.Length / sizeof(WCHAR)], 0) << "the link is terminated";

    std::vector<host::DeviceInterface> table = host::DeviceInterfaces(kAudio);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].symbolicLink, link.Text());
    EXPECT_EQ(table[0].referenceString, "Wave");
    EXPECT_EQ(table[0].pdo, node->Pdo());
    // Registration alone leaves the interface disabled; only IoSetDeviceInterfaceState enables it.
    EXPECT_FALSE(table[0].enabled);

    Link again;
    ASSERT_EQ(Register(kAudio, "Wave", again), STATUS_SUCCESS);
    // The second registration gives an equal string in its own buffer, which its own Link frees.
    EXPECT_EQ(again.Text(), link.Text());
    EXPECT_EQ(host::DeviceInterfaces(kAudio).size(), 1u) << "registering twice adds nothing";

    Link plain;
    // With no reference string, the link ends at the closing brace with no trailing backslash.
    ASSERT_EQ(Register(kRender, nullptr, plain), STATUS_SUCCESS);
    EXPECT_EQ(plain.Text(), "\\??\\USB#VID_1234&PID_5678#0001#"
                            "{65e8773e-8f56-11d0-a3b9-00a0c9223196}");
}

TEST_F(DeviceInterfaceTest, EnablingAndDisablingShowInTheTable) {
    Link link;
    ASSERT_EQ(Register(kAudio, "Topology", link), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link.name, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(host::FindDeviceInterface(link.Text())->enabled);
    // Enabling an interface that is already enabled fails with this status and leaves it enabled;
    // the disable that follows still succeeds.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link.name, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link.name, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(host::FindDeviceInterface(link.Text())->enabled);
}

TEST_F(DeviceInterfaceTest, UnknownOrEmptyLinkIsNotFound) {
    std::u16string unknown = widetext::Utf16("\\??\\USB#VID_1234&PID_5678#0001#{00000000-0000-"
                                             "0000-0000-000000000000}");
    // The cases are a well-formed link for a GUID never registered, a zero-length string with a
    // null buffer, and an empty string.
    UNICODE_STRING cases[3];
    RtlInitUnicodeString(&cases[0], widetext::W(unknown));
    cases[1] = {0, 0, nullptr};
    RtlInitUnicodeString(&cases[2], L"");
    for (UNICODE_STRING& link : cases) {
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_NOT_FOUND)
            << widetext::Utf8(link);
    }
}

TEST_F(DeviceInterfaceTest, OnlyAPdoRegistersInterfaces) {
    Link link;
    // node->Top() is in the device's stack but is not its PDO; link.name stays untouched on
    // failure.
    EXPECT_EQ(Register(kAudio, "Wave", link, node->Top()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(link.name.Buffer, nullptr);
    // A backslash in the reference string is refused with the same status.
    EXPECT_EQ(Register(kAudio, "Wave\\Sub", link), STATUS_INVALID_DEVICE_REQUEST)
        << "a reference string holds no path separator";
}

TEST_F(DeviceInterfaceTest, ListingGivesEnabledLinksAndInactiveOnesWhenAsked) {
    Link wave, topology;
    ASSERT_EQ(Register(kAudio, "Wave", wave), STATUS_SUCCESS);
    ASSERT_EQ(Register(kAudio, "Topology", topology), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&wave.name, TRUE), STATUS_SUCCESS);
    // Flags 0 list only the enabled Wave link; DEVICE_INTERFACE_INCLUDE_NONACTIVE also lists the
    // disabled Topology link, after Wave, in the order they were registered.
    struct Case {
        ULONG flags;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {wave.Text()}},
        {DEVICE_INTERFACE_INCLUDE_NONACTIVE, {wave.Text(), topology.Text()}},
    };
    for (const Case& c : cases) {
        PZZWSTR list = nullptr;
        // A null PDO asks for interfaces of the class on every device.
        ASSERT_EQ(IoGetDeviceInterfaces(&kAudio, nullptr, c.flags, &list), STATUS_SUCCESS);
        std::vector<std::string> links;
        // The list is a run of terminated strings that ends with an empty one; the loop stops when
        // entry reaches that final zero.
        for (PWCH entry = list; *entry;) {
            size_t length = 0;
            while (entry[length]) {
                ++length;
            }
            links.push_back(widetext::Utf8(entry, length));
            // Steps past the string and its terminator to the next entry.
            entry += length + 1;
        }
        // The caller owns the list and frees it with ExFreePool.
        ExFreePool(list);
        EXPECT_EQ(links, c.expected) << "flags " << c.flags;
    }
}

TEST_F(DeviceInterfaceTest, InterfaceKeyLivesUnderTheDeviceClasses) {
    Link link;
    ASSERT_EQ(Register(kAudio, "Wave", link), STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link.name, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_TRUE(host::Registry::KeyExists(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
        "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\##?#USB#VID_1234&PID_5678#0001#"
        "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\#Wave\\Device Parameters"));
}

TEST_F(DeviceInterfaceTest, RemovingTheDeviceDropsItsInterfaces) {
    Link link;
    ASSERT_EQ(Register(kAudio, "Wave", link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link.name, TRUE), STATUS_SUCCESS);
    // Removal takes the interface out of the table even though it was enabled; link.name is still
    // the test's own buffer, freed by its destructor.
    ASSERT_EQ(pnp.Remove(node), STATUS_SUCCESS);
    EXPECT_TRUE(host::DeviceInterfaces(kAudio).empty());
    EXPECT_EQ(IoSetDeviceInterfaceState(&link.name, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
