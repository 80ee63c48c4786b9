// PcNewRegistryKey and IRegistryKey: the driver software key of a device and
// the subkeys a driver makes below it.
#include "RegistryFixture.h"

#include "kernel/ObjectManager.h"
#include "kernel/host/HostDevice.h"
#include "kernel/host/HostPool.h"

#include <portcls.h>

namespace {

using host::Registry;
using host::RegistryOperation;
using host::TestDeviceObject;
using registrytest::CountedString;

// Releases the reference it holds when the test lets go of it.
class KeyRef {
public:
    // Owns one reference to a registry key object and releases it when reset or destroyed.
    KeyRef() = default;
    ~KeyRef() { Reset(); }
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;

    // Releases the reference held before the call fills the slot again, so reopening into the same
    // KeyRef drops the earlier key.
    PREGISTRYKEY* Out() {
        Reset();
        return &m_key;
    }
    PREGISTRYKEY operator->() const { return m_key; }
    PREGISTRYKEY get() const { return m_key; }
    void Reset() {
        if (m_key) {
            m_key->Release();
            m_key = nullptr;
        }
    }

private:
    PREGISTRYKEY m_key = nullptr;
};

// The tag as PcNewRegistryKey writes it in source.
const uint32_t kKeyTag = 'RgCP';

class RegistryKeyTest : public registrytest::RegistryFixture {
protected:
    // Asks for the driver key of the device with no subdevice, no object attributes and no create
    // options.
    NTSTATUS OpenDriverKey(KeyRef& key, PDEVICE_OBJECT device, ULONG* disposition = nullptr) {
        return PcNewRegistryKey(key.Out(), nullptr, DriverRegistryKey, KEY_ALL_ACCESS, device,
                                nullptr, nullptr, 0, disposition);
    }
};

TEST_F(RegistryKeyTest, DriverKeyIsCreatedOnFirstOpenAndOpenedAfterwards) {
    TestDeviceObject device;
    // The key does not exist before the first open.
    ASSERT_FALSE(Registry::KeyExists(device.DriverKeyPath()));
    KeyRef key;
    ULONG disposition = 0;
    ASSERT_EQ(OpenDriverKey(key, device.Get(), &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(Registry::KeyExists(device.DriverKeyPath()));
    // Reopening into the same KeyRef releases the first key object, but the registry key stays, so
    // the disposition now says opened.
    ASSERT_EQ(OpenDriverKey(key, device.Get(), &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
}

TEST_F(RegistryKeyTest, EachDeviceHasItsOwnDriverKey) {
    // Held on the heap so it can be destroyed halfway through the test.
    auto first = std::make_unique<TestDeviceObject>();
    TestDeviceObject second;
    // Instances are numbered in creation order below the media class key: the first device gets
    // 0000, the second 0001.
    EXPECT_EQ(first->DriverKeyPath(), std::string(host::kMediaClassKey) + "\\0000");
    EXPECT_EQ(second.DriverKeyPath(), std::string(host::kMediaClassKey) + "\\0001");
    // Looking the path up from the device pointer gives the same answer as the object itself.
    EXPECT_EQ(host::DriverKeyPath(second.Get()), second.DriverKeyPath());

    CountedString name("FriendlyName");
    uint8_t one = 1;
    uint8_t two = 2;
    KeyRef firstKey;
    KeyRef secondKey;
    ASSERT_EQ(OpenDriverKey(firstKey, first->Get()), STATUS_SUCCESS);
    ASSERT_EQ(OpenDriverKey(secondKey, second.Get()), STATUS_SUCCESS);
    ASSERT_EQ(firstKey->SetValueKey(name.get(), REG_BINARY, &one, 1), STATUS_SUCCESS);
    ASSERT_EQ(secondKey->SetValueKey(name.get(), REG_BINARY, &two, 1), STATUS_SUCCESS);
    // Each key wrote under its own device's path, so the two values stay apart.
    EXPECT_EQ(Registry::GetValue(first->DriverKeyPath(), "FriendlyName")->data,
              std::vector<uint8_t>{1});
    EXPECT_EQ(Registry::GetValue(second.DriverKeyPath(), "FriendlyName")->data,
              std::vector<uint8_t>{2});

    // A device made after the first went away takes its free instance, and its values.
    std::string firstPath = first->DriverKeyPath();
    PDEVICE_OBJECT gone = first->Get();
    first.reset();
    // Once destroyed, the device pointer maps to no path.
    EXPECT_EQ(host::DriverKeyPath(gone), "") << "a destroyed device is still known";
    TestDeviceObject third;
    // The new device reuses the free instance 0000, and with it the registry key the first device
    // left behind, value included.
    EXPECT_EQ(third.DriverKeyPath(), firstPath);
    EXPECT_TRUE(Registry::GetValue(third.DriverKeyPath(), "FriendlyName").has_value());
}

TEST_F(RegistryKeyTest, NewSubKeyCreatesSettingsUnderTheDriverKey) {
    TestDeviceObject device;
    KeyRef driverKey;
    ASSERT_EQ(OpenDriverKey(driverKey, device.Get()), STATUS_SUCCESS);
    CountedString settingsName("Settings");
    KeyRef settings;
    ULONG disposition = 0;
    // Made below the driver key's handle, so the subkey lands at the driver key path plus
    // "\\Settings".
    ASSERT_EQ(driverKey->NewSubKey(settings.Out(), nullptr, KEY_ALL_ACCESS, settingsName.get(),
                                   REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));

    CountedString valueName("Unit5Headphones0");
    uint8_t level[4] = {0x00, 0x10, 0xFF, 0x7F};
    ASSERT_EQ(settings->SetValueKey(valueName.get(), REG_BINARY, level, sizeof(level)),
              STATUS_SUCCESS);
    auto stored = Registry::GetValue(device.DriverKeyPath() + "\\Settings", "Unit5Headphones0");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, uint32_t(REG_BINARY));
    EXPECT_EQ(stored->data, std::vector<uint8_t>(level, level + 4));

    // Opened again without asking for the disposition, it reads the value back.
    KeyRef again;
    // Zero options and a null disposition are accepted when reopening an existing subkey.
    ASSERT_EQ(
        driverKey->NewSubKey(again.Out(), nullptr, KEY_ALL_ACCESS, settingsName.get(), 0, nullptr),
        STATUS_SUCCESS);
    // Aligned because the bytes are read back as information structures.
    alignas(8) uint8_t buffer[32];
    ULONG length = 0;
    ASSERT_EQ(again->QueryValueKey(valueName.get(), KeyValuePartialInformation, buffer,
                                   sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    // DataLength counts the four bytes written, not the buffer size.
    EXPECT_EQ(info->DataLength, 4u);
    EXPECT_EQ(std::vector<uint8_t>(info->Data, info->Data + 4), stored->data);

    // The key holds one value, at index 0, so index 1 is past the end.
    ASSERT_EQ(
        again->EnumerateValueKey(1, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
        STATUS_NO_MORE_ENTRIES);
    ASSERT_EQ(driverKey->EnumerateKey(0, KeyBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* subkey = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    // NameLength is in bytes; halving it gives UTF-16 units.
    EXPECT_EQ(widetext::Utf8(subkey->Name, subkey->NameLength / 2), "Settings");
}

TEST_F(RegistryKeyTest, GeneralKeyOpensTheNamedKey) {
    Registry::SetDword("\\Registry\\Machine\\Software\\Vendor", "Level", 5);
    CountedString name("\\Registry\\Machine\\Software\\Vendor");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    KeyRef key;
    ULONG disposition = 0;
    // A general key is named through the object attributes and needs no device.
    ASSERT_EQ(PcNewRegistryKey(key.Out(), nullptr, GeneralRegistryKey, KEY_READ, nullptr, nullptr,
                               &attributes, 0, &disposition),
              STATUS_SUCCESS);
    // SetDword already made the key, so it is opened, not created.
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    alignas(8) uint8_t buffer[64];
    ULONG length = 0;
    ASSERT_EQ(key->QueryKey(KeyFullInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    // The one value SetDword wrote.
    EXPECT_EQ(reinterpret_cast<KEY_FULL_INFORMATION*>(buffer)->Values, 1u);
}

TEST_F(RegistryKeyTest, UnsupportedRequestsAreInvalidAndOpenNothing) {
    TestDeviceObject device;
    DEVICE_OBJECT unknownDevice{};
    int subDevice = 0;
    struct Case {
        const char* label;
        ULONG type;
        PVOID device;
        PVOID subDevice;
    } cases[] = {
        {"a subdevice", DriverRegistryKey, device.Get(), &subDevice},
        {"the device key", DeviceRegistryKey, device.Get(), nullptr},
        {"the hardware profile key", HwProfileRegistryKey, device.Get(), nullptr},
        {"a device interface key", DeviceInterfaceRegistryKey, device.Get(), nullptr},
        {"an unknown key type", 77, device.Get(), nullptr},
        {"a device the host does not know", DriverRegistryKey, &unknownDevice, nullptr},
        {"no device", DriverRegistryKey, nullptr, nullptr},
        {"a general key without a name", GeneralRegistryKey, nullptr, nullptr},
    };
    // Baseline, so the check after the loop shows whether any case left a key handle open.
    size_t handles = host::OpenHandleCount("Key");
    for (const Case& c : cases) {
        // Preset to a non-null address that is never used as a key, so the expectation below shows
        // the call itself wrote null on failure.
        PREGISTRYKEY key = reinterpret_cast<PREGISTRYKEY>(&subDevice); // must be cleared
        EXPECT_EQ(PcNewRegistryKey(&key, nullptr, c.type, KEY_ALL_ACCESS, c.device, c.subDevice,
                                   nullptr, 0, nullptr),
                  STATUS_INVALID_PARAMETER)
            << c.label;
        EXPECT_EQ(key, nullptr) << c.label;
    }
    // No failing case may leave a handle, a tagged allocation or the device's driver key behind,
    // not even the subdevice case, whose device is a known one.
    EXPECT_EQ(host::OpenHandleCount("Key"), handles);
    EXPECT_EQ(host::Pool::LiveCount(kKeyTag), 0u);
    EXPECT_FALSE(Registry::KeyExists(device.DriverKeyPath()));
}

TEST_F(RegistryKeyTest, AKeyHeldIsPoolTaggedAndItsReleaseClosesTheHandle) {
    TestDeviceObject device;
    size_t handles = host::OpenHandleCount("Key");
    {
        KeyRef key;
        ASSERT_EQ(OpenDriverKey(key, device.Get()), STATUS_SUCCESS);
        // One tagged allocation per live key, so a key never released would show in this count.
        EXPECT_EQ(host::Pool::LiveCount(kKeyTag), 1u) << "a leaked key would go unseen";
        EXPECT_EQ(host::OpenHandleCount("Key"), handles + 1);
    }
    // Releasing the last reference at the scope's end freed the allocation and closed the handle.
    EXPECT_EQ(host::Pool::LiveCount(kKeyTag), 0u);
    EXPECT_EQ(host::OpenHandleCount("Key"), handles);
}

TEST_F(RegistryKeyTest, QueryInterfaceAnswersTheRegistryKeyAndUnknownWithAReference) {
    TestDeviceObject device;
    KeyRef key;
    ASSERT_EQ(OpenDriverKey(key, device.Get()), STATUS_SUCCESS);

    PVOID asKey = nullptr;
    ASSERT_EQ(key->QueryInterface(IID_IRegistryKey, &asKey), STATUS_SUCCESS);
    // Asking for IRegistryKey answers with the key's own pointer.
    EXPECT_EQ(asKey, static_cast<PVOID>(key.get()));
    PVOID asUnknown = nullptr;
    ASSERT_EQ(key->QueryInterface(IID_IUnknown, &asUnknown), STATUS_SUCCESS);
    ASSERT_NE(asUnknown, nullptr);
    const GUID kOtherInterface = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    PVOID other = &asKey;
    // Preset non-null, so the expectation below shows an unknown interface clears the out pointer.
    EXPECT_EQ(key->QueryInterface(kOtherInterface, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);

    // Each successful answer carried one reference: the original one remains after both go.
    EXPECT_EQ(static_cast<PUNKNOWN>(asUnknown)->Release(), 2u);
    EXPECT_EQ(static_cast<PREGISTRYKEY>(asKey)->Release(), 1u);
    EXPECT_EQ(host::Pool::LiveCount(kKeyTag), 1u);
}

TEST_F(RegistryKeyTest, RegistryFailuresReachTheDriverUnchanged) {
    TestDeviceObject device;
    // The driver key is made through a create, so this is the failure PcNewRegistryKey meets.
    Registry::FailNext(RegistryOperation::CreateKey, STATUS_INSUFFICIENT_RESOURCES);
    KeyRef key;
    EXPECT_EQ(OpenDriverKey(key, device.Get()), STATUS_INSUFFICIENT_RESOURCES);
    // On failure nothing is handed out and nothing tagged stays allocated.
    EXPECT_EQ(key.get(), nullptr);
    EXPECT_EQ(host::Pool::LiveCount(kKeyTag), 0u);

    // Only one failure was queued, so the next open succeeds.
    ASSERT_EQ(OpenDriverKey(key, device.Get()), STATUS_SUCCESS);
    CountedString settingsName("Settings");
    // NewSubKey goes through a create as well.
    Registry::FailNext(RegistryOperation::CreateKey, STATUS_ACCESS_DENIED);
    KeyRef settings;
    EXPECT_EQ(
        key->NewSubKey(settings.Out(), nullptr, KEY_ALL_ACCESS, settingsName.get(), 0, nullptr),
        STATUS_ACCESS_DENIED);
    EXPECT_EQ(settings.get(), nullptr);

    CountedString name("Level");
    ULONG value = 1;
    Registry::FailNext(RegistryOperation::SetValue, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(key->SetValueKey(name.get(), REG_DWORD, &value, sizeof(value)),
              STATUS_DEVICE_NOT_READY);
    // The refused write stored nothing.
    EXPECT_FALSE(Registry::GetValue(device.DriverKeyPath(), "Level").has_value());
}

TEST_F(RegistryKeyTest, AKeyThatCannotBeAllocatedClosesItsHandle) {
    TestDeviceObject device;
    size_t handles = host::OpenHandleCount("Key");
    // Makes allocations with the key's tag fail; the handle count checked below shows no key
    // handle stays open though the key could not be allocated.
    host::Pool::FailTag(kKeyTag);
    KeyRef key;
    EXPECT_EQ(OpenDriverKey(key, device.Get()), STATUS_INSUFFICIENT_RESOURCES);
    // Cleared at once so later allocations with the tag are not refused.
    host::Pool::ClearFailures();
    EXPECT_EQ(key.get(), nullptr);
    EXPECT_EQ(host::OpenHandleCount("Key"), handles);
}

TEST_F(RegistryKeyTest, DeleteKeyRemovesTheKeyAndQueryRegistryValuesIsNotImplemented) {
    TestDeviceObject device;
    KeyRef driverKey;
    ASSERT_EQ(OpenDriverKey(driverKey, device.Get()), STATUS_SUCCESS);
    // Refused even with null arguments.
    EXPECT_EQ(driverKey->QueryRegistryValues(nullptr, nullptr), STATUS_NOT_IMPLEMENTED);

    CountedString settingsName("Settings");
    KeyRef settings;
    ASSERT_EQ(driverKey->NewSubKey(settings.Out(), nullptr, KEY_ALL_ACCESS, settingsName.get(), 0,
                                   nullptr),
              STATUS_SUCCESS);
    // The driver key still has the Settings subkey, so it cannot be deleted.
    EXPECT_EQ(driverKey->DeleteKey(), STATUS_CANNOT_DELETE);
    ASSERT_EQ(settings->DeleteKey(), STATUS_SUCCESS);
    EXPECT_FALSE(Registry::KeyExists(device.DriverKeyPath() + "\\Settings"));
    ULONG value = 1;
    // The handle outlives the key it named, and a write through it reports the key deleted.
    EXPECT_EQ(settings->SetValueKey(settingsName.get(), REG_DWORD, &value, sizeof(value)),
              STATUS_KEY_DELETED);
}

} // namespace
