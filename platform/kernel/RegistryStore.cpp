/*
 * Keeps one process-wide in-memory registry tree and a list of injected failures behind a single
 * mutex, and supplies the case folding and UTF-8/UTF-16 conversion that key and value names need.
 * Keys own their subkeys through shared_ptr in a map keyed by folded name, while each child points
 * back at its parent with a raw pointer, so Detach clears those back-pointers as it tears a
 * subtree down. Absolute paths pass through SplitAbsolute, which drops the leading \Registry, and
 * then Walk or CreatePath descends with FindSubkey. FailNext and ClearFailures take Lock()
 * themselves; the other routines expect the caller to hold it.
 */
#include "RegistryStore.h"

namespace host::registry {
namespace {

// One pending failure: each matching call returns status and counts remaining down, and the entry
// is removed when it reaches zero.
struct Injection {
    RegistryOperation operation;
    NTSTATUS status;
    unsigned remaining;
};

// root is swapped by ReplaceTree; injections are scanned in the order FailNext added them.
struct State {
    std::mutex lock;
    std::shared_ptr<Key> root = NewTree();
    std::vector<Injection> injections;
};

// Never destroyed: a driver thread may still close a key while the process exits.
State& GetState() {
    static State* state = new State;
    return *state;
}

constexpr char16_t kReplacement = 0xFFFD;

} // namespace

// Maps each code unit to one code unit, so folding never changes a string's length; for example
// 0xE9 becomes 0xC9, while 0xF7 is left as it is.
char16_t FoldChar(char16_t c) {
    if (c < 0x80) {
        return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
    }
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return char16_t(c - 0x20);
    }
    if (c == 0xFF) {
        return 0x178;
    }
    // Latin Extended-A pairs the cases as (upper, lower) but shifts the pairing
    // by one between U+0139 and U+0148 and again from U+0179.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        // Here the upper case is even: 0x101 becomes 0x100, and 0x100 stays.
        return (c & 1) ? char16_t(c - 1) : c;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        // Here the upper case is odd: 0x13A becomes 0x139, and 0x17A becomes 0x179.
        return (c & 1) ? c : char16_t(c - 1);
    }
    if (c == 0x3C2) {
        return 0x3A3; // final sigma
    }
    if (c >= 0x3B1 && c <= 0x3C9) {
        return char16_t(c - 0x20);
    }
    if (c >= 0x430 && c <= 0x44F) {
        return char16_t(c - 0x20);
    }
    if (c >= 0x450 && c <= 0x45F) {
        // This block's upper cases lie 0x50 lower, so 0x451 becomes 0x401.
        return char16_t(c - 0x50);
    }
    if (c >= 0xFF41 && c <= 0xFF5A) {
        return char16_t(c - 0x20);
    }
    return c;
}

std::u16string Fold(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        c = FoldChar(c);
    }
    return folded;
}

// Decodes one sequence per pass: the lead byte gives its payload bits, the number of continuation
// bytes and the smallest code point that length may encode, which rejects overlong forms.
std::u16string FromUtf8(std::string_view text, bool* valid) {
    if (valid) {
        *valid = true;
    }
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t code = 0;
        size_t extra = 0;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
            minimum = 0x10000;
        } else {
            // A stray continuation byte, or a lead byte of 0xF8 or above, consumes only itself.
            out.push_back(kReplacement);
            if (valid) {
                *valid = false;
            }
            ++i;
            continue;
        }
        size_t used = 1;
        bool wellFormed = true;
        for (; used <= extra; ++used) {
            // On a missing or bad continuation byte, used stops before it, so that byte is read
            // next as a new lead byte.
            if (i + used >= text.size() ||
                (static_cast<unsigned char>(text[i + used]) & 0xC0) != 0x80) {
                wellFormed = false;
                break;
            }
            code = (code << 6) | (static_cast<unsigned char>(text[i + used]) & 0x3F);
        }
        i += used;
        // For example, C0 80 decodes to 0, below the minimum of 0x80, and ED A0 80 decodes to
        // 0xD800; both yield U+FFFD.
        if (!wellFormed || code < minimum || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(kReplacement);
            if (valid) {
                *valid = false;
            }
        } else if (code >= 0x10000) {
            // For U+1F600, code becomes 0xF600, giving 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 +
            // 0x200).
            code -= 0x10000;
            out.push_back(char16_t(0xD800 + (code >> 10)));
            out.push_back(char16_t(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(char16_t(code));
        }
    }
    return out;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        // Only a high surrogate followed by a low one joins into one code point; any other
        // surrogate is written as U+FFFD in three bytes.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = kReplacement;
        }
        if (code < 0x80) {
            out.push_back(char(code));
        } else if (code < 0x800) {
            out.push_back(char(0xC0 | (code >> 6)));
            out.push_back(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(char(0xE0 | (code >> 12)));
            out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(char(0x80 | (code & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (code >> 18)));
            out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(char(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

std::shared_ptr<Key> Key::FindSubkey(std::u16string_view name) const {
    auto it = subkeys.find(Fold(name));
    return it == subkeys.end() ? nullptr : it->second;
}

Value* Key::FindValue(std::u16string_view name) {
    std::u16string folded = Fold(name);
    for (Value& value : values) {
        // Value names are stored unfolded, so each one is folded on every lookup; the size check
        // skips most folds because folding keeps length.
        if (value.name.size() == folded.size() && Fold(value.name) == folded) {
            return &value;
        }
    }
    return nullptr;
}

std::u16string Key::Path() const {
    std::vector<const Key*> chain;
    // Collects the keys up to the root, so the root's own name leads the path; a root made by
    // NewTree alone gives "\Registry".
    for (const Key* key = this; key; key = key->parent) {
        chain.push_back(key);
    }
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += u'\\';
        path += (*it)->name;
    }
    return path;
}

std::mutex& Lock() {
    return GetState().lock;
}

std::shared_ptr<Key> Root() {
    return GetState().root;
}

bool SplitPath(std::u16string_view path, std::vector<std::u16string>& names) {
    names.clear();
    // For example, "\a\b\" becomes "a\b" and gives {a, b}, while "\" alone returns true with no
    // names.
    if (!path.empty() && path.front() == u'\\') {
        path.remove_prefix(1);
    }
    if (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return true;
    }
    size_t start = 0;
    while (true) {
        size_t end = path.find(u'\\', start);
        std::u16string_view name = path.substr(start, end == path.npos ? path.npos : end - start);
        // "a\\b" or a path with two trailing separators hits an empty name, so it fails with names
        // emptied.
        if (name.empty()) {
            names.clear();
            return false;
        }
        names.emplace_back(name);
        if (end == path.npos) {
            return true;
        }
        start = end + 1;
    }
}

std::shared_ptr<Key> Walk(std::shared_ptr<Key> from, const std::vector<std::u16string>& names,
                          size_t count) {
    // Stops with null at the first missing name; count may be smaller than names.size() to resolve
    // only a prefix.
    for (size_t i = 0; i < count && from; ++i) {
        from = from->FindSubkey(names[i]);
    }
    return from;
}

namespace {

// The names below \Registry of an absolute path, or false when it does not start there.
bool SplitAbsolute(std::u16string_view path, std::vector<std::u16string>& names) {
    if (path.empty() || path.front() != u'\\' || !SplitPath(path, names) || names.empty() ||
        Fold(names.front()) != u"REGISTRY") {
        return false;
    }
    // For example, "\REGISTRY\Machine\Soft" leaves {Machine, Soft}.
    names.erase(names.begin());
    return true;
}

} // namespace

std::shared_ptr<Key> FindPath(std::u16string_view path) {
    std::vector<std::u16string> names;
    if (!SplitAbsolute(path, names)) {
        return nullptr;
    }
    return Walk(Root(), names, names.size());
}

std::shared_ptr<Key> CreatePath(const std::shared_ptr<Key>& root, std::u16string_view path,
                                LONGLONG now) {
    std::vector<std::u16string> names;
    if (!SplitAbsolute(path, names) || names.empty()) {
        return nullptr;
    }
    // The first name must already exist under root; this routine never adds children to the root
    // itself.
    std::shared_ptr<Key> key = root->FindSubkey(names[0]);
    if (!key) {
        return nullptr; // only Machine and User hang below \Registry
    }
    for (size_t i = 1; i < names.size(); ++i) {
        std::shared_ptr<Key> next = key->FindSubkey(names[i]);
        // Existing non-volatile keys are reused as they are; every key created here is
        // non-volatile.
        if (next && next->isVolatile) {
            return nullptr; // persistent keys cannot hang below volatile ones
        }
        if (!next) {
            next = AddSubkey(*key, names[i], false, now);
        }
        key = std::move(next);
    }
    return key;
}

std::shared_ptr<Key> AddSubkey(Key& parent, std::u16string name, bool isVolatile, LONGLONG now) {
    auto key = std::make_shared<Key>();
    key->name = std::move(name);
    key->parent = &parent;
    key->isVolatile = isVolatile;
    key->lastWriteTime = now;
    // An entry with the same folded name is replaced, and writing the parent's lastWriteTime
    // records the change there.
    parent.subkeys[Fold(key->name)] = key;
    parent.lastWriteTime = now;
    return key;
}

void Detach(Key& key) {
    std::shared_ptr<Key> keepAlive; // the parent's reference may be the last one
    if (key.parent) {
        auto it = key.parent->subkeys.find(Fold(key.name));
        if (it != key.parent->subkeys.end()) {
            keepAlive = std::move(it->second);
            key.parent->subkeys.erase(it);
        }
        key.parent = nullptr;
    }
    // Children go first so that none keeps a pointer to a parent that may be freed.
    auto subkeys = std::move(key.subkeys);
    // Clearing after the move leaves the key with no subkeys whatever state the moved-from map was
    // in.
    key.subkeys.clear();
    for (auto& entry : subkeys) {
        // With parent already null, the recursive call skips the map lookup in this key and only
        // strips the child.
        entry.second->parent = nullptr;
        Detach(*entry.second);
    }
    key.values.clear();
    // Holders of a shared_ptr still see this flag after the key has left the tree.
    key.deleted = true;
}

std::shared_ptr<Key> NewTree() {
    auto root = std::make_shared<Key>();
    root->name = u"Registry";
    AddSubkey(*root, u"Machine", false, 0);
    AddSubkey(*root, u"User", false, 0);
    return root;
}

void ReplaceTree(std::shared_ptr<Key> newRoot) {
    State& state = GetState();
    // Detaching the old root marks every old key deleted, so references still held to them see
    // that state.
    Detach(*state.root);
    state.root = std::move(newRoot);
}

NTSTATUS TakeInjectedFailure(RegistryOperation operation) {
    auto& injections = GetState().injections;
    for (auto it = injections.begin(); it != injections.end(); ++it) {
        // The first entry that names this operation or Any wins; for example, FailNext(op, s, 2)
        // fails the next two matching calls and then drops out.
        if (it->operation == operation || it->operation == RegistryOperation::Any) {
            NTSTATUS status = it->status;
            if (--it->remaining == 0) {
                injections.erase(it);
            }
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace host::registry

namespace host {

void Registry::FailNext(RegistryOperation operation, int32_t status, unsigned count) {
    // A count of zero adds nothing, so an entry in the list never starts at zero remaining.
    if (count == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(registry::Lock());
    registry::GetState().injections.push_back({operation, status, count});
}

void Registry::ClearFailures() {
    std::lock_guard<std::mutex> guard(registry::Lock());
    registry::GetState().injections.clear();
}

} // namespace host
