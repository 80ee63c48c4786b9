// host::Registry: the test and tool view of the registry, and its text file.
//
// The file holds one section per key and one line per value:
//
//   ; globaltopo host registry
//   [\Registry\Machine\System\...\0000\Settings]
//   "ModuleName"=sz:"Headset"
//   "IniVersion"=dword:00000003
//   "Unit5Headphones0"=hex:00,10
//   "Odd"=hex(1):41,00,42
//
// sz is used only for REG_SZ data that is exactly a terminated string and dword
// only for 4-byte REG_DWORD data, so every other value (odd lengths, embedded
// nulls, any type) goes through hex(type) and comes back byte for byte. In
// names and strings, '%', '"', '[', ']', control characters and unpaired
// surrogates are written as %XXXX (one UTF-16 code unit); everything else is UTF-8.
#include "RegistryStore.h"

#include "host/HostBoundedFile.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace host {
namespace {

using registry::Key;
using registry::Value;

// Timestamp from KeQuerySystemTime, used for keys that are created and for lastWriteTime.
LONGLONG Now() {
    LARGE_INTEGER time;
    KeQuerySystemTime(&time);
    return time.QuadPart;
}

std::u16string FromUtf8(const std::string& text) {
    return registry::FromUtf8(text);
}

// ---------------------------------------------------------------- writing

bool NeedsEscape(char16_t c) {
    return c < 0x20 || c == 0x7F || c == u'%' || c == u'"' || c == u'[' || c == u']';
}

// Runs of ordinary text go through UTF-8 in one call, and each escaped code unit becomes '%' plus
// four upper-case hex digits, so a"b becomes a%0022b. A high surrogate followed by a low one is
// passed over as a pair and stays in the plain run.
std::string Escape(std::u16string_view text) {
    std::string out;
    size_t plainStart = 0;
    auto flushPlain = [&](size_t end) {
        out += registry::ToUtf8(text.substr(plainStart, end - plainStart));
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        bool pairedHigh = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
                          text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (pairedHigh) {
            ++i; // the pair is ordinary text
            continue;
        }
        // A surrogate that is not part of a pair is escaped, because it would not survive the
        // UTF-8 run.
        if (NeedsEscape(c) || (c >= 0xD800 && c <= 0xDFFF)) {
            flushPlain(i);
            char code[8];
            std::snprintf(code, sizeof(code), "%%%04X", unsigned(c));
            out += code;
            plainStart = i + 1;
        }
    }
    flushPlain(text.size());
    return out;
}

// The text of well-formed REG_SZ data: one terminator at the end and no other.
bool PlainString(const Value& value, std::u16string& text) {
    // The data must be an even number of bytes, at least two. The loop reads every code unit
    // except the last and rejects any zero among them. Bytes 41 00 00 00 give "A"; 41 00 00 00 42
    // 00 00 00 fail at the second unit; 00 00 gives an empty string.
    const auto& data = value.data;
    if (value.type != REG_SZ || data.size() < 2 || data.size() % 2) {
        return false;
    }
    text.clear();
    for (size_t i = 0; i + 2 < data.size(); i += 2) {
        char16_t c = char16_t(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            return false;
        }
        text.push_back(c);
    }
    return data[data.size() - 2] == 0 && data[data.size() - 1] == 0;
}

// The forms are tried in order: sz, then dword for exactly four REG_DWORD bytes, then hex: for
// REG_BINARY, then hex(type): with the type in decimal. Bytes are written as lower-case pairs
// separated by commas. Empty data writes just the prefix, which ReadHexBytes accepts.
std::string FormatValue(const Value& value) {
    std::string line = "\"" + Escape(value.name) + "\"=";
    std::u16string text;
    if (PlainString(value, text)) {
        return line + "sz:\"" + Escape(text) + "\"";
    }
    char number[32];
    if (value.type == REG_DWORD && value.data.size() == 4) {
        uint32_t dword = uint32_t(value.data[0]) | uint32_t(value.data[1]) << 8 |
                         uint32_t(value.data[2]) << 16 | uint32_t(value.data[3]) << 24;
        std::snprintf(number, sizeof(number), "dword:%08x", dword);
        return line + number;
    }
    if (value.type == REG_BINARY) {
        line += "hex:";
    } else {
        std::snprintf(number, sizeof(number), "hex(%u):", value.type);
        line += number;
    }
    for (size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(number, sizeof(number), i ? ",%02x" : "%02x", value.data[i]);
        line += number;
    }
    return line;
}

// Only subkeys that are not volatile count, since WriteKey skips the volatile ones.
bool HasPersistentSubkeys(const Key& key) {
    for (const auto& entry : key.subkeys) {
        if (!entry.second->isVolatile) {
            return true;
        }
    }
    return false;
}

// A section for every key that holds values or ends a branch; the keys
// between are implied by their children's paths.
void WriteKey(const Key& key, const std::string& path, std::ostream& out) {
    // A volatile key is dropped along with its whole branch, including any persistent keys under
    // it.
    if (key.isVolatile) {
        return;
    }
    // A key with no values and only volatile children still gets a section, so that loading the
    // file recreates it.
    if (!key.values.empty() || !HasPersistentSubkeys(key)) {
        out << "[" << path << "]\n";
        for (const Value& value : key.values) {
            out << FormatValue(value) << "\n";
        }
    }
    for (const auto& entry : key.subkeys) {
        WriteKey(*entry.second, path + "\\" + Escape(entry.second->name), out);
    }
}

// ---------------------------------------------------------------- reading

int HexDigit(char c) {
    // Returns -1 for anything that is not a hex digit; ReadNumber also uses it for decimal by
    // rejecting digits at or above the base.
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

// Reverses Escape. False for a malformed escape or malformed UTF-8.
bool Unescape(std::string_view text, std::u16string& out) {
    out.clear();
    size_t plainStart = 0;
    auto flushPlain = [&](size_t end) {
        bool valid = true;
        out += registry::FromUtf8(text.substr(plainStart, end - plainStart), &valid);
        return valid;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        // Each '%' first flushes the plain text before it, then needs four hex digits. Any code
        // unit is accepted, so "%0022" yields '"'.
        if (!flushPlain(i) || i + 5 > text.size()) {
            return false;
        }
        unsigned code = 0;
        for (size_t j = i + 1; j < i + 5; ++j) {
            int digit = HexDigit(text[j]);
            if (digit < 0) {
                return false;
            }
            code = code << 4 | unsigned(digit);
        }
        out.push_back(char16_t(code));
        i += 4;
        plainStart = i + 1;
    }
    return flushPlain(text.size());
}

// Reads a quoted, escaped string at the front of `line` and consumes it.
bool ReadQuoted(std::string_view& line, std::u16string& out) {
    if (line.empty() || line.front() != '"') {
        return false;
    }
    // The first '"' after the opening one closes the string. This works because Escape writes
    // every quote inside a name or string as %0022.
    size_t close = line.find('"', 1);
    if (close == line.npos || !Unescape(line.substr(1, close - 1), out)) {
        return false;
    }
    line.remove_prefix(close + 1);
    return true;
}

// Needs two-digit pairs separated by single commas with no trailing comma: "00,10" gives {0x00,
// 0x10}, and "00," fails. Empty text gives empty data.
bool ReadHexBytes(std::string_view text, std::vector<uint8_t>& data) {
    data.clear();
    if (text.empty()) {
        return true;
    }
    size_t i = 0;
    while (true) {
        if (i + 2 > text.size() || HexDigit(text[i]) < 0 || HexDigit(text[i + 1]) < 0) {
            return false;
        }
        data.push_back(uint8_t(HexDigit(text[i]) << 4 | HexDigit(text[i + 1])));
        i += 2;
        if (i == text.size()) {
            return true;
        }
        if (text[i] != ',') {
            return false;
        }
        ++i;
    }
}

bool ReadNumber(std::string_view text, int base, uint32_t& number) {
    // The length cap of 8 hex or 10 decimal digits keeps the 64-bit accumulator from overflowing.
    // The check below then rejects decimal text such as 4294967296.
    if (text.empty() || text.size() > (base == 16 ? 8u : 10u)) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0 || digit >= base) {
            return false;
        }
        value = value * unsigned(base) + unsigned(digit);
    }
    if (value > 0xFFFFFFFFu) {
        return false;
    }
    number = uint32_t(value);
    return true;
}

// Parses the text after '=' of a value line.
bool ReadValueData(std::string_view text, Value& value) {
    // Removes a matching prefix from text and reports whether it matched; the prefixes are tried
    // in turn below.
    auto consume = [&](std::string_view prefix) {
        if (text.substr(0, prefix.size()) != prefix) {
            return false;
        }
        text.remove_prefix(prefix.size());
        return true;
    };
    if (consume("sz:")) {
        std::u16string string;
        if (!ReadQuoted(text, string) || !text.empty()) {
            return false;
        }
        // Rebuilds UTF-16LE bytes with exactly one terminator, the layout PlainString accepts.
        value.type = REG_SZ;
        value.data.clear();
        for (char16_t c : string) {
            value.data.push_back(uint8_t(c & 0xFF));
            value.data.push_back(uint8_t(c >> 8));
        }
        value.data.push_back(0);
        value.data.push_back(0);
        return true;
    }
    if (consume("dword:")) {
        uint32_t dword = 0;
        // Exactly eight digits, as FormatValue writes them.
        if (text.size() != 8 || !ReadNumber(text, 16, dword)) {
            return false;
        }
        value.type = REG_DWORD;
        value.data = {uint8_t(dword), uint8_t(dword >> 8), uint8_t(dword >> 16),
                      uint8_t(dword >> 24)};
        return true;
    }
    if (consume("hex:")) {
        value.type = REG_BINARY;
        return ReadHexBytes(text, value.data);
    }
    if (consume("hex(")) {
        size_t close = text.find("):");
        // The type is decimal and ends at the first "):"; the bytes follow it.
        if (close == text.npos || !ReadNumber(text.substr(0, close), 10, value.type)) {
            return false;
        }
        return ReadHexBytes(text.substr(close + 2), value.data);
    }
    return false;
}

// Text that is all whitespace gives an empty view.
std::string_view Trim(std::string_view text) {
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == text.npos) {
        return {};
    }
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Builds a complete tree from the file's text; null, with `outcome` saying why, when
// any line is malformed or nests a key too deep.
std::shared_ptr<Key> ParseTree(std::string_view text, LONGLONG now, RegistryLoad& outcome) {
    // Preset so that every early null return reports Malformed; only the depth check changes it.
    outcome = RegistryLoad::Malformed;
    std::shared_ptr<Key> root = registry::NewTree();
    std::shared_ptr<Key> current;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // The last line may lack a newline; the whole rest of the text is consumed.
        text.remove_prefix(end == text.npos ? text.size() : end + 1);
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') {
                return nullptr;
            }
            // Split before unescaping: a key name cannot hold the separator.
            std::string_view raw = line.substr(1, line.size() - 2);
            std::u16string path;
            size_t levels = 0; // below \Registry
            while (!raw.empty()) {
                // The search starts past the backslash that opens the current part, so next is
                // where the following part begins.
                size_t next = raw.find('\\', 1);
                std::u16string name;
                // Every part must start with a backslash. A name that unescapes to contain one,
                // for example through %005C, is rejected.
                if (raw.front() != '\\' || !Unescape(raw.substr(1, next - 1), name) ||
                    name.find(u'\\') != name.npos) {
                    return nullptr;
                }
                // The first part is not counted, so "\Registry\Machine\A" has two levels; going
                // past Registry::kMaxDepth reports TooDeep.
                if (!path.empty() && ++levels > Registry::kMaxDepth) {
                    outcome = RegistryLoad::TooDeep;
                    return nullptr;
                }
                path += u'\\';
                path += name;
                raw.remove_prefix(next == raw.npos ? raw.size() : next);
            }
            current = registry::CreatePath(root, path, now);
            if (!current) {
                return nullptr;
            }
            continue;
        }
        Value value;
        // A value line needs an earlier section, a quoted name, '=' and valid data. A name already
        // present in the same section makes the whole file malformed.
        if (!current || !ReadQuoted(line, value.name) || line.empty() || line.front() != '=' ||
            !ReadValueData(line.substr(1), value) || current->FindValue(value.name)) {
            return nullptr;
        }
        current->values.push_back(std::move(value));
    }
    outcome = RegistryLoad::Loaded;
    return root;
}

// Code units in little-endian order with one two-byte terminator; the same layout ReadValueData
// builds for sz.
std::vector<uint8_t> Utf16Le(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c & 0xFF));
        bytes.push_back(uint8_t(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

} // namespace

// A key as Snapshot copies it, with its subkeys in enumeration order.
struct RegistrySnapshot::Node {
    std::u16string folded; // the name as the parent's map knows it
    std::u16string name;
    std::u16string className;
    std::vector<registry::Value> values;
    bool isVolatile = false;
    LONGLONG lastWriteTime = 0;
    // Kept in the order the parent's subkey map iterates.
    std::vector<Node> subkeys;
};

namespace {

// Deep copy: the vector is sized first, then each slot is filled recursively in map order.
void CopyKey(const Key& key, RegistrySnapshot::Node& copy) {
    copy.name = key.name;
    copy.className = key.className;
    copy.values = key.values;
    copy.isVolatile = key.isVolatile;
    copy.lastWriteTime = key.lastWriteTime;
    copy.subkeys.resize(key.subkeys.size());
    size_t i = 0;
    for (const auto& [folded, subkey] : key.subkeys) {
        copy.subkeys[i].folded = folded;
        CopyKey(*subkey, copy.subkeys[i]);
        ++i;
    }
}

// Makes `key` and everything below it what `copy` holds, keeping the keys that both
// have. With the registry lock held.
void RestoreKey(Key& key, const RegistrySnapshot::Node& copy) {
    // The name and volatility of a key kept from the live tree are left as they are.
    key.className = copy.className;
    key.values = copy.values;
    key.lastWriteTime = copy.lastWriteTime;
    std::vector<std::shared_ptr<Key>> gone;
    for (const auto& [folded, subkey] : key.subkeys) {
        bool kept = false;
        for (const RegistrySnapshot::Node& subcopy : copy.subkeys) {
            // Matched by folded name, the key the live map is indexed by.
            kept = kept || subcopy.folded == folded;
        }
        if (!kept) {
            gone.push_back(subkey);
        }
    }
    // Live subkeys that the copy lacks are gathered during the loop and detached only after it
    // ends.
    for (const auto& subkey : gone) {
        registry::Detach(*subkey);
    }
    for (const RegistrySnapshot::Node& subcopy : copy.subkeys) {
        auto it = key.subkeys.find(subcopy.folded);
        std::shared_ptr<Key> subkey =
            it != key.subkeys.end()
                ? it->second
                : registry::AddSubkey(key, subcopy.name, subcopy.isVolatile, subcopy.lastWriteTime);
        RestoreKey(*subkey, subcopy);
    }
}

} // namespace

RegistrySnapshot Registry::Snapshot() {
    // The node is allocated before the lock is taken; only the copy itself runs under it.
    auto node = std::make_shared<RegistrySnapshot::Node>();
    std::lock_guard<std::mutex> guard(registry::Lock());
    CopyKey(*registry::Root(), *node);
    return RegistrySnapshot(std::move(node));
}

void Registry::Restore(const RegistrySnapshot& snapshot) {
    // A snapshot with no root changes nothing.
    if (snapshot.Root() == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(registry::Lock());
    RestoreKey(*registry::Root(), *snapshot.Root());
}

void Registry::Clear() {
    std::lock_guard<std::mutex> guard(registry::Lock());
    registry::ReplaceTree(registry::NewTree());
}

// The header line starts with ';', which ParseTree skips. Each top-level key is written under
// "\Registry\", and the whole tree is read under one lock.
std::string Registry::SaveText() {
    std::ostringstream text;
    text << "; globaltopo host registry\n";
    std::lock_guard<std::mutex> guard(registry::Lock());
    for (const auto& entry : registry::Root()->subkeys) {
        WriteKey(*entry.second, "\\Registry\\" + Escape(entry.second->name), text);
    }
    return text.str();
}

// The file is truncated first. A failure to open, write or flush leaves the stream failed and
// gives false.
bool Registry::Save(const std::string& file) {
    std::string text = SaveText();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    return bool(out);
}

bool Registry::Load(const std::string& file) {
    // A read that fails, including one the kMaxFileBytes bound stops, or any parse outcome other
    // than Loaded, gives false.
    BoundedRead read = ReadBoundedFile(file, kMaxFileBytes);
    return read && LoadText(read.text) == RegistryLoad::Loaded;
}

RegistryLoad Registry::LoadText(std::string_view text) {
    RegistryLoad outcome;
    // Parsing builds a separate tree without the lock. The live registry is replaced only on
    // success, so a bad file changes nothing.
    std::shared_ptr<Key> tree = ParseTree(text, Now(), outcome);
    if (!tree) {
        return outcome;
    }
    std::lock_guard<std::mutex> guard(registry::Lock());
    registry::ReplaceTree(std::move(tree));
    return RegistryLoad::Loaded;
}

bool Registry::KeyExists(const std::string& path) {
    std::lock_guard<std::mutex> guard(registry::Lock());
    return registry::FindPath(FromUtf8(path)) != nullptr;
}

std::optional<RegistryValue> Registry::GetValue(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> guard(registry::Lock());
    std::shared_ptr<Key> key = registry::FindPath(FromUtf8(path));
    const Value* value = key ? key->FindValue(FromUtf8(name)) : nullptr;
    if (!value) {
        return std::nullopt;
    }
    return RegistryValue{value->type, value->data};
}

bool Registry::SetValue(const std::string& path, const std::string& name, uint32_t type,
                        const std::vector<uint8_t>& data) {
    // Missing keys along the path are created. The time is taken before the lock, and the key's
    // lastWriteTime is set to it on every write.
    LONGLONG now = Now();
    std::u16string valueName = FromUtf8(name);
    std::lock_guard<std::mutex> guard(registry::Lock());
    std::shared_ptr<Key> key = registry::CreatePath(registry::Root(), FromUtf8(path), now);
    if (!key) {
        return false;
    }
    Value* value = key->FindValue(valueName);
    if (!value) {
        key->values.push_back(Value{valueName, 0, 0, {}});
        value = &key->values.back();
    }
    value->type = type;
    value->data = data;
    key->lastWriteTime = now;
    return true;
}

bool Registry::SetString(const std::string& path, const std::string& name,
                         const std::string& utf8) {
    return SetValue(path, name, REG_SZ, Utf16Le(FromUtf8(utf8)));
}

bool Registry::SetDword(const std::string& path, const std::string& name, uint32_t value) {
    return SetValue(
        path, name, REG_DWORD,
        {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

bool Registry::DeleteKey(const std::string& path) {
    std::lock_guard<std::mutex> guard(registry::Lock());
    std::shared_ptr<Key> key = registry::FindPath(FromUtf8(path));
    // A path with no parent, or whose parent has no parent, is the root or a top-level key such as
    // \Registry\Machine, and is refused.
    if (!key || !key->parent || !key->parent->parent) {
        return false; // absent, or one of the roots that always exist
    }
    registry::Detach(*key);
    return true;
}

std::vector<Registry::SubtreeValue> Registry::SubtreeValues(const std::string& root) {
    std::vector<SubtreeValue> found;
    std::lock_guard<std::mutex> guard(registry::Lock());
    // Values directly in the root key get an empty path. Deeper ones get the key names below root
    // joined by backslashes, so a value in root\A\B reports "A\B".
    std::shared_ptr<Key> top = registry::FindPath(FromUtf8(root));
    if (!top) {
        return found;
    }
    // Depth first without recursion: each level keeps the subkey it goes to next and
    // how long the relative path was above it.
    struct Level {
        const Key* key;
        std::map<std::u16string, std::shared_ptr<Key>>::const_iterator next;
        size_t pathLength;
    };
    std::string path;
    std::vector<Level> levels;
    auto enter = [&](const Key& key) {
        for (const Value& value : key.values) {
            found.push_back({path, registry::ToUtf8(value.name), {value.type, value.data}});
        }
        levels.push_back({&key, key.subkeys.begin(), path.size()});
    };
    enter(*top);
    while (!levels.empty()) {
        // The reference points into levels, so the iterator step and path resize must happen
        // before enter, whose push_back can reallocate the vector.
        Level& level = levels.back();
        if (level.next == level.key->subkeys.end()) {
            levels.pop_back();
            continue;
        }
        const Key& subkey = *level.next->second;
        ++level.next;
        // Trims the path back to the parent's length before the sibling's name is appended.
        path.resize(level.pathLength);
        path += (path.empty() ? "" : "\\") + registry::ToUtf8(subkey.name);
        enter(subkey);
    }
    return found;
}

// Names come in stored order; a missing key gives an empty list.
std::vector<std::string> Registry::ValueNames(const std::string& path) {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> guard(registry::Lock());
    if (std::shared_ptr<Key> key = registry::FindPath(FromUtf8(path))) {
        for (const Value& value : key->values) {
            names.push_back(registry::ToUtf8(value.name));
        }
    }
    return names;
}

// Names come in the subkey map's order; a missing key gives an empty list.
std::vector<std::string> Registry::SubkeyNames(const std::string& path) {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> guard(registry::Lock());
    if (std::shared_ptr<Key> key = registry::FindPath(FromUtf8(path))) {
        for (const auto& entry : key->subkeys) {
            names.push_back(registry::ToUtf8(entry.second->name));
        }
    }
    return names;
}

} // namespace host
