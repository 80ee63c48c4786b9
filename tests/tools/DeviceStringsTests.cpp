// A device's strings (and a file's text) reach the terminal with their control
// characters escaped, so that a hostile device can neither retitle nor clear it; the
// JSON output escapes them as JSON does.
#include "Printable.h"
#include "ToolTestSupport.h"

#include <fstream>
#include <iterator>

namespace headset_sim_test {
namespace {

using headset_sim::Printable;

TEST(Printable, EscapesWhatATerminalActsOnAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"plain text", "TAVORIN GAMING HEADSET (F1B0:0A01)", "TAVORIN GAMING HEADSET (F1B0:0A01)"},
        {"other UTF-8", "Kopfh\xC3\xB6rer \xE2\x82\xAC \xF0\x9F\x8E\xA7",
         "Kopfh\xC3\xB6rer \xE2\x82\xAC \xF0\x9F\x8E\xA7"},
        {"a title sequence", "A\x1b]0;owned\x07Z", "A\\x1b]0;owned\\aZ"},
        {"clear screen", "\x1b[2J", "\\x1b[2J"},
        {"line breaks and tabs", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"the other controls", std::string("\x00\x01\x08\x0b\x0c\x1f\x7f", 7),
         "\\x00\\x01\\b\\v\\f\\x1f\\x7f"},
        {"C1 controls",
         "\xC2\x80\xC2\x9B"
         "1m\xC2\x9F\xC2\xA0",
         "\\u0080\\u009b1m\\u009f\xC2\xA0"},
        {"malformed UTF-8", "\x9B\xC3\xE0\x80\x80\xED\xA0\x80\xF5\x80\x80\x80\xC3",
         "\\x9b\\xc3\\xe0\\x80\\x80\\xed\\xa0\\x80\\xf5\\x80\\x80\\x80\\xc3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Printable(c.text), c.printed);
        EXPECT_EQ(Printable(c.printed), c.printed) << "printing twice changes nothing";
    }
}

// The bytes a terminal would act on: controls other than newline and tab, DEL, and the
// C1 controls as UTF-8.
std::string TerminalControls(const std::string& text) {
    std::string found;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || c1) {
            found += std::to_string(byte) + " at " + std::to_string(i) + "; ";
        }
    }
    return found;
}

class DeviceStrings : public ToolTest {
protected:
    // A real device's dump whose every string carries escape sequences.
    std::string HostileDump() {
        std::ifstream fixture(FixturePath("usb/gamepad-headset-4ch-highspeed.lsusb.txt"));
        std::string text((std::istreambuf_iterator<char>(fixture)),
                         std::istreambuf_iterator<char>());
        const std::pair<std::string, std::string> strings[] = {
            {"1 Sony Interactive Entertainment", "1 Evil\x1b]0;owned\x07 Corp\x7f"},
            {"2 Wireless Controller", "2 Evil\x1b[2J\x1b[31mPad\xC2\x9B"
                                      "1m\x08"},
            {"iSerial                 0", "iSerial                 3 \x1b[H\r"},
            {"iInterface              0", "iInterface              4 If\x1b[6n"},
            {"iTerminal               0", "iTerminal               5 T\x1b[5m"},
        };
        for (const auto& [from, to] : strings) {
            size_t at = text.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) {
                text.replace(at, from.size(), to);
            }
        }
        std::string path = Scratch("hostile.lsusb.txt");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(DeviceStrings, DescribeAndMessagesPrintThemEscaped) {
    std::string dump = HostileDump();
    ToolRun described = Run({"describe", "--brand", "--device", dump});
    ASSERT_EQ(described.status, 0) << described.err;
    EXPECT_EQ(TerminalControls(described.out), "");
    EXPECT_EQ(described.out.rfind("Evil\\x1b[2J\\x1b[31mPad\\u009b1m\\b (F1B0:0A01)\n", 0), 0u)
        << described.out;
    // Refused without --brand: the failure's line names the device.
    ToolRun refused = Run({"describe", "--device", dump});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(TerminalControls(refused.err), "");
    EXPECT_EQ(refused.err.rfind("headset-sim: describe: the driver did not start "
                                "Evil\\x1b[2J\\x1b[31mPad\\u009b1m\\b (054C:0CE6): ",
                                0),
              0u)
        << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    // JSON keeps the strings as the device gave them, in its own escapes.
    ToolRun json = Run({"describe", "--json", "--brand", "--device", dump});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"product\": \"Evil\\u001b[2J\\u001b[31mPad\xC2\x9B"
                            "1m\\u0008\""),
              std::string::npos)
        << json.out.substr(0, 400);
}

// A dump's text quoted in a failure's line is escaped as well.
TEST_F(DeviceStrings, FileTextInAFailureIsEscaped) {
    std::string dump = Scratch("bad.lsusb.txt");
    std::ofstream(dump, std::ios::binary) << "Device Descriptor:\n  bLength  \x1b]0;owned\x07\n";
    ToolRun run = Run({"describe", "--device", dump});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(TerminalControls(run.err), "") << run.err;
    EXPECT_EQ(run.err, "headset-sim: describe: " + dump +
                           ": line 2: bLength: '\\x1b]0;owned\\a' is not a number\n");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

} // namespace
} // namespace headset_sim_test
