// The host registry as tests, the bench and the tool see it: seeding and reading
// values, saving to and loading from a text file, failure injection. Host-only.
// Paths are absolute ("\Registry\Machine\..."), paths and names UTF-8, matched
// case-insensitively as the registry does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct RegistryValue {
    uint32_t type;
    std::vector<uint8_t> data;
};

// Which Zw registry calls (and IRegistryKey methods built on them) an injected failure hits.
enum class RegistryOperation {
    OpenKey,    // ZwOpenKey
    CreateKey,  // ZwCreateKey (also behind PcNewRegistryKey and NewSubKey)
    QueryValue, // ZwQueryValueKey
    SetValue,   // ZwSetValueKey
    Any,        // every Zw registry routine
};

// The whole tree at one moment, to put back later (Registry::Snapshot and Restore).
class RegistrySnapshot {
public:
    struct Node;
    RegistrySnapshot() = default;
    explicit RegistrySnapshot(std::shared_ptr<const Node> root) : m_root(std::move(root)) {}
    const Node* Root() const { return m_root.get(); }

private:
    std::shared_ptr<const Node> m_root;
};

// What Registry::LoadText made of a text.
enum class RegistryLoad {
    Loaded,
    Malformed, // a line it cannot read
    TooDeep,   // a key nested deeper than Registry::kMaxDepth
};

class Registry {
public:
    // The levels of keys below \Registry (\Registry\Machine is one), as the system's
    // registry allows them. A file that nests deeper is refused.
    static constexpr size_t kMaxDepth = 512;
    // The largest file Load reads.
    static constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

    // Empties the tree down to \Registry\Machine and \Registry\User.
    static void Clear();

    // Writes the persistent keys (volatile ones are skipped) to a text file.
    // False when the file cannot be written.
    static bool Save(const std::string& file);
    // The text Save writes, for a caller that writes the file its own way.
    static std::string SaveText();
    // Replaces the whole tree with the file's. False, with the tree unchanged, when
    // the file cannot be read (not a regular file, larger than kMaxFileBytes) or
    // LoadText refuses its text.
    static bool Load(const std::string& file);
    // Replaces the whole tree with the one the text (as Save writes it) holds; with
    // anything but Loaded the tree is unchanged.
    static RegistryLoad LoadText(std::string_view text);

    // A copy of every key and value as they stand.
    static RegistrySnapshot Snapshot();
    // Puts the tree back as the snapshot holds it: every key's values and class, keys
    // made since are deleted (handles open on them see STATUS_KEY_DELETED) and keys
    // deleted since are made again. A key in both stays the same key, so handles open
    // on it keep working. An empty snapshot changes nothing.
    static void Restore(const RegistrySnapshot& snapshot);

    static bool KeyExists(const std::string& path);
    static std::optional<RegistryValue> GetValue(const std::string& path, const std::string& name);
    // The Set routines create missing keys along the path. False for a path
    // outside \Registry\Machine and \Registry\User.
    static bool SetValue(const std::string& path, const std::string& name, uint32_t type,
                         const std::vector<uint8_t>& data);
    // REG_SZ: UTF-16LE with its terminator.
    static bool SetString(const std::string& path, const std::string& name,
                          const std::string& utf8);
    // REG_DWORD, little-endian.
    static bool SetDword(const std::string& path, const std::string& name, uint32_t value);
    // Deletes the key with everything below it. False when it does not exist.
    static bool DeleteKey(const std::string& path);
    // Every value of the key at `root` and of the keys below it, in enumeration order,
    // each key's before its subkeys'; `key` is the path below `root` ("" for its own).
    // Empty when the key does not exist. One walk, however deep or wide the tree.
    struct SubtreeValue {
        std::string key;
        std::string name;
        RegistryValue value;
    };
    static std::vector<SubtreeValue> SubtreeValues(const std::string& root);
    // In enumeration order; empty when the key does not exist.
    static std::vector<std::string> ValueNames(const std::string& path);
    static std::vector<std::string> SubkeyNames(const std::string& path);

    // The next `count` Zw registry calls of this kind return `status` and change nothing.
    static void FailNext(RegistryOperation operation, int32_t status, unsigned count = 1);
    static void ClearFailures();
};

} // namespace host
