// CIniFile. Everything here is paged code at PASSIVE_LEVEL: file and registry access.
// The file is outside input: every scan is bounded by the line's length, every copy by
// its destination, and a value that would not fit is refused rather than cut.
#include "IniFile.h"

#include "Settings.h"

#include <ntstrsafe.h>

// Characters of a key name or a value shown in a debugger message.
#define INI_MESSAGE_CHARS 64

static BOOLEAN IsBlankOrTab(CHAR c) {
    return (c == ' ' || c == '\t') ? TRUE : FALSE;
}

static BOOLEAN IsDigit(CHAR c) {
    return (c >= '0' && c <= '9') ? TRUE : FALSE;
}

static BOOLEAN IsHexDigit(CHAR c) {
    return (IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) ? TRUE : FALSE;
}

static CHAR UpperCase(CHAR c) {
    return (c >= 'a' && c <= 'z') ? static_cast<CHAR>(c - 'a' + 'A') : c;
}

static ULONG BoundedLength(PCSTR Text, ULONG Capacity) {
    ULONG length = 0;
    while (length < Capacity && Text[length] != '\0') {
        length++;
    }
    return length;
}

static int MessageChars(LONG Length) {
    return Length < INI_MESSAGE_CHARS ? static_cast<int>(Length) : INI_MESSAGE_CHARS;
}

// A name that can only mean a file in the system root: no path separator, no drive or
// device prefix, no "..", nothing the file systems refuse. Name is terminated within
// Capacity characters.
static BOOLEAN IsPlainFileName(PCWSTR Name, ULONG Capacity) {
    ULONG i;
    for (i = 0; i < Capacity && Name[i] != L'\0'; i++) {
        WCHAR c = Name[i];
        if (c < 0x20 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' ||
            c == L'"' || c == L'<' || c == L'>' || c == L'|') {
            return FALSE;
        }
        if (c == L'.' && i + 1 < Capacity && Name[i + 1] == L'.') {
            return FALSE;
        }
    }
    if (i == 0 || i == Capacity || (i == 1 && Name[0] == L'.')) {
        return FALSE;
    }
    return TRUE;
}

void* CIniFile::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    PVOID pMemory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (pMemory != NULL) {
        RtlZeroMemory(pMemory, Size);
    }
    return pMemory;
}

void CIniFile::operator delete(void* Pointer) {
    if (Pointer != NULL) {
        ExFreePoolWithTag(Pointer, INI_OBJECT_TAG);
    }
}

void CIniFile::operator delete(void* Pointer, POOL_TYPE PoolType, ULONG Tag) {
    UNREFERENCED_PARAMETER(PoolType);
    if (Pointer != NULL) {
        ExFreePoolWithTag(Pointer, Tag);
    }
}

CIniFile::CIniFile(PDEVICE_OBJECT DeviceObject)
    : m_hFile(NULL), m_pLine(NULL), m_bLineCut(FALSE), m_lReadLimit(0),
      m_pDeviceObject(DeviceObject), m_pValue(NULL), m_pBlock(NULL), m_ulBlockBytes(0) {
    RtlZeroMemory(&m_IoStatus, sizeof(m_IoStatus));
    RtlZeroMemory(m_szModuleSection, sizeof(m_szModuleSection));
    RtlZeroMemory(m_szHardwareId, sizeof(m_szHardwareId));
    RtlZeroMemory(m_wszPath, sizeof(m_wszPath));
    m_liPosition.QuadPart = 0;
    m_liBlockStart.QuadPart = 0;
}

// Closes the file and frees the buffers. PASSIVE_LEVEL.
CIniFile::~CIniFile() {
    PAGED_CODE();
    Close();
    if (m_pLine != NULL) {
        ExFreePoolWithTag(m_pLine, INI_BUFFER_TAG);
    }
    if (m_pValue != NULL) {
        ExFreePoolWithTag(m_pValue, INI_BUFFER_TAG);
    }
    if (m_pBlock != NULL) {
        ExFreePoolWithTag(m_pBlock, INI_BUFFER_TAG);
    }
}

// Gets the buffers, the device's first hardware ID in upper case and the file's path.
// Call once. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without memory; the failure of
// the property read, or STATUS_UNSUCCESSFUL for an ID or a path that would not fit
// whole. The buffers stay with the reader either way; the property buffer is freed.
NTSTATUS CIniFile::Prepare(PDEVICE_OBJECT PhysicalDevice) {
    PAGED_CODE();

    if (m_pLine != NULL || m_pValue != NULL || m_pBlock != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PWCHAR pProperty =
        static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, INI_PROPERTY_BYTES, INI_BUFFER_TAG));
    m_pLine =
        static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, INI_LINE_BUFFER_BYTES, INI_BUFFER_TAG));
    m_pValue = static_cast<PINI_VALUE>(
        ExAllocatePoolWithTag(PagedPool, sizeof(INI_VALUE), INI_BUFFER_TAG));
    m_pBlock =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, INI_READ_BLOCK_BYTES, INI_BUFFER_TAG));

    NTSTATUS status;
    if (pProperty == NULL || m_pLine == NULL || m_pValue == NULL || m_pBlock == NULL) {
        DbgPrint("CIniFile::Prepare: no memory for the reader's buffers\n");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(m_pLine, INI_LINE_BUFFER_BYTES);
        RtlZeroMemory(m_pValue, sizeof(INI_VALUE));
        status = ReadHardwareId(PhysicalDevice, pProperty);
        if (NT_SUCCESS(status)) {
            status = FormPath();
        }
    }
    if (pProperty != NULL) {
        ExFreePoolWithTag(pProperty, INI_BUFFER_TAG);
    }
    return status;
}

// Stores the first string of the device's hardware IDs, upper-cased, as 8-bit text.
// PASSIVE_LEVEL. Property is INI_PROPERTY_BYTES long. Fails without storing anything for
// a missing, empty or unterminated first ID and for one longer than 99 characters:
// matching a cut ID could pick another device's section.
NTSTATUS CIniFile::ReadHardwareId(PDEVICE_OBJECT PhysicalDevice, PWCHAR Property) {
    PAGED_CODE();

    if (PhysicalDevice == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG resultLength = 0;
    NTSTATUS status = IoGetDeviceProperty(PhysicalDevice, DevicePropertyHardwareID,
                                          INI_PROPERTY_BYTES, Property, &resultLength);
    if (!NT_SUCCESS(status)) {
        DbgPrint("CIniFile::Prepare: no hardware ID 0x%x\n", status);
        return status;
    }
    ULONG cch =
        (resultLength < INI_PROPERTY_BYTES ? resultLength : INI_PROPERTY_BYTES) / sizeof(WCHAR);
    ULONG length = 0;
    while (length < cch && Property[length] != L'\0') {
        Property[length] = RtlUpcaseUnicodeChar(Property[length]);
        length++;
    }
    if (length == 0 || length == cch) {
        DbgPrint("CIniFile::Prepare: the hardware ID property holds no usable first ID\n");
        return STATUS_UNSUCCESSFUL;
    }
    status = RtlStringCchPrintfA(m_szHardwareId, ARRAYSIZE(m_szHardwareId), "%S", Property);
    if (!NT_SUCCESS(status)) {
        DbgPrint("CIniFile::Prepare: hardware ID of %u characters is too long, no import\n",
                 length);
        RtlZeroMemory(m_szHardwareId, sizeof(m_szHardwareId));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Forms "\SystemRoot\<file name>" from "ModuleName" in "Settings" when it holds a plain
// file name, else from the default name. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL, with no
// path, when the path would be longer than 49 characters.
NTSTATUS CIniFile::FormPath() {
    PAGED_CODE();

    // One character more than the value can fill, and zeroed: a stored name without a
    // terminator (the import itself writes text that way) still ends in this buffer.
    WCHAR fileName[INI_MODULE_NAME_VALUE_BYTES / sizeof(WCHAR) + 1];
    RtlZeroMemory(fileName, sizeof(fileName));
    PCWSTR pName = INI_DEFAULT_FILE_NAME;
    NTSTATUS status =
        AccessSettingsValue(m_pDeviceObject, SETTINGS_MODE_READ, NULL, INI_MODULE_NAME_VALUE,
                            REG_SZ, fileName, INI_MODULE_NAME_VALUE_BYTES);
    if (NT_SUCCESS(status) && fileName[0] != L'\0') {
        if (IsPlainFileName(fileName, ARRAYSIZE(fileName))) {
            pName = fileName;
        } else {
            DbgPrint("CIniFile::Prepare: ModuleName is not a plain file name, using %S\n",
                     INI_DEFAULT_FILE_NAME);
        }
    }
    status = RtlStringCchPrintfW(m_wszPath, ARRAYSIZE(m_wszPath), L"%s%s", INI_SYSTEM_ROOT_PREFIX,
                                 pName);
    if (!NT_SUCCESS(status)) {
        DbgPrint("CIniFile::Prepare: the file's path is too long, no import\n");
        RtlZeroMemory(m_wszPath, sizeof(m_wszPath));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Opens the file for reading, shared with other readers only, and starts at its first
// byte. PASSIVE_LEVEL. STATUS_INVALID_DEVICE_STATE before Prepare formed a path or while
// a file is open; otherwise ZwCreateFile's status.
NTSTATUS CIniFile::Open() {
    PAGED_CODE();

    if (m_wszPath[0] == L'\0' || m_pLine == NULL || m_pBlock == NULL || m_hFile != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, m_wszPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    HANDLE hFile = NULL;
    NTSTATUS status = ZwCreateFile(&hFile, GENERIC_READ, &attributes, &m_IoStatus, NULL,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_hFile = hFile;
    m_liPosition.QuadPart = 0;
    m_lReadLimit = INI_READ_LIMIT;
    m_liBlockStart.QuadPart = 0;
    m_ulBlockBytes = 0;
    return STATUS_SUCCESS;
}

// Closes the file when one is open; the handle is forgotten only when ZwClose takes it.
// PASSIVE_LEVEL.
NTSTATUS CIniFile::Close() {
    PAGED_CODE();

    if (m_hFile == NULL) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ZwClose(m_hFile);
    if (NT_SUCCESS(status)) {
        m_hFile = NULL;
    }
    return status;
}

// The byte at the read position, which does not move. The file is read a block at a
// time into m_pBlock, never past the read limit. PASSIVE_LEVEL. STATUS_END_OF_FILE at
// the end of the file or the read limit, else ZwReadFile's failure.
NTSTATUS CIniFile::ReadByte(PUCHAR Byte) {
    PAGED_CODE();

    LONGLONG position = m_liPosition.QuadPart;
    if (position >= m_lReadLimit) {
        return STATUS_END_OF_FILE;
    }
    if (position < m_liBlockStart.QuadPart ||
        position - m_liBlockStart.QuadPart >= static_cast<LONGLONG>(m_ulBlockBytes)) {
        LONGLONG room = m_lReadLimit - position;
        ULONG length = room < INI_READ_BLOCK_BYTES ? static_cast<ULONG>(room)
                                                   : static_cast<ULONG>(INI_READ_BLOCK_BYTES);
        m_ulBlockBytes = 0;
        m_liBlockStart = m_liPosition;
        NTSTATUS status = ZwReadFile(m_hFile, NULL, NULL, NULL, &m_IoStatus, m_pBlock, length,
                                     &m_liBlockStart, NULL);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Never trust a count beyond what was asked for.
        if (m_IoStatus.Information == 0 || m_IoStatus.Information > length) {
            return STATUS_END_OF_FILE;
        }
        m_ulBlockBytes = static_cast<ULONG>(m_IoStatus.Information);
    }
    *Byte = m_pBlock[position - m_liBlockStart.QuadPart];
    return STATUS_SUCCESS;
}

// After INI_LINE_MAX_CHARS characters: passes over the line's end when it comes next,
// else over the rest of the line. PASSIVE_LEVEL. TRUE when characters were dropped.
BOOLEAN CIniFile::EndLineAfterFullBuffer() {
    PAGED_CODE();

    BOOLEAN cut = FALSE;
    UCHAR byte;
    while (NT_SUCCESS(ReadByte(&byte))) {
        m_liPosition.QuadPart++;
        if (byte == '\n') {
            break;
        }
        if (byte == '\r') {
            if (NT_SUCCESS(ReadByte(&byte)) && byte == '\n') {
                m_liPosition.QuadPart++;
            }
            break;
        }
        cut = TRUE;
    }
    return cut;
}

// Reads the next line into the line buffer and writes CR LF after it. PASSIVE_LEVEL.
// The line's character count, or -1 at the end of the file, on a read failure or
// without an open file. A last line without a line end is returned like any other.
LONG CIniFile::ReadLine() {
    PAGED_CODE();

    m_bLineCut = FALSE;
    if (m_hFile == NULL || m_pLine == NULL) {
        return -1;
    }
    LONG count = 0;
    for (;;) {
        UCHAR byte;
        NTSTATUS status = ReadByte(&byte);
        if (status == STATUS_END_OF_FILE) {
            if (count == 0) {
                return -1;
            }
            break;
        }
        if (!NT_SUCCESS(status)) {
            return -1;
        }
        m_liPosition.QuadPart++;
        if (byte == '\n') {
            break;
        }
        if (byte == '\r') {
            // The LF of a CR LF pair; anything else starts the next line.
            if (NT_SUCCESS(ReadByte(&byte)) && byte == '\n') {
                m_liPosition.QuadPart++;
            }
            break;
        }
        m_pLine[count++] = static_cast<CHAR>(byte);
        if (count == INI_LINE_MAX_CHARS) {
            m_bLineCut = EndLineAfterFullBuffer();
            break;
        }
    }
    m_pLine[count] = '\r';
    m_pLine[count + 1] = '\n';
    return count;
}

// TRUE when the current line of Length characters starts with "[" Name Closing.
BOOLEAN CIniFile::IsHeader(LONG Length, PCSTR Name, ULONG NameLength, CHAR Closing) const {
    if (Length < static_cast<LONG>(NameLength) + 2 || m_pLine[0] != '[') {
        return FALSE;
    }
    if (RtlCompareMemory(m_pLine + 1, Name, NameLength) != NameLength) {
        return FALSE;
    }
    return m_pLine[NameLength + 1] == Closing ? TRUE : FALSE;
}

// Reads lines up to and including the header "[Name]" (text after the ']' is allowed).
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL at the end of the file or without an open file.
NTSTATUS CIniFile::FindSection(PCSTR Name) {
    PAGED_CODE();

    if (m_hFile == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG nameLength = BoundedLength(Name, INI_LINE_MAX_CHARS);
    for (;;) {
        LONG length = ReadLine();
        if (length < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        if (IsHeader(length, Name, nameLength, ']')) {
            return STATUS_SUCCESS;
        }
    }
}

// The file's version: the first item of the first key line of "[VERSION]". Opens and
// closes the file. PASSIVE_LEVEL. 0 when the file cannot be opened, has no such line, or
// that line breaks a limit.
ULONG CIniFile::ReadVersion() {
    PAGED_CODE();

    ULONG version = 0;
    if (!NT_SUCCESS(Open())) {
        return 0;
    }
    if (NT_SUCCESS(FindSection("VERSION"))) {
        for (;;) {
            LONG length = ReadLine();
            if (length < 0 || (length > 0 && m_pLine[0] == '[')) {
                break;
            }
            INI_LINE_KIND kind = ParseVersionLine(length, &version);
            if (kind == IniLineKey) {
                break;
            }
            if (kind == IniLineRefused) {
                version = 0;
                break;
            }
        }
    }
    Close();
    return version;
}

// Opens the file and looks the device up in "ORVANT"; on success the file stays open
// just after the matching line, where the module sections are looked for. PASSIVE_LEVEL.
// On failure the file is closed.
NTSTATUS CIniFile::FindModule() {
    PAGED_CODE();

    NTSTATUS status = Open();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = LookUpModule(m_szHardwareId);
    if (!NT_SUCCESS(status)) {
        Close();
    }
    return status;
}

// Finds "[ORVANT]" and in it the first line "<HardwareId> = <module>", the ID compared
// without regard to case and followed by a blank, a TAB or '='; stores the module name.
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL at the next header or the end of the file, and when
// the matching line has no '=', no module name or one longer than 49 characters.
NTSTATUS CIniFile::LookUpModule(PCSTR HardwareId) {
    PAGED_CODE();

    ULONG idLength = BoundedLength(HardwareId, INI_HARDWARE_ID_CCH);
    if (idLength == 0 || idLength == INI_HARDWARE_ID_CCH) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = FindSection("ORVANT");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (;;) {
        LONG length = ReadLine();
        if (length < 0 || (length > 0 && m_pLine[0] == '[')) {
            return STATUS_UNSUCCESSFUL;
        }
        if (length <= static_cast<LONG>(idLength)) {
            continue;
        }
        ULONG i;
        for (i = 0; i < idLength; i++) {
            if (UpperCase(m_pLine[i]) != HardwareId[i]) {
                break;
            }
        }
        // A longer ID that starts with this one belongs to another device.
        if (i < idLength || (!IsBlankOrTab(m_pLine[i]) && m_pLine[i] != '=')) {
            continue;
        }

        LONG pos = static_cast<LONG>(idLength);
        while (pos < length && IsBlankOrTab(m_pLine[pos])) {
            pos++;
        }
        if (pos == length || m_pLine[pos] != '=') {
            DbgPrint("CIniFile::LookUpModule: the line for %s has no '='\n", HardwareId);
            return STATUS_UNSUCCESSFUL;
        }
        pos++;
        while (pos < length && IsBlankOrTab(m_pLine[pos])) {
            pos++;
        }
        LONG start = pos;
        while (pos < length && !IsBlankOrTab(m_pLine[pos]) && m_pLine[pos] != ';') {
            pos++;
        }
        LONG nameLength = pos - start;
        if (nameLength == 0 || nameLength >= INI_MODULE_SECTION_CCH) {
            DbgPrint("CIniFile::LookUpModule: no usable module name for %s\n", HardwareId);
            return STATUS_UNSUCCESSFUL;
        }
        RtlCopyMemory(m_szModuleSection, m_pLine + start, nameLength);
        m_szModuleSection[nameLength] = '\0';
        return STATUS_SUCCESS;
    }
}

// Writes the keys of every module section after the lookup line. PASSIVE_LEVEL. Always
// succeeds: a key that cannot be written is skipped.
NTSTATUS CIniFile::ApplyModuleSections() {
    PAGED_CODE();

    LONG lineLength = 0;
    while (NT_SUCCESS(ApplyNextSection(&lineLength))) {
    }
    return STATUS_SUCCESS;
}

// Finds the next header "[module]" or "[module:subkey]", starting with the current line
// when *LineLength is above 0. PASSIVE_LEVEL. SubKey (INI_SUBKEY_MAX_CHARS + 1
// characters) receives the subkey, empty for a plain section. STATUS_UNSUCCESSFUL at the
// end of the file. Headers whose subkey has no ']' or is longer than 79 characters are
// passed over: writing under a cut name would put values in the wrong key.
NTSTATUS CIniFile::FindModuleSection(PLONG LineLength, PWCHAR SubKey) {
    PAGED_CODE();

    ULONG moduleLength = BoundedLength(m_szModuleSection, INI_MODULE_SECTION_CCH);
    if (moduleLength == 0 || moduleLength == INI_MODULE_SECTION_CCH) {
        return STATUS_UNSUCCESSFUL;
    }
    LONG length = *LineLength > 0 ? *LineLength : ReadLine();
    for (;; length = ReadLine()) {
        *LineLength = length;
        if (length < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        if (IsHeader(length, m_szModuleSection, moduleLength, ']')) {
            SubKey[0] = L'\0';
            return STATUS_SUCCESS;
        }
        if (!IsHeader(length, m_szModuleSection, moduleLength, ':')) {
            continue;
        }
        LONG start = static_cast<LONG>(moduleLength) + 2;
        LONG scanEnd = length < INI_HEADER_SCAN_CHARS ? length : INI_HEADER_SCAN_CHARS;
        LONG end = start;
        while (end < scanEnd && m_pLine[end] != ']') {
            end++;
        }
        if (end == scanEnd || end - start > INI_SUBKEY_MAX_CHARS) {
            DbgPrint("CIniFile::FindModuleSection: section [%s:...] has no usable subkey\n",
                     m_szModuleSection);
            continue;
        }
        for (LONG i = start; i < end; i++) {
            SubKey[i - start] = static_cast<WCHAR>(static_cast<UCHAR>(m_pLine[i]));
        }
        SubKey[end - start] = L'\0';
        return STATUS_SUCCESS;
    }
}

// Writes the keys of the next module section. The section runs to the next header, the
// end of the file, or the first line that is not a key line. PASSIVE_LEVEL. *LineLength
// carries the count of the line read last from one call to the next. STATUS_UNSUCCESSFUL
// when no module section is left.
NTSTATUS CIniFile::ApplyNextSection(PLONG LineLength) {
    PAGED_CODE();

    WCHAR subKey[INI_SUBKEY_MAX_CHARS + 1];
    NTSTATUS status = FindModuleSection(LineLength, subKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PCWSTR pSubKey = subKey[0] != L'\0' ? subKey : NULL;
    for (;;) {
        LONG length = ReadLine();
        *LineLength = length;
        if (length < 0 || (length > 0 && m_pLine[0] == '[')) {
            return STATUS_SUCCESS;
        }
        INI_LINE_KIND kind = ParseValueLine(length);
        if (kind == IniLineNotKey) {
            return STATUS_SUCCESS;
        }
        if (kind == IniLineRefused) {
            continue;
        }
        status = AccessSettingsValue(m_pDeviceObject, SETTINGS_MODE_WRITE, pSubKey, m_pValue->Name,
                                     m_pValue->Type, m_pValue->Data, m_pValue->Length);
        if (!NT_SUCCESS(status)) {
            DbgPrint("CIniFile::ApplyNextSection: writing %S failed 0x%x\n", m_pValue->Name,
                     status);
        }
    }
}

// Finds the key name of a key line and where its items start: the name runs from the
// first non-blank character to a TAB, blank or '='; the items start after the '=' and
// any blanks or TABs. IniLineNotKey for a comment, an empty line, or a line with no '='
// before its comment.
INI_LINE_KIND CIniFile::ScanKeyName(LONG Length, PLONG NameStart, PLONG NameEnd,
                                    PLONG ItemsStart) const {
    LONG pos = 0;
    while (pos < Length && m_pLine[pos] == ' ') {
        pos++;
    }
    if (pos == Length || m_pLine[pos] == ';') {
        return IniLineNotKey;
    }
    *NameStart = pos;
    while (pos < Length && !IsBlankOrTab(m_pLine[pos]) && m_pLine[pos] != '=') {
        pos++;
    }
    *NameEnd = pos;
    while (pos < Length && m_pLine[pos] != '=' && m_pLine[pos] != ';') {
        pos++;
    }
    if (pos == Length || m_pLine[pos] != '=') {
        return IniLineNotKey;
    }
    pos++;
    while (pos < Length && IsBlankOrTab(m_pLine[pos])) {
        pos++;
    }
    *ItemsStart = pos;
    return IniLineKey;
}

// Turns the current line into m_pValue: the key name in UTF-16 and the items' data.
// PASSIVE_LEVEL. IniLineRefused, with a debugger message, for a cut line, an empty or
// overlong key name, an item longer than 79 characters, data past 1024 bytes, or a mix
// of number and text items.
INI_LINE_KIND CIniFile::ParseValueLine(LONG Length) {
    PAGED_CODE();

    LONG nameStart = 0;
    LONG nameEnd = 0;
    LONG pos = 0;
    INI_LINE_KIND kind = ScanKeyName(Length, &nameStart, &nameEnd, &pos);
    if (kind != IniLineKey) {
        return kind;
    }
    LONG nameLength = nameEnd - nameStart;
    const CHAR* pName = m_pLine + nameStart;
    if (m_bLineCut) {
        DbgPrint("CIniFile: key %.*s refused: its line is longer than %d characters\n",
                 MessageChars(nameLength), pName, INI_LINE_MAX_CHARS);
        return IniLineRefused;
    }
    if (nameLength == 0 || nameLength > INI_KEY_NAME_MAX_CHARS) {
        DbgPrint("CIniFile: key line with a name of %d characters refused\n", nameLength);
        return IniLineRefused;
    }
    for (LONG i = 0; i < nameLength; i++) {
        UCHAR c = static_cast<UCHAR>(pName[i]);
        if (c < 0x20) {
            DbgPrint("CIniFile: key name with a control character refused\n");
            return IniLineRefused;
        }
        m_pValue->Name[i] = static_cast<WCHAR>(c);
    }
    m_pValue->Name[nameLength] = L'\0';

    ULONG type = REG_NONE;
    ULONG length = 0;
    for (;;) {
        while (pos < Length && (IsBlankOrTab(m_pLine[pos]) || m_pLine[pos] == ',')) {
            pos++;
        }
        if (pos == Length || m_pLine[pos] == ';') {
            break;
        }
        LONG itemStart = pos;
        while (pos < Length && !IsBlankOrTab(m_pLine[pos]) && m_pLine[pos] != ',' &&
               m_pLine[pos] != ';') {
            pos++;
        }
        const CHAR* pItem = m_pLine + itemStart;
        ULONG itemLength = static_cast<ULONG>(pos - itemStart);
        if (itemLength > INI_ITEM_MAX_CHARS) {
            DbgPrint("CIniFile: key %.*s refused: an item is longer than %d characters\n",
                     MessageChars(nameLength), pName, INI_ITEM_MAX_CHARS);
            return IniLineRefused;
        }
        ULONG itemType = IsDigit(pItem[0]) ? REG_BINARY : REG_SZ;
        if (type != REG_NONE && type != itemType) {
            DbgPrint("CIniFile: key %.*s refused: it mixes numbers and text\n",
                     MessageChars(nameLength), pName);
            return IniLineRefused;
        }
        type = itemType;

        ULONG itemBytes;
        if (itemType == REG_SZ) {
            itemBytes = itemLength * sizeof(WCHAR);
        } else if (itemLength == 4 && (pItem[1] == 'x' || pItem[1] == 'X') && pItem[0] == '0' &&
                   IsHexDigit(pItem[2]) && IsHexDigit(pItem[3])) {
            itemBytes = 1;
        } else {
            itemBytes = sizeof(ULONG);
        }
        if (itemBytes > INI_VALUE_MAX_BYTES - length) {
            DbgPrint("CIniFile: key %.*s refused: its value is longer than %d bytes\n",
                     MessageChars(nameLength), pName, INI_VALUE_MAX_BYTES);
            return IniLineRefused;
        }
        if (itemType == REG_SZ) {
            // UTF-16 little-endian, as the registry stores text.
            for (ULONG i = 0; i < itemLength; i++) {
                m_pValue->Data[length++] = static_cast<UCHAR>(pItem[i]);
                m_pValue->Data[length++] = 0;
            }
        } else {
            ULONG number = ParseNumber(pItem, itemLength);
            for (ULONG i = 0; i < itemBytes; i++) {
                m_pValue->Data[length++] = static_cast<UCHAR>(number >> (8 * i));
            }
        }
    }
    // Nothing after the '=' is an empty text value.
    m_pValue->Type = type == REG_NONE ? REG_SZ : type;
    m_pValue->Length = length;
    return IniLineKey;
}

// The version line: the first item as a number, 0 when it is empty or does not start
// with a digit. PASSIVE_LEVEL. IniLineRefused for a cut line or a first item longer
// than 19 characters.
INI_LINE_KIND CIniFile::ParseVersionLine(LONG Length, PULONG Version) {
    PAGED_CODE();

    LONG nameStart = 0;
    LONG nameEnd = 0;
    LONG pos = 0;
    INI_LINE_KIND kind = ScanKeyName(Length, &nameStart, &nameEnd, &pos);
    if (kind != IniLineKey) {
        return kind;
    }
    if (m_bLineCut) {
        DbgPrint("CIniFile: the version line is longer than %d characters\n", INI_LINE_MAX_CHARS);
        return IniLineRefused;
    }
    while (pos < Length && (IsBlankOrTab(m_pLine[pos]) || m_pLine[pos] == ',')) {
        pos++;
    }
    LONG itemStart = pos;
    while (pos < Length && !IsBlankOrTab(m_pLine[pos]) && m_pLine[pos] != ',' &&
           m_pLine[pos] != ';') {
        pos++;
    }
    ULONG itemLength = static_cast<ULONG>(pos - itemStart);
    if (itemLength > INI_VERSION_ITEM_MAX_CHARS) {
        DbgPrint("CIniFile: the version is longer than %d characters\n",
                 INI_VERSION_ITEM_MAX_CHARS);
        return IniLineRefused;
    }
    *Version = (itemLength > 0 && IsDigit(m_pLine[itemStart]))
                   ? ParseNumber(m_pLine + itemStart, itemLength)
                   : 0;
    return IniLineKey;
}

// One number item: hexadecimal after "0x" or "0X", else decimal, wrapping at 32 bits.
// Characters that are no digit of the base still count, as c - '0' (c - 'a' + 10 for
// 'a' to 'f', c - 55 for the rest after "0x"), so that existing files keep their values.
ULONG CIniFile::ParseNumber(const CHAR* Item, ULONG Length) {
    ULONG value = 0;
    if (Length >= 2 && Item[0] == '0' && (Item[1] == 'x' || Item[1] == 'X')) {
        for (ULONG i = 2; i < Length; i++) {
            ULONG c = static_cast<UCHAR>(Item[i]);
            ULONG digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else {
                digit = c - 55;
            }
            value = value * 16 + digit;
        }
    } else {
        for (ULONG i = 0; i < Length; i++) {
            value = value * 10 + (static_cast<ULONG>(static_cast<UCHAR>(Item[i])) - '0');
        }
    }
    return value;
}
