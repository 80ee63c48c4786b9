// Readable names for kernel-streaming values: GUIDs by their platform names,
// UTF-16 strings as UTF-8, statuses in hex. Host-only.
#pragma once
#include <ntdef.h>

#include <string>
#include <string_view>
#include <vector>

namespace host {

struct KsGuidEntry {
    const GUID* guid;
    const char* name;
};

// Every GUID that ks.h and ksmedia.h name, with its name.
const std::vector<KsGuidEntry>& KsKnownGuids();

// "{6994AD04-93EF-11D0-A3CC-00A0C9223196}".
std::string GuidToString(const GUID& guid);

// The platform's name of a known GUID ("KSNODETYPE_VOLUME"), preferring a name
// that starts with preferredPrefix when several share the value; the braced form
// for a GUID nobody named.
std::string KsGuidName(const GUID& guid, std::string_view preferredPrefix = {});

// The same name without its family prefix ("VOLUME" for KSNODETYPE_VOLUME with
// prefix "KSNODETYPE_"); the braced form for an unknown GUID.
std::string KsShortGuidName(const GUID& guid, std::string_view prefix);

// UTF-16 (as the platform's WCHAR strings carry it) to UTF-8; stops at the first
// NUL. Lone surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::string Utf16ToUtf8(const void* bytes, size_t byteCount);

// "0xC0000225" (the NTSTATUS as the platform prints it).
std::string StatusToString(NTSTATUS status);

} // namespace host
