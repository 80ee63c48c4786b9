// The host registry through the Zw routines and through host::Registry.
#include "RegistryFixture.h"

#include "kernel/host/HostVerifier.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using host::Registry;
using host::RegistryLoad;
using host::RegistryOperation;
using registrytest::CountedString;
using registrytest::ScopedKey;

// The absolute path most tests build on; it does not exist until a test makes it, while
// \Registry\Machine is there after Clear.
const std::string kSoftware = "\\Registry\\Machine\\Software";

class RegistryTest : public registrytest::RegistryFixture {};

// ---------------------------------------------------------------- keys

TEST_F(RegistryTest, CreateMakesOnlyTheLastNameAndReportsWhetherItWasNew) {
    ScopedKey key;
    ULONG disposition = 0;
    // ZwCreateKey makes only the last component, so with Software missing the whole call fails.
    EXPECT_EQ(Create(key, kSoftware + "\\Vendor", nullptr, &disposition),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The failed create made nothing on the way either.
    EXPECT_FALSE(Registry::KeyExists(kSoftware));

    ASSERT_EQ(Create(key, kSoftware, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    // Names match ignoring case, so this opens the key just made.
    ASSERT_EQ(Create(key, "\\REGISTRY\\machine\\SOFTWARE", nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));

    ScopedKey child;
    // A relative name is resolved below the handle passed as root.
    ASSERT_EQ(Create(child, "Vendor", key.get(), &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(Registry::KeyExists("\\registry\\MACHINE\\software\\vendor"));
    // The subkey keeps the spelling it was created with.
    EXPECT_EQ(Registry::SubkeyNames(kSoftware), std::vector<std::string>{"Vendor"});
}

TEST_F(RegistryTest, OpenFindsKeysCaseInsensitivelyAndFailsForMissingOnes) {
    // The host helper creates every missing key on the path, unlike ZwCreateKey.
    Registry::SetDword(kSoftware + "\\Vendor\\Device", "Level", 1);
    ScopedKey vendor;
    ASSERT_EQ(Open(vendor, "\\registry\\machine\\SOFTWARE\\vendor"), STATUS_SUCCESS);
    ScopedKey device;
    // Relative opens match ignoring case too.
    EXPECT_EQ(Open(device, "DEVICE", vendor.get()), STATUS_SUCCESS);
    EXPECT_EQ(Open(device, "Missing", vendor.get()), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(device, kSoftware + "\\Missing\\Device"), STATUS_OBJECT_NAME_NOT_FOUND);
    // Out() closed the earlier handle and the failed opens wrote none.
    EXPECT_EQ(device.get(), nullptr);
}

TEST_F(RegistryTest, MalformedNamesAreRefused) {
    ScopedKey machine;
    ASSERT_EQ(Open(machine, "\\Registry\\Machine"), STATUS_SUCCESS);
    // Each case breaks one rule: an absolute name must start with a backslash and a relative one
    // must not; an empty component between two backslashes is invalid; a first component other
    // than Registry is not found; and a name directly below \Registry that is not a root is
    // refused.
    struct Case {
        const char* name;
        bool relative;
        NTSTATUS expected;
    } cases[] = {
        {"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"\\Software", true, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"\\Registry\\Machine\\\\Software", false, STATUS_OBJECT_NAME_INVALID},
        {"\\Elsewhere\\Machine", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\Registry\\Software", false, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        ScopedKey key;
        EXPECT_EQ(Create(key, c.name, c.relative ? machine.get() : nullptr), c.expected) << c.name;
        // No failing case hands out a handle.
        EXPECT_EQ(key.get(), nullptr) << c.name;
    }
}

TEST_F(RegistryTest, DeletingAKeyLeavesItsHandlesSeeingItDeleted) {
    Registry::SetDword(kSoftware + "\\Vendor\\Device", "Level", 1);
    ScopedKey vendor;
    ScopedKey device;
    ASSERT_EQ(Open(vendor, kSoftware + "\\Vendor"), STATUS_SUCCESS);
    ASSERT_EQ(Open(device, "Device", vendor.get()), STATUS_SUCCESS);

    // A key with a subkey cannot be deleted.
    EXPECT_EQ(ZwDeleteKey(vendor.get()), STATUS_CANNOT_DELETE) << "a key with subkeys";
    // Device has no subkeys, so it goes, while its handle stays open.
    ASSERT_EQ(ZwDeleteKey(device.get()), STATUS_SUCCESS);
    EXPECT_FALSE(Registry::KeyExists(kSoftware + "\\Vendor\\Device"));

    CountedString name("Level");
    ULONG length = 0;
    // Every use of a handle on the deleted key, query, set or create below it, reports the key
    // deleted.
    EXPECT_EQ(
        ZwQueryValueKey(device.get(), name.get(), KeyValuePartialInformation, nullptr, 0, &length),
        STATUS_KEY_DELETED);
    EXPECT_EQ(Set(device.get(), "Level", REG_DWORD, {2, 0, 0, 0}), STATUS_KEY_DELETED);
    ScopedKey again;
    EXPECT_EQ(Create(again, "Device", device.get()), STATUS_KEY_DELETED);

    // Clearing the registry deletes every key under open handles too.
    Registry::Clear();
    // Vendor's handle was still open when Clear ran.
    EXPECT_EQ(Set(vendor.get(), "Level", REG_DWORD, {2, 0, 0, 0}), STATUS_KEY_DELETED);
}

// A snapshot put back restores values and keys as they were; keys made since go (their
// handles see them deleted), keys deleted since come back, and a handle on a key both
// have keeps working.
TEST_F(RegistryTest, RestoringASnapshotPutsKeysAndValuesBackAndKeepsHandlesOnKeptKeys) {
    Registry::SetDword(kSoftware + "\\Vendor\\Device", "Level", 1);
    Registry::SetDword(kSoftware + "\\Vendor\\Gone", "Kept", 7);
    // Captures the tree after both keys and their values are made.
    host::RegistrySnapshot snapshot = Registry::Snapshot();

    ScopedKey device;
    ASSERT_EQ(Open(device, kSoftware + "\\Vendor\\Device"), STATUS_SUCCESS);
    // After the snapshot one value changes, one is added, a subkey is made and another key is
    // deleted; the restore must undo each.
    ASSERT_EQ(Set(device.get(), "Level", REG_DWORD, {2, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Set(device.get(), "New", REG_DWORD, {3, 0, 0, 0}), STATUS_SUCCESS);
    ScopedKey made;
    ASSERT_EQ(Create(made, "Made", device.get()), STATUS_SUCCESS);
    ASSERT_TRUE(Registry::DeleteKey(kSoftware + "\\Vendor\\Gone"));

    Registry::Restore(snapshot);
    EXPECT_EQ(Registry::GetValue(kSoftware + "\\Vendor\\Device", "Level")->data,
              (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(Registry::ValueNames(kSoftware + "\\Vendor\\Device"),
              std::vector<std::string>{"Level"});
    EXPECT_FALSE(Registry::KeyExists(kSoftware + "\\Vendor\\Device\\Made"));
    // The handle on the key made after the snapshot now sees it deleted.
    EXPECT_EQ(Set(made.get(), "Late", REG_DWORD, {4, 0, 0, 0}), STATUS_KEY_DELETED);
    // The key deleted after the snapshot is back, with its value.
    ASSERT_TRUE(Registry::GetValue(kSoftware + "\\Vendor\\Gone", "Kept"));
    EXPECT_EQ(Registry::GetValue(kSoftware + "\\Vendor\\Gone", "Kept")->data,
              (std::vector<uint8_t>{7, 0, 0, 0}));

    ASSERT_EQ(Set(device.get(), "Level", REG_DWORD, {5, 0, 0, 0}), STATUS_SUCCESS)
        << "the handle opened before the restore still names the key";
    EXPECT_EQ(Registry::GetValue(kSoftware + "\\Vendor\\Device", "Level")->data,
              (std::vector<uint8_t>{5, 0, 0, 0}));
}

TEST_F(RegistryTest, PersistentKeysCannotHangBelowVolatileOnes) {
    ScopedKey software;
    ASSERT_EQ(Create(software, kSoftware), STATUS_SUCCESS);
    ScopedKey session;
    // Only this create asks for a volatile key; Create's default makes non-volatile ones.
    ASSERT_EQ(Create(session, "Session", software.get(), nullptr, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    ScopedKey child;
    // A non-volatile child of a volatile key is refused; a volatile one is allowed.
    EXPECT_EQ(Create(child, "Persistent", session.get()), STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(Create(child, "Scratch", session.get(), nullptr, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
}

// ---------------------------------------------------------------- values

// The three value layouts for a value named "Level" (10 name bytes) holding 5 data bytes.
struct LayoutCase {
    KEY_VALUE_INFORMATION_CLASS infoClass;
    const char* label;
    ULONG fixedPart;
    ULONG fullSize;
};
// Worked sizes: basic has three ULONGs, TitleIndex, Type and NameLength, 12 bytes, plus 10 name
// bytes, 22; full has five ULONGs, 20, plus 10 name bytes, 30, rounded up to 32 where the data
// starts, plus 5, 37; partial has three ULONGs, 12, plus 5 data bytes, 17.
const LayoutCase kLayouts[] = {
    {KeyValueBasicInformation, "basic", 12, 12 + 10},
    {KeyValueFullInformation, "full", 20, 32 + 5}, // data aligned to 4 after the name
    {KeyValuePartialInformation, "partial", 12, 12 + 5},
};
// Includes a zero byte and bytes at and above 0x7F, so a copy that stopped at zero or altered high
// bytes would not compare equal.
const std::vector<uint8_t> kFiveBytes = {0x01, 0x00, 0xFF, 0x7F, 0x80};

TEST_F(RegistryTest, QueryBelowTheFixedPartIsTooSmallAndReportsTheFullSize) {
    Registry::SetValue(kSoftware, "Level", REG_BINARY, kFiveBytes);
    ScopedKey key;
    ASSERT_EQ(Open(key, kSoftware), STATUS_SUCCESS);
    CountedString name("Level");
    for (const LayoutCase& layout : kLayouts) {
        // Filled with 0xCC so any byte the call writes shows.
        std::vector<uint8_t> buffer(64, 0xCC);
        ULONG length = 0;
        // One byte short of the fixed part is too small: the full size is still reported and
        // nothing is written.
        EXPECT_EQ(ZwQueryValueKey(key.get(), name.get(), layout.infoClass, buffer.data(),
                                  layout.fixedPart - 1, &length),
                  STATUS_BUFFER_TOO_SMALL)
            << layout.label;
        EXPECT_EQ(length, layout.fullSize) << layout.label;
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xCC)) << layout.label << ": buffer touched";
        // A null buffer of length zero gets the same answer.
        EXPECT_EQ(ZwQueryValueKey(key.get(), name.get(), layout.infoClass, nullptr, 0, &length),
                  STATUS_BUFFER_TOO_SMALL)
            << layout.label;
        EXPECT_EQ(length, layout.fullSize) << layout.label;
    }
}

TEST_F(RegistryTest, QueryWithRoomForOnlyTheFixedPartFillsItAndOverflows) {
    Registry::SetValue(kSoftware, "Level", REG_BINARY, kFiveBytes);
    ScopedKey key;
    ASSERT_EQ(Open(key, kSoftware), STATUS_SUCCESS);
    CountedString name("Level");
    for (const LayoutCase& layout : kLayouts) {
        // Two sizes per layout: exactly the fixed part, and one byte short of the whole, for
        // partial 12 and 16.
        for (ULONG room : {layout.fixedPart, layout.fullSize - 1}) {
            std::vector<uint8_t> buffer(64, 0xCC);
            ULONG length = 0;
            // Room for the fixed part but not the rest is an overflow, not too small, and the
            // fixed part is still written.
            EXPECT_EQ(ZwQueryValueKey(key.get(), name.get(), layout.infoClass, buffer.data(), room,
                                      &length),
                      STATUS_BUFFER_OVERFLOW)
                << layout.label << " with " << room << " bytes";
            EXPECT_EQ(length, layout.fullSize) << layout.label;
            ULONG type = 0;
            std::memcpy(&type, buffer.data() + 4, sizeof(type)); // Type follows TitleIndex
            EXPECT_EQ(type, ULONG(REG_BINARY)) << layout.label << ": fixed part not filled";
            // The byte right after the fixed part keeps its fill, so nothing was written past it.
            EXPECT_EQ(buffer[layout.fixedPart], 0xCC) << layout.label << ": wrote past it";
        }
    }
}

TEST_F(RegistryTest, QueryWithRoomForEverythingReturnsThePlatformLayouts) {
    Registry::SetValue(kSoftware, "Level", REG_BINARY, kFiveBytes);
    ScopedKey key;
    ASSERT_EQ(Open(key, kSoftware), STATUS_SUCCESS);
    // Asked in capitals; the match ignores case.
    CountedString name("LEVEL");
    alignas(8) uint8_t buffer[64];
    ULONG length = 0;

    ASSERT_EQ(ZwQueryValueKey(key.get(), name.get(), KeyValuePartialInformation, buffer,
                              sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    // 12 fixed bytes plus 5 data bytes.
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(partial->DataLength, 5u);
    EXPECT_EQ(std::vector<uint8_t>(partial->Data, partial->Data + 5), kFiveBytes);

    ASSERT_EQ(ZwQueryValueKey(key.get(), name.get(), KeyValueFullInformation, buffer,
                              sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->Type, ULONG(REG_BINARY));
    // 20 fixed bytes plus 10 name bytes, rounded up to a multiple of 4.
    EXPECT_EQ(full->DataOffset, 32u);
    EXPECT_EQ(full->DataLength, 5u);
    EXPECT_EQ(widetext::Utf8(full->Name, full->NameLength / 2), "Level") << "name as written";
    EXPECT_EQ(std::vector<uint8_t>(buffer + 32, buffer + 37), kFiveBytes);

    ASSERT_EQ(ZwQueryValueKey(key.get(), name.get(), KeyValueBasicInformation, buffer,
                              sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* basic = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
    EXPECT_EQ(basic->Type, ULONG(REG_BINARY));
    EXPECT_EQ(widetext::Utf8(basic->Name, basic->NameLength / 2), "Level");
}

TEST_F(RegistryTest, AbsentValuesAreNotFound) {
    ScopedKey key;
    ASSERT_EQ(Create(key, kSoftware), STATUS_SUCCESS);
    CountedString name("Missing");
    uint8_t buffer[32];
    ULONG length = 0;
    // Query and delete of an absent value both report not found.
    EXPECT_EQ(ZwQueryValueKey(key.get(), name.get(), KeyValuePartialInformation, buffer,
                              sizeof(buffer), &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwDeleteValueKey(key.get(), name.get()), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, ValueNamesMatchIgnoringCaseAndKeepTheirFirstSpelling) {
    ScopedKey key;
    ASSERT_EQ(Create(key, kSoftware), STATUS_SUCCESS);
    ASSERT_EQ(Set(key.get(), "Level", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    // A second write whose name differs only in case replaces the first value's type and data but
    // keeps its spelling.
    ASSERT_EQ(Set(key.get(), "LEVEL", REG_BINARY, {2}), STATUS_SUCCESS);
    ASSERT_EQ(Set(key.get(), "\xC3\xA9tat", REG_BINARY, {3}), STATUS_SUCCESS); // "état"

    // Two values, not three: "Level" under its first spelling, and the accented one.
    EXPECT_EQ(Registry::ValueNames(kSoftware), (std::vector<std::string>{"Level", "\xC3\xA9tat"}));
    auto level = Registry::GetValue(kSoftware, "level");
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(level->type, uint32_t(REG_BINARY));
    EXPECT_EQ(level->data, std::vector<uint8_t>{2});
    // Case is ignored beyond ASCII: the capitalised accented name finds the lower-case one.
    EXPECT_TRUE(Registry::GetValue(kSoftware, "\xC3\x89TAT").has_value()) << "\"ÉTAT\"";

    CountedString name("lEvEl");
    // Deletion matches ignoring case too.
    ASSERT_EQ(ZwDeleteValueKey(key.get(), name.get()), STATUS_SUCCESS);
    EXPECT_FALSE(Registry::GetValue(kSoftware, "Level").has_value());
}

// ---------------------------------------------------------------- enumeration

TEST_F(RegistryTest, EnumerationListsSubkeysByNameAndValuesByFirstWriteThenEnds) {
    // Subkeys are made out of name order (gamma, alpha, Beta) and values too (Zulu, Alpha, Mike),
    // so the two orders checked below can be told apart.
    for (const char* name : {"gamma", "alpha", "Beta"}) {
        ASSERT_TRUE(Registry::SetDword(kSoftware + "\\" + name, "Level", 0));
    }
    for (const char* name : {"Zulu", "Alpha", "Mike"}) {
        ASSERT_TRUE(Registry::SetDword(kSoftware, name, 0));
    }
    ScopedKey key;
    ASSERT_EQ(Open(key, kSoftware), STATUS_SUCCESS);
    alignas(8) uint8_t buffer[128];
    ULONG length = 0;

    std::vector<std::string> subkeys;
    NTSTATUS status;
    // Indexes run from 0 until the first status other than success, which must then be the end
    // marker.
    for (ULONG index = 0; (status = ZwEnumerateKey(key.get(), index, KeyBasicInformation, buffer,
                                                   sizeof(buffer), &length)) == STATUS_SUCCESS;
         ++index) {
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        subkeys.push_back(widetext::Utf8(info->Name, info->NameLength / 2));
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    // Subkeys come back sorted by name ignoring case, each with its own spelling.
    EXPECT_EQ(subkeys, (std::vector<std::string>{"alpha", "Beta", "gamma"}));

    std::vector<std::string> values;
    for (ULONG index = 0;
         (status = ZwEnumerateValueKey(key.get(), index, KeyValueBasicInformation, buffer,
                                       sizeof(buffer), &length)) == STATUS_SUCCESS;
         ++index) {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        values.push_back(widetext::Utf8(info->Name, info->NameLength / 2));
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    // Values come back in the order they were first written.
    EXPECT_EQ(values, (std::vector<std::string>{"Zulu", "Alpha", "Mike"}));
}

TEST_F(RegistryTest, QueryKeyCountsSubkeysAndValuesWithTheirLargestSizes) {
    Registry::SetDword(kSoftware + "\\Short", "A", 0);
    Registry::SetDword(kSoftware + "\\LongerName", "A", 0);
    Registry::SetValue(kSoftware, "Name", REG_BINARY, std::vector<uint8_t>(40));
    Registry::SetDword(kSoftware, "LongestValueName", 0);
    ScopedKey key;
    ASSERT_EQ(Open(key, kSoftware), STATUS_SUCCESS);

    alignas(8) uint8_t buffer[128];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryKey(key.get(), KeyFullInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    // Two subkeys and two values; the subkeys' own values do not count.
    EXPECT_EQ(full->SubKeys, 2u);
    EXPECT_EQ(full->Values, 2u);
    // Lengths are in bytes: "LongerName" has 10 characters, 20 bytes; "LongestValueName" 16, 32
    // bytes; the largest data is the 40-byte binary, not the 4-byte DWORD.
    EXPECT_EQ(full->MaxNameLen, 20u) << "LongerName in bytes";
    EXPECT_EQ(full->MaxValueNameLen, 32u) << "LongestValueName in bytes";
    EXPECT_EQ(full->MaxValueDataLen, 40u);

    ASSERT_EQ(ZwQueryKey(key.get(), KeyBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    EXPECT_EQ(widetext::Utf8(basic->Name, basic->NameLength / 2), "Software");
    // Basic information names only the last component, "Software", 8 characters or 16 bytes after
    // the fixed part.
    EXPECT_EQ(length, ULONG(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + 16));
}

// ---------------------------------------------------------------- the file

class RegistryFileTest : public registrytest::RegistryFixture {
protected:
    // Base set-up runs first, so the registry is cleared before the file is made.
    void SetUp() override {
        RegistryFixture::SetUp();
        char pattern[] = "/tmp/registry-test-XXXXXX";
        // mkstemp replaces the X's with a unique suffix and creates the file; only its path is
        // kept, so the descriptor is closed at once.
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        m_file = pattern;
    }
    // The file goes before the registry is cleared again.
    void TearDown() override {
        std::remove(m_file.c_str());
        RegistryFixture::TearDown();
    }
    // The temporary stream truncates the file, writes, and closes at the end of the statement, so
    // the text is on disk before Load reads it.
    void WriteFile(const std::string& text) { std::ofstream(m_file, std::ios::binary) << text; }
    std::string ReadFile() {
        std::ifstream in(m_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string m_file;
};

// A deep path that holds the values saved and loaded below.
const std::string kSettings = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                              "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000\\Settings";

TEST_F(RegistryFileTest, SaveAndLoadRoundTripEveryTypeAndOddBytesExactly) {
    struct Entry {
        std::string name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    // Each entry tests one edge: an empty name, empty data, a string of odd length, one with an
    // embedded terminator, a DWORD of three bytes, type 0xFFFFFFFF, a name with %, quotes and
    // brackets, and a non-ASCII name; each must come back with the same type and bytes.
    const std::vector<Entry> entries = {
        {"ModuleName", REG_SZ, {'H', 0, 'e', 0, 'a', 0, 'd', 0, 0, 0}},
        {"", REG_SZ, {'d', 0, 0, 0}},
        {"IniVersion", REG_DWORD, {3, 0, 0, 0}},
        {"Unit5Headphones0", REG_BINARY, {0x00, 0xFF, '%', '"', '[', '\n', 0x80}},
        {"Empty", REG_BINARY, {}},
        {"OddString", REG_SZ, {'A', 0, 'B'}},
        {"EmbeddedNull", REG_SZ, {'A', 0, 0, 0, 'B', 0, 0, 0}},
        {"ShortDword", REG_DWORD, {1, 2, 3}},
        {"Quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"Strange type", 0xFFFFFFFF, {0xAB}},
        {"100% \"quoted\" [x]", REG_SZ, {'%', 0, '"', 0, 0xE9, 0, 0x3D, 0xD8, 0, 0}},
        {"\xC3\xA9tat", REG_BINARY, {1}},
    };
    for (const Entry& entry : entries) {
        ASSERT_TRUE(Registry::SetValue(kSettings, entry.name, entry.type, entry.data));
    }
    // A key name holding characters the file's section syntax also uses.
    ASSERT_TRUE(Registry::SetDword(kSoftware + "\\Percent%Key[1]", "A", 1));
    ScopedKey software;
    ASSERT_EQ(Open(software, kSoftware), STATUS_SUCCESS);
    ScopedKey emptyKey;
    // A key with no values must survive the round trip too.
    ASSERT_EQ(Create(emptyKey, "EmptyKey", software.get()), STATUS_SUCCESS);
    // Appends a low surrogate with no high surrogate before it, so the name is not well-formed
    // UTF-16.
    std::u16string loneSurrogate = u"Lone";
    loneSurrogate.push_back(char16_t(0xDC01));
    CountedString loneName(loneSurrogate);
    // Zero bytes of data through a null pointer.
    ASSERT_EQ(ZwSetValueKey(software.get(), loneName.get(), 0, REG_BINARY, nullptr, 0),
              STATUS_SUCCESS);

    ASSERT_TRUE(Registry::Save(m_file));
    std::string text = ReadFile();
    // Spot checks of the text: a DWORD as eight hex digits, and a REG_SZ whose bytes form text
    // written as a quoted string.
    EXPECT_NE(text.find("\"IniVersion\"=dword:00000003"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ModuleName\"=sz:\"Head\""), std::string::npos) << text;

    // Cleared so every check below reads only what the file put back.
    Registry::Clear();
    ASSERT_FALSE(Registry::KeyExists(kSettings));
    ASSERT_TRUE(Registry::Load(m_file)) << text;

    std::vector<std::string> names;
    for (const Entry& entry : entries) {
        names.push_back(entry.name);
        auto value = Registry::GetValue(kSettings, entry.name);
        ASSERT_TRUE(value.has_value()) << "\"" << entry.name << "\" lost";
        EXPECT_EQ(value->type, entry.type) << entry.name;
        EXPECT_EQ(value->data, entry.data) << entry.name;
    }
    // Value order survives the round trip.
    EXPECT_EQ(Registry::ValueNames(kSettings), names) << "value order changed";
    EXPECT_TRUE(Registry::KeyExists(kSoftware + "\\EmptyKey"));
    EXPECT_EQ(Registry::SubkeyNames(kSoftware),
              (std::vector<std::string>{"EmptyKey", "Percent%Key[1]"}));

    // The lone surrogate comes back as the same code unit, not as a replacement.
    ASSERT_EQ(Open(software, kSoftware), STATUS_SUCCESS);
    ULONG length = 0;
    uint8_t buffer[16];
    // Found by the same name, so the unit was stored and read back unchanged.
    EXPECT_EQ(ZwQueryValueKey(software.get(), loneName.get(), KeyValuePartialInformation, buffer,
                              sizeof(buffer), &length),
              STATUS_SUCCESS);
}

TEST_F(RegistryFileTest, VolatileKeysAreNotSaved) {
    ScopedKey software;
    ASSERT_EQ(Create(software, kSoftware), STATUS_SUCCESS);
    ScopedKey session;
    ASSERT_EQ(Create(session, "Session", software.get(), nullptr, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    ASSERT_EQ(Set(session.get(), "Level", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    // The volatile subkey and its value are not written; Load replaces the tree, so Software stays
    // but Session is gone.
    ASSERT_TRUE(Registry::Save(m_file));
    ASSERT_TRUE(Registry::Load(m_file));
    EXPECT_TRUE(Registry::KeyExists(kSoftware));
    EXPECT_FALSE(Registry::KeyExists(kSoftware + "\\Session"));
}

TEST_F(RegistryFileTest, MalformedFilesAreRejectedAndLeaveTheRegistryAsItWas) {
    // A valid section line, so each case after it fails on one thing only.
    const char* header = "[\\Registry\\Machine\\Software]\n";
    // Each text holds one fault; the duplicate-value case uses names that differ only in case,
    // which count as the same name.
    struct Case {
        const char* label;
        std::string text;
    } cases[] = {
        {"value before any key", "\"A\"=dword:00000001\n"},
        {"bad hex digit", std::string(header) + "\"A\"=hex:0g\n"},
        {"hex byte cut short", std::string(header) + "\"A\"=hex:01,2\n"},
        {"short dword", std::string(header) + "\"A\"=dword:123\n"},
        {"unterminated name", std::string(header) + "\"A=dword:00000001\n"},
        {"unknown type", std::string(header) + "\"A\"=qword:01\n"},
        {"missing type number", std::string(header) + "\"A\"=hex():01\n"},
        {"string without quotes", std::string(header) + "\"A\"=sz:text\n"},
        {"text after the string", std::string(header) + "\"A\"=sz:\"x\"y\n"},
        {"bad escape", std::string(header) + "\"A%00G1\"=hex:01\n"},
        {"duplicate value", std::string(header) + "\"A\"=hex:01\n\"a\"=hex:02\n"},
        {"key outside the roots", "[\\Registry\\Other]\n"},
        {"key not under \\Registry", "[\\Machine\\Software]\n"},
        {"escaped separator in a key name", "[\\Registry\\Machine\\A%005CB]\n"},
        {"unclosed section", "[\\Registry\\Machine\\Software\n"},
        {"stray line", std::string(header) + "Level=1\n"},
        {"invalid UTF-8", std::string(header) + "\"\xC3\"=hex:01\n"},
    };
    // Set once; each rejected load must leave it, so a load applies all of a file or none of it.
    ASSERT_TRUE(Registry::SetDword(kSettings, "Sentinel", 7));
    for (const Case& c : cases) {
        WriteFile(c.text);
        EXPECT_FALSE(Registry::Load(m_file)) << c.label;
        EXPECT_TRUE(Registry::GetValue(kSettings, "Sentinel").has_value())
            << c.label << ": the registry changed";
    }
    // A file that does not exist is refused too.
    EXPECT_FALSE(Registry::Load(m_file + ".missing"));
    EXPECT_TRUE(Registry::KeyExists(kSettings));
}

// The text of a file with one key `levels` below \Registry (Machine is the first) and a
// value in it.
std::string NestedKeyText(size_t levels) {
    // levels counts components below \Registry: Machine is 1 and each "\\K" adds one, so 3 gives
    // [\Registry\Machine\K\K]; 0 and 1 both give Machine alone.
    std::string section = "[\\Registry\\Machine";
    for (size_t level = 2; level <= levels; ++level) {
        section += "\\K";
    }
    return section + "]\n\"Deep\"=dword:00000001\n";
}

// The registry nests keys 512 levels deep and no deeper: a file that goes past it is
// refused before any key is made, however deep it goes (a parser that recursed per
// level would overflow the stack on the deepest).
TEST_F(RegistryFileTest, FileNestingPastTheRegistrysDepthIsRefused) {
    ASSERT_TRUE(Registry::SetDword(kSettings, "Sentinel", 7));
    // 513 is one past the limit; the deeper two check the refusal holds however far the file goes.
    for (size_t levels : {size_t(513), size_t(5000), size_t(100000)}) {
        SCOPED_TRACE(levels);
        // LoadText takes the text directly and says why it refused.
        EXPECT_EQ(Registry::LoadText(NestedKeyText(levels)), RegistryLoad::TooDeep);
        EXPECT_TRUE(Registry::GetValue(kSettings, "Sentinel").has_value()) << "tree changed";
        WriteFile(NestedKeyText(levels));
        // The file route refuses the same text.
        EXPECT_FALSE(Registry::Load(m_file));
    }
    // Exactly kMaxDepth levels loads, and its deepest key holds the value.
    WriteFile(NestedKeyText(Registry::kMaxDepth));
    ASSERT_TRUE(Registry::Load(m_file));
    std::string deepest = "\\Registry\\Machine";
    for (size_t level = 2; level <= Registry::kMaxDepth; ++level) {
        deepest += "\\K";
    }
    EXPECT_TRUE(Registry::GetValue(deepest, "Deep").has_value());
    // One hex digit where a DWORD needs eight is Malformed, not TooDeep, so the two results stay
    // distinct.
    EXPECT_EQ(Registry::LoadText("[\\Registry\\Machine]\n\"A\"=dword:1\n"),
              RegistryLoad::Malformed);
}

// Load reads only a regular file, and no more of it than any registry file holds: a
// FIFO without a writer is refused at once, not waited for, and a device node that
// never ends is not read without end.
TEST_F(RegistryFileTest, LoadRefusesWhatIsNotARegularFileOfBoundedSize) {
    ASSERT_TRUE(Registry::SetDword(kSettings, "Sentinel", 7));
    std::string fifo = m_file + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string large = m_file + ".large";
    // Creates the file empty; resize_file then extends it to one byte over the limit.
    std::ofstream{large};
    std::filesystem::resize_file(large, Registry::kMaxFileBytes + 1);
    // A FIFO with no writer, an endless character device, a regular file one byte too large, and a
    // directory; each must be refused with the tree unchanged.
    for (const std::string& file : {fifo, std::string("/dev/zero"), large, std::string("/tmp")}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(Registry::Load(file));
        EXPECT_TRUE(Registry::GetValue(kSettings, "Sentinel").has_value()) << "tree changed";
    }
    std::remove(fifo.c_str());
    std::remove(large.c_str());
}

// One walk gives every value below a key, each key's before its subkeys', with the
// key's path below it.
TEST_F(RegistryFileTest, SubtreeValuesListsEveryValueBelowAKeyInOrder) {
    // Written out of order, so the listing's order comes from the walk, not from creation.
    ASSERT_TRUE(Registry::SetDword(kSoftware + "\\Tree\\b", "B", 2));
    ASSERT_TRUE(Registry::SetDword(kSoftware + "\\Tree", "Top", 0));
    ASSERT_TRUE(Registry::SetDword(kSoftware + "\\Tree\\a\\deep", "Deep", 4));
    ASSERT_TRUE(Registry::SetDword(kSoftware + "\\Tree\\a", "A", 1));
    ASSERT_TRUE(Registry::SetDword(kSoftware + "\\Other", "Not", 9));
    std::vector<std::string> listed;
    for (const Registry::SubtreeValue& value : Registry::SubtreeValues(kSoftware + "\\Tree")) {
        // Each entry is the key path relative to Tree, the value name and the first data byte, the
        // DWORD's low byte.
        listed.push_back(value.key + "|" + value.name + "|" + std::to_string(value.value.data[0]));
    }
    // Tree's own value comes first with an empty path, then subkeys by name, each key's values
    // before those of its subkeys.
    EXPECT_EQ(listed, (std::vector<std::string>{"|Top|0", "a|A|1", "a\\deep|Deep|4", "b|B|2"}));
    // A missing key gives an empty list.
    EXPECT_TRUE(Registry::SubtreeValues(kSoftware + "\\Missing").empty());
}

TEST_F(RegistryFileTest, LoadReplacesTheWholeTree) {
    // A comment line, a blank line and CRLF endings are all accepted; 0x2a is 42.
    WriteFile("; comment\n\n[\\Registry\\Machine\\Software\\Loaded]\r\n\"A\"=dword:0000002a\r\n");
    ASSERT_TRUE(Registry::SetDword(kSettings, "Sentinel", 7));
    ASSERT_TRUE(Registry::Load(m_file));
    // Load replaced the tree, so the key set before it is gone.
    EXPECT_FALSE(Registry::KeyExists(kSettings));
    auto value = Registry::GetValue(kSoftware + "\\Loaded", "A");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->data, (std::vector<uint8_t>{42, 0, 0, 0}));
    // \Registry\User exists though the file never names it.
    EXPECT_TRUE(Registry::KeyExists("\\Registry\\User"));
}

// ---------------------------------------------------------------- failure injection

TEST_F(RegistryTest, InjectedFailuresReachTheCallerAndChangeNothing) {
    Registry::SetDword(kSoftware, "Level", 1);
    ScopedKey key;
    ASSERT_EQ(Open(key, kSoftware), STATUS_SUCCESS);
    CountedString level("Level");
    uint8_t buffer[32];
    ULONG length = 0;

    // Fails the next two value queries; the third succeeds.
    Registry::FailNext(RegistryOperation::QueryValue, STATUS_INSUFFICIENT_RESOURCES, 2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(ZwQueryValueKey(key.get(), level.get(), KeyValuePartialInformation, buffer,
                                  sizeof(buffer), &length),
                  STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_EQ(ZwQueryValueKey(key.get(), level.get(), KeyValuePartialInformation, buffer,
                              sizeof(buffer), &length),
              STATUS_SUCCESS)
        << "only two failures were asked for";

    Registry::FailNext(RegistryOperation::SetValue, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Set(key.get(), "Level", REG_DWORD, {9, 0, 0, 0}), STATUS_ACCESS_DENIED);
    // The refused write left the old value.
    EXPECT_EQ(Registry::GetValue(kSoftware, "Level")->data, (std::vector<uint8_t>{1, 0, 0, 0}));

    Registry::FailNext(RegistryOperation::CreateKey, STATUS_INSUFFICIENT_RESOURCES);
    ScopedKey child;
    // A failed create makes no key.
    EXPECT_EQ(Create(child, "Child", key.get()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(Registry::KeyExists(kSoftware + "\\Child"));

    Registry::FailNext(RegistryOperation::OpenKey, STATUS_ACCESS_DENIED);
    // A queued open failure is not taken by a create; it waits for the next open.
    EXPECT_EQ(Create(child, "Child", key.get()), STATUS_SUCCESS) << "an open failure hit a create";
    EXPECT_EQ(Open(child, kSoftware), STATUS_ACCESS_DENIED);

    // Any matches whatever operation comes next, here a key query.
    Registry::FailNext(RegistryOperation::Any, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(ZwQueryKey(key.get(), KeyBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_DEVICE_NOT_READY);

    Registry::FailNext(RegistryOperation::SetValue, STATUS_ACCESS_DENIED, 5);
    // Drops all five queued failures, so the write succeeds.
    Registry::ClearFailures();
    EXPECT_EQ(Set(key.get(), "Level", REG_DWORD, {9, 0, 0, 0}), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- IRQL

TEST_F(RegistryTest, RegistryCallsAboveApcLevelAreReportedAsPagedCode) {
    Registry::SetDword(kSoftware, "Level", 1);
    ScopedKey key;
    ASSERT_EQ(Open(key, kSoftware), STATUS_SUCCESS);
    CountedString level("Level");
    uint8_t buffer[32];
    ULONG length = 0;
    // Capture starts after the setup calls, so only the call at raised IRQL can be counted.
    host::VerifierCapture capture;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    // The result is not checked; only the report matters.
    ZwQueryValueKey(key.get(), level.get(), KeyValuePartialInformation, buffer, sizeof(buffer),
                    &length);
    // Lowered right after the one call, so nothing else runs at DISPATCH_LEVEL.
    KeLowerIrql(oldIrql);
    EXPECT_EQ(capture.Count(host::check::kPagedCode), 1u) << capture.Describe();
}

} // namespace
