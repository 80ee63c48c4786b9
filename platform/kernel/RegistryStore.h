// The in-memory registry tree behind the Zw registry routines and host::Registry.
// Host-internal: neither driver code nor tests include it.
#pragma once
#include <wdm.h>

#include "host/HostRegistry.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host::registry {

// Name comparison folds case the way the registry does: simple upper-casing of
// the Latin, Greek and Cyrillic letters, every other code unit unchanged.
char16_t FoldChar(char16_t c);
std::u16string Fold(std::u16string_view text);

// UTF-8 <-> UTF-16. Malformed input and lone surrogates become U+FFFD; `valid`,
// when given, tells whether the UTF-8 was well formed.
std::u16string FromUtf8(std::string_view text, bool* valid = nullptr);
std::string ToUtf8(std::u16string_view text);

struct Value {
    std::u16string name; // as first written
    ULONG type = REG_NONE;
    ULONG titleIndex = 0;
    std::vector<uint8_t> data;
};

struct Key {
    std::u16string name; // as created; "Registry" for the root
    std::u16string className;
    Key* parent = nullptr; // null for the root and for deleted keys
    // Folded name -> subkey: the map's order is the registry's enumeration order.
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;
    // In the order they were first written, as the registry enumerates them.
    std::vector<Value> values;
    bool isVolatile = false;
    bool deleted = false;
    LONGLONG lastWriteTime = 0;

    std::shared_ptr<Key> FindSubkey(std::u16string_view name) const;
    Value* FindValue(std::u16string_view name);
    // "\Registry\Machine\..." with the names as created.
    std::u16string Path() const;
};

// Everything below is called with Lock() held.
std::mutex& Lock();
std::shared_ptr<Key> Root();

// Splits "a\b\c" into its names. A leading and a single trailing separator are
// ignored; an empty name inside the path makes it invalid (false).
bool SplitPath(std::u16string_view path, std::vector<std::u16string>& names);

// Follows names from a key; null when one is missing.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> from, const std::vector<std::u16string>& names,
                          size_t count);

// Resolves an absolute path ("\Registry\..."); null when absent or malformed.
std::shared_ptr<Key> FindPath(std::u16string_view path);

// Creates every missing key of an absolute path below \Registry\Machine or
// \Registry\User in the tree of `root` (non-volatile). Null when the path is
// malformed, outside them, or passes through a volatile key.
std::shared_ptr<Key> CreatePath(const std::shared_ptr<Key>& root, std::u16string_view path,
                                LONGLONG now);

// Adds one subkey (the caller checked that it is absent).
std::shared_ptr<Key> AddSubkey(Key& parent, std::u16string name, bool isVolatile, LONGLONG now);

// Removes a key and everything below it from the tree. Handles still open on
// any of them see STATUS_KEY_DELETED from then on.
void Detach(Key& key);

// Replaces the whole tree; the old keys are detached. A fresh tree holds
// \Registry\Machine and \Registry\User.
void ReplaceTree(std::shared_ptr<Key> newRoot);
std::shared_ptr<Key> NewTree();

// The failure to inject into this call, or STATUS_SUCCESS for none.
NTSTATUS TakeInjectedFailure(RegistryOperation operation);

} // namespace host::registry
