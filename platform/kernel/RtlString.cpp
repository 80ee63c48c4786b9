// The kernel's counted-string routines (wdm.h, "Rtl strings").
//
// Case mapping covers ASCII and Latin-1 (U+00E0..U+00FE <-> U+00C0..U+00DE, except the
// multiplication and division signs, and U+00FF <-> U+0178); every other character maps
// to itself. ANSI text is taken as Latin-1: bytes widen to the same code point, and
// characters above U+007F become '?' on the way back. That is all the driver's names
// and the devices' strings need.
#include <wdm.h>

namespace {

// Tag of the buffers these routines allocate for their callers (freed with ExFreePool).
constexpr ULONG kStringTag = 'grtS';

// The longest UNICODE_STRING text that still leaves room for a terminator.
constexpr ULONG kMaxUnicodeTextBytes = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
constexpr ULONG kMaxAnsiTextBytes = MAXUSHORT - 1;

size_t WideLength(PCWSTR s) {
    size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

WCHAR Upcase(WCHAR c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<WCHAR>(c - ('a' - 'A'));
    }
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return static_cast<WCHAR>(c - 0x20);
    }
    if (c == 0xFF) {
        return 0x178;
    }
    return c;
}

WCHAR Downcase(WCHAR c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<WCHAR>(c + ('a' - 'A'));
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return static_cast<WCHAR>(c + 0x20);
    }
    if (c == 0x178) {
        return 0xFF;
    }
    return c;
}

// Null-terminates a counted string when its buffer has room after the text.
void TerminateIfRoom(PUNICODE_STRING s) {
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength) {
        s->Buffer[s->Length / sizeof(WCHAR)] = UNICODE_NULL;
    }
}

// Appends count characters; STATUS_BUFFER_TOO_SMALL leaves the destination unchanged.
NTSTATUS Append(PUNICODE_STRING destination, const WCHAR* source, size_t count) {
    size_t bytes = count * sizeof(WCHAR);
    if (bytes == 0) {
        return STATUS_SUCCESS;
    }
    if (destination->Length + bytes > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memmove(reinterpret_cast<PUCHAR>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}

int HexDigit(WCHAR c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The platform's integer parser, over any character type: leading white space (any
// character up to ' '), an optional sign, a 0x/0o/0b prefix when base is 0, then digits
// up to the first character that is not one. Overflow wraps, as on the platform.
template <typename CharT>
NTSTATUS ParseInteger(const CharT* s, size_t length, ULONG base, PULONG value) {
    size_t i = 0;
    auto at = [&](size_t k) -> unsigned { return k < length ? static_cast<unsigned>(s[k]) : 0; };
    while (i < length && at(i) != 0 && at(i) <= ' ') {
        ++i;
    }
    bool negative = false;
    if (at(i) == '-') {
        negative = true;
        ++i;
    } else if (at(i) == '+') {
        ++i;
    }
    if (base == 0) {
        base = 10;
        if (at(i) == '0') {
            unsigned next = at(i + 1);
            if (next == 'x' || next == 'o' || next == 'b') {
                base = next == 'x' ? 16 : next == 'o' ? 8 : 2;
                i += 2;
            }
        }
    } else if (base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; i < length; ++i) {
        unsigned c = at(i);
        int digit = c <= 0x7F ? HexDigit(static_cast<WCHAR>(c)) : -1;
        if (digit < 0 || static_cast<ULONG>(digit) >= base) {
            break;
        }
        result = result * base + static_cast<ULONG>(digit);
    }
    *value = negative ? 0U - result : result;
    return STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------- initialising

// Points the string at a terminated source, clamping to the longest counted string.
// Any IRQL.
EXTERN_C void NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    if (bytes > kMaxUnicodeTextBytes) {
        bytes = kMaxUnicodeTextBytes;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

// As RtlInitUnicodeString, but a source too long for a counted string gives
// STATUS_NAME_TOO_LONG and an empty string (Buffer still points at the source).
EXTERN_C NTSTATUS NTAPI RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString,
                                               PCWSTR SourceString) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (SourceString == nullptr) {
        return STATUS_SUCCESS;
    }
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    if (bytes > kMaxUnicodeTextBytes) {
        return STATUS_NAME_TOO_LONG;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

EXTERN_C void NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = strlen(SourceString);
    if (bytes > kMaxAnsiTextBytes) {
        bytes = kMaxAnsiTextBytes;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

EXTERN_C void NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

// ---------------------------------------------------------------- copying and appending

// Copies as much of the source as the destination holds; terminates when room is left.
// Any IRQL for resident buffers. A NULL source empties the destination.
EXTERN_C void NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                         PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength
                       ? SourceString->Length
                       : DestinationString->MaximumLength;
    bytes &= ~static_cast<USHORT>(1);
    if (bytes != 0) {
        memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    }
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    return Append(Destination, Source, WideLength(Source));
}

EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source) {
    return Append(Destination, Source->Buffer, Source->Length / sizeof(WCHAR));
}

// ---------------------------------------------------------------- comparing and case

// Compares character by character (upcased when asked), then by length: negative, zero
// or positive as String1 sorts before, with or after String2. Any IRQL.
EXTERN_C LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive) {
    size_t length1 = String1->Length / sizeof(WCHAR);
    size_t length2 = String2->Length / sizeof(WCHAR);
    size_t common = length1 < length2 ? length1 : length2;
    for (size_t i = 0; i < common; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = Upcase(a);
            b = Upcase(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}

EXTERN_C BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// TRUE when String1 is a prefix of String2.
EXTERN_C BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive) {
    if (String1->Length > String2->Length) {
        return FALSE;
    }
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

EXTERN_C WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    return Upcase(SourceCharacter);
}

EXTERN_C WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR SourceCharacter) {
    return Downcase(SourceCharacter);
}

// Upcases Source into Destination, or into a new PagedPool buffer (PASSIVE_LEVEL then).
// STATUS_NO_MEMORY or STATUS_BUFFER_OVERFLOW leave the destination unchanged.
EXTERN_C NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString,
                                               PCUNICODE_STRING SourceString,
                                               BOOLEAN AllocateDestinationString) {
    USHORT bytes = SourceString->Length & ~static_cast<USHORT>(1);
    if (AllocateDestinationString) {
        PWCH buffer = nullptr;
        if (bytes != 0) {
            buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
            if (buffer == nullptr) {
                return STATUS_NO_MEMORY;
            }
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = bytes;
    } else if (bytes > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < bytes / sizeof(WCHAR); ++i) {
        DestinationString->Buffer[i] = Upcase(SourceString->Buffer[i]);
    }
    DestinationString->Length = bytes;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- ANSI conversion

// Widens ANSI (Latin-1) text, into the caller's buffer or a new PagedPool one that
// RtlFreeUnicodeString frees. The result is terminated. STATUS_BUFFER_OVERFLOW when
// the text and terminator do not fit, STATUS_INVALID_PARAMETER_2 when the text is too
// long for a counted string, STATUS_NO_MEMORY; each leaves the destination unchanged.
EXTERN_C NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                     PCANSI_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString) {
    ULONG needed = (SourceString->Length + 1UL) * sizeof(WCHAR);
    if (needed > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, needed, kStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(needed);
    } else if (needed > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length; ++i) {
        DestinationString->Buffer[i] =
            static_cast<WCHAR>(static_cast<UCHAR>(SourceString->Buffer[i]));
    }
    DestinationString->Length = static_cast<USHORT>(needed - sizeof(WCHAR));
    DestinationString->Buffer[SourceString->Length] = UNICODE_NULL;
    return STATUS_SUCCESS;
}

// Narrows UTF-16 text ('?' for anything above U+007F), into the caller's buffer or a
// new PagedPool one that RtlFreeAnsiString frees. As on the platform, a caller's buffer
// that is too small receives what fits (terminated) and STATUS_BUFFER_OVERFLOW.
EXTERN_C NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                     PCUNICODE_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString) {
    ULONG count = SourceString->Length / sizeof(WCHAR);
    ULONG needed = count + 1;
    if (needed > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER_2;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, needed, kStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(needed);
    } else if (needed > DestinationString->MaximumLength) {
        if (DestinationString->MaximumLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        status = STATUS_BUFFER_OVERFLOW;
        count = DestinationString->MaximumLength - 1U;
    }
    for (ULONG i = 0; i < count; ++i) {
        WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c <= 0x7F ? static_cast<CHAR>(c) : '?';
    }
    DestinationString->Buffer[count] = ANSI_NULL;
    DestinationString->Length = static_cast<USHORT>(count);
    return status;
}

EXTERN_C void NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        ExFreePool(UnicodeString->Buffer);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

EXTERN_C void NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr) {
        ExFreePool(AnsiString->Buffer);
    }
    AnsiString->Buffer = nullptr;
    AnsiString->Length = 0;
    AnsiString->MaximumLength = 0;
}

// ---------------------------------------------------------------- numbers

// Writes Value in base 2, 8, 10 or 16 (0 means 10; hex digits upper-case) into the
// caller's string, terminated. STATUS_INVALID_PARAMETER for another base,
// STATUS_BUFFER_OVERFLOW (string unchanged) when text and terminator do not fit.
EXTERN_C NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    CHAR digits[33];
    int count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    if ((count + 1UL) * sizeof(WCHAR) > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (int i = 0; i < count; ++i) {
        String->Buffer[i] = static_cast<WCHAR>(digits[count - 1 - i]);
    }
    String->Buffer[count] = UNICODE_NULL;
    String->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base,
                                                  PULONG Value) {
    return ParseInteger(String->Buffer, String->Length / sizeof(WCHAR), Base, Value);
}

EXTERN_C NTSTATUS NTAPI RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value) {
    return ParseInteger(String, strlen(String), Base, Value);
}

// ---------------------------------------------------------------- GUIDs

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in a new PagedPool buffer that
// RtlFreeUnicodeString frees. PASSIVE_LEVEL. STATUS_NO_MEMORY leaves GuidString alone.
EXTERN_C NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
    constexpr size_t kChars = 38;
    constexpr ULONG kBytes = (kChars + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, kBytes, kStringTag));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    static const WCHAR kHex[] = L"0123456789ABCDEF";
    size_t n = 0;
    auto put = [&](ULONG value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            buffer[n++] = kHex[(value >> shift) & 0xF];
        }
    };
    buffer[n++] = L'{';
    put(Guid.Data1, 8);
    buffer[n++] = L'-';
    put(Guid.Data2, 4);
    buffer[n++] = L'-';
    put(Guid.Data3, 4);
    buffer[n++] = L'-';
    put(Guid.Data4[0], 2);
    put(Guid.Data4[1], 2);
    buffer[n++] = L'-';
    for (int i = 2; i < 8; ++i) {
        put(Guid.Data4[i], 2);
    }
    buffer[n++] = L'}';
    buffer[n] = UNICODE_NULL;
    GuidString->Buffer = buffer;
    GuidString->Length = static_cast<USHORT>(kChars * sizeof(WCHAR));
    GuidString->MaximumLength = static_cast<USHORT>(kBytes);
    return STATUS_SUCCESS;
}

// Parses exactly the form RtlStringFromGUID writes (hex digits in either case).
// Any IRQL. STATUS_INVALID_PARAMETER leaves Guid unchanged.
EXTERN_C NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
    static const char kPattern[] = "{hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh}";
    constexpr size_t kChars = sizeof(kPattern) - 1;
    if (GuidString == nullptr || GuidString->Buffer == nullptr ||
        GuidString->Length != kChars * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR nibbles[32];
    size_t count = 0;
    for (size_t i = 0; i < kChars; ++i) {
        WCHAR c = GuidString->Buffer[i];
        if (kPattern[i] == 'h') {
            int digit = HexDigit(c);
            if (digit < 0) {
                return STATUS_INVALID_PARAMETER;
            }
            nibbles[count++] = static_cast<UCHAR>(digit);
        } else if (c != static_cast<WCHAR>(kPattern[i])) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    auto take = [&](size_t first, size_t digits) {
        ULONG value = 0;
        for (size_t i = 0; i < digits; ++i) {
            value = (value << 4) | nibbles[first + i];
        }
        return value;
    };
    GUID result;
    result.Data1 = take(0, 8);
    result.Data2 = static_cast<uint16_t>(take(8, 4));
    result.Data3 = static_cast<uint16_t>(take(12, 4));
    for (size_t i = 0; i < 8; ++i) {
        result.Data4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
    }
    *Guid = result;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- memory

// Number of leading bytes that match. Any IRQL for resident memory.
EXTERN_C SIZE_T NTAPI RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T n = 0;
    while (n < Length && a[n] == b[n]) {
        ++n;
    }
    return n;
}
