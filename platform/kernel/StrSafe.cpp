// The bounded string routines of ntstrsafe.h. Any IRQL (they touch only the caller's
// buffers); each keeps the platform's contract: sizes include the terminator, an
// invalid destination is left untouched, and a cut result is terminated and reported
// with STATUS_BUFFER_OVERFLOW.
#include <ntstrsafe.h>

#include "Format.h"

namespace {

// Every destination routine starts here. A null buffer, a zero size or more than NTSTRSAFE_MAX_CCH
// characters fails before anything is written.
template <typename CharT> NTSTATUS ValidateDest(const CharT* dest, size_t cch) {
    if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// A byte size in characters; sizes past the limit stay past it after the division.
template <typename CharT> size_t BytesToChars(size_t cb) {
    // The comparison happens before the division, so an oversize byte count still reaches
    // ValidateDest as too large. An odd byte count for WCHAR rounds down: 9 bytes gives 4
    // characters.
    if (cb > static_cast<size_t>(NTSTRSAFE_MAX_CCH) * sizeof(CharT)) {
        return static_cast<size_t>(NTSTRSAFE_MAX_CCH) + 1;
    }
    return cb / sizeof(CharT);
}

// Formats into a validated destination. Any IRQL. STATUS_INVALID_PARAMETER leaves the
// destination untouched, except that a missing format empties it.
template <typename CharT>
NTSTATUS VPrintf(CharT* dest, size_t cch, const CharT* format, va_list args) {
    NTSTATUS status = ValidateDest(dest, cch);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The destination was already checked as writable, so a missing format can still leave it
    // holding an empty string.
    if (format == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // One character is held back for the terminator. With cch 8, at most 7 characters are
    // formatted, so dest[result.written] is at most index 7.
    host::FormatResult result = host::FormatInto(dest, cch - 1, format, args);
    dest[result.written] = 0;
    return result.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Copies at most limit characters of src (stopping at its terminator) into dest, which
// holds room characters plus a terminator. Returns whether text was left over.
template <typename CharT>
bool CopyBounded(CharT* dest, size_t room, const CharT* src, size_t limit) {
    // The loop stops at whichever comes first: the room is full, the limit is reached, or the
    // source terminator is met. The terminator below always lands within room.
    size_t i = 0;
    while (i < room && i < limit && src[i] != 0) {
        dest[i] = src[i];
        ++i;
    }
    dest[i] = 0;
    // Leftover text is reported only when room ran out while the source still had characters
    // inside its limit. With room 3 and src "abcd", limit 10 copies "abc" and returns true. Limit
    // 3 copies the same "abc" but returns false, because the caller asked for no more.
    return i == room && i < limit && src[i] != 0;
}

template <typename CharT>
NTSTATUS CopyN(CharT* dest, size_t cch, const CharT* src, size_t cchToCopy) {
    NTSTATUS status = ValidateDest(dest, cch);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Source errors empty the destination, whereas destination errors leave it as it was.
    if (src == nullptr || cchToCopy > NTSTRSAFE_MAX_CCH) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // ValidateDest guarantees cch is at least 1, so cch - 1 cannot wrap and always leaves the
    // terminator slot.
    return CopyBounded(dest, cch - 1, src, cchToCopy) ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <typename CharT> NTSTATUS Copy(CharT* dest, size_t cch, const CharT* src) {
    // An uncounted copy is a counted copy with the largest allowed count. Only the source
    // terminator or the destination size ends it.
    return CopyN(dest, cch, src, NTSTRSAFE_MAX_CCH);
}

// Finds the terminator within the first cchMax characters. Any IRQL.
template <typename CharT> NTSTATUS Length(const CharT* s, size_t cchMax, size_t* length) {
    // The status starts as failure so that a bad argument and a missing terminator both return
    // STATUS_INVALID_PARAMETER with a reported length of zero.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    size_t n = 0;
    if (s != nullptr && cchMax <= NTSTRSAFE_MAX_CCH) {
        while (n < cchMax && s[n] != 0) {
            ++n;
        }
        // n equal to cchMax means no terminator lies inside the bound. "abc" with cchMax 3 fails,
        // while with cchMax 4 it gives 3.
        if (n < cchMax) {
            status = STATUS_SUCCESS;
        }
    }
    if (length != nullptr) {
        *length = NT_SUCCESS(status) ? n : 0;
    }
    return status;
}

// Appends src after the text already in dest. A destination with no terminator inside
// its size is invalid and left as it is.
template <typename CharT> NTSTATUS Cat(CharT* dest, size_t cch, const CharT* src) {
    NTSTATUS status = ValidateDest(dest, cch);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t used = 0;
    // Searching up to cch proves the existing text ends inside the buffer. So used is at most cch
    // - 1, and the room computed below cannot wrap.
    status = Length(dest, cch, &used);
    if (!NT_SUCCESS(status) || src == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Writing starts at the old terminator. With cch 6 and "abc" present, room is 6 - 3 - 1 = 2.
    // Appending "de" fits exactly and succeeds; appending "def" leaves "abcde" and returns
    // STATUS_BUFFER_OVERFLOW.
    return CopyBounded(dest + used, cch - used - 1, src, NTSTRSAFE_MAX_CCH) ? STATUS_BUFFER_OVERFLOW
                                                                            : STATUS_SUCCESS;
}

// A UNICODE_STRING the routines may write: consistent, even lengths within the limit.
NTSTATUS ValidateUnicodeDest(PCUNICODE_STRING s) {
    // Length and MaximumLength are byte counts, so an odd value would split a WCHAR. A null Buffer
    // is accepted only with zero capacity.
    if (s == nullptr || (s->Length % sizeof(WCHAR)) != 0 ||
        (s->MaximumLength % sizeof(WCHAR)) != 0 || s->Length > s->MaximumLength ||
        (s->Buffer == nullptr && s->MaximumLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------- formatting

EXTERN_C NTSTATUS NTAPI RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                             NTSTRSAFE_PCWSTR pszFormat, va_list argList) {
    return VPrintf(pszDest, cchDest, pszFormat, argList);
}

EXTERN_C NTSTATUS NTAPI RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                            NTSTRSAFE_PCWSTR pszFormat, va_list argList) {
    // The Cb forms convert bytes to characters and share the character path. A byte size too large
    // maps past the limit, so ValidateDest rejects it without writing.
    return VPrintf(pszDest, BytesToChars<WCHAR>(cbDest), pszFormat, argList);
}

EXTERN_C NTSTATUS NTAPI RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                             NTSTRSAFE_PCSTR pszFormat, va_list argList) {
    return VPrintf(pszDest, cchDest, pszFormat, argList);
}

EXTERN_C NTSTATUS NTAPI RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                            NTSTRSAFE_PCSTR pszFormat, va_list argList) {
    return VPrintf(pszDest, BytesToChars<CHAR>(cbDest), pszFormat, argList);
}

EXTERN_C NTSTATUS NTAPI RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                            NTSTRSAFE_PCWSTR pszFormat, ...) {
    va_list args;
    // The variadic forms only package their arguments into a va_list for the shared VPrintf path,
    // and end it once that single call returns.
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

EXTERN_C NTSTATUS NTAPI RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                           NTSTRSAFE_PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(pszDest, BytesToChars<WCHAR>(cbDest), pszFormat, args);
    va_end(args);
    return status;
}

EXTERN_C NTSTATUS NTAPI RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                            NTSTRSAFE_PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

EXTERN_C NTSTATUS NTAPI RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                           NTSTRSAFE_PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(pszDest, BytesToChars<CHAR>(cbDest), pszFormat, args);
    va_end(args);
    return status;
}

// ---------------------------------------------------------------- copying

EXTERN_C NTSTATUS NTAPI RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                          NTSTRSAFE_PCWSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc);
}

EXTERN_C NTSTATUS NTAPI RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                         NTSTRSAFE_PCWSTR pszSrc) {
    return Copy(pszDest, BytesToChars<WCHAR>(cbDest), pszSrc);
}

EXTERN_C NTSTATUS NTAPI RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                          NTSTRSAFE_PCSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc);
}

EXTERN_C NTSTATUS NTAPI RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                         NTSTRSAFE_PCSTR pszSrc) {
    return Copy(pszDest, BytesToChars<CHAR>(cbDest), pszSrc);
}

EXTERN_C NTSTATUS NTAPI RtlStringCchCopyNW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                           STRSAFE_PCNZWCH pszSrc, size_t cchToCopy) {
    // Unlike Copy, the caller's count bounds the source read. A count above NTSTRSAFE_MAX_CCH
    // empties the destination and fails. A source without a terminator is read for at most
    // cchToCopy characters.
    return CopyN(pszDest, cchDest, pszSrc, cchToCopy);
}

EXTERN_C NTSTATUS NTAPI RtlStringCchCopyNA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                           STRSAFE_PCNZCH pszSrc, size_t cchToCopy) {
    return CopyN(pszDest, cchDest, pszSrc, cchToCopy);
}

// ---------------------------------------------------------------- concatenation

EXTERN_C NTSTATUS NTAPI RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                         NTSTRSAFE_PCWSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc);
}

EXTERN_C NTSTATUS NTAPI RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                        NTSTRSAFE_PCWSTR pszSrc) {
    return Cat(pszDest, BytesToChars<WCHAR>(cbDest), pszSrc);
}

EXTERN_C NTSTATUS NTAPI RtlStringCchCatA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                         NTSTRSAFE_PCSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc);
}

EXTERN_C NTSTATUS NTAPI RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                        NTSTRSAFE_PCSTR pszSrc) {
    return Cat(pszDest, BytesToChars<CHAR>(cbDest), pszSrc);
}

// ---------------------------------------------------------------- length

EXTERN_C NTSTATUS NTAPI RtlStringCchLengthW(STRSAFE_PCNZWCH psz, size_t cchMax,
                                            size_t* pcchLength) {
    return Length(psz, cchMax, pcchLength);
}

EXTERN_C NTSTATUS NTAPI RtlStringCbLengthW(STRSAFE_PCNZWCH psz, size_t cbMax, size_t* pcbLength) {
    size_t cch = 0;
    // Length reports 0 characters on failure, so a missing terminator within cbMax gives a byte
    // length of 0. A success reports the character count times sizeof(WCHAR).
    NTSTATUS status = Length(psz, BytesToChars<WCHAR>(cbMax), &cch);
    if (pcbLength != nullptr) {
        *pcbLength = cch * sizeof(WCHAR);
    }
    return status;
}

EXTERN_C NTSTATUS NTAPI RtlStringCchLengthA(STRSAFE_PCNZCH psz, size_t cchMax, size_t* pcchLength) {
    return Length(psz, cchMax, pcchLength);
}

EXTERN_C NTSTATUS NTAPI RtlStringCbLengthA(STRSAFE_PCNZCH psz, size_t cbMax, size_t* pcbLength) {
    // For CHAR a byte is a character, so the byte limit and reported length pass through
    // unchanged.
    return Length(psz, BytesToChars<CHAR>(cbMax), pcbLength);
}

// ---------------------------------------------------------------- UNICODE_STRING

// Formats into the string's whole buffer; Length follows what was written, cut or not.
// Any IRQL. An inconsistent string gives STATUS_INVALID_PARAMETER and is left alone.
EXTERN_C NTSTATUS NTAPI RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString,
                                               NTSTRSAFE_PCWSTR pszFormat, ...) {
    NTSTATUS status = ValidateUnicodeDest(DestinationString);
    if (!NT_SUCCESS(status) || pszFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, pszFormat);
    // The full capacity in characters is passed, with no slot reserved as VPrintf does. A
    // UNICODE_STRING is delimited by Length rather than by a terminator.
    host::FormatResult result =
        host::FormatInto(DestinationString->Buffer,
                         DestinationString->MaximumLength / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    // Length follows the characters written even when the text was cut, so a truncated result
    // still reads back as its written prefix.
    DestinationString->Length = static_cast<USHORT>(result.written * sizeof(WCHAR));
    return result.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Copies a terminated string into the string's buffer. Any IRQL. As above on failure.
EXTERN_C NTSTATUS NTAPI RtlUnicodeStringCopyString(PUNICODE_STRING DestinationString,
                                                   NTSTRSAFE_PCWSTR pszSrc) {
    NTSTATUS status = ValidateUnicodeDest(DestinationString);
    if (!NT_SUCCESS(status) || pszSrc == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Capacity is counted in characters, so a MaximumLength of 10 bytes gives room for 5.
    size_t room = DestinationString->MaximumLength / sizeof(WCHAR);
    size_t n = 0;
    // No terminator is written. The copy stops at the capacity or at the source's end, whichever
    // comes first.
    while (n < room && pszSrc[n] != 0) {
        DestinationString->Buffer[n] = pszSrc[n];
        ++n;
    }
    DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    // After a full buffer, pszSrc[n] is the first character that did not fit. With room 5, "hello"
    // succeeds with Length 10; "hello!" stores "hello", sets Length 10 and returns
    // STATUS_BUFFER_OVERFLOW.
    return pszSrc[n] != 0 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
