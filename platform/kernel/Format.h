// The one printf engine behind DbgPrint and the bounded string routines. Host-internal:
// driver code reaches it only through ntstrsafe.h and DbgPrint.
//
// It follows the platform's conventions rather than the C library's:
//  - the output character type decides what %s and %c take: in wide output %s is a
//    wide string and %S a narrow one, in narrow output the other way round;
//    %hs/%hc are always narrow, %ls/%ws/%lc/%wc always wide;
//  - %Z takes a PANSI_STRING, %wZ (or %lZ) a PUNICODE_STRING;
//  - %ld is 32 bits (LONG); %lld, %I64d, %zd and %Id are 64 bits, %I32d 32 bits;
//  - %p prints 16 upper-case hex digits;
//  - a NULL string or counted string prints "(null)".
// Wide text in narrow output keeps ASCII and turns anything above 0x7F into '?';
// narrow text in wide output widens each byte. Unknown conversions (and %n) are copied
// to the output as written and consume no argument.
#pragma once
#include <wdm.h>

#include <cstdarg>
#include <cstddef>
#include <string>

namespace host {

struct FormatResult {
    size_t written; // characters stored in the destination
    bool truncated; // the whole text did not fit
};

// Formats into dest, storing at most capacity characters and no terminator.
// Reads from args through a copy: the caller's va_list is left as it was.
FormatResult FormatInto(CHAR* dest, size_t capacity, const CHAR* format, va_list args);
FormatResult FormatInto(WCHAR* dest, size_t capacity, const WCHAR* format, va_list args);

// Formats narrow text of any length (DbgPrint).
std::string FormatToString(const CHAR* format, va_list args);

} // namespace host
