// Printable: escapes for what a terminal would act on.
#include "Printable.h"

#include <cstdio>

namespace headset_sim {

namespace {

void AppendHex(std::string& out, const char* form, unsigned value) {
    char code[8];
    std::snprintf(code, sizeof(code), form, value);
    out += code;
}

// The length of the well-formed UTF-8 sequence at the front of `text` and its code
// point; 0 when it is malformed (overlong, a surrogate, cut short, past U+10FFFF).
size_t Utf8Sequence(std::string_view text, unsigned& code) {
    unsigned char lead = static_cast<unsigned char>(text[0]);
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || text.size() < length) {
        return 0;
    }
    code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (next & 0x3F);
    }
    static const unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

} // namespace

std::string Printable(std::string_view text) {
    static const char kNamed[] = "abtnvfr"; // the C escapes of 0x07 to 0x0D
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        unsigned char byte = static_cast<unsigned char>(text[0]);
        size_t used = 1;
        if (byte >= 0x07 && byte <= 0x0D) {
            out += '\\';
            out += kNamed[byte - 0x07];
        } else if (byte < 0x20 || byte == 0x7F) {
            AppendHex(out, "\\x%02x", byte);
        } else if (byte < 0x80) {
            out += char(byte);
        } else {
            unsigned code = 0;
            used = Utf8Sequence(text, code);
            if (used == 0) {
                used = 1;
                AppendHex(out, "\\x%02x", byte);
            } else if (code <= 0x9F) {
                AppendHex(out, "\\u%04x", code);
            } else {
                out.append(text.substr(0, used));
            }
        }
        text.remove_prefix(used);
    }
    return out;
}

} // namespace headset_sim
