// The INI import against the host PnP manager and registry: the example file seeding
// the headset's settings, versions, item forms, module sections and subkeys, the
// hardware-ID lookup, the file name from "ModuleName", hostile files and failures.
#include "IniTestSupport.h"

#include "framework/IniFile.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "platform/WideText.h"
#include "sim/BrandedHeadset.h"
#include "usb/host/UsbBus.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using initest::Bytes;
using initest::BytesOf;
using initest::CrLf;
using initest::kHeadsetHardwareId;
using initest::Le32;
using initest::Utf16Bytes;

// A file that maps the headset to [MOD] and holds the given module lines.
std::string HeadsetIni(const std::vector<std::string>& moduleLines,
                       const std::string& version = "3") {
    // The lookup section maps the headset's hardware ID to MOD, so each module line given here
    // lands in the headset's Settings key; the version defaults to "3", which is why most tests
    // expect IniVersion to read back as 3 after an import.
    std::vector<std::string> lines = {"[VERSION]",
                                      "Version = " + version,
                                      "",
                                      "[ORVANT]",
                                      std::string(kHeadsetHardwareId) + " = MOD",
                                      "",
                                      "[MOD]"};
    // Module lines follow the [MOD] header in the order given, and CrLf joins every line with CR
    // LF, which is how the import sees a file written on the platform.
    lines.insert(lines.end(), moduleLines.begin(), moduleLines.end());
    return CrLf(lines);
}

// Builds the over-long lines of the limit tests, for example Repeat("1,", 256) gives 512
// characters; a count of zero gives an empty string.
std::string Repeat(const std::string& text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// Adds to the bench only what these tests share: clearing the headset's Settings between cases and
// reading back the stored IniVersion.
class IniImportTest : public initest::IniBench {
protected:
    // Forgets what earlier imports wrote, as a freshly installed device has it.
    void ForgetSettings() const { host::Registry::DeleteKey(headset.SettingsPath()); }

    // IniVersion is kept as four little-endian bytes, so 03 00 00 00 reads as 3; a value of any
    // other size counts as absent, like no value at all, which lets a test tell "never written"
    // from "written as something else".
    std::optional<uint32_t> IniVersion() const {
        std::optional<Bytes> data = Data("IniVersion");
        if (!data || data->size() != 4) {
            return std::nullopt;
        }
        return uint32_t((*data)[0]) | uint32_t((*data)[1]) << 8 | uint32_t((*data)[2]) << 16 |
               uint32_t((*data)[3]) << 24;
    }
};

// The shipped example file is copied in unchanged, so this test fails whenever the file and the
// importer disagree on a single value or on the order of the values.
TEST_F(IniImportTest, ExampleFileSeedsTheHeadsetsSettingsAndRecordsItsVersion) {
    CopyFixture("TAVORINQ47C.INI", "TAVORINQ47C.INI");
    Import();

    const Bytes minus12dB = {0x00, 0x00, 0xF4, 0xFF};
    const Bytes minus10dB = {0x00, 0x00, 0xF6, 0xFF};
    const Bytes nameGuid = {0x8A, 0x3B, 0x2F, 0x5C, 0x4D, 0x1E, 0x6B, 0x4F,
                            0x9A, 0x2C, 0x7D, 0x3E, 0x8F, 0x1B, 0x0A, 0x47};
    struct Expected {
        const char* name;
        Bytes data;
    };
    // The table is in the file's order and ends with IniVersion, because the names gathered from
    // it are compared with the Settings key's names in order.
    const Expected expected[] = {
        {"Unit02_14_0", minus12dB},
        {"Unit02_14_1", minus12dB},
        {"Unit01_14_0", {0x00}},
        {"Unit02_17_0", minus10dB},
        {"Unit02_17_1", minus10dB},
        {"Unit07_", Le32(14)},
        {"UACUnit03", Le32(14)},
        {"INITOTTYPEBYSEL", Le32(0)},
        {"SetJackConnect", Le32(0)},
        {"HeadSetOutName_00", nameGuid},
        {"HeadSetInName_01",
         {0x8B, 0x3B, 0x2F, 0x5C, 0x4D, 0x1E, 0x6B, 0x4F, 0x9A, 0x2C, 0x7D, 0x3E, 0x8F, 0x1B, 0x0A,
          0x47}},
        {"UpdateMiniportDelay", Le32(200)},
        {"ASIOMLSampleRate", Le32(48000)},
        {"ASIOMLDataLatency", Le32(4)},
        {"IniVersion", Le32(3)},
    };
    // Each name is gathered even when its value check fails, so the order check below still runs
    // against the whole table.
    std::vector<std::string> names;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        names.push_back(e.name);
        std::optional<host::RegistryValue> value = Stored(e.name);
        ASSERT_TRUE(value.has_value()) << "not written";
        EXPECT_EQ(value->type, uint32_t(REG_BINARY));
        EXPECT_EQ(value->data, e.data);
    }
    // In file order, IniVersion last, and nothing of the OEM devices' sections.
    EXPECT_EQ(SettingsNames(), names);
}

// The example file's lookup line must name the headset exactly as the USB bus does.
TEST_F(IniImportTest, ExampleFileNamesTheSimulatedHeadsetAsTheUsbBusPlugsIt) {
    // Here the headset is plugged into a real USB bus, so the hardware ID that the lookup matches
    // is the one the bus reports, not one the bench makes up.
    CopyFixture("TAVORINQ47C.INI", "TAVORINQ47C.INI");
    {
        host::UsbBus bus(Pnp());
        host::UsbPort* port = bus.Plug(std::make_shared<sim::BrandedHeadset>());
        ASSERT_NE(port, nullptr);
        ASSERT_NE(port->Node(), nullptr);
        host::TestDeviceObject fdo(port->Node()->DriverKeyPath());
        EXPECT_EQ(IniImportSettings(fdo.Get(), port->Pdo()), STATUS_SUCCESS);
        // The import writes below the device's driver key, under its Settings subkey.
        const std::string settings = fdo.DriverKeyPath() + "\\Settings";
        std::optional<host::RegistryValue> volume =
            host::Registry::GetValue(settings, "Unit02_14_0");
        ASSERT_TRUE(volume.has_value()) << "the example file has no module for the headset";
        EXPECT_EQ(volume->data, Bytes({0x00, 0x00, 0xF4, 0xFF}));
        std::optional<host::RegistryValue> version =
            host::Registry::GetValue(settings, "IniVersion");
        ASSERT_TRUE(version.has_value());
        EXPECT_EQ(version->data, Le32(3));
    }
    // Runs the host clock until nothing is pending, after the bus has gone out of scope, so the
    // work it queued ends within the test.
    host::Clock::RunUntilQuiet();
}

TEST_F(IniImportTest, VersionThreeImportsOnceAndOnlyANewerFileWritesAgain) {
    // A hexadecimal item of two digits is stored as one byte, so "0x10" reads back as the single
    // byte 0x10.
    WriteIni(HeadsetIni({"Volume = 0x10"}, "3"));
    Import();
    ASSERT_EQ(Data("Volume"), Bytes({0x10}));
    ASSERT_EQ(IniVersion(), 3u);

    // The user changes the control at run time; the next start must keep that.
    ASSERT_TRUE(host::Registry::SetValue(headset.SettingsPath(), "Volume", REG_BINARY, {0x33}));
    // The same version-3 file again: the stored IniVersion equals the file's, so the import writes
    // nothing and the 0x33 set just above survives.
    Import();
    EXPECT_EQ(Data("Volume"), Bytes({0x33})) << "the same file was imported a second time";
    EXPECT_EQ(IniVersion(), 3u);

    // Version 4 is above the stored 3, so this import overwrites the value and records 4.
    WriteIni(HeadsetIni({"Volume = 0x20"}, "4"));
    Import();
    EXPECT_EQ(Data("Volume"), Bytes({0x20})) << "a newer file was not imported";
    EXPECT_EQ(IniVersion(), 4u);
}

TEST_F(IniImportTest, FileVersionIsComparedUnsignedWithTheLastImported) {
    struct Case {
        const char* name;
        std::optional<uint32_t> stored;
        const char* fileVersion;
        bool imports;
        std::optional<uint32_t> after;
    };
    // The comparison is unsigned: 0x80000000 is above 5 and is imported, while 5 is below
    // 0x80000000 and is not. A file version of 0, one that is not a number, or an empty one never
    // imports. Hexadecimal is accepted, only the first item counts, and a 20-character item is
    // refused.
    const Case cases[] = {
        {"nothing imported yet, file 3", std::nullopt, "3", true, 3u},
        {"stored 5, file 0x80000000", 5u, "0x80000000", true, 0x80000000u},
        {"stored 0x80000000, file 5", 0x80000000u, "5", false, 0x80000000u},
        {"stored 3, file 3", 3u, "3", false, 3u},
        {"stored 3, file 2", 3u, "2", false, 3u},
        {"file 0", std::nullopt, "0", false, std::nullopt},
        {"file version not a number", std::nullopt, "three", false, std::nullopt},
        {"file version empty", std::nullopt, "", false, std::nullopt},
        {"hexadecimal file version", 9u, "0x0A", true, 10u},
        {"several items: the first counts", std::nullopt, "7, 9", true, 7u},
        {"version item of 20 characters", std::nullopt, "00000000000000000007", false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty Settings key, so an IniVersion left by the case before
        // cannot change the comparison.
        ForgetSettings();
        if (c.stored) {
            ASSERT_TRUE(host::Registry::SetValue(headset.SettingsPath(), "IniVersion", REG_BINARY,
                                                 Le32(*c.stored)));
        }
        WriteIni(HeadsetIni({"Marker = 0x01"}, c.fileVersion));
        Import();
        EXPECT_EQ(Data("Marker").has_value(), c.imports);
        // In the cases that do not import, IniVersion keeps what was stored, or stays absent.
        EXPECT_EQ(IniVersion(), c.after);
    }
}

TEST_F(IniImportTest, VersionIsTheFirstKeyLineOfItsSectionWhateverItsNameOrRemarks) {
    // The version is the first key line after the [VERSION] header, whatever its name, so Build=5
    // counts and Version = 9 is never read; the text after the closing bracket, the remark and the
    // blank line are passed over.
    WriteIni(CrLf({"[VERSION] shipped with package 12", "; remark", "", "Build=5", "Version = 9",
                   "[ORVANT]", std::string(kHeadsetHardwareId) + " = MOD", "[MOD]", "Marker = 1"}));
    Import();
    EXPECT_EQ(IniVersion(), 5u);
    // A decimal item is stored as four little-endian bytes, unlike a two-digit hexadecimal one.
    EXPECT_EQ(Data("Marker"), Le32(1));
}

TEST_F(IniImportTest, ItemFormsAreStoredAsTheirBytesAndType) {
    struct Case {
        const char* line;
        const char* key;
        uint32_t type;
        Bytes data;
    };
    // Hexadecimal items of up to two digits give one byte each, longer ones or decimals give four
    // little-endian bytes, for example 0x12345678 gives 78 56 34 12 and 4294967298 wraps to 2.
    // Text is stored as REG_SZ in UTF-16 with its blanks dropped. Tabs also separate items, ';'
    // starts a remark, a value with no items is an empty REG_SZ, and the key name ends at its
    // first blank.
    const Case cases[] = {
        {"Vol = 0x10, 0x20", "Vol", REG_BINARY, {0x10, 0x20}},
        {"Vol16 = 16", "Vol16", REG_BINARY, {0x10, 0x00, 0x00, 0x00}},
        {"Vol010 = 0x010", "Vol010", REG_BINARY, {0x10, 0x00, 0x00, 0x00}},
        {"Name = Line In", "Name", REG_SZ, Utf16Bytes("LineIn")},
        {"UpperHex = 0XaB", "UpperHex", REG_BINARY, {0xAB}},
        {"Tabs =\t1\t0x02", "Tabs", REG_BINARY, {0x01, 0x00, 0x00, 0x00, 0x02}},
        {"Wraps = 4294967298", "Wraps", REG_BINARY, {0x02, 0x00, 0x00, 0x00}},
        {"LongHex = 0x12345678", "LongHex", REG_BINARY, {0x78, 0x56, 0x34, 0x12}},
        {"Commented = 7 ; 8", "Commented", REG_BINARY, {0x07, 0x00, 0x00, 0x00}},
        {"Empty =", "Empty", REG_SZ, {}},
        {"OnlyCommas = , ,", "OnlyCommas", REG_SZ, {}},
        {"Tight=0x7F,0x80", "Tight", REG_BINARY, {0x7F, 0x80}},
        {"   Indented   = 1", "Indented", REG_BINARY, {0x01, 0x00, 0x00, 0x00}},
        {"Junk after name = 2", "Junk", REG_BINARY, {0x02, 0x00, 0x00, 0x00}},
    };
    // All the cases go into one module section and one import, so each key must also leave the
    // keys after it unharmed.
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(c.line);
    }
    WriteIni(HeadsetIni(lines));
    Import();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<host::RegistryValue> value = Stored(c.key);
        ASSERT_TRUE(value.has_value()) << "not written";
        EXPECT_EQ(value->type, c.type);
        EXPECT_EQ(value->data, c.data);
    }
}

TEST_F(IniImportTest, KeyBreakingALimitIsRefusedWithAMessageAndTheSectionGoesOn) {
    const std::string name127(127, 'N');
    const std::string name128(128, 'M');
    struct Case {
        std::string line;
        std::string key;
        std::optional<size_t> storedBytes; // nothing: refused
    };
    // Limits shown by the cases: 256 numeric items (1024 bytes) fit and 257 do not. 800
    // hexadecimal bytes fit in a 4008-character line, while 900 make a 4510-character line that is
    // cut at the 4096-character buffer and refused. 512 characters of text (1024 bytes in UTF-16)
    // fit and 513 do not. An item of 79 characters fits and one of 80 does not. Numbers and text
    // may not be mixed, and a name may have 127 characters but not 128.
    const Case cases[] = {
        {"Fits = " + Repeat("1,", 256), "Fits", 1024},
        {"TooMany = " + Repeat("1,", 256) + "0x01", "TooMany", std::nullopt},
        {"Bytes = " + Repeat("0x01,", 800), "Bytes", 800},
        {"CutLine = " + Repeat("0x01,", 900), "CutLine", std::nullopt},
        {"TextFits = " + Repeat(std::string(64, 't') + " ", 8), "TextFits", 1024},
        {"TextTooLong = " + Repeat(std::string(64, 't') + " ", 8) + "t", "TextTooLong",
         std::nullopt},
        {"Item79 = " + std::string(79, 'i'), "Item79", 158},
        {"Item80 = " + std::string(80, 'i'), "Item80", std::nullopt},
        {"Mixed = 1, a", "Mixed", std::nullopt},
        {name127 + " = 1", name127, 4},
        {name128 + " = 1", name128, std::nullopt},
        {"After = 1", "After", 4},
    };
    std::vector<std::string> lines;
    // Six cases are refused, and each refusal must leave exactly one debugger message containing
    // "refused".
    size_t refused = 0;
    for (const Case& c : cases) {
        lines.push_back(c.line);
        refused += c.storedBytes ? 0 : 1;
    }
    host::DebugLog::Clear();
    WriteIni(HeadsetIni(lines));
    Import();
    for (const Case& c : cases) {
        // The trace is cut to 20 characters because the longest key names have 127 and 128
        // characters.
        SCOPED_TRACE(c.key.substr(0, 20));
        std::optional<Bytes> data = Data(c.key);
        ASSERT_EQ(data.has_value(), c.storedBytes.has_value());
        if (data) {
            EXPECT_EQ(data->size(), *c.storedBytes);
        }
    }
    EXPECT_EQ(host::DebugLog::Count("refused"), refused);
    // Refused keys do not stop the import: "After" is written and the version is still recorded.
    EXPECT_EQ(IniVersion(), 3u);
}

TEST_F(IniImportTest, SubsectionWritesItsKeysUnderThatSubkeyOfSettings) {
    // "[MOD:Pins]" writes under Settings\Pins. "[MOD:]" writes into Settings itself. A header
    // whose subkey runs to 80 characters or has no closing bracket writes nowhere. "[MODULE]" is
    // another section, and a later "[MOD]" writes into Settings again.
    WriteIni(HeadsetIni({
        "Plain = 1",
        "",
        "[MOD:Pins]",
        "HeadSetOutName_00 = 0x01,0x02",
        "Label = Boom Mic",
        "",
        "[MOD:] empty subkey",
        "EmptySubkey = 3",
        "",
        "[MOD:" + std::string(80, 'k') + "]",
        "CutSubkey = 4",
        "",
        "[MOD:NoClosingBracket",
        "Unclosed = 5",
        "",
        "[MODULE]",
        "OtherSection = 6",
        "",
        "[MOD]",
        "Resumed = 7",
    }));
    Import();

    EXPECT_EQ(SettingsNames(),
              (std::vector<std::string>{"Plain", "EmptySubkey", "Resumed", "IniVersion"}));
    EXPECT_EQ(SettingsNames("Pins"), (std::vector<std::string>{"HeadSetOutName_00", "Label"}));
    EXPECT_EQ(Data("HeadSetOutName_00", "Pins"), Bytes({0x01, 0x02}));
    EXPECT_EQ(Data("Label", "Pins"), Utf16Bytes("BoomMic"));
    // Pins must be the only subkey, which proves that the cut and the unclosed headers created
    // none.
    EXPECT_EQ(host::Registry::SubkeyNames(headset.SettingsPath()),
              (std::vector<std::string>{"Pins"}))
        << "a subkey was created from a cut or unclosed header";
}

TEST_F(IniImportTest, LineThatIsNoKeyEndsTheSectionAndALaterHeaderResumesIt) {
    // A remark, a blank line or a line without '=' ends the section, so B, E and G are dropped and
    // C belongs to [OTHER]; each repeated "[MOD]" header starts writing again, which gives D, F
    // and H.
    WriteIni(HeadsetIni({
        "A = 1",
        "; a remark ends the section",
        "B = 2",
        "[OTHER]",
        "C = 3",
        "[MOD]",
        "D = 4",
        "",
        "E = 5",
        "[MOD]",
        "F = 6",
        "no equals sign here",
        "G = 7",
        "[MOD]",
        "H = 8",
    }));
    Import();
    EXPECT_EQ(SettingsNames(), (std::vector<std::string>{"A", "D", "F", "H", "IniVersion"}));
}

TEST_F(IniImportTest, LookupMatchesTheWholeHardwareIdInAnyCase) {
    const std::string id = "USB\\VID_AAAA&PID_BBBB&REV_0100";
    struct Case {
        const char* name;
        std::string deviceId;
        std::vector<std::string> lookup;
        std::optional<uint8_t> module; // the Module value written, nothing: no import
    };
    // The match is on the whole ID in any case. A line naming only a prefix of the ID, or a longer
    // ID, is passed over. The first line whose ID matches decides: if it lacks '=' or a module
    // name, nothing is imported even though a later line would match.
    const Case cases[] = {
        {"line in lower case", id, {"usb\\vid_aaaa&pid_bbbb&rev_0100 = MOD_A"}, 0x0A},
        {"device ID in lower case", "usb\\vid_aaaa&pid_bbbb&rev_0100", {id + " = MOD_A"}, 0x0A},
        {"TABs around the separator", id, {id + "\t=\tMOD_A"}, 0x0A},
        {"no blanks, a remark after", id, {id + "=MOD_A;remark"}, 0x0A},
        {"line names a prefix of the ID", id, {"USB\\VID_AAAA&PID_BBBB = MOD_A"}, std::nullopt},
        {"line names a longer ID", id, {id + "0 = MOD_B", id + " = MOD_A"}, 0x0A},
        {"device ID is a prefix of the line's",
         "USB\\VID_AAAA&PID_BBBB",
         {id + " = MOD_B", "USB\\VID_AAAA&PID_BBBB = MOD_A"},
         0x0A},
        {"matching line without '='", id, {id + " MOD_A", id + " = MOD_B"}, std::nullopt},
        {"matching line without a module", id, {id + " = ; none"}, std::nullopt},
        {"first matching line wins", id, {id + " = MOD_A", id + " = MOD_B"}, 0x0A},
        {"prefix line passed over", id, {"USB\\VID_AAAA&PID_BBBB = MOD_B", id + " = MOD_A"}, 0x0A},
        {"other devices only", id, {"USB\\VID_CCCC&PID_DDDD&REV_0100 = MOD_A"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new device with its own key, so the cases do not see each other's
        // values.
        initest::TestDevice device = AddDevice({c.deviceId});
        std::vector<std::string> lines = {"[VERSION]", "Version = 3", "[ORVANT]"};
        lines.insert(lines.end(), c.lookup.begin(), c.lookup.end());
        // The two module sections differ only in their Module byte, so the stored byte tells which
        // one the lookup chose.
        lines.insert(lines.end(), {"[MOD_A]", "Module = 0x0A", "[MOD_B]", "Module = 0x0B"});
        WriteIni(CrLf(lines));
        Import(device);
        std::optional<host::RegistryValue> module = Stored(device, "Module");
        std::optional<host::RegistryValue> version = Stored(device, "IniVersion");
        if (c.module) {
            ASSERT_TRUE(module.has_value());
            EXPECT_EQ(module->data, Bytes({*c.module}));
            EXPECT_TRUE(version.has_value());
        } else {
            EXPECT_FALSE(module.has_value());
            // IniVersion is written only together with a module's keys, so a lookup that fails
            // leaves the next start free to import the same version.
            EXPECT_FALSE(version.has_value()) << "IniVersion written although no module was found";
        }
    }
}

TEST_F(IniImportTest, HostileFilesAreReadSafely) {
    const std::string head = "[VERSION]\r\nVersion = 3\r\n[ORVANT]\r\n" +
                             std::string(kHeadsetHardwareId) + " = MOD\r\n[MOD]\r\n";
    std::string binary;
    // A fixed linear congruential sequence, so the 4000 noise bytes are the same on every run;
    // each byte is bits 16 to 23 of the seed.
    uint32_t seed = 12345;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 1103515245u + 12345u;
        binary.push_back(char(seed >> 16));
    }
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> written; // Settings values afterwards, in order
    };
    // The 5000-character remark in the lookup section is cut and its rest skipped, so the lookup
    // line after it is still read, while the 5000-character item line is refused and After is
    // written. A file without the lookup section, without the version section or with an unclosed
    // version header imports nothing, not even IniVersion, and a NUL byte in a key name drops only
    // that key.
    const Case cases[] = {
        {"last line without a line end", head + "A = 1", {"A", "IniVersion"}},
        {"5000-character lines",
         "[VERSION]\r\nVersion = 3\r\n[ORVANT]\r\n;" + std::string(5000, '=') + "\r\n" +
             kHeadsetHardwareId + " = MOD\r\n[MOD]\r\nLong = " + Repeat("1,", 2500) +
             "\r\nAfter = 2\r\n",
         {"After", "IniVersion"}},
        {"binary bytes in the module section",
         head + "A = 1\r\n" + binary + "\r\n[MOD]\r\nZ = 2\r\n",
         {}}, // checked below: A and Z written, whatever the noise made of itself
        {"no ORVANT section", "[VERSION]\r\nVersion = 3\r\n[MOD]\r\nA = 1\r\n", {}},
        {"no VERSION section", head.substr(head.find("[ORVANT]")) + "A = 1\r\n", {}},
        {"unclosed header", "[VERSION\r\nVersion = 3\r\n" + head.substr(head.find("[ORVANT]")), {}},
        {"empty file", "", {}},
        {"LF line ends",
         "[VERSION]\nVersion = 3\n[ORVANT]\n" + std::string(kHeadsetHardwareId) +
             " = MOD\n[MOD]\nA = 1\nB = 2\n",
         {"A", "B", "IniVersion"}},
        {"CR line ends",
         "[VERSION]\rVersion = 3\r[ORVANT]\r" + std::string(kHeadsetHardwareId) +
             " = MOD\r[MOD]\rA = 1\rB = 2\r",
         {"A", "B", "IniVersion"}},
        {"NUL bytes in a key name",
         head + std::string("Ke\0y = 1\r\nB = 2\r\n", 17),
         {"B", "IniVersion"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetSettings();
        WriteIni(c.content);
        Import();
        // The noise may turn into keys of its own, so that case checks only A, Z and the version
        // rather than the whole list of names.
        if (c.content.find(binary) != std::string::npos) {
            EXPECT_EQ(Data("A"), Le32(1));
            EXPECT_EQ(Data("Z"), Le32(2));
            EXPECT_EQ(IniVersion(), 3u);
        } else {
            EXPECT_EQ(SettingsNames(), c.written);
        }
    }
}

TEST_F(IniImportTest, ModuleNameChoosesTheFileOnlyWhenItIsAPlainFileName) {
    // 33 characters and ".INI" make 37; after "\SystemRoot\" (12 characters) the path has 49.
    const std::string name37 = std::string(33, 'L') + ".INI";
    WriteIni(HeadsetIni({"Marker = 0x01"}));
    WriteFile("OTHER.INI", HeadsetIni({"Marker = 0x02"}));
    WriteFile(name37, HeadsetIni({"Marker = 0x03"}));
    // A 38-character name is given a file of its own, marked 0x04, so that reading it through a
    // cut path would show up.
    WriteFile(std::string(34, 'L') + ".INI", HeadsetIni({"Marker = 0x04"}));
    struct Case {
        const char* name;
        std::optional<Bytes> stored;
        std::optional<uint8_t> marker; // which file was read; nothing: none
    };
    // A plain file name in any case, with or without a terminator, chooses that file. Names with
    // folders, slashes, a drive, a device prefix, ".." or ".", and empty text, fall back to the
    // default file. A 38-character name, or 50 characters without a terminator, reads no file at
    // all, while 51 characters fall back to the default.
    const Case cases[] = {
        {"absent", std::nullopt, 0x01},
        {"text without a terminator", Utf16Bytes("OTHER.INI"), 0x02},
        {"text with a terminator", Utf16Bytes(std::string("OTHER.INI") + '\0'), 0x02},
        {"other case", Utf16Bytes("other.ini"), 0x02},
        {"parent folder", Utf16Bytes("..\\OTHER.INI"), 0x01},
        {"dots inside", Utf16Bytes("x..INI"), 0x01},
        {"subfolder", Utf16Bytes("sub\\OTHER.INI"), 0x01},
        {"forward slash", Utf16Bytes("sub/OTHER.INI"), 0x01},
        {"drive", Utf16Bytes("C:OTHER.INI"), 0x01},
        {"device path", Utf16Bytes("\\??\\C:\\OTHER.INI"), 0x01},
        {"dot", Utf16Bytes("."), 0x01},
        {"empty text", Utf16Bytes(std::string("\0", 1)), 0x01},
        {"37 characters: the path fills 49", Utf16Bytes(name37), 0x03},
        {"38 characters: the path would be cut", Utf16Bytes(std::string(34, 'L') + ".INI"),
         std::nullopt},
        {"50 characters without a terminator", Utf16Bytes(std::string(46, 'L') + ".INI"),
         std::nullopt},
        {"longer than the value can be", Utf16Bytes(std::string(51, 'L')), 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetSettings();
        // With no ModuleName stored, the import reads the default file, marked 0x01.
        if (c.stored) {
            ASSERT_TRUE(
                host::Registry::SetValue(headset.SettingsPath(), "ModuleName", REG_SZ, *c.stored));
        }
        Import();
        std::optional<Bytes> marker = Data("Marker");
        if (c.marker) {
            EXPECT_EQ(marker, Bytes({*c.marker}));
        } else {
            EXPECT_FALSE(marker.has_value()) << "a file was read through a cut path";
            // A skipped read also records no version, so a later start can still import.
            EXPECT_FALSE(IniVersion().has_value());
        }
    }
}

TEST_F(IniImportTest, FileCanNameTheFileOfTheNextStart) {
    // The default file stores ModuleName, and SECOND.INI carries a higher version so that it is
    // imported on the next start.
    WriteIni(HeadsetIni({"ModuleName = SECOND.INI", "Marker = 0x01"}, "3"));
    WriteFile("SECOND.INI", HeadsetIni({"Marker = 0x02"}, "4"));

    Import();
    std::optional<host::RegistryValue> moduleName = Stored("ModuleName");
    ASSERT_TRUE(moduleName.has_value());
    EXPECT_EQ(moduleName->type, uint32_t(REG_SZ));
    // The name is stored as the text of its item, in UTF-16 and with no terminator.
    EXPECT_EQ(moduleName->data, Utf16Bytes("SECOND.INI")) << "stored without a terminator";
    EXPECT_EQ(Data("Marker"), Bytes({0x01}));
    EXPECT_EQ(IniVersion(), 3u);

    // The stored name is shorter than the default and unterminated: it must not pick up
    // the default's tail.
    Import();
    // The second start reads the file that ModuleName names: version 4 is above the stored 3, so
    // its marker 0x02 replaces 0x01.
    EXPECT_EQ(Data("Marker"), Bytes({0x02}));
    EXPECT_EQ(IniVersion(), 4u);
}

TEST_F(IniImportTest, HardwareIdThatWouldBeCutSkipsTheImport) {
    struct Case {
        size_t length;
        bool imports;
    };
    const Case cases[] = {{99, true}, {100, false}, {300, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The prefix has 22 characters, so the 'R' padding makes the ID exactly c.length long, for
        // example 99 = 22 + 77.
        std::string id = "USB\\VID_AAAA&PID_BBBB&" + std::string(c.length - 22, 'R');
        initest::TestDevice device = AddDevice({id});
        // The file names the whole ID and, on an earlier line, its first 99 characters.
        WriteIni(CrLf({"[VERSION]", "Version = 3", "[ORVANT]", id.substr(0, 99) + " = MOD_CUT",
                       id + " = MOD", "[MOD_CUT]", "Marker = 0x0C", "[MOD]", "Marker = 0x01"}));
        Import(device);
        std::optional<host::RegistryValue> marker = Stored(device, "Marker");
        // At 99 characters the first lookup line is the whole ID, so MOD_CUT (marker 0x0C) wins as
        // the first match. At 100 or more the ID would be cut, so the import is skipped rather
        // than letting the cut ID match that line.
        if (c.imports) {
            ASSERT_TRUE(marker.has_value());
            EXPECT_EQ(marker->data, Bytes({0x0C})) << "99 characters are the whole ID";
        } else {
            EXPECT_FALSE(marker.has_value()) << "a cut hardware ID matched a line";
        }
    }
}

TEST_F(IniImportTest, NothingIsImportedWithoutFileOrHardwareIdAndTheNextStartTriesAgain) {
    // No file yet: nothing is written, not even IniVersion.
    Import();
    EXPECT_TRUE(SettingsNames().empty());

    // A device with no hardware ID gets no import even when the file is there.
    initest::TestDevice anonymous = AddDevice({});
    WriteIni(HeadsetIni({"Marker = 0x01"}));
    Import(anonymous);
    EXPECT_FALSE(Stored(anonymous, "Marker").has_value());

    // The file arrives after the first start.
    Import();
    // The file written after the first start is imported by the next one, because nothing was
    // recorded before.
    EXPECT_EQ(Data("Marker"), Bytes({0x01}));
    EXPECT_EQ(IniVersion(), 3u);
}

TEST_F(IniImportTest, FailedLookupLeavesIniVersionForTheNextStart) {
    // The only lookup line names another device, so no module is found and no IniVersion is
    // written.
    WriteIni(CrLf({"[VERSION]", "Version = 3", "[ORVANT]", "USB\\VID_CCCC&PID_DDDD = MOD", "[MOD]",
                   "Marker = 0x01"}));
    Import();
    EXPECT_FALSE(IniVersion().has_value());

    WriteIni(HeadsetIni({"Marker = 0x01"}));
    // The file has the same version 3, yet it is imported, since the failed lookup recorded
    // nothing.
    Import();
    EXPECT_EQ(Data("Marker"), Bytes({0x01}));
    EXPECT_EQ(IniVersion(), 3u);
}

TEST_F(IniImportTest, FailedWriteSkipsThatKeyOnly) {
    WriteIni(HeadsetIni({"A = 1", "B = 2"}));
    // Only the next registry write fails, which is A's; B and IniVersion are written after it.
    host::Registry::FailNext(host::RegistryOperation::SetValue, STATUS_INSUFFICIENT_RESOURCES);
    Import();
    EXPECT_FALSE(Data("A").has_value());
    EXPECT_EQ(Data("B"), Le32(2));
    EXPECT_EQ(IniVersion(), 3u);
}

TEST_F(IniImportTest, ReaderWithoutMemoryFailsTheStartAndBuffersWithoutMemorySkipTheImport) {
    WriteIni(HeadsetIni({"Marker = 0x01"}));

    // Failing the reader object's allocation fails the whole call with the pool's status and
    // writes nothing.
    host::Pool::FailTag(INI_OBJECT_TAG);
    EXPECT_EQ(IniImportSettings(headset.Fdo(), headset.Pdo()), STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
    EXPECT_TRUE(SettingsNames().empty());

    // Failing the buffers leaves the call successful but skips the import, recording no version,
    // so a later start tries again.
    host::Pool::FailTag(INI_BUFFER_TAG);
    EXPECT_EQ(IniImportSettings(headset.Fdo(), headset.Pdo()), STATUS_SUCCESS);
    host::Pool::ClearFailures();
    EXPECT_FALSE(Data("Marker").has_value());
    EXPECT_FALSE(IniVersion().has_value());
}

TEST_F(IniImportTest, ReaderAndBuffersComeFromThePoolUnderTheirTagsAndAreFreed) {
    EXPECT_EQ(INI_OBJECT_TAG, host::Pool::Tag("PINI"));
    EXPECT_EQ(INI_BUFFER_TAG, host::Pool::Tag(" INI"));
    WriteIni(HeadsetIni({"Marker = 0x01"}));
    // The totals are taken before the import so that only its own allocations are counted: one
    // reader and four buffers, none of them still live afterwards.
    const uint64_t readers = host::Pool::TotalCount(INI_OBJECT_TAG);
    const uint64_t buffers = host::Pool::TotalCount(INI_BUFFER_TAG);
    Import();
    EXPECT_EQ(host::Pool::TotalCount(INI_OBJECT_TAG), readers + 1);
    EXPECT_EQ(host::Pool::TotalCount(INI_BUFFER_TAG), buffers + 4);
    EXPECT_EQ(host::Pool::LiveCount(INI_OBJECT_TAG), 0u);
    EXPECT_EQ(host::Pool::LiveCount(INI_BUFFER_TAG), 0u);
}

// The reader's lines: what ends them, the last one without a line end, and a line cut
// at the buffer with its rest skipped.
TEST_F(IniImportTest, ReadLineSplitsAtEveryLineEndAndCutsOverlongLines) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<LONG> counts;
    };
    // ReadLine returns each line's length and a negative number at the end; CR LF, LF and CR each
    // end a line. A line of exactly 4096 characters is whole, a longer one is cut to 4096 and its
    // rest up to the line end is skipped, and an empty file gives no lines.
    const Case cases[] = {
        {"CR LF, LF, CR and none", "ab\r\ncde\nf\rgh", {2, 3, 1, 2}},
        {"empty lines", "\r\n\r\nx\r\n", {0, 0, 1}},
        {"exactly the buffer", std::string(4096, 'a') + "\r\nz", {4096, 1}},
        {"longer than the buffer", std::string(5000, 'a') + "\r\nz", {4096, 1}},
        {"longer, without a line end", std::string(5000, 'a'), {4096}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(c.content);
        CIniFile ini(headset.Fdo());
        ASSERT_EQ(ini.Prepare(headset.Pdo()), STATUS_SUCCESS);
        ASSERT_EQ(ini.Open(), STATUS_SUCCESS);
        std::vector<LONG> counts;
        // Stopping at ten lines keeps a reader that never returns a negative count from looping
        // forever.
        for (LONG count = ini.ReadLine(); count >= 0 && counts.size() < 10;
             count = ini.ReadLine()) {
            counts.push_back(count);
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(ini.Close(), STATUS_SUCCESS);
    }
}

TEST_F(IniImportTest, PrepareFindsTheUpperCaseHardwareIdAndTheSystemRootPath) {
    // The device's first ID is given in lower case and a second ID follows; HardwareId must still
    // equal kHeadsetHardwareId, and the path is the default file under \SystemRoot.
    initest::TestDevice device = AddDevice({"usb\\vid_f1b0&pid_0a01&rev_0100", "USB\\OTHER"});
    CIniFile ini(device.Fdo());
    ASSERT_EQ(ini.Prepare(device.Pdo()), STATUS_SUCCESS);
    EXPECT_STREQ(ini.HardwareId(), kHeadsetHardwareId);
    EXPECT_EQ(widetext::Utf8(ini.Path()), "\\SystemRoot\\TAVORINQ47C.INI");
    // With no file written, ReadVersion gives 0, the same value that a file version of 0 gives and
    // that never imports.
    EXPECT_EQ(ini.ReadVersion(), 0u) << "no file";
}

} // namespace
