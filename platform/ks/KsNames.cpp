// Readable names for kernel-streaming values.
#include "ks/host/KsNames.h"

#include <cstdio>
#include <cstring>

namespace host {

// Formats the GUID in the braced form with uppercase hex digits; the 32 digits, 4 dashes and 2
// braces make 38 characters, which fit the 40-byte buffer with its terminator.
std::string GuidToString(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Several table entries can share one GUID. The first match whose name starts with preferredPrefix
// wins; failing that, the first match in table order; failing that, the GUID's braced text. An
// empty prefix matches the first entry.
std::string KsGuidName(const GUID& guid, std::string_view preferredPrefix) {
    const char* first = nullptr;
    for (const KsGuidEntry& entry : KsKnownGuids()) {
        if (std::memcmp(entry.guid, &guid, sizeof(GUID)) != 0) {
            continue;
        }
        if (std::string_view(entry.name).starts_with(preferredPrefix)) {
            return entry.name;
        }
        if (!first) {
            first = entry.name;
        }
    }
    return first ? std::string(first) : GuidToString(guid);
}

// The prefix is stripped only when the chosen name carries it, so an unknown GUID still comes back
// as its braced text. For example, prefix "KSDATAFORMAT_SUBTYPE_" turns a name
// "KSDATAFORMAT_SUBTYPE_PCM" into "PCM".
std::string KsShortGuidName(const GUID& guid, std::string_view prefix) {
    std::string name = KsGuidName(guid, prefix);
    if (!prefix.empty() && std::string_view(name).starts_with(prefix)) {
        return name.substr(prefix.size());
    }
    return name;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Stops at the first NUL, so a zero-padded fixed-size buffer yields only its text.
        if (c == 0) {
            break;
        }
        // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600, which is then written as four bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf16ToUtf8(const void* bytes, size_t byteCount) {
    // The byte count is rounded down to whole UTF-16 units, so an odd trailing byte is dropped;
    // copying into the string gives aligned units whatever the alignment of bytes.
    std::u16string text(byteCount / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), bytes, text.size() * sizeof(char16_t));
    return Utf16ToUtf8(text);
}

std::string StatusToString(NTSTATUS status) {
    char text[16];
    // Shows the raw 32-bit pattern in hex, e.g. STATUS_SUCCESS as 0x00000000.
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

} // namespace host
