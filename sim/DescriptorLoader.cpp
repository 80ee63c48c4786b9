#include "DescriptorLoader.h"

#include "kernel/host/HostBoundedFile.h"

#include <cctype>

#ifndef GLOBALTOPO_USB_FIXTURES
#define GLOBALTOPO_USB_FIXTURES "tests/fixtures/usb"
#endif

namespace sim {
namespace {

constexpr size_t kMaxConfigurationBytes = 0xFFFF;

struct Line {
    size_t number;
    size_t indent;
    std::string_view text; // trimmed
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    size_t number = 0;
    while (!text.empty() || number == 0) {
        ++number;
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        size_t indent = 0;
        while (indent < raw.size() && IsSpace(raw[indent])) {
            ++indent;
        }
        lines.push_back({number, indent, Trim(raw)});
        if (end == std::string_view::npos) {
            break;
        }
    }
    return lines;
}

std::vector<std::string_view> Tokens(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsSpace(s[i])) {
            ++i;
        }
        size_t start = i;
        while (i < s.size() && !IsSpace(s[i])) {
            ++i;
        }
        if (i > start) {
            out.push_back(s.substr(start, i - start));
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// A hex byte token: "09", "9", "0x09", optionally followed by a comma.
std::optional<uint8_t> ParseHexByte(std::string_view token) {
    if (!token.empty() && token.back() == ',') {
        token.remove_suffix(1);
    }
    if (StartsWith(token, "0x") || StartsWith(token, "0X")) {
        token.remove_prefix(2);
    }
    if (token.empty() || token.size() > 2) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : token) {
        int d = HexDigit(c);
        if (d < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return static_cast<uint8_t>(value);
}

// A list of hex bytes ("07 25 01 ..."), or nothing when any token is not one.
std::optional<Bytes> ParseHexBytes(std::string_view text) {
    Bytes bytes;
    for (std::string_view token : Tokens(text)) {
        auto b = ParseHexByte(token);
        if (!b) {
            return std::nullopt;
        }
        bytes.push_back(*b);
    }
    return bytes;
}

struct Number {
    uint64_t value;
    size_t hexDigits; // digits after "0x"; 0 for a decimal number
};

// "0x00e3", "48000", "500mA" (the number part), bounded to 32 bits.
std::optional<Number> ParseNumber(std::string_view token) {
    Number n{0, 0};
    if (StartsWith(token, "0x") || StartsWith(token, "0X")) {
        token.remove_prefix(2);
        for (char c : token) {
            int d = HexDigit(c);
            if (d < 0) {
                return std::nullopt;
            }
            n.value = n.value * 16 + static_cast<uint64_t>(d);
            if (++n.hexDigits > 8) {
                return std::nullopt;
            }
        }
        return n.hexDigits == 0 ? std::nullopt : std::optional<Number>(n);
    }
    size_t digits = 0;
    for (char c : token) {
        if (c < '0' || c > '9') {
            break;
        }
        n.value = n.value * 10 + static_cast<uint64_t>(c - '0');
        if (++digits > 10) {
            return std::nullopt;
        }
    }
    if (digits == 0 || n.value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return n;
}

// lsusb prints binary-coded decimal versions as "2.00" or "1.11".
std::optional<uint32_t> ParseBcd(std::string_view token) {
    size_t dot = token.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 2 || token.size() != dot + 3) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        if (i == dot) {
            continue;
        }
        int d = HexDigit(token[i]);
        if (d < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return value;
}

} // namespace

std::string LoadResult::Describe() const {
    if (set) {
        return "loaded";
    }
    if (errorLine == 0) {
        return error;
    }
    return "line " + std::to_string(errorLine) + ": " + error;
}

// ---------------------------------------------------------------- raw hex

// Each line a descriptor; the first error ends the load with its line number.
LoadResult LoadHexDescriptors(std::string_view text, HexLoadOptions options) {
    LoadResult result;
    DescriptorSet set;
    auto fail = [&](size_t line, std::string message) {
        result.errorLine = line;
        result.error = std::move(message);
        return result;
    };
    bool any = false;
    for (const Line& line : SplitLines(text)) {
        if (line.text.empty() || line.text.front() == '#') {
            continue;
        }
        auto bytes = ParseHexBytes(line.text);
        if (!bytes) {
            return fail(line.number, "not a line of hex bytes");
        }
        if (bytes->size() < 2) {
            return fail(line.number, "a descriptor needs at least bLength and bDescriptorType");
        }
        if (bytes->size() > 255) {
            return fail(line.number, "a descriptor holds at most 255 bytes");
        }
        if (options.checkLengths && (*bytes)[0] != bytes->size()) {
            return fail(line.number, "bLength is " + std::to_string((*bytes)[0]) +
                                         " but the line holds " + std::to_string(bytes->size()) +
                                         " bytes");
        }
        any = true;
        uint8_t type = (*bytes)[1];
        if (type == desc::kDevice) {
            if (!set.device.empty()) {
                return fail(line.number, "a second device descriptor");
            }
            set.device = std::move(*bytes);
        } else if (type == desc::kConfiguration) {
            set.configurations.push_back(std::move(*bytes));
        } else if (set.configurations.empty()) {
            return fail(line.number, "descriptor before any configuration descriptor");
        } else {
            Bytes& config = set.configurations.back();
            if (config.size() + bytes->size() > kMaxConfigurationBytes) {
                return fail(line.number, "configuration longer than 65535 bytes");
            }
            config.insert(config.end(), bytes->begin(), bytes->end());
        }
    }
    if (!any) {
        return fail(0, "no descriptors in the text");
    }
    if (set.configurations.empty()) {
        return fail(0, "no configuration descriptor in the text");
    }
    result.set = std::move(set);
    return result;
}

// ---------------------------------------------------------------- lsusb -v

namespace {

enum class Target { Device, Configuration, Other };

// One descriptor being rebuilt from its field lines.
struct PendingDescriptor {
    size_t headerLine = 0;
    size_t headerIndent = 0;
    std::string header;
    Target target = Target::Other;
    Bytes bytes;
    size_t fieldCount = 0;
    size_t continuation = 0; // where a bare "0xNN" line after a field goes
    int controlSize = -1;    // bControlSize, for the bmaControls that follow
};

class LsusbParser {
public:
    LoadResult Run(std::string_view text);

private:
    bool Fail(size_t line, std::string message) {
        m_result.errorLine = line;
        m_result.error = std::move(message);
        return false;
    }
    bool HandleLine(const Line& line);
    bool HandleHeader(const Line& line);
    bool HandleField(const Line& line, std::string_view name, std::string_view value,
                     std::string_view rest);
    bool Finish();
    bool Place(size_t line, Target target, Bytes bytes);
    bool IsDeviceSuperSpeed() const { return m_set.DeviceField16(2) >= 0x0300; }
    void NoteNegotiatedSpeed(std::string_view line);

    LoadResult m_result;
    DescriptorSet m_set;
    std::optional<PendingDescriptor> m_pending;
    std::optional<size_t> m_skipIndent; // inside a block that is not the device's descriptors
};

// Newer lsusb prints the speed the device runs at before its descriptors.
constexpr std::string_view kNegotiatedSpeed = "Negotiated speed:";

// Headers of blocks that are not descriptors of the device's configurations.
bool IsSkippedBlock(std::string_view header) {
    static const std::string_view kSkipped[] = {
        "Device Qualifier", "Binary Object Store", "Report Descriptor", "Device Status",
        "Hub Descriptor",   "Hub Port Status",     "Debug descriptor",
    };
    for (std::string_view s : kSkipped) {
        if (StartsWith(header, s)) {
            return true;
        }
    }
    return false;
}

// A field line starts with a lsusb field name: bLength, wTotalLength, baSourceID(0),
// tSamFreq[ 0], ... (a lower-case type prefix), or MaxPower. Returns the name with its
// index and the text after it.
bool SplitField(std::string_view text, std::string_view* name, std::string_view* after) {
    size_t i = 0;
    if (StartsWith(text, "MaxPower")) {
        i = 8;
    } else {
        if (text.empty() || text[0] < 'a' || text[0] > 'z') {
            return false;
        }
        while (i < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) {
            ++i;
        }
        if (i < text.size() && (text[i] == '(' || text[i] == '[')) {
            char close = text[i] == '(' ? ')' : ']';
            size_t j = i + 1;
            while (j < text.size() &&
                   (text[j] == ' ' || std::isdigit(static_cast<unsigned char>(text[j])))) {
                ++j;
            }
            if (j >= text.size() || text[j] != close) {
                return false;
            }
            i = j + 1;
        }
    }
    if (i < text.size() && !IsSpace(text[i])) {
        return false;
    }
    *name = text.substr(0, i);
    *after = Trim(text.substr(i));
    return true;
}

std::string_view BaseName(std::string_view name) {
    size_t cut = name.find_first_of("([");
    return cut == std::string_view::npos ? name : name.substr(0, cut);
}

// The class-specific descriptor types (CS_DEVICE to CS_ENDPOINT and the rest of their
// range), whose fields lsusb decodes by its own knowledge of each class.
bool IsClassSpecific(uint8_t descriptorType) {
    return (descriptorType & 0x60) == 0x20;
}

bool IsBareHexByte(std::string_view text) {
    return text.size() == 4 && StartsWith(text, "0x") && HexDigit(text[2]) >= 0 &&
           HexDigit(text[3]) >= 0;
}

LoadResult LsusbParser::Run(std::string_view text) {
    for (const Line& line : SplitLines(text)) {
        if (!HandleLine(line)) {
            return std::move(m_result);
        }
    }
    if (!Finish()) {
        return std::move(m_result);
    }
    if (m_set.device.empty()) {
        Fail(0, "no Device Descriptor in the text");
        return std::move(m_result);
    }
    if (m_set.configurations.empty()) {
        Fail(0, "no Configuration Descriptor in the text");
        return std::move(m_result);
    }
    m_result.set = std::move(m_set);
    return std::move(m_result);
}

// One line of lsusb text: a heading opens a descriptor (or a block to skip), a field
// adds its bytes, a hex dump adds a whole descriptor or trailing bytes; lsusb's words
// about a value are passed over. False with the error recorded.
bool LsusbParser::HandleLine(const Line& line) {
    if (line.text.empty() || line.text.front() == '#') {
        return true;
    }
    if (m_skipIndent) {
        if (line.indent > *m_skipIndent) {
            return true;
        }
        m_skipIndent.reset();
    }
    // A line at or left of the open descriptor's header ends it.
    if (m_pending && line.indent <= m_pending->headerIndent) {
        if (!Finish()) {
            return false;
        }
    }
    std::string_view t = line.text;
    if (StartsWith(t, kNegotiatedSpeed)) {
        NoteNegotiatedSpeed(t);
        return true;
    }
    size_t colon = t.find(':');
    // Bytes lsusb could not decode: a whole descriptor, or bytes of the open one.
    if (colon != std::string_view::npos) {
        std::string_view label = t.substr(0, colon);
        std::string_view dump = Trim(t.substr(colon + 1));
        bool wholeDescriptor = label.find("UNRECOGNIZED") != std::string_view::npos;
        bool trailingBytes = label.find("Invalid desc subtype") != std::string_view::npos ||
                             label.find("junk at descriptor end") != std::string_view::npos;
        if (wholeDescriptor || trailingBytes) {
            auto bytes = ParseHexBytes(dump);
            if (!bytes || bytes->empty()) {
                return Fail(line.number, "hex dump with something that is not a hex byte");
            }
            if (trailingBytes) {
                if (!m_pending) {
                    return Fail(line.number, "descriptor bytes outside a descriptor");
                }
                if (m_pending->bytes.size() + bytes->size() > 255) {
                    return Fail(line.number, "descriptor longer than 255 bytes");
                }
                m_pending->bytes.insert(m_pending->bytes.end(), bytes->begin(), bytes->end());
                m_pending->continuation = m_pending->bytes.size();
                return true;
            }
            if (!Finish()) {
                return false;
            }
            if (bytes->size() < 2 || (*bytes)[0] != bytes->size()) {
                return Fail(line.number, "dumped descriptor whose bLength is not its length");
            }
            return Place(line.number, Target::Other, std::move(*bytes));
        }
    }
    if (t.back() == ':' || IsSkippedBlock(t)) {
        std::string_view name, rest;
        if (!SplitField(t, &name, &rest) || IsSkippedBlock(t)) {
            return HandleHeader(line);
        }
    }
    std::string_view name, after;
    if (SplitField(t, &name, &after)) {
        if (!m_pending) {
            return true; // lsusb's own remarks ("Device Status: ...") outside descriptors
        }
        auto tokens = Tokens(after);
        if (tokens.empty()) {
            return Fail(line.number, "field " + std::string(name) + " without a value");
        }
        std::string_view rest = Trim(after.substr(tokens[0].size()));
        return HandleField(line, name, tokens[0], rest);
    }
    if (m_pending && IsBareHexByte(t)) {
        // Older lsusb prints the later bytes of a wide bitmap on lines of their own.
        uint8_t b = static_cast<uint8_t>(HexDigit(t[2]) * 16 + HexDigit(t[3]));
        Bytes& bytes = m_pending->bytes;
        if (m_pending->continuation < bytes.size()) {
            bytes[m_pending->continuation] = b;
        } else if (bytes.size() < 255) {
            bytes.push_back(b);
        } else {
            return Fail(line.number, "descriptor longer than 255 bytes");
        }
        ++m_pending->continuation;
        return true;
    }
    return true; // lsusb's explanations of a value ("Self Powered", "Mute Control")
}

bool LsusbParser::HandleHeader(const Line& line) {
    if (!Finish()) {
        return false;
    }
    std::string_view header = line.text;
    if (IsSkippedBlock(header)) {
        m_skipIndent = line.indent;
        m_result.speed.qualifier |= StartsWith(header, "Device Qualifier");
        return true;
    }
    PendingDescriptor p;
    p.headerLine = line.number;
    p.headerIndent = line.indent;
    p.header = std::string(header.substr(0, header.size() - 1));
    if (StartsWith(header, "Device Descriptor")) {
        p.target = Target::Device;
    } else if (StartsWith(header, "Configuration Descriptor")) {
        p.target = Target::Configuration;
    } else {
        p.target = Target::Other;
    }
    m_pending = std::move(p);
    return true;
}

// "Negotiated speed: High Speed (480Mbps)". Speeds the bus has no model of (SuperSpeed)
// are left to the descriptors.
void LsusbParser::NoteNegotiatedSpeed(std::string_view line) {
    std::string_view value = Trim(line.substr(kNegotiatedSpeed.size()));
    static const std::pair<std::string_view, UsbSpeed> kSpeeds[] = {{"Low Speed", UsbSpeed::Low},
                                                                    {"Full Speed", UsbSpeed::Full},
                                                                    {"High Speed", UsbSpeed::High}};
    for (const auto& [name, speed] : kSpeeds) {
        if (StartsWith(value, name)) {
            m_result.speed.printed = speed;
            m_result.speed.printedLine = std::string(line);
        }
    }
}

// Appends a field's bytes: the width comes from the name's type prefix (b, w, bcd, id,
// t, d, bm...), from the printed hex digits for bitmaps, and from bControlSize for
// bmaControls.
bool LsusbParser::HandleField(const Line& line, std::string_view name, std::string_view value,
                              std::string_view rest) {
    PendingDescriptor& p = *m_pending;
    std::string_view base = BaseName(name);
    if (p.fieldCount == 0 && base != "bLength") {
        return Fail(line.number, p.header + " does not start with bLength");
    }
    ++p.fieldCount;
    auto bad = [&](const std::string& why) {
        return Fail(line.number, std::string(name) + ": " + why);
    };

    uint64_t number = 0;
    size_t width = 0;
    if (StartsWith(base, "bcd")) {
        auto bcd = ParseBcd(value);
        if (!bcd) {
            return bad("'" + std::string(value) + "' is not a version like 2.00");
        }
        number = *bcd;
        width = 2;
    } else {
        auto n = ParseNumber(value);
        if (!n) {
            return bad("'" + std::string(value) + "' is not a number");
        }
        number = n->value;
        if (base == "MaxPower") {
            if (value.size() < 3 || value.substr(value.size() - 2) != "mA") {
                return bad("power without mA");
            }
            number /= IsDeviceSuperSpeed() ? 8 : 2;
            width = 1;
        } else if (StartsWith(base, "bma")) {
            width = p.controlSize > 0  ? static_cast<size_t>(p.controlSize)
                    : n->hexDigits > 2 ? (n->hexDigits + 1) / 2
                                       : 1;
        } else if (StartsWith(base, "bm")) {
            width = n->hexDigits > 2 ? (n->hexDigits + 1) / 2 : 1;
        } else if (StartsWith(base, "id") || base[0] == 'w') {
            width = 2;
        } else if (base[0] == 'b' || base[0] == 'i') {
            width = 1;
        } else if (base[0] == 't') {
            width = 3;
        } else if (base[0] == 'd') {
            width = 4;
        } else {
            return bad("unknown field");
        }
    }
    if (width < 4 && number >= (1ull << (8 * width))) {
        return bad("value does not fit in " + std::to_string(width) + " byte(s)");
    }
    if (p.bytes.size() + width > 255) {
        return bad("descriptor longer than 255 bytes");
    }
    if (base == "bControlSize") {
        p.controlSize = static_cast<int>(number);
    }
    if (base[0] == 'i' && number != 0 && !rest.empty()) {
        m_set.strings[static_cast<uint8_t>(number)] = Utf8ToUtf16(rest);
    }
    size_t at = p.bytes.size();
    // A bControlSize may make a bitmap wider than the value read: its bytes past it are 0.
    for (size_t k = 0; k < width; ++k) {
        p.bytes.push_back(k < sizeof(number) ? static_cast<uint8_t>(number >> (8 * k)) : 0);
    }
    p.continuation = at + 1;
    return true;
}

// Closes the open descriptor: its fields must add up to its bLength, except that a
// class-specific descriptor may lack fields lsusb does not print (it leaves out some of
// the MIDI jacks' fields, for one): those bytes are zero, with a warning.
bool LsusbParser::Finish() {
    if (!m_pending) {
        return true;
    }
    PendingDescriptor p = std::move(*m_pending);
    m_pending.reset();
    if (p.bytes.empty()) {
        return true; // a heading with nothing under it
    }
    if (p.bytes.size() < 2) {
        return Fail(p.headerLine, p.header + " has no bDescriptorType");
    }
    if (p.bytes[0] != p.bytes.size()) {
        std::string mismatch = p.header + ": the fields give " + std::to_string(p.bytes.size()) +
                               " bytes but bLength is " + std::to_string(p.bytes[0]);
        if (p.bytes[0] < p.bytes.size() || !IsClassSpecific(p.bytes[1])) {
            return Fail(p.headerLine, mismatch);
        }
        size_t missing = p.bytes[0] - p.bytes.size();
        m_result.warnings.push_back(
            "line " + std::to_string(p.headerLine) + ": " + mismatch + "; the " +
            std::to_string(missing) +
            (missing == 1 ? " byte lsusb did not print is" : " bytes lsusb did not print are") +
            " taken as zero");
        p.bytes.resize(p.bytes[0], 0);
    }
    return Place(p.headerLine, p.target, std::move(p.bytes));
}

bool LsusbParser::Place(size_t line, Target target, Bytes bytes) {
    switch (target) {
    case Target::Device:
        if (!m_set.device.empty()) {
            return Fail(line, "a second Device Descriptor");
        }
        m_set.device = std::move(bytes);
        return true;
    case Target::Configuration:
        m_set.configurations.push_back(std::move(bytes));
        return true;
    case Target::Other:
        break;
    }
    if (m_set.configurations.empty()) {
        return Fail(line, "descriptor outside a configuration");
    }
    Bytes& config = m_set.configurations.back();
    if (config.size() + bytes.size() > kMaxConfigurationBytes) {
        return Fail(line, "configuration longer than 65535 bytes");
    }
    config.insert(config.end(), bytes.begin(), bytes.end());
    return true;
}

} // namespace

LoadResult LoadLsusbText(std::string_view text) {
    LsusbParser parser;
    return parser.Run(text);
}

LoadResult LoadDescriptorFile(const std::string& path) {
    // A real dump is a few kilobytes: a file larger than any (a device node, a wrong
    // file) is refused once that much is read, not read whole.
    constexpr size_t kMaxDumpBytes = 4 * 1024 * 1024;
    host::BoundedRead read = host::ReadBoundedFile(path, kMaxDumpBytes);
    if (!read) {
        LoadResult r;
        r.error = read.Reason("descriptor dump");
        return r;
    }
    const std::string& text = read.text;
    if (text.find("Device Descriptor:") != std::string::npos ||
        text.find("Configuration Descriptor:") != std::string::npos) {
        return LoadLsusbText(text);
    }
    return LoadHexDescriptors(text);
}

std::string UsbFixturePath(const std::string& name) {
    return std::string(GLOBALTOPO_USB_FIXTURES) + "/" + name;
}

} // namespace sim
