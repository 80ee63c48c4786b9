// The settings store against the host registry: widths on read, value types, the
// "Settings" key and its subkeys, indexed names, and every failure releasing its keys.
#include "framework/Settings.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostDevice.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "kernel/host/HostVerifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Filler for buffers: any byte still holding it after a call was not written by that call.
constexpr uint8_t kFill = 0xEE;

class SettingsTest : public ::testing::Test {
protected:
    // Clearing the registry before each test means the Settings key starts out absent, which
    // several tests rely on to show that nothing reached the registry.
    void SetUp() override { host::Registry::Clear(); }
    // Failures armed with FailNext but never consumed are dropped so they cannot carry into the
    // next test.
    void TearDown() override { host::Registry::ClearFailures(); }

    PDEVICE_OBJECT Device() const { return device.Get(); }
    std::string SettingsPath() const { return device.DriverKeyPath() + "\\Settings"; }

    // Store and Stored go to the host registry directly, at Settings or at a subkey below it, to
    // seed or inspect values without the code under test.
    void Store(const std::string& name, uint32_t type, const Bytes& data,
               const std::string& below = "") {
        std::string path = SettingsPath() + (below.empty() ? "" : "\\" + below);
        ASSERT_TRUE(host::Registry::SetValue(path, name, type, data));
    }
    std::optional<host::RegistryValue> Stored(const std::string& name,
                                              const std::string& below = "") const {
        return host::Registry::GetValue(SettingsPath() + (below.empty() ? "" : "\\" + below), name);
    }

    host::TestDeviceObject device;
};

TEST_F(SettingsTest, ReadCopiesTheStoredBytesOnlyWhenTheyAreTheFieldsLength) {
    struct Case {
        const char* name;
        uint32_t storedType;
        Bytes stored;
        ULONG length;
        NTSTATUS status;
        Bytes after;
    };
    const Case cases[] = {
        {"4 bytes into 4", REG_BINARY, {1, 2, 3, 4}, 4, STATUS_SUCCESS, {1, 2, 3, 4}},
        {"4 bytes into 2", REG_BINARY, {1, 2, 3, 4}, 2, STATUS_UNSUCCESSFUL, {kFill, kFill}},
        {"1 byte into 4", REG_BINARY, {0x5A}, 4, STATUS_UNSUCCESSFUL, {kFill, kFill, kFill, kFill}},
        {"empty value", REG_BINARY, {}, 4, STATUS_UNSUCCESSFUL, {kFill, kFill, kFill, kFill}},
        {"empty value into 0", REG_BINARY, {}, 0, STATUS_SUCCESS, {}},
        // The read buffer holds length + 4 bytes of data: up to that the query succeeds
        // and the store refuses; beyond it the query's own status comes back.
        {"6 bytes into 2", REG_BINARY, {1, 2, 3, 4, 5, 6}, 2, STATUS_UNSUCCESSFUL, {kFill, kFill}},
        {"7 bytes into 2",
         REG_BINARY,
         {1, 2, 3, 4, 5, 6, 7},
         2,
         STATUS_BUFFER_OVERFLOW,
         {kFill, kFill}},
        // The stored type is not compared: a read takes the raw bytes of any type.
        {"a DWORD value", REG_DWORD, {9, 0, 0, 0}, 4, STATUS_SUCCESS, {9, 0, 0, 0}},
        {"a string value", REG_SZ, {'A', 0, 'B', 0}, 4, STATUS_SUCCESS, {'A', 0, 'B', 0}},
    };
    // Every case stores into the same "Value", overwriting the previous case's data, and the
    // buffer is refilled with kFill so that a refused read shows as untouched bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store("Value", c.storedType, c.stored);
        Bytes buffer(c.length, kFill);
        EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_READ, buffer.data(), c.length, L"Value"),
                  c.status);
        // For "empty value into 0" the buffer is empty, so success there means a zero-length field
        // matches a zero-length value.
        EXPECT_EQ(buffer, c.after);
    }
    // This is checked once after all cases, including the refused and overflowing reads, so every
    // one of those paths must free the buffer.
    EXPECT_EQ(host::Pool::LiveCount(SETTINGS_BUFFER_TAG), 0u) << "read buffer not freed";
}

// A level field of 4 bytes holds -10.0 dB (-2560 in 1/256 dB). A stored value of
// another length is ignored with a message and the field keeps what it held: the 2 bytes
// of -9.5 dB copied over its first bytes would read as -9.5 dB, a number the user never
// kept in this field.
TEST_F(SettingsTest, AStoredValueOfAnotherLengthThanTheFieldIsIgnored) {
    constexpr LONG kKept = -2560;
    struct Case {
        const char* name;
        ULONG type; // the field's, as the caller names it
        Bytes stored;
    };
    const Case cases[] = {
        {"2 bytes of -9.5 dB", REG_BINARY, {0x80, 0xF6}},
        {"3 bytes", REG_BINARY, {0x80, 0xF6, 0xFF}},
        {"1 byte", REG_BINARY, {0x80}},
        {"empty", REG_BINARY, {}},
        {"5 bytes", REG_BINARY, {0x80, 0xF6, 0xFF, 0xFF, 0x00}},
        {"8 bytes", REG_BINARY, {0x80, 0xF6, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"2 bytes into a DWORD field", REG_DWORD, {0x80, 0xF6}},
        {"empty into a DWORD field", REG_DWORD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The value is always stored as REG_BINARY while c.type varies, which shows that the
        // field's type does not loosen the length rule: 2 bytes into a DWORD field are ignored
        // just as 2 bytes into a binary one are.
        Store("Level0", REG_BINARY, c.stored);
        host::DebugLog::Clear();
        LONG level = kKept;
        EXPECT_EQ(AccessSettingsValue(Device(), SETTINGS_MODE_READ, nullptr, L"Level0", c.type,
                                      &level, sizeof(level)),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(level, kKept) << "the field took a stored value of " << c.stored.size()
                                << " bytes";
        // The message names the stored length and the field's 4 bytes; for the first case it reads
        // "of 2 bytes for a field of 4".
        EXPECT_TRUE(host::DebugLog::Contains("AccessSettingsValue ignores a stored value of " +
                                             std::to_string(c.stored.size()) +
                                             " bytes for a field of 4"));
    }
    Store("Level0", REG_BINARY, {0x80, 0xF6, 0xFF, 0xFF});
    LONG level = kKept;
    // The base name "Level" with index 0 reads the same value, Level0. The bytes 80 F6 FF FF read
    // little-endian as 0xFFFFF680, which is -2432, and -2432 / 256 is -9.5 dB.
    EXPECT_EQ(
        AccessSettingIndexed(Device(), SETTINGS_MODE_READ, &level, sizeof(level), L"Level", 0),
        STATUS_SUCCESS);
    EXPECT_EQ(level, -2432) << "4 bytes of -9.5 dB are the field's";
    EXPECT_EQ(host::Pool::LiveCount(SETTINGS_BUFFER_TAG), 0u) << "read buffer not freed";
}

// Text is read into a buffer of its capacity: any length up to it is taken whole.
TEST_F(SettingsTest, TextIsTakenUpToTheBuffersCapacity) {
    struct Case {
        const char* name;
        Bytes stored;
        NTSTATUS status;
        Bytes after;
    };
    // In "shorter", the 4 stored bytes fill the first 4 of 6 and the last 2 keep kFill; "empty"
    // succeeds and writes nothing; "longer" has 8 bytes for 6 and is refused with the buffer
    // untouched.
    const Case cases[] = {
        {"shorter", {'A', 0, 0, 0}, STATUS_SUCCESS, {'A', 0, 0, 0, kFill, kFill}},
        {"as long", {'A', 0, 'B', 0, 0, 0}, STATUS_SUCCESS, {'A', 0, 'B', 0, 0, 0}},
        {"empty", {}, STATUS_SUCCESS, Bytes(6, kFill)},
        {"longer", {'A', 0, 'B', 0, 'C', 0, 0, 0}, STATUS_UNSUCCESSFUL, Bytes(6, kFill)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store("Name", REG_SZ, c.stored);
        Bytes buffer(6, kFill);
        EXPECT_EQ(AccessSettingsValue(Device(), SETTINGS_MODE_READ, nullptr, L"Name", REG_SZ,
                                      buffer.data(), ULONG(buffer.size())),
                  c.status);
        EXPECT_EQ(buffer, c.after);
    }
}

TEST_F(SettingsTest, ReadBufferIsPagedPoolTaggedHlep) {
    EXPECT_EQ(SETTINGS_BUFFER_TAG, host::Pool::Tag("hlep"));
    Store("Value", REG_BINARY, {1});
    // TotalCount counts every allocation ever made under the tag, so one read must add exactly
    // one, and a LiveCount of 0 shows that it was freed.
    const uint64_t before = host::Pool::TotalCount(SETTINGS_BUFFER_TAG);
    UCHAR value = 0;
    EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_READ, &value, 1, L"Value"), STATUS_SUCCESS);
    EXPECT_EQ(host::Pool::TotalCount(SETTINGS_BUFFER_TAG), before + 1);
    EXPECT_EQ(host::Pool::LiveCount(SETTINGS_BUFFER_TAG), 0u);
}

TEST_F(SettingsTest, ReadingAnAbsentValueCreatesSettingsAndReportsNameNotFound) {
    ASSERT_FALSE(host::Registry::KeyExists(SettingsPath()));
    ULONG value = 0x12345678;
    // The read itself creates the Settings key, as the KeyExists check below shows, even though
    // the value is absent.
    EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_READ, &value, sizeof(value), L"Missing"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 0x12345678u) << "the caller's default must survive an absent value";
    EXPECT_TRUE(host::Registry::KeyExists(SettingsPath()));
}

TEST_F(SettingsTest, WriteStoresTheWholeBufferWithTheGivenType) {
    struct Case {
        const char* name;
        ULONG type;
        Bytes data;
    };
    const Case cases[] = {
        {"binary", REG_BINARY, {1, 2, 3}},
        {"dword", REG_DWORD, {4, 3, 2, 1}},
        {"string", REG_SZ, {'H', 0, 'i', 0}},
        {"empty", REG_BINARY, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy gives a non-const buffer; the empty case passes nullptr with length 0, which is
        // accepted here, whereas a null buffer with length 4 is refused further down.
        Bytes data = c.data;
        EXPECT_EQ(AccessSettingsValue(Device(), SETTINGS_MODE_WRITE, nullptr, L"Written", c.type,
                                      data.empty() ? nullptr : data.data(), ULONG(data.size())),
                  STATUS_SUCCESS);
        std::optional<host::RegistryValue> stored = Stored("Written");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->type, c.type);
        EXPECT_EQ(stored->data, c.data);
    }
}

TEST_F(SettingsTest, AValueWrittenIsReadBack) {
    ULONG written = 0xCAFEF00D;
    ASSERT_EQ(AccessSetting(Device(), SETTINGS_MODE_WRITE, &written, sizeof(written), L"Round"),
              STATUS_SUCCESS);
    ULONG read = 0;
    EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_READ, &read, sizeof(read), L"Round"),
              STATUS_SUCCESS);
    EXPECT_EQ(read, written);
}

TEST_F(SettingsTest, IndexedNamesAreTheBaseNameFollowedByTheDecimalIndex) {
    struct Case {
        ULONG index;
        const char* name;
        uint8_t value;
    };
    // Index 0 shows that a zero index still gets its digit, giving Unit0 rather than the bare base
    // name.
    const Case cases[] = {{7, "Unit7", 0x17}, {12, "Unit12", 0x22}, {0, "Unit0", 0x30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UCHAR value = c.value;
        EXPECT_EQ(AccessSettingIndexed(Device(), SETTINGS_MODE_WRITE, &value, 1, L"Unit", c.index),
                  STATUS_SUCCESS);
        std::optional<host::RegistryValue> stored = Stored(c.name);
        ASSERT_TRUE(stored.has_value()) << "no value named " << c.name;
        // A value written through AccessSettingIndexed is stored as REG_BINARY.
        EXPECT_EQ(stored->type, uint32_t(REG_BINARY));
        EXPECT_EQ(stored->data, Bytes{c.value});

        UCHAR read = 0;
        EXPECT_EQ(AccessSettingIndexed(Device(), SETTINGS_MODE_READ, &read, 1, L"Unit", c.index),
                  STATUS_SUCCESS);
        EXPECT_EQ(read, c.value);
    }
}

TEST_F(SettingsTest, AnIndexedNameMustFitFiftyCharactersWithItsTerminator) {
    // 48 characters: with one digit the name fills 49 characters, with two it needs 51.
    const WCHAR* base = L"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUV";
    const std::string base8 = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUV";
    UCHAR value = 1;
    // Index 7 gives a 49-character name, which fits in 50 with its terminator.
    EXPECT_EQ(AccessSettingIndexed(Device(), SETTINGS_MODE_WRITE, &value, 1, base, 7),
              STATUS_SUCCESS);
    EXPECT_TRUE(Stored(base8 + "7").has_value());

    EXPECT_FALSE(
        NT_SUCCESS(AccessSettingIndexed(Device(), SETTINGS_MODE_WRITE, &value, 1, base, 12)));
    // A name cut to fit would be the base followed by "1"; neither that name nor the full one may
    // appear.
    EXPECT_FALSE(Stored(base8 + "1").has_value()) << "a cut name must not be written";
    EXPECT_FALSE(Stored(base8 + "12").has_value());
}

TEST_F(SettingsTest, RefusedValueTypesFailBeforeTheRegistryIsTouched) {
    const ULONG refused[] = {REG_NONE, REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD};
    for (ULONG type : refused) {
        // Each refused type is tried in both modes; REG_BINARY, REG_DWORD and REG_SZ, which the
        // other tests accept, are not among them.
        for (ULONG mode : {ULONG(SETTINGS_MODE_READ), ULONG(SETTINGS_MODE_WRITE)}) {
            SCOPED_TRACE("type " + std::to_string(type) + " mode " + std::to_string(mode));
            // Armed for any registry call: a refusal that reached the registry would
            // consume it and answer STATUS_ACCESS_DENIED.
            host::Registry::FailNext(host::RegistryOperation::Any, STATUS_ACCESS_DENIED);
            UCHAR buffer[4] = {kFill, kFill, kFill, kFill};
            EXPECT_EQ(AccessSettingsValue(Device(), mode, nullptr, L"Value", type, buffer, 4),
                      STATUS_UNSUCCESSFUL);
            // The buffer stays untouched on refusal, even in read mode.
            EXPECT_EQ(buffer[0], kFill);
            host::Registry::ClearFailures();
            // The absence of a Settings key after a refusal shows that the check runs before the
            // driver key is opened.
            EXPECT_FALSE(host::Registry::KeyExists(SettingsPath()));
        }
    }
    // The injection itself works: a legal access does consume it.
    host::Registry::FailNext(host::RegistryOperation::Any, STATUS_ACCESS_DENIED);
    UCHAR buffer = 0;
    // Without this, the loop above could pass because FailNext had no effect, not because the
    // refusal came first.
    EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_READ, &buffer, 1, L"Value"),
              STATUS_ACCESS_DENIED);
}

TEST_F(SettingsTest, AFurtherSubkeyHoldsItsOwnValues) {
    UCHAR written[2] = {5, 6};
    // The subkey argument puts the value in Settings\Jacks instead of in Settings itself.
    EXPECT_EQ(AccessSettingsValue(Device(), SETTINGS_MODE_WRITE, L"Jacks", L"Front", REG_BINARY,
                                  written, 2),
              STATUS_SUCCESS);
    std::optional<host::RegistryValue> stored = Stored("Front", "Jacks");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, (Bytes{5, 6}));
    EXPECT_FALSE(Stored("Front").has_value()) << "the value belongs below Settings\\Jacks";

    UCHAR read[2] = {};
    EXPECT_EQ(
        AccessSettingsValue(Device(), SETTINGS_MODE_READ, L"Jacks", L"Front", REG_BINARY, read, 2),
        STATUS_SUCCESS);
    EXPECT_EQ(read[1], 6);
    // Reading Front without the subkey looks in Settings itself, where no such value exists.
    EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_READ, read, 2, L"Front"),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(SettingsTest, OtherModesOpenTheKeysAndSucceedDoingNothing) {
    // These modes are neither read nor write, so the call opens the keys and then neither reads
    // into nor writes from the buffer.
    for (ULONG mode : {0u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        UCHAR buffer[2] = {kFill, kFill};
        EXPECT_EQ(AccessSettingsValue(Device(), mode, nullptr, L"Value", REG_BINARY, buffer, 2),
                  STATUS_SUCCESS);
        EXPECT_EQ(buffer[0], kFill);
        EXPECT_FALSE(Stored("Value").has_value());
        EXPECT_TRUE(host::Registry::KeyExists(SettingsPath()));
    }
}

TEST_F(SettingsTest, RegistryFailuresAreReturnedAndReleaseEverything) {
    struct Case {
        const char* name;
        host::RegistryOperation operation;
        ULONG mode;
        NTSTATUS injected;
    };
    const Case cases[] = {
        {"driver key on read", host::RegistryOperation::CreateKey, SETTINGS_MODE_READ,
         STATUS_ACCESS_DENIED},
        {"driver key on write", host::RegistryOperation::CreateKey, SETTINGS_MODE_WRITE,
         STATUS_INSUFFICIENT_RESOURCES},
        {"query", host::RegistryOperation::QueryValue, SETTINGS_MODE_READ,
         STATUS_INSUFFICIENT_RESOURCES},
        {"set", host::RegistryOperation::SetValue, SETTINGS_MODE_WRITE, STATUS_ACCESS_DENIED},
    };
    // The value is seeded once, and every case must leave its bytes at {1, 2}.
    Store("Value", REG_BINARY, {1, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mark records the allocations live now; LeakReport(mark) returns an empty string only if
        // everything allocated since, keys and read buffer alike, has been freed.
        const uint64_t mark = host::Pool::Mark();
        host::Registry::FailNext(c.operation, c.injected);
        UCHAR buffer[2] = {kFill, kFill};
        // The injected status comes back unchanged, whichever registry call it hit.
        EXPECT_EQ(AccessSetting(Device(), c.mode, buffer, 2, L"Value"), c.injected);
        host::Registry::ClearFailures();
        EXPECT_EQ(buffer[0], kFill);
        EXPECT_EQ(host::Pool::LeakReport(mark), "") << "keys or buffer left behind";
        std::optional<host::RegistryValue> stored = Stored("Value");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->data, (Bytes{1, 2})) << "a failed access changed the value";
    }
}

TEST_F(SettingsTest, AFailedDriverKeyIsReportedToTheDebugger) {
    host::DebugLog::Clear();
    host::Registry::FailNext(host::RegistryOperation::CreateKey, STATUS_ACCESS_DENIED);
    UCHAR buffer = 0;
    EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_READ, &buffer, 1, L"Value"),
              STATUS_ACCESS_DENIED);
    EXPECT_TRUE(host::DebugLog::Contains("AccessSettingsValue failed to open the driver key"));
}

TEST_F(SettingsTest, AFurtherSubkeyThatCannotBeOpenedFailsTheAccess) {
    // An intermediate key that does not exist cannot be created in one step.
    UCHAR buffer = 1;
    const uint64_t mark = host::Pool::Mark();
    // Settings gets created but Missing does not exist, so opening Missing\Leaf fails; the
    // Settings key opened before that point must still be released, which LeakReport checks.
    EXPECT_EQ(AccessSettingsValue(Device(), SETTINGS_MODE_WRITE, L"Missing\\Leaf", L"Value",
                                  REG_BINARY, &buffer, 1),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(host::Pool::LeakReport(mark), "");
    EXPECT_TRUE(host::Registry::KeyExists(SettingsPath()));
}

TEST_F(SettingsTest, AFailedReadBufferAllocationFailsTheReadButNotAWrite) {
    Store("Value", REG_BINARY, {1});
    host::Pool::FailTag(SETTINGS_BUFFER_TAG);
    UCHAR buffer = kFill;
    // The read fails without touching the buffer when its tagged read buffer cannot be allocated.
    EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_READ, &buffer, 1, L"Value"),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(buffer, kFill);
    buffer = 2;
    // The write still succeeds while that tag fails, so a write needs no allocation under the read
    // buffer's tag.
    EXPECT_EQ(AccessSetting(Device(), SETTINGS_MODE_WRITE, &buffer, 1, L"Value"), STATUS_SUCCESS);
    host::Pool::ClearFailures();
    EXPECT_EQ(Stored("Value")->data, Bytes{2});
}

TEST_F(SettingsTest, EveryFailingAllocationOnTheWayLeavesNothingBehind) {
    Store("Value", REG_BINARY, {1, 2, 3, 4});
    // Each pass fails one allocation later than the pass before: pass 1 fails the first
    // allocation, pass 2 the second, and so on, so every allocation on a read through a subkey is
    // failed once.
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const uint64_t mark = host::Pool::Mark();
        const uint64_t injectedBefore = host::Pool::InjectedFailures();
        host::Pool::FailNthAllocation(n);
        ULONG buffer = 0;
        NTSTATUS status = AccessSettingsValue(Device(), SETTINGS_MODE_READ, L"Sub", L"Value",
                                              REG_BINARY, &buffer, sizeof(buffer));
        // An unchanged injected-failure counter means the call never reached the nth allocation,
        // so n is past the last one.
        const bool injected = host::Pool::InjectedFailures() != injectedBefore;
        host::Pool::ClearFailures();
        EXPECT_EQ(host::Pool::LeakReport(mark), "");
        if (!injected) {
            // Past the last allocation: the subkey has no such value.
            EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
            break;
        }
        EXPECT_FALSE(NT_SUCCESS(status));
        // Bounds the loop so that a path that keeps allocating stops the test instead of running
        // without end.
        ASSERT_LT(n, 20u) << "more allocations than an access should need";
    }
}

TEST_F(SettingsTest, ABufferThatCannotHoldTheLengthIsRefusedBeforeTheRegistry) {
    struct Case {
        const char* name;
        ULONG mode;
        bool nullBuffer;
        ULONG length;
    };
    const Case cases[] = {
        {"null buffer on read", SETTINGS_MODE_READ, true, 4},
        {"null buffer on write", SETTINGS_MODE_WRITE, true, 4},
        // Length plus the header slack would wrap around 32 bits.
        {"length near 4 GiB", SETTINGS_MODE_READ, false, 0xFFFFFFF0u},
        {"largest length", SETTINGS_MODE_READ, false, 0xFFFFFFFFu},
    };
    UCHAR buffer[4] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AccessSettingsValue(Device(), c.mode, nullptr, L"Value", REG_BINARY,
                                      c.nullBuffer ? nullptr : buffer, c.length),
                  STATUS_INVALID_PARAMETER);
        // Settings still being absent shows that the buffer and length checks run before any
        // registry call.
        EXPECT_FALSE(host::Registry::KeyExists(SettingsPath()));
    }
}

TEST_F(SettingsTest, TheStoreIsPagedCode) {
    host::VerifierCapture capture;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    // A refused type returns before any registry call, so only the entry check can fire.
    UCHAR buffer = 0;
    EXPECT_EQ(AccessSettingsValue(Device(), SETTINGS_MODE_READ, nullptr, L"Value", REG_MULTI_SZ,
                                  &buffer, 1),
              STATUS_UNSUCCESSFUL);
    KeLowerIrql(oldIrql);
    // One paged-code report at DISPATCH_LEVEL shows that the entry check runs even when the type
    // is refused.
    EXPECT_EQ(capture.Count(host::check::kPagedCode), 1u) << capture.Describe();
}

} // namespace
