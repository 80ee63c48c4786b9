// The kernel's counted-string routines: initialising, copying, appending, comparing,
// case, ANSI conversion, integers, GUIDs and memory comparison.
#include <wdm.h>

#include "WideText.h"
#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

using widetext::Utf16;
using widetext::Utf8;
using widetext::W;

namespace rtl_string_tests {

// Fill value for every unused slot of a Buffer. A slot that still holds it after a call shows the
// routine under test never wrote there.
constexpr WCHAR kSentinel = 0x5A5A;

// A counted string over a fixed buffer of capacity characters, filled with a sentinel
// so writes past Length or MaximumLength show.
struct Buffer {
    // Capacity counts characters and must stay below 64, the storage size, because tests read
    // storage[capacity]. The text must also fit. Length covers the text without a terminator, and
    // MaximumLength covers the whole capacity. Example: Buffer(10, "Unit") gives Length 8 and
    // MaximumLength 20, with storage[4] onward still holding the sentinel.
    explicit Buffer(USHORT capacity, const char* text = "") {
        std::fill(std::begin(storage), std::end(storage), kSentinel);
        std::u16string wide = Utf16(text);
        std::copy(wide.begin(), wide.end(), storage);
        // Aggregate order is Length, MaximumLength, Buffer, and both counts are in bytes.
        string = {static_cast<USHORT>(wide.size() * sizeof(WCHAR)),
                  static_cast<USHORT>(capacity * sizeof(WCHAR)), storage};
    }
    WCHAR storage[64];
    UNICODE_STRING string;
};

// A counted view of UTF-16 text kept alive by the caller.
UNICODE_STRING View(const std::u16string& text) {
    // Both counts equal the text's byte size, so the view leaves no spare room and has no
    // terminator inside its MaximumLength. The const_cast only satisfies the non-const Buffer
    // field. The caller's u16string must outlive the view.
    return {static_cast<USHORT>(text.size() * sizeof(WCHAR)),
            static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<WCHAR*>(W(text))};
}

// ---------------------------------------------------------------- initialising

TEST(RtlString, InitUnicodeStringCountsBytesAndLeavesRoomForTheTerminator) {
    struct Case {
        const WCHAR* source;
        USHORT length;
        USHORT maximum;
    };
    const Case cases[] = {
        // clang-format off
        // source Length MaximumLength
        {L"Unit", 8,     10},
        {L"",     0,     2},
        {nullptr, 0,     0},
        // clang-format on
    };
    for (const Case& c : cases) {
        // Every field starts non-zero or null, so a routine that skipped a field, even for a null
        // source, would leave a visible 1.
        UNICODE_STRING s{1, 1, nullptr};
        RtlInitUnicodeString(&s, c.source);
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximum);
        // The string points at the caller's text, so no copy is made.
        EXPECT_EQ(s.Buffer, c.source);

        UNICODE_STRING ex{1, 1, nullptr};
        // The checked variant must succeed here and give the same counts, because every source in
        // the table is short.
        EXPECT_EQ(RtlInitUnicodeStringEx(&ex, c.source), STATUS_SUCCESS);
        EXPECT_EQ(ex.Length, c.length);
        EXPECT_EQ(ex.MaximumLength, c.maximum);
    }
}

TEST(RtlString, TooLongSourceIsClampedOrRejected) {
    // 32766 characters take 65532 bytes. With the two-byte terminator that reaches
    // UNICODE_STRING_MAX_BYTES, the largest value the counts may hold.
    std::u16string longest(32766, u'x'); // 65532 bytes: the longest that fits
    std::u16string tooLong(40000, u'x');

    UNICODE_STRING s;
    // The plain routine cannot report failure, so an oversized source is clamped: Length becomes
    // 65532 and MaximumLength becomes the maximum, two bytes more.
    RtlInitUnicodeString(&s, W(tooLong));
    EXPECT_EQ(s.Length, 65532);
    EXPECT_EQ(s.MaximumLength, UNICODE_STRING_MAX_BYTES);

    EXPECT_EQ(RtlInitUnicodeStringEx(&s, W(longest)), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 65532);
    // The checked routine rejects the oversized source instead of clamping it, and zeroes both
    // counts.
    EXPECT_EQ(RtlInitUnicodeStringEx(&s, W(tooLong)), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
}

TEST(RtlString, InitAnsiStringCountsBytes) {
    ANSI_STRING s;
    // ANSI counts are bytes: "Unit" has Length 4, and MaximumLength 5 includes the terminating
    // NUL.
    RtlInitAnsiString(&s, "Unit");
    EXPECT_EQ(s.Length, 4);
    EXPECT_EQ(s.MaximumLength, 5);
    // A null source gives an empty string with a null buffer, mirroring the Unicode null case
    // above.
    RtlInitString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

// ---------------------------------------------------------------- copying and appending

TEST(RtlString, CopyUnicodeStringCutsToTheDestinationAndTerminatesWhenThereIsRoom) {
    std::u16string text = u"Unit12";
    // The source view has no room for a terminator, so any terminator found in a destination was
    // written by the copy routine.
    UNICODE_STRING source = View(text);

    // Ten characters leave four spare after the six copied, so a terminator lands at index 6.
    Buffer roomy(10);
    RtlCopyUnicodeString(&roomy.string, &source);
    EXPECT_EQ(Utf8(roomy.string), "Unit12");
    EXPECT_EQ(roomy.storage[6], 0) << "terminated when room is left";

    // MaximumLength equals the text's size, so the copy fills the buffer exactly and must not
    // write a terminator beyond it.
    Buffer exact(6);
    RtlCopyUnicodeString(&exact.string, &source);
    EXPECT_EQ(Utf8(exact.string), "Unit12");
    EXPECT_EQ(exact.storage[6], kSentinel) << "no terminator past MaximumLength";

    // The copy is cut to MaximumLength: 8 bytes, which is "Unit", with nothing written past index
    // 3.
    Buffer small(4);
    RtlCopyUnicodeString(&small.string, &source);
    EXPECT_EQ(Utf8(small.string), "Unit");
    EXPECT_EQ(small.storage[4], kSentinel);

    // A null source empties the destination instead of failing.
    RtlCopyUnicodeString(&small.string, nullptr);
    EXPECT_EQ(small.string.Length, 0);
}

TEST(RtlString, AppendThatDoesNotFitFailsAndChangesNothing) {
    struct Case {
        USHORT capacity;
        const char* initial;
        const char* appended;
        NTSTATUS status;
        const char* expected;
    };
    // With capacity 6, "Unit" plus "12" fills the buffer exactly and still succeeds. With capacity
    // 5, the six characters do not fit, so the call fails and the original text stays. Appending
    // nothing to a full buffer succeeds.
    const Case cases[] = {
        // clang-format off
        // capacity initial appended status                   result
        {10,        "Unit", "12",    STATUS_SUCCESS,          "Unit12"},
        {6,         "Unit", "12",    STATUS_SUCCESS,          "Unit12"},
        {5,         "Unit", "12",    STATUS_BUFFER_TOO_SMALL, "Unit"},
        {4,         "Unit", "",      STATUS_SUCCESS,          "Unit"},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << ": " << c.initial << " + " << c.appended);
        std::u16string appended = Utf16(c.appended);

        // The pointer form measures its NUL-terminated source, while the string form trusts the
        // source's Length. Both must agree on status and result for every row.
        Buffer viaPointer(c.capacity, c.initial);
        EXPECT_EQ(RtlAppendUnicodeToString(&viaPointer.string, W(appended)), c.status);
        EXPECT_EQ(Utf8(viaPointer.string), c.expected);
        // storage[capacity] is the first slot past MaximumLength. The table's capacities of at
        // most 10 keep it inside the storage array.
        EXPECT_EQ(viaPointer.storage[c.capacity], kSentinel) << "wrote past MaximumLength";

        Buffer viaString(c.capacity, c.initial);
        UNICODE_STRING source = View(appended);
        EXPECT_EQ(RtlAppendUnicodeStringToString(&viaString.string, &source), c.status);
        EXPECT_EQ(Utf8(viaString.string), c.expected);
        EXPECT_EQ(viaString.storage[c.capacity], kSentinel) << "wrote past MaximumLength";
    }
    // The terminator check runs only for the pointer form, and only with room to spare.
    Buffer roomy(10, "Unit");
    EXPECT_EQ(RtlAppendUnicodeToString(&roomy.string, L"12"), STATUS_SUCCESS);
    EXPECT_EQ(roomy.storage[6], 0) << "terminated when room is left";
}

// ---------------------------------------------------------------- comparing and case

int Sign(LONG v) {
    // Only the sign of a comparison result is meaningful, so it is reduced to -1, 0 or 1. For
    // example, -7 gives 0 - 1 = -1.
    return (v > 0) - (v < 0);
}

TEST(RtlString, CompareOrdersByCharactersThenLength) {
    struct Case {
        const char* a;
        const char* b;
        BOOLEAN caseInsensitive;
        int sign;
    };
    // Case-sensitive "unit" sorts after "UNIT" because 'u' has a higher code than 'U'. "Uni" sorts
    // before "Unit" because it runs out first. "Unit2" sorts after "Unit10" because '2' beats '1'
    // before the lengths matter. U+00F7 and U+00D7 do not fold together, so their raw codes decide
    // the order.
    const Case cases[] = {
        // clang-format off
        // a          b            insensitive sign
        {"Unit",      "Unit",      FALSE,      0},
        {"unit",      "UNIT",      FALSE,      1},
        {"unit",      "UNIT",      TRUE,       0},
        {"Uni",       "Unit",      FALSE,      -1},
        {"Unit2",     "Unit10",    FALSE,      1},
        {"",          "",          FALSE,      0},
        {"caf\u00e9", "CAF\u00c9", TRUE,       0},  // Latin-1 letters fold
        {"\u00ff",    "\u0178",    TRUE,       0},
        {"\u00f7",    "\u00d7",    TRUE,       1},  // signs are not letters
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        std::u16string a = Utf16(c.a), b = Utf16(c.b);
        UNICODE_STRING sa = View(a), sb = View(b);
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&sa, &sb, c.caseInsensitive)), c.sign);
        // Swapping the operands must flip the sign. Equality must agree with a zero sign, under
        // the same case rule.
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&sb, &sa, c.caseInsensitive)), -c.sign);
        EXPECT_EQ(RtlEqualUnicodeString(&sa, &sb, c.caseInsensitive), c.sign == 0);
    }
}

TEST(RtlString, PrefixMatchesTheStartOfTheSecondString) {
    struct Case {
        const char* prefix;
        const char* text;
        BOOLEAN caseInsensitive;
        BOOLEAN expected;
    };
    // An empty prefix matches any text. A prefix longer than the text never matches, even when the
    // text is its start.
    const Case cases[] = {
        // clang-format off
        // prefix       text            insensitive result
        {"HeadSet",     "HeadSetOut00", FALSE,      TRUE},
        {"headset",     "HeadSetOut00", FALSE,      FALSE},
        {"headset",     "HeadSetOut00", TRUE,       TRUE},
        {"",            "HeadSet",      FALSE,      TRUE},
        {"HeadSetOut0", "HeadSet",      FALSE,      FALSE},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefix << " in " << c.text);
        std::u16string p = Utf16(c.prefix), t = Utf16(c.text);
        UNICODE_STRING sp = View(p), st = View(t);
        EXPECT_EQ(RtlPrefixUnicodeString(&sp, &st, c.caseInsensitive), c.expected);
    }
}

TEST(RtlString, CaseMappingCoversAsciiAndLatin1Letters) {
    struct Case {
        WCHAR lower;
        WCHAR upper;
    };
    // U+00FF maps to U+0178, outside Latin-1, so the mapping is not a fixed offset within one
    // block.
    const Case letters[] = {{L'a', L'A'}, {L'z', L'Z'}, {0xE0, 0xC0}, {0xFE, 0xDE}, {0xFF, 0x178}};
    for (const Case& c : letters) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(c.lower), c.upper)
            << std::hex << static_cast<unsigned>(c.lower);
        EXPECT_EQ(RtlDowncaseUnicodeChar(c.upper), c.lower)
            << std::hex << static_cast<unsigned>(c.upper);
    }
    // '@', '[', '`' and '{' border the ASCII letter ranges, so an off-by-one range check would
    // change them. 0xD7 and 0xF7 sit inside the Latin-1 letter ranges but stay as they are.
    const WCHAR unchanged[] = {L'0', L'_', L'@', L'[', L'`', L'{', 0xD7, 0xF7, 0xDF, 0x20AC};
    for (WCHAR c : unchanged) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(c), c) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(RtlDowncaseUnicodeChar(c), c) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(RtlString, UpcaseStringIntoCallersBufferOrANewOne) {
    std::u16string text = u"Unit\u00e9";
    UNICODE_STRING source = View(text);

    // Eight characters hold the five-character result, so the routine writes into the caller's
    // storage without allocating.
    Buffer into(8);
    EXPECT_EQ(RtlUpcaseUnicodeString(&into.string, &source, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(into.string), "UNIT\u00c9");

    Buffer small(4, "abc");
    // Four characters cannot hold five, so the call reports overflow without touching the existing
    // "abc".
    EXPECT_EQ(RtlUpcaseUnicodeString(&small.string, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(small.string), "abc") << "left unchanged";

    UNICODE_STRING allocated{};
    // With TRUE the routine allocates the buffer itself. That buffer must be released with
    // RtlFreeUnicodeString, which also nulls Buffer.
    ASSERT_EQ(RtlUpcaseUnicodeString(&allocated, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(allocated), "UNIT\u00c9");
    RtlFreeUnicodeString(&allocated);
    EXPECT_EQ(allocated.Buffer, nullptr);
}

// ---------------------------------------------------------------- ANSI conversion

TEST(RtlString, AnsiToUnicodeWidensEachByteAndTerminates) {
    ANSI_STRING ansi;
    // The last byte is 0xE9. It is expected to widen to U+00E9, the same code unit.
    RtlInitAnsiString(&ansi, "caf\xe9");

    UNICODE_STRING allocated{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&allocated, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(allocated), "caf\u00e9");
    // Four characters take 8 bytes. The allocation also holds a terminator at index 4.
    EXPECT_EQ(allocated.Length, 8);
    EXPECT_EQ(allocated.Buffer[4], 0);
    RtlFreeUnicodeString(&allocated);

    // Five characters fit the four widened characters plus the terminator.
    Buffer exact(5);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&exact.string, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(exact.string), "caf\u00e9");

    // The text alone would fit in four characters, but the terminator is required, so the call
    // fails and "xy" stays.
    Buffer small(4, "xy");
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&small.string, &ansi, FALSE), STATUS_BUFFER_OVERFLOW)
        << "text and terminator need five characters";
    EXPECT_EQ(Utf8(small.string), "xy") << "left unchanged";
}

TEST(RtlString, UnicodeToAnsiMarksWhatAnsiCannotHold) {
    std::u16string text = u"caf\u00e9\u20ac";
    UNICODE_STRING source = View(text);

    ANSI_STRING allocated{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&allocated, &source, TRUE), STATUS_SUCCESS);
    // Both U+00E9 and U+20AC come out as '?'. Narrowing is therefore not the inverse of the
    // widening above for 0xE9.
    EXPECT_EQ(std::string(allocated.Buffer, allocated.Length), "caf??");
    // The five bytes are followed by a NUL at index 5.
    EXPECT_EQ(allocated.Buffer[5], 0);
    RtlFreeAnsiString(&allocated);
    EXPECT_EQ(allocated.Buffer, nullptr);

    // As on the platform, a small caller's buffer gets what fits and the overflow status.
    CHAR storage[4];
    // Four bytes take three characters plus a NUL. std::string(storage) relies on that NUL at
    // storage[3].
    ANSI_STRING small{0, sizeof(storage), storage};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&small, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.Length, 3);
    EXPECT_EQ(std::string(storage), "caf");
}

TEST(RtlString, AllocationFailureLeavesTheDestinationAlone) {
    std::u16string text = u"Unit";
    UNICODE_STRING source = View(text);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "Unit");
    GUID guid{};

    // The pool is armed to fail an allocation before each allocating call, so each routine meets
    // its own failure. Every destination starts zeroed, so a non-null Buffer afterwards would show
    // a partial write.
    host::Pool::FailNthAllocation(1);
    UNICODE_STRING upcased{};
    EXPECT_EQ(RtlUpcaseUnicodeString(&upcased, &source, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(upcased.Buffer, nullptr);

    host::Pool::FailNthAllocation(1);
    UNICODE_STRING widened{};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&widened, &ansi, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(widened.Buffer, nullptr);

    host::Pool::FailNthAllocation(1);
    ANSI_STRING narrowed{};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrowed, &source, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(narrowed.Buffer, nullptr);

    host::Pool::FailNthAllocation(1);
    UNICODE_STRING guidText{};
    EXPECT_EQ(RtlStringFromGUID(guid, &guidText), STATUS_NO_MEMORY);
    EXPECT_EQ(guidText.Buffer, nullptr);
    // Clearing keeps a pending failure from leaking into later tests.
    host::Pool::ClearFailures();
}

// ---------------------------------------------------------------- integers

TEST(RtlString, IntegerToUnicodeStringWritesTheBaseAsked) {
    struct Case {
        ULONG value;
        ULONG base;
        const char* expected;
    };
    // Base 0 writes decimal, and hex digits are upper case. The 32 binary digits plus a terminator
    // explain the 40-character buffers below.
    const Case cases[] = {
        // clang-format off
        // value      base text
        {0,           10,  "0"},
        {1234,        0,   "1234"},
        {4294967295u, 10,  "4294967295"},
        {0xBEEF,      16,  "BEEF"},
        {8,           8,   "10"},
        {5,           2,   "101"},
        {0xFFFFFFFFu, 2,   "11111111111111111111111111111111"},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base);
        Buffer out(40);
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &out.string), STATUS_SUCCESS);
        EXPECT_EQ(Utf8(out.string), c.expected);
        // The terminator sits right after the last digit.
        EXPECT_EQ(out.storage[out.string.Length / sizeof(WCHAR)], 0);
    }
    Buffer out(40);
    // Base 3 is not accepted, while 0, 2, 8, 10 and 16 are.
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 3, &out.string), STATUS_INVALID_PARAMETER);
    Buffer small(4, "ab");
    // Four digits plus the terminator need five characters. Four fail with overflow and leave "ab"
    // in place.
    EXPECT_EQ(RtlIntegerToUnicodeString(1234, 10, &small.string), STATUS_BUFFER_OVERFLOW)
        << "four digits and a terminator need five characters";
    EXPECT_EQ(Utf8(small.string), "ab");
}

// One table drives both parsers. The value 0xDEAD in the rejected row matches the preset output,
// showing a rejected call writes nothing.
struct ParseCase {
    const char* text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
};

// Leading blanks and a sign are accepted, and "-1" wraps to 0xFFFFFFFF. The 0x, 0o and 0b prefixes
// count only with base 0. Parsing stops at the first character that is not a digit in the base,
// still reporting success: "12abc" gives 12, "9" in base 8 gives 0, and empty text gives 0.
const ParseCase kParseCases[] = {
    // clang-format off
    // text        base status                    value
    {"42",         0,   STATUS_SUCCESS,           42},
    {"  \t42",     10,  STATUS_SUCCESS,           42},
    {"-1",         0,   STATUS_SUCCESS,           0xFFFFFFFFu},
    {"+7",         10,  STATUS_SUCCESS,           7},
    {"0x1F",       0,   STATUS_SUCCESS,           31},
    {"0o17",       0,   STATUS_SUCCESS,           15},
    {"0b101",      0,   STATUS_SUCCESS,           5},
    {"017",        0,   STATUS_SUCCESS,           17},  // no C-style octal
    {"1f",         16,  STATUS_SUCCESS,           31},
    {"0x1F",       16,  STATUS_SUCCESS,           0},  // prefixes only with base 0
    {"12abc",      10,  STATUS_SUCCESS,           12},
    {"9",          8,   STATUS_SUCCESS,           0},
    {"",           0,   STATUS_SUCCESS,           0},
    {"4294967295", 10,  STATUS_SUCCESS,           4294967295u},
    {"12",         7,   STATUS_INVALID_PARAMETER, 0xDEAD},
    // clang-format on
};

TEST(RtlString, CharToIntegerParsesLikeThePlatform) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        // The preset shows whether the parser wrote its output.
        ULONG value = 0xDEAD;
        EXPECT_EQ(RtlCharToInteger(c.text, c.base, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

TEST(RtlString, UnicodeStringToIntegerParsesLikeCharToIntegerWithinLength) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        std::u16string text = Utf16(c.text);
        UNICODE_STRING s = View(text);
        ULONG value = 0xDEAD;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
    // Digits past Length are not part of the number.
    std::u16string text = u"1234";
    UNICODE_STRING s = View(text);
    // Cutting Length to two characters leaves "34" in the buffer but outside the string, so the
    // result must be 12.
    s.Length = 2 * sizeof(WCHAR);
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
}

// ---------------------------------------------------------------- GUIDs

// {8F1BD0E8-2B5D-4A3C-9E1F-0123456789AB}
const GUID kGuid = {0x8F1BD0E8, 0x2B5D, 0x4A3C, {0x9E, 0x1F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};

TEST(RtlString, GuidRoundTripsThroughItsUpperCaseText) {
    UNICODE_STRING text{};
    ASSERT_EQ(RtlStringFromGUID(kGuid, &text), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(text), "{8F1BD0E8-2B5D-4A3C-9E1F-0123456789AB}");
    // The braced text is 38 characters, or 76 bytes. The allocation holds a terminator at index
    // 38.
    EXPECT_EQ(text.Length, 76);
    EXPECT_EQ(text.Buffer[38], 0);

    GUID parsed{};
    EXPECT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(parsed, kGuid));
    RtlFreeUnicodeString(&text);

    // Lower-case hex digits parse to the same GUID, though formatting always produced upper case.
    std::u16string lower = u"{8f1bd0e8-2b5d-4a3c-9e1f-0123456789ab}";
    UNICODE_STRING lowerText = View(lower);
    GUID fromLower{};
    EXPECT_EQ(RtlGUIDFromString(&lowerText, &fromLower), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(fromLower, kGuid));
}

TEST(RtlString, MalformedGuidTextIsRejectedAndTheGuidLeftAlone) {
    const char* malformed[] = {
        "8F1BD0E8-2B5D-4A3C-9E1F-0123456789AB",    // no braces
        "{8F1BD0E8-2B5D-4A3C-9E1F-0123456789AB",   // no closing brace
        "{8F1BD0E8-2B5D-4A3C-9E1F-0123456789ABC}", // too long
        "{8F1BD0E8-2B5D-4A3C-9E1F0-123456789AB}",  // hyphen moved
        "{8F1BD0E8-2B5D-4A3C-9E1F-0123456789AG}",  // not hex
        "{8F1BD0E8 2B5D-4A3C-9E1F-0123456789AB}",  // space for hyphen
        "",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        std::u16string wide = Utf16(text);
        UNICODE_STRING s = View(wide);
        // Starting from kGuid shows a rejected parse leaves the output untouched.
        GUID guid = kGuid;
        EXPECT_EQ(RtlGUIDFromString(&s, &guid), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(IsEqualGUID(guid, kGuid));
    }
}

// ---------------------------------------------------------------- memory

TEST(RtlString, CompareMemoryCountsTheMatchingLeadingBytes) {
    const UCHAR a[] = {1, 2, 3, 4, 5};
    const UCHAR b[] = {1, 2, 3, 9, 5};
    // The result counts the leading bytes that match, not an ordering. a and b first differ at
    // index 3, so 3. Limiting the count to 2 stops before the difference, and a count of 0 gives
    // 0.
    EXPECT_EQ(RtlCompareMemory(a, b, 5), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, 5), 5u);
    EXPECT_EQ(RtlCompareMemory(a, b, 2), 2u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

} // namespace rtl_string_tests
