// UTF-16 text in tests. WCHAR is 16 bits here while the C and C++ libraries' wide
// routines assume 32, so tests build wide inputs from UTF-8 and compare wide results as
// UTF-8, never through wcslen, std::wstring or gtest's wide printers.
#pragma once
#include <wdm.h>

#include <string>

namespace widetext {

// UTF-16 of UTF-8 text (code points up to U+FFFF, which is all tests need).
inline std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(c);
            i += 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F)));
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
            out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) |
                                                (utf8[i + 2] & 0x3F)));
            i += 3;
        } else {
            out.push_back(u'\uFFFD');
            i += 1;
        }
    }
    return out;
}

// The UTF-16 text as a WCHAR pointer for the kernel routines.
inline const WCHAR* W(const std::u16string& s) {
    return reinterpret_cast<const WCHAR*>(s.c_str());
}
inline WCHAR* W(std::u16string& s) {
    return reinterpret_cast<WCHAR*>(s.data());
}

// UTF-8 of count UTF-16 units; surrogates show as U+FFFD.
inline std::string Utf8(const WCHAR* s, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        unsigned c = static_cast<uint16_t>(s[i]);
        if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// UTF-8 of a terminated UTF-16 string.
inline std::string Utf8(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return Utf8(s, n);
}

// UTF-8 of a counted string's text.
inline std::string Utf8(const UNICODE_STRING& s) {
    return s.Buffer == nullptr ? std::string() : Utf8(s.Buffer, s.Length / sizeof(WCHAR));
}

} // namespace widetext
