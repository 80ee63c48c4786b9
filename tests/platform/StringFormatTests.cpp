// The bounded string routines of ntstrsafe.h: formatting in both character widths with
// the platform's conventions, truncation, invalid sizes, copying, appending and lengths.
#include <ntstrsafe.h>

#include "WideText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

using widetext::Utf16;
using widetext::Utf8;
using widetext::W;

namespace string_format_tests {

// Number of extra cells placed after each destination; every one must still hold the sentinel
// after a call, so a write past the size the routine was given shows up as a failed expectation.
constexpr size_t kGuard = 8;
// Fill value for destinations and guard cells; SafeString casts it to its character type, and the
// wide helpers use the same byte in both halves of each 16-bit cell.
constexpr unsigned char kSentinel = 0x5A;

// Result of one formatting call: the routine's status and the text before the first terminator,
// always in UTF-8 so narrow and wide results compare against the same expected strings.
struct Printed {
    NTSTATUS status;
    std::string text; // UTF-8
};

// Formats with RtlStringCchPrintfA into cch characters and checks nothing was written
// after them.
template <typename... Args> Printed PrintA(size_t cch, const char* format, Args... args) {
    // The routine is told only cch, so the kGuard cells after it act as a tripwire; all cch +
    // kGuard cells start out holding the sentinel.
    std::vector<CHAR> buffer(cch + kGuard, static_cast<CHAR>(kSentinel));
    NTSTATUS status = RtlStringCchPrintfA(buffer.data(), cch, format, args...);
    // The check starts exactly at index cch, so even a lone terminator written one cell past the
    // end is reported.
    for (size_t i = cch; i < buffer.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(buffer[i]), kSentinel)
            << "RtlStringCchPrintfA(\"" << format << "\") wrote past " << cch << " characters";
    }
    // The text is read up to the first terminator, so anything the routine left after it is
    // ignored here.
    return {status, std::string(buffer.data())};
}

// The same through RtlStringCchPrintfW, with the (ASCII) format widened.
template <typename... Args> Printed PrintW(size_t cch, const char* format, Args... args) {
    // The widened format is kept in a local so the pointer handed to the routine stays valid for
    // the whole call.
    std::u16string wideFormat = Utf16(format);
    // Same guard scheme as PrintA, with the sentinel byte repeated in both halves of each 16-bit
    // cell.
    std::vector<WCHAR> buffer(cch + kGuard, static_cast<WCHAR>(0x5A5A));
    NTSTATUS status = RtlStringCchPrintfW(buffer.data(), cch, W(wideFormat), args...);
    for (size_t i = cch; i < buffer.size(); ++i) {
        EXPECT_EQ(static_cast<uint16_t>(buffer[i]), 0x5A5A)
            << "RtlStringCchPrintfW(\"" << format << "\") wrote past " << cch << " characters";
    }
    // Converted back to UTF-8 so both widths are checked against the same expected strings.
    return {status, Utf8(buffer.data())};
}

// ---------------------------------------------------------------- integers

enum class Arg { Int32, Int64 };

// One row of the integer table; arg chooses whether value is passed as a 32-bit int or as the full
// long long, which matters because each conversion reads its argument at its own size.
struct IntegerCase {
    const char* format;
    Arg arg;
    long long value;
    const char* expected;
};

// Each row runs through both PrintA and PrintW. The rows pin down length modifiers: %hd with 65535
// keeps 16 signed bits and prints -1, and %hhx with 0x1ff keeps only the low byte, giving ff.
// Precision with the 0 flag, as in [%05.3d], pads with spaces, and %.0d with 0 prints nothing at
// all.
const IntegerCase kIntegerCases[] = {
    // clang-format off
    // format    argument    value          expected
    {"%d",       Arg::Int32, 42,            "42"},
    {"%i",       Arg::Int32, -42,           "-42"},
    {"%d",       Arg::Int32, INT_MIN,       "-2147483648"},
    {"%u",       Arg::Int32, -1,            "4294967295"},
    {"%x",       Arg::Int32, 0xbeef,        "beef"},
    {"%X",       Arg::Int32, 0xbeef,        "BEEF"},
    {"%o",       Arg::Int32, 8,             "10"},
    {"%#o",      Arg::Int32, 8,             "010"},
    {"%#o",      Arg::Int32, 0,             "0"},
    {"%#x",      Arg::Int32, 255,           "0xff"},
    {"%#X",      Arg::Int32, 255,           "0XFF"},
    {"%#x",      Arg::Int32, 0,             "0"},
    {"[%5d]",    Arg::Int32, 42,            "[   42]"},
    {"[%-5d]",   Arg::Int32, 42,            "[42   ]"},
    {"[%05d]",   Arg::Int32, -42,           "[-0042]"},
    {"[%-05d]",  Arg::Int32, 42,            "[42   ]"},
    {"%+d",      Arg::Int32, 42,            "+42"},
    {"%+d",      Arg::Int32, -42,           "-42"},
    {"% d",      Arg::Int32, 42,            " 42"},
    {"%.3d",     Arg::Int32, 7,             "007"},
    {"[%05.3d]", Arg::Int32, 7,             "[  007]"},
    {"[%.0d]",   Arg::Int32, 0,             "[]"},
    {"%02d",     Arg::Int32, 5,             "05"},
    {"%02d",     Arg::Int32, 123,           "123"},
    {"%08X",     Arg::Int32, 0xbeef,        "0000BEEF"},
    {"%#010x",   Arg::Int32, 255,           "0x000000ff"},
    {"%hd",      Arg::Int32, 65535,         "-1"},
    {"%hu",      Arg::Int32, 65537,         "1"},
    {"%hhd",     Arg::Int32, 255,           "-1"},
    {"%hhx",     Arg::Int32, 0x1ff,         "ff"},
    // LONG is 32 bits on this platform: %ld must not read a 64-bit argument.
    {"%ld",      Arg::Int32, -5,            "-5"},
    {"%lu",      Arg::Int32, -1,            "4294967295"},
    {"%lX",      Arg::Int32, 0xdeadbeef,    "DEADBEEF"},
    {"%I32d",    Arg::Int32, -7,            "-7"},
    {"%lld",     Arg::Int64, LLONG_MIN,     "-9223372036854775808"},
    {"%llu",     Arg::Int64, -1,            "18446744073709551615"},
    {"%llo",     Arg::Int64, -1,            "1777777777777777777777"},
    {"%I64d",    Arg::Int64, 1LL << 40,     "1099511627776"},
    {"%I64X",    Arg::Int64, 0x123456789ab, "123456789AB"},
    {"%zu",      Arg::Int64, 1LL << 33,     "8589934592"},
    {"%Iu",      Arg::Int64, 1LL << 33,     "8589934592"},
    {"%d%%",     Arg::Int32, 50,            "50%"},
    // An unknown conversion is copied as written and takes no argument.
    {"%y%d",     Arg::Int32, 3,             "%y3"},
    // clang-format on
};

// Every format runs in both widths into a 64-character destination, which holds each expected
// string, so success is required.
TEST(StringFormat, IntegerConversionsMatchThePlatformInBothWidths) {
    for (const IntegerCase& c : kIntegerCases) {
        SCOPED_TRACE(c.format);
        // Int32 rows are narrowed to int before the call so the variadic argument really is 32
        // bits; for example %u with -1 becomes the int -1 and prints 4294967295.
        Printed a = c.arg == Arg::Int32 ? PrintA(64, c.format, static_cast<int>(c.value))
                                        : PrintA(64, c.format, c.value);
        Printed w = c.arg == Arg::Int32 ? PrintW(64, c.format, static_cast<int>(c.value))
                                        : PrintW(64, c.format, c.value);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.text, c.expected) << "narrow routine";
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        EXPECT_EQ(w.text, c.expected) << "wide routine";
    }
}

TEST(StringFormat, StarTakesWidthAndPrecisionFromTheArguments) {
    // The width 5 is read from the argument list before 42, giving three spaces of padding.
    EXPECT_EQ(PrintA(64, "[%*d]", 5, 42).text, "[   42]");
    EXPECT_EQ(PrintW(64, "[%*d]", 5, 42).text, "[   42]");
    EXPECT_EQ(PrintA(64, "[%*d]", -5, 42).text, "[42   ]") << "negative width left-justifies";
    // Precision 2 taken from the arguments keeps the first two characters of the string.
    EXPECT_EQ(PrintA(64, "[%.*s]", 2, "Unit").text, "[Un]");
    EXPECT_EQ(PrintW(64, "[%.*s]", 2, L"Unit").text, "[Un]");
    EXPECT_EQ(PrintA(64, "[%.*s]", -1, "Unit").text, "[Unit]") << "negative precision is none";
}

TEST(StringFormat, PointerPrintsSixteenUpperCaseHexDigits) {
    void* pointer = reinterpret_cast<void*>(0xDEADBEEF);
    // The value is zero-padded to sixteen upper-case digits even though it fits in eight.
    EXPECT_EQ(PrintA(64, "%p", pointer).text, "00000000DEADBEEF");
    EXPECT_EQ(PrintW(64, "%p", pointer).text, "00000000DEADBEEF");
    // A null pointer still prints all sixteen digits rather than a word.
    EXPECT_EQ(PrintA(64, "%p", nullptr).text, "0000000000000000");
    EXPECT_EQ(PrintW(64, "%p", reinterpret_cast<void*>(0x123456789ABCDEF0)).text,
              "123456789ABCDEF0");
}

TEST(StringFormat, FloatingPointFollowsPrecision) {
    EXPECT_EQ(PrintA(64, "%.2f", 3.14159).text, "3.14");
    // The expected text shows how the tie at -2.25 is resolved to one decimal, then padded to six
    // characters.
    EXPECT_EQ(PrintW(64, "[%6.1f]", -2.25).text, "[  -2.2]");
}

// ---------------------------------------------------------------- strings and characters

enum class Text { Narrow, Wide };

// One row of the string table; inA and inW say which width of "Unit" each routine receives,
// because %s, %S and the h, w and l prefixes select narrow or wide text differently in the two
// routines.
struct StringCase {
    const char* format;
    Text inA; // what the narrow routine is given for the conversion
    Text inW; // what the wide routine is given
    const char* expected;
};

// For example %s takes narrow text in the narrow routine but wide text in the wide one, while %S
// takes the opposite; %hs and %hS are always narrow and %ws, %ls and %wS always wide. [%06s] shows
// that the 0 flag also pads strings with zeros.
const StringCase kStringCases[] = {
    // clang-format off
    // format     narrow routine wide routine  expected
    {"%s",        Text::Narrow,  Text::Wide,   "Unit"},
    {"%S",        Text::Wide,    Text::Narrow, "Unit"},
    {"%hs",       Text::Narrow,  Text::Narrow, "Unit"},
    {"%ws",       Text::Wide,    Text::Wide,   "Unit"},
    {"%ls",       Text::Wide,    Text::Wide,   "Unit"},
    {"%hS",       Text::Narrow,  Text::Narrow, "Unit"},
    {"%wS",       Text::Wide,    Text::Wide,   "Unit"},
    {"[%8s]",     Text::Narrow,  Text::Wide,   "[    Unit]"},
    {"[%-8s]",    Text::Narrow,  Text::Wide,   "[Unit    ]"},
    {"[%.2s]",    Text::Narrow,  Text::Wide,   "[Un]"},
    {"[%.9s]",    Text::Narrow,  Text::Wide,   "[Unit]"},
    {"[%2s]",     Text::Narrow,  Text::Wide,   "[Unit]"},
    {"[%06s]",    Text::Narrow,  Text::Wide,   "[00Unit]"},
    {"%sOut%02d", Text::Narrow,  Text::Wide,   "UnitOut07"},
    // clang-format on
};

// Passes "Unit" in the requested width as the first argument and appends rest; the tables pass 7,
// which only the %02d in the last row consumes and the other formats leave unread.
template <typename... Args> Printed PrintAWith(Text kind, const char* format, Args... rest) {
    return kind == Text::Narrow ? PrintA(64, format, "Unit", rest...)
                                : PrintA(64, format, L"Unit", rest...);
}

template <typename... Args> Printed PrintWWith(Text kind, const char* format, Args... rest) {
    return kind == Text::Narrow ? PrintW(64, format, "Unit", rest...)
                                : PrintW(64, format, L"Unit", rest...);
}

TEST(StringFormat, StringConversionsTakeTheWidthThePlatformGivesThem) {
    for (const StringCase& c : kStringCases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(PrintAWith(c.inA, c.format, 7).text, c.expected) << "narrow routine";
        EXPECT_EQ(PrintWWith(c.inW, c.format, 7).text, c.expected) << "wide routine";
    }
}

TEST(StringFormat, CharacterConversionsFollowTheSameWidthRules) {
    // In the narrow routine %c and %hc take narrow characters and %C, %wc and %lc wide ones; the
    // wide routine swaps only %c and %C.
    EXPECT_EQ(PrintA(64, "%c%C%hc%wc%lc", 'A', L'B', 'C', L'D', L'E').text, "ABCDE");
    EXPECT_EQ(PrintW(64, "%c%C%hc%wc%lc", L'A', 'B', 'C', L'D', L'E').text, "ABCDE");
    // Width pads a single character just as it pads strings.
    EXPECT_EQ(PrintA(64, "[%3c]", 'x').text, "[  x]");
    EXPECT_EQ(PrintW(64, "[%-3c]", L'x').text, "[x  ]");
}

TEST(StringFormat, TextCrossingWidthsKeepsAsciiAndMarksWhatNarrowCannotHold) {
    // Wide text in narrow output: above U+007F becomes '?'.
    EXPECT_EQ(PrintA(64, "%ws", L"caf\u00e9 \u20ac").text, "caf? ?");
    // A wide character outside ASCII passed to %C also comes out as '?'.
    EXPECT_EQ(PrintA(64, "%C", 0x20AC).text, "?");
    // Narrow text in wide output: each byte widens to the same code point.
    EXPECT_EQ(PrintW(64, "%hs", "caf\xe9").text, "caf\u00e9");
    // A single narrow byte through %C maps to the code point of the same value.
    EXPECT_EQ(PrintW(64, "%C", static_cast<char>(0xE9)).text, "\u00e9");
    // Here %s in the wide routine takes wide text, so the character passes through unchanged.
    EXPECT_EQ(PrintW(64, "%s", L"\u20ac").text, "\u20ac");
}

TEST(StringFormat, NullStringsPrintAsNull) {
    // Typed null pointers, so each conversion reads a pointer of the width it expects.
    const CHAR* narrow = nullptr;
    const WCHAR* wide = nullptr;
    EXPECT_EQ(PrintA(64, "[%s|%ws]", narrow, wide).text, "[(null)|(null)]");
    EXPECT_EQ(PrintW(64, "[%s|%hs]", wide, narrow).text, "[(null)|(null)]");
    // Precision applies to the substituted "(null)" text: three characters give "(nu".
    EXPECT_EQ(PrintA(64, "[%.3s]", narrow).text, "[(nu]");
    // Null counted-string pointers print as "(null)" as well.
    EXPECT_EQ(PrintW(64, "[%wZ|%Z]", static_cast<PUNICODE_STRING>(nullptr),
                     static_cast<PANSI_STRING>(nullptr))
                  .text,
              "[(null)|(null)]");
}

TEST(StringFormat, CountedStringsPrintTheirLengthNotUpToATerminator) {
    WCHAR wideText[] = L"UnitXYZ";
    // Length counts bytes: 8 bytes are four WCHARs, so only "Unit" prints although the buffer goes
    // on with "XYZ" and a terminator.
    UNICODE_STRING unicode{8, sizeof(wideText), wideText};
    CHAR narrowText[] = "UnitXYZ";
    // For ANSI_STRING the length of 4 counts bytes, which are also characters here.
    ANSI_STRING ansi{4, sizeof(narrowText), narrowText};
    EXPECT_EQ(PrintA(64, "[%wZ|%Z]", &unicode, &ansi).text, "[Unit|Unit]");
    EXPECT_EQ(PrintW(64, "[%wZ|%Z]", &unicode, &ansi).text, "[Unit|Unit]");
    // Width pads by the counted length: four characters plus two spaces.
    EXPECT_EQ(PrintW(64, "[%6wZ]", &unicode).text, "[  Unit]");

    // A counted string with no buffer prints as "(null)" rather than as empty text.
    UNICODE_STRING noBuffer{0, 0, nullptr};
    EXPECT_EQ(PrintW(64, "%wZ", &noBuffer).text, "(null)");
}

TEST(StringFormat, PrecisionLimitedStringIsNotReadPastItsPrecision) {
    // Exactly sized heap blocks with no terminator: an over-read shows under ASan.
    std::unique_ptr<CHAR[]> narrow(new CHAR[4]{'U', 'n', 'i', 't'});
    std::unique_ptr<WCHAR[]> wide(new WCHAR[4]{L'U', L'n', L'i', L't'});
    // Precision 4 equals the block size, so the routine must stop at the precision; precisions 2
    // and 3 print prefixes of the blocks.
    EXPECT_EQ(PrintA(64, "%.4s|%.2ws", narrow.get(), wide.get()).text, "Unit|Un");
    EXPECT_EQ(PrintW(64, "%.4s|%.3hs", wide.get(), narrow.get()).text, "Unit|Uni");
}

// ---------------------------------------------------------------- the driver's own formats

TEST(StringFormat, DriverNameFormatsProduceTheExpectedNames) {
    // Each line is one of the driver's name patterns with its expected output.
    EXPECT_EQ(PrintW(64, "%s%d", L"Unit", 7).text, "Unit7");
    EXPECT_EQ(PrintW(64, "%s%d", L"Unit", 12).text, "Unit12");
    EXPECT_EQ(PrintA(64, "%s%d", "Unit", 12).text, "Unit12");
    // %02d pads 5 to "05" while %2d pads 3 with a space, giving "Unit05_ 3_".
    EXPECT_EQ(PrintW(64, "%s%02d_%2d_", L"Unit", 5, 3).text, "Unit05_ 3_");
    EXPECT_EQ(PrintW(64, "%sOut%02d", L"HeadSet", 0).text, "HeadSetOut00");
    EXPECT_EQ(PrintW(64, "%sIn%02d", L"HeadSet", 1).text, "HeadSetIn01");
    // The pointer follows the fixed prefix as sixteen upper-case hex digits.
    EXPECT_EQ(PrintW(64, "\\Callback\\AudioHalAddr%p", reinterpret_cast<void*>(0xDEADBEEF)).text,
              "\\Callback\\AudioHalAddr00000000DEADBEEF");
}

// ---------------------------------------------------------------- truncation and sizes

struct TruncationCase {
    // Destination size in characters for one row of the truncation table.
    size_t cch;
    const char* expected;
    NTSTATUS status;
};

// Every row formats "%s%d" with "Unit" and 12, six characters of output. Size 7 leaves room for
// the terminator and succeeds; each smaller size keeps size minus one characters, terminates and
// reports STATUS_BUFFER_OVERFLOW, so size 1 yields an empty string.
const TruncationCase kTruncationCases[] = {
    // clang-format off
    // size result    status
    {1,     "",       STATUS_BUFFER_OVERFLOW},
    {2,     "U",      STATUS_BUFFER_OVERFLOW},
    {5,     "Unit",   STATUS_BUFFER_OVERFLOW},
    {6,     "Unit1",  STATUS_BUFFER_OVERFLOW},
    {7,     "Unit12", STATUS_SUCCESS},
    {100,   "Unit12", STATUS_SUCCESS},
    // clang-format on
};

TEST(StringFormat, TextThatDoesNotFitIsCutTerminatedAndReported) {
    for (const TruncationCase& c : kTruncationCases) {
        SCOPED_TRACE(testing::Message() << "size " << c.cch);
        // Both widths must agree on status and text for each size, and the helpers also check the
        // guard cells after that size.
        Printed a = PrintA(c.cch, "%s%d", "Unit", 12);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.text, c.expected);
        Printed w = PrintW(c.cch, "%s%d", L"Unit", 12);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.text, c.expected);
    }
}

TEST(StringFormat, ByteSizedWideRoutinesRoundOddSizesDown) {
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), static_cast<WCHAR>(0x5A5A));
    // 7 bytes hold three characters: two of text and the terminator.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 7, L"%s%d", L"Unit", 12), STATUS_BUFFER_OVERFLOW);
    // "Un" fills cells 0 and 1 and the terminator lands in cell 2.
    EXPECT_EQ(Utf8(buffer), "Un");
    // Cell 3 would be a fourth character, which 7 bytes cannot hold, so it must keep its sentinel.
    EXPECT_EQ(static_cast<uint16_t>(buffer[3]), 0x5A5A) << "wrote past the rounded-down size";

    // 14 bytes are exactly seven characters: the six of "Unit12" plus the terminator.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 14, L"%s%d", L"Unit", 12), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(buffer), "Unit12");

    // Left unfilled; the comparison relies on the routine terminating the four-character cut
    // inside the five bytes.
    CHAR narrow[8];
    EXPECT_EQ(RtlStringCbPrintfA(narrow, 5, "%s%d", "Unit", 12), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(narrow), "Unit");
}

// Every routine that writes a destination, called with a given size.
struct DestinationRoutine {
    // Stringized routine name, used only in trace messages.
    const char* name;
    size_t charSize; // bytes per character
    bool bytes;      // the size is in bytes
    // Calls the routine with a fixed format or source and the given size; the destination is
    // untyped so one table can hold both widths.
    NTSTATUS (*call)(void* dest, size_t size);
};

// Wraps the va_list routine in a variadic function so the table can call it with the same
// arguments as the other printf routines.
NTSTATUS VPrintfW(WCHAR* dest, size_t cch, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCchVPrintfW(dest, cch, format, args);
    va_end(args);
    return status;
}

// The same wrapper for the narrow byte-sized va_list form.
NTSTATUS VPrintfCbA(CHAR* dest, size_t cb, const CHAR* format, ...) {
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCbVPrintfA(dest, cb, format, args);
    va_end(args);
    return status;
}

// Builds one table entry: the name as a string, the character size, the size-unit flag, and a
// capture-free lambda that converts to the function pointer, casts the buffer to charType* and
// forwards the remaining arguments after the size.
#define ROUTINE(name, charType, inBytes, ...)                                                      \
    {                                                                                              \
#name, sizeof(charType), inBytes,                                                          \
            [](void* d, size_t n) { return name(static_cast<charType*>(d), n, __VA_ARGS__); }      \
    }

// Covers printf, va_list printf, copy, bounded copy and append in both widths and both size units;
// the copy-N entries appear only in the character-count form.
const DestinationRoutine kDestinationRoutines[] = {
    ROUTINE(RtlStringCchPrintfW, WCHAR, false, L"%d", 1),
    ROUTINE(RtlStringCbPrintfW, WCHAR, true, L"%d", 1),
    ROUTINE(RtlStringCchPrintfA, CHAR, false, "%d", 1),
    ROUTINE(RtlStringCbPrintfA, CHAR, true, "%d", 1),
    ROUTINE(VPrintfW, WCHAR, false, L"%d", 1),
    ROUTINE(VPrintfCbA, CHAR, true, "%d", 1),
    ROUTINE(RtlStringCchCopyW, WCHAR, false, L"x"),
    ROUTINE(RtlStringCbCopyW, WCHAR, true, L"x"),
    ROUTINE(RtlStringCchCopyA, CHAR, false, "x"),
    ROUTINE(RtlStringCbCopyA, CHAR, true, "x"),
    ROUTINE(RtlStringCchCopyNW, WCHAR, false, L"x", 1),
    ROUTINE(RtlStringCchCopyNA, CHAR, false, "x", 1),
    ROUTINE(RtlStringCchCatW, WCHAR, false, L"x"),
    ROUTINE(RtlStringCbCatW, WCHAR, true, L"x"),
    ROUTINE(RtlStringCchCatA, CHAR, false, "x"),
    ROUTINE(RtlStringCbCatA, CHAR, true, "x"),
};

TEST(StringFormat, ZeroOrOversizedDestinationIsRejectedAndLeftUntouched) {
    for (const DestinationRoutine& r : kDestinationRoutines) {
        // unit turns a count of characters into the routine's size unit: 1 for character-count
        // routines, the character size for byte-count ones.
        size_t unit = r.bytes ? r.charSize : 1;
        // One character more than NTSTRSAFE_MAX_CCH in the routine's unit, e.g. (NTSTRSAFE_MAX_CCH
        // + 1) * 2 bytes for a byte-sized wide routine. The buffer is only 16 bytes, so the size
        // must be rejected before anything is written.
        size_t tooBig = (static_cast<size_t>(NTSTRSAFE_MAX_CCH) + 1) * unit;
        std::vector<size_t> sizes = {0, tooBig};
        // Byte-sized wide routines also get 1 byte, less than one whole wide character.
        if (r.bytes && r.charSize > 1) {
            sizes.push_back(1); // less than one wide character
        }
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << r.name << " with size " << size);
            unsigned char buffer[16];
            std::fill(std::begin(buffer), std::end(buffer), kSentinel);
            EXPECT_EQ(r.call(buffer, size), STATUS_INVALID_PARAMETER);
            for (unsigned char b : buffer) {
                // ASSERT stops the test at the first changed byte instead of reporting every one.
                ASSERT_EQ(b, kSentinel) << "destination written";
            }
        }
        SCOPED_TRACE(testing::Message() << r.name << " with a NULL destination");
        // A NULL destination with a valid size of eight characters must be rejected as well.
        EXPECT_EQ(r.call(nullptr, 8 * unit), STATUS_INVALID_PARAMETER);
    }
}

TEST(StringFormat, MissingFormatIsRejectedWithAnEmptyResult) {
    WCHAR wide[4] = {L'x', L'x', L'x', 0};
    // With no format the call fails, yet the destination is expected to be terminated at its first
    // cell.
    EXPECT_EQ(RtlStringCchPrintfW(wide, 4, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wide[0], 0);
}

// ---------------------------------------------------------------- copy, append, length

// The routines of one character width, so each table runs for both.
struct Narrow {
    using Char = CHAR;
    // Narrow text is used as written, with no conversion.
    static std::string Make(const char* text) { return text; }
    // Points into the string it is given, so callers keep that string in a local for as long as
    // the pointer is used.
    static const Char* P(const std::string& s) { return s.c_str(); }
    static std::string Read(const Char* s) { return s; }
    // Thin forwarders so one typed test body can call the narrow or wide routine by the same name.
    static NTSTATUS CchCopy(Char* d, size_t n, const Char* s) { return RtlStringCchCopyA(d, n, s); }
    static NTSTATUS CbCopy(Char* d, size_t n, const Char* s) { return RtlStringCbCopyA(d, n, s); }
    static NTSTATUS CchCopyN(Char* d, size_t n, const Char* s, size_t m) {
        return RtlStringCchCopyNA(d, n, s, m);
    }
    static NTSTATUS CchCat(Char* d, size_t n, const Char* s) { return RtlStringCchCatA(d, n, s); }
    static NTSTATUS CbCat(Char* d, size_t n, const Char* s) { return RtlStringCbCatA(d, n, s); }
    static NTSTATUS CchLength(const Char* s, size_t n, size_t* l) {
        return RtlStringCchLengthA(s, n, l);
    }
    static NTSTATUS CbLength(const Char* s, size_t n, size_t* l) {
        return RtlStringCbLengthA(s, n, l);
    }
};

// Converts to UTF-16 on the way in and back to UTF-8 on the way out, so the tables can stay in
// narrow literals.
struct Wide {
    using Char = WCHAR;
    static std::u16string Make(const char* text) { return Utf16(text); }
    static const Char* P(const std::u16string& s) { return W(s); }
    static std::string Read(const Char* s) { return Utf8(s); }
    static NTSTATUS CchCopy(Char* d, size_t n, const Char* s) { return RtlStringCchCopyW(d, n, s); }
    static NTSTATUS CbCopy(Char* d, size_t n, const Char* s) { return RtlStringCbCopyW(d, n, s); }
    static NTSTATUS CchCopyN(Char* d, size_t n, const Char* s, size_t m) {
        return RtlStringCchCopyNW(d, n, s, m);
    }
    static NTSTATUS CchCat(Char* d, size_t n, const Char* s) { return RtlStringCchCatW(d, n, s); }
    static NTSTATUS CbCat(Char* d, size_t n, const Char* s) { return RtlStringCbCatW(d, n, s); }
    static NTSTATUS CchLength(const Char* s, size_t n, size_t* l) {
        return RtlStringCchLengthW(s, n, l);
    }
    static NTSTATUS CbLength(const Char* s, size_t n, size_t* l) {
        return RtlStringCbLengthW(s, n, l);
    }
};

// Fixture shared by the typed tests: Reset prepares a sentinel-filled destination with optional
// initial text, Dest hands it to a routine, and Result checks the guard and reads the text back.
// Each case calls Reset before each routine call because m_buffer is reused.
template <typename Flavor> class SafeString : public testing::Test {
protected:
    using Char = typename Flavor::Char;

    // A destination of cch characters plus a guard, filled with a sentinel.
    void Reset(size_t cch, const char* initial = "") {
        // Recorded so Result knows where the guard cells begin.
        m_cch = cch;
        m_buffer.assign(cch + kGuard, static_cast<Char>(kSentinel));
        auto text = Flavor::Make(initial);
        // The initial text goes into the front of the buffer; it must be shorter than cch for the
        // terminator to land inside the destination.
        std::copy(text.begin(), text.end(), m_buffer.begin());
        // The terminator makes the destination a valid empty or initial string, which the append
        // routines need and which Result can read even if a routine writes nothing.
        m_buffer[text.size()] = 0;
    }
    Char* Dest() { return m_buffer.data(); }
    std::string Result() {
        // Every cell from m_cch on must still hold the sentinel.
        for (size_t i = m_cch; i < m_buffer.size(); ++i) {
            EXPECT_EQ(m_buffer[i], static_cast<Char>(kSentinel)) << "wrote past the destination";
        }
        return Flavor::Read(m_buffer.data());
    }

    // Size the last Reset gave to the routine under test.
    size_t m_cch = 0;
    std::vector<Char> m_buffer;
};

// Name generator for the typed suite, so test names end in Narrow or Wide instead of an index.
class FlavorNames {
public:
    // The int argument is the type's index in Flavors and is not needed.
    template <typename T> static std::string GetName(int) {
        return std::is_same_v<T, Narrow> ? "Narrow" : "Wide";
    }
};

using Flavors = testing::Types<Narrow, Wide>;
// Runs each typed test once with Narrow and once with Wide.
TYPED_TEST_SUITE(SafeString, Flavors, FlavorNames);

TYPED_TEST(SafeString, CopyCutsToTheDestinationAndTerminates) {
    struct Case {
        size_t cch;
        const char* source;
        const char* expected;
        NTSTATUS status;
    };
    // Size 5 holds "Unit" and its terminator exactly; size 4 keeps three characters and reports
    // overflow; size 1 holds only the terminator.
    const Case cases[] = {
        // clang-format off
        // size source  result  status
        {10,    "Unit", "Unit", STATUS_SUCCESS},
        {5,     "Unit", "Unit", STATUS_SUCCESS},
        {4,     "Unit", "Uni",  STATUS_BUFFER_OVERFLOW},
        {1,     "Unit", "",     STATUS_BUFFER_OVERFLOW},
        {3,     "",     "",     STATUS_SUCCESS},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.cch << " source " << c.source);
        // Kept in a local so the pointer from P stays valid through both calls.
        auto source = TypeParam::Make(c.source);
        this->Reset(c.cch);
        EXPECT_EQ(TypeParam::CchCopy(this->Dest(), c.cch, TypeParam::P(source)), c.status);
        EXPECT_EQ(this->Result(), c.expected);
        // Reset again so the byte-sized call starts from a fresh sentinel-filled buffer.
        this->Reset(c.cch);
        // The byte size is the character count times the character size, so both calls face the
        // same capacity.
        EXPECT_EQ(TypeParam::CbCopy(this->Dest(), c.cch * sizeof(typename TypeParam::Char),
                                    TypeParam::P(source)),
                  c.status);
        EXPECT_EQ(this->Result(), c.expected);
    }
}

TYPED_TEST(SafeString, CopyNCopiesAtMostTheCountGiven) {
    struct Case {
        size_t cch;
        size_t count;
        const char* expected;
        NTSTATUS status;
    };
    // count limits how many source characters are taken. With size 3 and count 2, "Un" plus the
    // terminator fits exactly; with count 3 the three characters plus terminator need 4 cells, so
    // only "Un" is kept and overflow is reported. A count beyond the source stops at its
    // terminator.
    const Case cases[] = {
        // clang-format off
        // size count result  status
        {10,    2,    "Un",   STATUS_SUCCESS},
        {10,    10,   "Unit", STATUS_SUCCESS},
        {3,     2,    "Un",   STATUS_SUCCESS},
        {3,     3,    "Un",   STATUS_BUFFER_OVERFLOW},
        {10,    0,    "",     STATUS_SUCCESS},
        // clang-format on
    };
    auto source = TypeParam::Make("Unit");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.cch << " count " << c.count);
        this->Reset(c.cch);
        EXPECT_EQ(TypeParam::CchCopyN(this->Dest(), c.cch, TypeParam::P(source), c.count),
                  c.status);
        EXPECT_EQ(this->Result(), c.expected);
    }
    // A source without a terminator in an exactly sized block (ASan sees an over-read).
    using Char = typename TypeParam::Char;
    std::unique_ptr<Char[]> raw(new Char[4]{'U', 'n', 'i', 't'});
    this->Reset(10);
    // Count 4 equals the block size, so the routine must stop at the count without looking for a
    // terminator.
    EXPECT_EQ(TypeParam::CchCopyN(this->Dest(), 10, raw.get(), 4), STATUS_SUCCESS);
    EXPECT_EQ(this->Result(), "Unit");
}

TYPED_TEST(SafeString, CatAppendsAndCutsWhatDoesNotFit) {
    struct Case {
        size_t cch;
        const char* initial;
        const char* source;
        const char* expected;
        NTSTATUS status;
    };
    // Size 7 fits "Unit12" and its terminator exactly; size 6 keeps one appended character; size 5
    // is already full with "Unit" and its terminator, so nothing is appended and overflow is still
    // reported.
    const Case cases[] = {
        // clang-format off
        // size initial source  result    status
        {10,    "Unit", "12",   "Unit12", STATUS_SUCCESS},
        {7,     "Unit", "12",   "Unit12", STATUS_SUCCESS},
        {6,     "Unit", "12",   "Unit1",  STATUS_BUFFER_OVERFLOW},
        {5,     "Unit", "12",   "Unit",   STATUS_BUFFER_OVERFLOW},
        {10,    "",     "Unit", "Unit",   STATUS_SUCCESS},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "size " << c.cch << ": " << c.initial << " + " << c.source);
        auto source = TypeParam::Make(c.source);
        // Reset with the initial text so the append starts from it.
        this->Reset(c.cch, c.initial);
        EXPECT_EQ(TypeParam::CchCat(this->Dest(), c.cch, TypeParam::P(source)), c.status);
        EXPECT_EQ(this->Result(), c.expected);
        this->Reset(c.cch, c.initial);
        EXPECT_EQ(TypeParam::CbCat(this->Dest(), c.cch * sizeof(typename TypeParam::Char),
                                   TypeParam::P(source)),
                  c.status);
        EXPECT_EQ(this->Result(), c.expected);
    }
}

TYPED_TEST(SafeString, CatIntoUnterminatedDestinationIsRejectedAndLeftUnchanged) {
    using Char = typename TypeParam::Char;
    this->Reset(4);
    // Overwrites all four destination cells, including the terminator Reset wrote, so no
    // terminator lies within the size given to the routine.
    std::fill(this->m_buffer.begin(), this->m_buffer.begin() + 4, static_cast<Char>('x'));
    auto source = TypeParam::Make("12");
    // The routine must reject the destination rather than search beyond its size.
    EXPECT_EQ(TypeParam::CchCat(this->Dest(), 4, TypeParam::P(source)), STATUS_INVALID_PARAMETER);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(this->m_buffer[i], static_cast<Char>('x'));
    }
}

TYPED_TEST(SafeString, LengthNeedsATerminatorWithinTheLimit) {
    struct Case {
        size_t max;
        const char* text;
        NTSTATUS status;
        size_t length;
    };
    // The limit counts the terminator, so "Unit" needs at least 5. At 4, at 0, or above
    // NTSTRSAFE_MAX_CCH the call fails and the length must be 0.
    const Case cases[] = {
        // clang-format off
        // limit                   text    status                    length
        {10,                       "Unit", STATUS_SUCCESS,           4},
        {5,                        "Unit", STATUS_SUCCESS,           4},
        {4,                        "Unit", STATUS_INVALID_PARAMETER, 0},
        {0,                        "Unit", STATUS_INVALID_PARAMETER, 0},
        {1,                        "",     STATUS_SUCCESS,           0},
        {NTSTRSAFE_MAX_CCH + 1ULL, "Unit", STATUS_INVALID_PARAMETER, 0},
        // clang-format on
    };
    using Char = typename TypeParam::Char;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.max << " text " << c.text);
        auto text = TypeParam::Make(c.text);
        // Starts at 99 so a failure that leaves length untouched is caught; failures must store 0.
        size_t length = 99;
        EXPECT_EQ(TypeParam::CchLength(TypeParam::P(text), c.max, &length), c.status);
        EXPECT_EQ(length, c.length);
        length = 99;
        // In the byte form the limit and the expected length both scale by the character size,
        // e.g. four wide characters give 8 bytes.
        EXPECT_EQ(TypeParam::CbLength(TypeParam::P(text), c.max * sizeof(Char), &length), c.status);
        EXPECT_EQ(length, c.length * sizeof(Char));
    }
    size_t length = 99;
    // A null string is rejected and still stores 0 in the length.
    EXPECT_EQ(TypeParam::CchLength(nullptr, 10, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    // A null length pointer is accepted; the call then only reports its status.
    EXPECT_EQ(TypeParam::CchLength(TypeParam::P(TypeParam::Make("Unit")), 10, nullptr),
              STATUS_SUCCESS);
}

TEST(StringFormat, ByteLengthOfWideStringRoundsAnOddLimitDown) {
    size_t length = 99;
    // 9 bytes hold four whole characters: no room to find the terminator of "Unit".
    EXPECT_EQ(RtlStringCbLengthW(L"Unit", 9, &length), STATUS_INVALID_PARAMETER);
    // The failed query stores 0.
    EXPECT_EQ(length, 0u);
    // 10 bytes are five characters, enough to reach the terminator; the length comes back in
    // bytes, 8.
    EXPECT_EQ(RtlStringCbLengthW(L"Unit", 10, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 8u);
}

// ---------------------------------------------------------------- UNICODE_STRING

TEST(StringFormat, UnicodeStringPrintfFillsTheBufferWithoutATerminator) {
    // One cell more than MaximumLength, so the seventh cell shows that nothing, not even a
    // terminator, is written past the counted buffer.
    WCHAR buffer[7];
    std::fill(std::begin(buffer), std::end(buffer), static_cast<WCHAR>(0x5A5A));
    // Length 0 and MaximumLength of six WCHARs, 12 bytes.
    UNICODE_STRING name{0, 6 * sizeof(WCHAR), buffer};

    EXPECT_EQ(RtlUnicodeStringPrintf(&name, L"%s%d", L"Unit", 12), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(name), "Unit12");
    // Length is in bytes: six characters fill all 12 bytes of MaximumLength with no terminator.
    EXPECT_EQ(name.Length, 12);
    EXPECT_EQ(static_cast<uint16_t>(buffer[6]), 0x5A5A);

    // "Unit123" needs 14 bytes; the text is cut to the six characters that fit and overflow is
    // reported.
    EXPECT_EQ(RtlUnicodeStringPrintf(&name, L"%s%d", L"Unit", 123), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(name), "Unit12");
    EXPECT_EQ(static_cast<uint16_t>(buffer[6]), 0x5A5A);

    // A MaximumLength of 5 bytes is not a whole number of WCHARs, so the call is rejected and
    // Length is set to 0.
    UNICODE_STRING odd{0, 5, buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&odd, L"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(odd.Length, 0);
}

TEST(StringFormat, UnicodeStringCopyStringCutsToMaximumLength) {
    WCHAR buffer[4];
    // MaximumLength is 8 bytes, four characters, with no room for a terminator.
    UNICODE_STRING name{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlUnicodeStringCopyString(&name, L"Unit"), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(name), "Unit");
    // The fifth character does not fit: the first four are kept and overflow is reported.
    EXPECT_EQ(RtlUnicodeStringCopyString(&name, L"Units"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(name), "Unit");
    // A shorter copy replaces the content and sets Length to 4 bytes for two characters.
    EXPECT_EQ(RtlUnicodeStringCopyString(&name, L"In"), STATUS_SUCCESS);
    EXPECT_EQ(name.Length, 4);

    UNICODE_STRING broken{6, 4, buffer}; // Length beyond MaximumLength
    // A Length larger than MaximumLength makes the string invalid, so even a one-character copy is
    // rejected.
    EXPECT_EQ(RtlUnicodeStringCopyString(&broken, L"x"), STATUS_INVALID_PARAMETER);
}

} // namespace string_format_tests
