/*
 * Formats printf-style text into narrow (CHAR) or wide (WCHAR) characters. An Engine walks the
 * format string, copies plain characters and parses each '%' directive into a Directive. It then
 * reads the matching argument from the va_list and writes the result to a sink. BoundedSink fills
 * a caller's fixed buffer and reports done after the first character that does not fit; StringSink
 * grows a std::string and never stops. The entry points run the Engine on a va_copy of the
 * caller's list, and floating point is delegated to snprintf.
 */
#include "Format.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace host {
namespace {

// Stores up to capacity characters, then only notes that more came.
template <typename CharT> struct BoundedSink {
    CharT* dest;
    size_t capacity;
    // count is both the next write index and the number of characters stored; the sink itself
    // writes no terminator.
    size_t count = 0;
    bool overflow = false;

    // With capacity 0 the first Put already sets overflow, so the engine stops after one
    // character.
    void Put(CharT c) {
        if (count < capacity) {
            dest[count++] = c;
        } else {
            overflow = true;
        }
    }
    // Run, Pad, Integer, Text and Float all check this, so the walk stops at the first dropped
    // character.
    bool Done() const { return overflow; }
};

// Done is always false, so the whole format is rendered and every argument is consumed.
struct StringSink {
    std::string& out;
    void Put(CHAR c) { out.push_back(c); }
    bool Done() const { return false; }
};

// One source character in the output's character type.
template <typename OutT> OutT ConvertChar(CHAR c) {
    if constexpr (std::is_same_v<OutT, CHAR>) {
        return c;
    } else {
        return static_cast<WCHAR>(static_cast<UCHAR>(c));
    }
}
// Wide to narrow keeps only ASCII: 0x41 stays 'A', 0x00E9 becomes '?'.
template <typename OutT> OutT ConvertChar(WCHAR c) {
    if constexpr (std::is_same_v<OutT, WCHAR>) {
        return c;
    } else {
        return static_cast<uint16_t>(c) <= 0x7F ? static_cast<CHAR>(c) : '?';
    }
}

// Char and Short still read an int, because variadic arguments are promoted, and are then
// truncated.
enum class IntSize { Default, Char, Short, Long32, Int64 };
enum class TextWidth { Default, Narrow, Wide };

struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1; // none
    IntSize size = IntSize::Default;
    TextWidth textWidth = TextWidth::Default;
    bool longDouble = false;
};

// Printed in place of a null string pointer or a counted string with a null Buffer.
constexpr const char kNull[] = "(null)";

// Walks one format string, pulling arguments and feeding the sink.
template <typename CharT, typename Sink> class Engine {
public:
    Engine(Sink& sink, va_list* args) : m_sink(sink), m_args(args) {}

    // Stops as soon as the sink is done, so the arguments of later conversions are never read.
    void Run(const CharT* format) {
        const CharT* p = format;
        while (*p && !m_sink.Done()) {
            if (*p != '%') {
                m_sink.Put(*p++);
                continue;
            }
            p = Conversion(p);
        }
    }

private:
    static constexpr bool kWideOut = std::is_same_v<CharT, WCHAR>;

    // Parses and emits one conversion starting at '%'; returns where the text goes on.
    const CharT* Conversion(const CharT* start) {
        const CharT* p = start + 1;
        Directive directive;
        // Flags may repeat and come in any order until the first character that is not one of
        // them.
        for (;; ++p) {
            if (*p == '-') {
                directive.left = true;
            } else if (*p == '+') {
                directive.plus = true;
            } else if (*p == ' ') {
                directive.space = true;
            } else if (*p == '#') {
                directive.alternate = true;
            } else if (*p == '0') {
                directive.zero = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            int width = va_arg(*m_args, int);
            // A negative '*' width means left-justified with its magnitude; INT_MIN cannot be
            // negated, so it becomes INT_MAX.
            if (width < 0) {
                directive.left = true;
                width = width == INT_MIN ? INT_MAX : -width;
            }
            directive.width = width;
            ++p;
        } else {
            p = Number(p, &directive.width);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(*m_args, int);
                // A negative '*' precision counts as no precision at all.
                directive.precision = precision < 0 ? -1 : precision;
                ++p;
            } else {
                p = Number(p, &directive.precision);
            }
        }
        p = LengthModifier(p, &directive);

        switch (*p) {
        case 'd':
        case 'i':
            Signed(directive);
            break;
        case 'u':
            Unsigned(directive, 10, false);
            break;
        case 'x':
            Unsigned(directive, 16, false);
            break;
        case 'X':
            Unsigned(directive, 16, true);
            break;
        case 'o':
            Unsigned(directive, 8, false);
            break;
        case 'p':
            Pointer(directive);
            break;
        case 'c':
        case 'C':
            Char(directive, WideArgument(directive, *p == 'C'));
            break;
        case 's':
        case 'S':
            String(directive, WideArgument(directive, *p == 'S'));
            break;
        case 'Z':
            CountedString(directive);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            Float(directive, static_cast<char>(*p));
            break;
        case '%':
            m_sink.Put('%');
            break;
        default:
            // Not a conversion we know: copy it as written, including a cut-off end.
            for (const CharT* q = start; q < p; ++q) {
                m_sink.Put(*q);
            }
            // The format ended inside the directive: return the terminator so Run's loop ends
            // without reading past it; "abc%l" outputs "abc%l".
            if (*p == 0) {
                return p;
            }
            m_sink.Put(*p);
            break;
        }
        // Steps past the conversion character.
        return p + 1;
    }

    // Leaves *value untouched when no digit follows, and saturates at INT_MAX, so "99999999999"
    // gives 2147483647.
    static const CharT* Number(const CharT* p, int* value) {
        if (*p < '0' || *p > '9') {
            return p;
        }
        long long n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p - '0');
            if (n > INT_MAX) {
                n = INT_MAX;
            }
            ++p;
        }
        *value = static_cast<int>(n);
        return p;
    }

    // Two- and three-character forms are tested first so "ll" is not taken as 'l' and "I64" not as
    // a bare 'I'; h and hh also make %s and %c narrow, l and w make them wide.
    static const CharT* LengthModifier(const CharT* p, Directive* directive) {
        if (p[0] == 'h' && p[1] == 'h') {
            directive->size = IntSize::Char;
            directive->textWidth = TextWidth::Narrow;
            return p + 2;
        }
        if (p[0] == 'l' && p[1] == 'l') {
            directive->size = IntSize::Int64;
            return p + 2;
        }
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            directive->size = IntSize::Int64;
            return p + 3;
        }
        if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            directive->size = IntSize::Long32;
            return p + 3;
        }
        switch (*p) {
        case 'h':
            directive->size = IntSize::Short;
            directive->textWidth = TextWidth::Narrow;
            return p + 1;
        case 'l':
            directive->size = IntSize::Long32; // LONG is 32 bits on this platform
            directive->textWidth = TextWidth::Wide;
            return p + 1;
        case 'w':
            directive->textWidth = TextWidth::Wide;
            return p + 1;
        case 'I': // pointer-sized
        case 'z':
        case 'j':
        case 't':
            directive->size = IntSize::Int64;
            // Bare 'I', 'z', 'j' and 't' all read a 64-bit argument.
            return p + 1;
        case 'L':
            directive->longDouble = true;
            return p + 1;
        default:
            return p;
        }
    }

    // Whether %c/%s (upper: %C/%S) takes a wide argument in this output.
    bool WideArgument(const Directive& directive, bool upper) const {
        if (directive.textWidth != TextWidth::Default) {
            return directive.textWidth == TextWidth::Wide;
        }
        return upper ? !kWideOut : kWideOut;
    }

    // Stops early once the sink is done; a zero or negative count writes nothing.
    void Pad(int count, CharT c) {
        for (int i = 0; i < count && !m_sink.Done(); ++i) {
            m_sink.Put(c);
        }
    }

    // %hhd of 200 prints -56 after the cast to signed char; the magnitude is negated in unsigned
    // arithmetic so LLONG_MIN yields 9223372036854775808 without overflow. '-' wins over '+',
    // which wins over ' '.
    void Signed(const Directive& directive) {
        long long value;
        switch (directive.size) {
        case IntSize::Char:
            value = static_cast<signed char>(va_arg(*m_args, int));
            break;
        case IntSize::Short:
            value = static_cast<short>(va_arg(*m_args, int));
            break;
        case IntSize::Int64:
            value = va_arg(*m_args, long long);
            break;
        default:
            value = va_arg(*m_args, int);
            break;
        }
        bool negative = value < 0;
        unsigned long long magnitude =
            negative ? 0ULL - static_cast<unsigned long long>(value) : value;
        char sign = negative ? '-' : directive.plus ? '+' : directive.space ? ' ' : 0;
        Integer(directive, magnitude, 10, false, sign);
    }

    // %hhx of 0x1FF prints ff, since only the low byte survives the cast.
    void Unsigned(const Directive& directive, unsigned base, bool upper) {
        unsigned long long value;
        switch (directive.size) {
        case IntSize::Char:
            value = static_cast<unsigned char>(va_arg(*m_args, unsigned int));
            break;
        case IntSize::Short:
            value = static_cast<unsigned short>(va_arg(*m_args, unsigned int));
            break;
        case IntSize::Int64:
            value = va_arg(*m_args, unsigned long long);
            break;
        default:
            value = va_arg(*m_args, unsigned int);
            break;
        }
        Integer(directive, value, base, upper, 0);
    }

    // Precision is forced to twice the pointer's size in bytes, so with 8-byte pointers 0x1234
    // prints 0000000000001234 in uppercase; '#' adds 0X.
    void Pointer(Directive directive) {
        auto value = reinterpret_cast<uintptr_t>(va_arg(*m_args, void*));
        directive.precision = 2 * sizeof(void*);
        Integer(directive, value, 16, true, 0);
    }

    // Digits are collected least significant first and emitted in reverse.
    void Integer(const Directive& directive, unsigned long long value, unsigned base, bool upper,
                 char sign) {
        const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char digits[24]; // 22 octal digits for 64 bits
        int count = 0;
        for (unsigned long long v = value; v != 0; v /= base) {
            digits[count++] = digitSet[v % base];
        }
        // A precision is a minimum digit count and turns off zero padding; a zero
        // value with precision 0 prints no digits at all.
        int minDigits = directive.precision < 0 ? 1 : directive.precision;
        bool zeroPad = directive.zero && !directive.left && directive.precision < 0;
        int leadingZeros = minDigits > count ? minDigits - count : 0;
        // '#' with octal forces one leading zero when precision did not already add one: %#o of 8
        // gives 010, and of 0 with precision 0 gives 0.
        if (base == 8 && directive.alternate && leadingZeros == 0 &&
            (count == 0 || digits[count - 1] != '0')) {
            leadingZeros = 1;
        }
        char prefix[2];
        int prefixLength = 0;
        if (sign) {
            prefix[prefixLength++] = sign;
        } else if (base == 16 && directive.alternate && value != 0) {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = upper ? 'X' : 'x';
        }
        // Computed in long long so prefix plus zeros plus digits cannot overflow int before the
        // width comparison.
        long long length = static_cast<long long>(prefixLength) + leadingZeros + count;
        int padding = directive.width > length ? static_cast<int>(directive.width - length) : 0;

        // Spaces go before the sign or prefix and zeros after it: %6d of -42 gives "   -42", %06d
        // gives "-00042", %-6d gives "-42   ".
        if (!directive.left && !zeroPad) {
            Pad(padding, ' ');
        }
        for (int i = 0; i < prefixLength; ++i) {
            m_sink.Put(prefix[i]);
        }
        if (zeroPad) {
            Pad(padding, '0');
        }
        Pad(leadingZeros, '0');
        while (count > 0 && !m_sink.Done()) {
            m_sink.Put(digits[--count]);
        }
        if (directive.left) {
            Pad(padding, ' ');
        }
    }

    void Char(const Directive& directive, bool wide) {
        // The argument arrives promoted to int, is cut to its source width and then converted: %C
        // of 0x00E9 in narrow output prints '?'.
        int value = va_arg(*m_args, int);
        CharT c = wide ? ConvertChar<CharT>(static_cast<WCHAR>(value))
                       : ConvertChar<CharT>(static_cast<CHAR>(value));
        Text(directive, &c, 1);
    }

    void String(const Directive& directive, bool wide) {
        if (wide) {
            const WCHAR* s = va_arg(*m_args, const WCHAR*);
            if (s == nullptr) {
                return Text(directive, kNull, sizeof(kNull) - 1);
            }
            Text(directive, s, Terminated(s, directive.precision));
        } else {
            const CHAR* s = va_arg(*m_args, const CHAR*);
            if (s == nullptr) {
                return Text(directive, kNull, sizeof(kNull) - 1);
            }
            Text(directive, s, Terminated(s, directive.precision));
        }
    }

    // %wZ and %lZ read a UNICODE_STRING*, others an ANSI_STRING*. Length counts bytes, so a wide
    // Length of 10 yields 5 characters, and the buffer need not be terminated.
    void CountedString(const Directive& directive) {
        if (directive.textWidth == TextWidth::Wide) {
            auto* s = va_arg(*m_args, const UNICODE_STRING*);
            if (s == nullptr || s->Buffer == nullptr) {
                return Text(directive, kNull, sizeof(kNull) - 1);
            }
            Text(directive, s->Buffer, s->Length / sizeof(WCHAR));
        } else {
            auto* s = va_arg(*m_args, const ANSI_STRING*);
            if (s == nullptr || s->Buffer == nullptr) {
                return Text(directive, kNull, sizeof(kNull) - 1);
            }
            Text(directive, s->Buffer, s->Length);
        }
    }

    // Length of a terminated string, reading no further than the precision allows.
    template <typename SrcT> static size_t Terminated(const SrcT* s, int precision) {
        size_t limit = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
        size_t n = 0;
        while (n < limit && s[n] != 0) {
            ++n;
        }
        return n;
    }

    // Emits length characters of text, cut to the precision and padded to the width
    // (with zeros when the 0 flag asks, as the platform's formatter does).
    template <typename SrcT>
    void Text(const Directive& directive, const SrcT* text, size_t length) {
        if (directive.precision >= 0 && length > static_cast<size_t>(directive.precision)) {
            length = directive.precision;
        }
        // Width is never negative here, so the size_t comparison is sound; left-justified text is
        // padded with spaces only, never zeros.
        int padding = static_cast<size_t>(directive.width) > length
                          ? static_cast<int>(directive.width - static_cast<long long>(length))
                          : 0;
        if (!directive.left) {
            Pad(padding, directive.zero ? '0' : ' ');
        }
        for (size_t i = 0; i < length && !m_sink.Done(); ++i) {
            m_sink.Put(ConvertChar<CharT>(text[i]));
        }
        if (directive.left) {
            Pad(padding, ' ');
        }
    }

    // Floating point goes through the C library's narrow formatter, which agrees with
    // the platform's for these conversions.
    void Float(const Directive& directive, char conversion) {
        char format[32];
        int n = 0;
        format[n++] = '%';
        if (directive.left) {
            format[n++] = '-';
        }
        if (directive.plus) {
            format[n++] = '+';
        }
        if (directive.space) {
            format[n++] = ' ';
        }
        if (directive.alternate) {
            format[n++] = '#';
        }
        if (directive.zero) {
            format[n++] = '0';
        }
        format[n++] = '*';
        format[n++] = '.';
        format[n++] = '*';
        if (directive.longDouble) {
            format[n++] = 'L';
        }
        format[n++] = conversion;
        format[n] = 0;

        std::string text;
        int precision = directive.precision;
        auto render = [&](auto value) {
            // The first call only measures. The buffer is then sized with room for snprintf's
            // terminator and trimmed back. If the measure fails, text stays empty and nothing is
            // written.
            int needed = std::snprintf(nullptr, 0, format, directive.width, precision, value);
            if (needed > 0) {
                text.resize(static_cast<size_t>(needed) + 1);
                std::snprintf(text.data(), text.size(), format, directive.width, precision, value);
                text.resize(static_cast<size_t>(needed));
            }
        };
        if (directive.longDouble) {
            render(va_arg(*m_args, long double));
        } else {
            render(va_arg(*m_args, double));
        }
        // snprintf's output is plain ASCII here, so each byte is widened by a direct cast.
        for (char c : text) {
            if (m_sink.Done()) {
                break;
            }
            m_sink.Put(static_cast<CharT>(c));
        }
    }

    Sink& m_sink;
    va_list* m_args;
};

// The Engine consumes a va_copy, so the caller's args stay at their position. The result carries
// the number of characters stored and whether any were dropped.
template <typename CharT>
FormatResult Bounded(CharT* dest, size_t capacity, const CharT* format, va_list args) {
    BoundedSink<CharT> sink{dest, capacity};
    va_list copy;
    va_copy(copy, args);
    Engine<CharT, BoundedSink<CharT>>(sink, &copy).Run(format);
    va_end(copy);
    return FormatResult{sink.count, sink.overflow};
}

} // namespace

// Overloads pick the narrow or wide Engine.
FormatResult FormatInto(CHAR* dest, size_t capacity, const CHAR* format, va_list args) {
    return Bounded(dest, capacity, format, args);
}

FormatResult FormatInto(WCHAR* dest, size_t capacity, const WCHAR* format, va_list args) {
    return Bounded(dest, capacity, format, args);
}

// Narrow only, with no size limit: every character of the formatted text is kept.
std::string FormatToString(const CHAR* format, va_list args) {
    std::string out;
    StringSink sink{out};
    va_list copy;
    va_copy(copy, args);
    Engine<CHAR, StringSink>(sink, &copy).Run(format);
    va_end(copy);
    return out;
}

} // namespace host
