// CIniFile: the reader of the settings file in the system root. It finds the file's
// version, looks the device's first hardware ID up in the file's "ORVANT" section and
// writes every key of the module sections named there into "Settings".
//
// The file is 8-bit text. A line ends at CR, LF or CR LF and holds at most
// INI_LINE_MAX_CHARS characters; a longer line is cut there and its rest skipped. A
// line whose first character is '[' is a section header. Key lines read
//     Name = item, item ...   ; comment
// with items separated by commas, blanks or TABs. "0xNN" is one byte, any other item
// that starts with a digit a 32-bit little-endian number (decimal, or hexadecimal after
// "0x"), anything else text stored as UTF-16 without a terminator. The items of one key
// are all numbers (REG_BINARY) or all text (REG_SZ).
#pragma once
#include <wdm.h>

// Pool tags: the reader object ("PINI" in memory) and its buffers (" INI" in memory).
#define INI_OBJECT_TAG 'INIP'
#define INI_BUFFER_TAG 'INI '

// The file name used unless "Settings" holds a plain file name under INI_MODULE_NAME_VALUE.
#define INI_DEFAULT_FILE_NAME L"TAVORINQ47C.INI"
#define INI_MODULE_NAME_VALUE L"ModuleName"
// Bytes of "ModuleName" read: 50 UTF-16 characters, with or without a terminator.
#define INI_MODULE_NAME_VALUE_BYTES 100
// The path "\SystemRoot\<file name>": at most 49 characters and the terminator.
#define INI_PATH_CCH           50
#define INI_SYSTEM_ROOT_PREFIX L"\\SystemRoot\\"

// The last version imported, in "Settings".
#define INI_VERSION_VALUE L"IniVersion"

// Bytes asked of DevicePropertyHardwareID.
#define INI_PROPERTY_BYTES 1000
// The device's first hardware ID: at most 99 characters and the terminator.
#define INI_HARDWARE_ID_CCH 100
// A module section name from "ORVANT": at most 49 characters and the terminator.
#define INI_MODULE_SECTION_CCH 50

// A line, and the CR LF that follows it in the line buffer.
#define INI_LINE_MAX_CHARS    4096
#define INI_LINE_BUFFER_BYTES (INI_LINE_MAX_CHARS + 2)
// Reading stops at this byte offset.
#define INI_READ_LIMIT 0x7FFFFFFF
// The file is read in blocks of this size; lines are taken from them byte by byte.
#define INI_READ_BLOCK_BYTES 512

// Limits of a key line: the key name, one item (one item of the version line), the
// value's data, and the subkey of a "[module:subkey]" header, which is looked for in
// the first INI_HEADER_SCAN_CHARS characters of the header line.
#define INI_KEY_NAME_MAX_CHARS     127
#define INI_ITEM_MAX_CHARS         79
#define INI_VERSION_ITEM_MAX_CHARS 19
#define INI_VALUE_MAX_BYTES        1024
#define INI_SUBKEY_MAX_CHARS       79
#define INI_HEADER_SCAN_CHARS      128

// What a key line became: the value to write under "Settings".
typedef struct _INI_VALUE {
    WCHAR Name[INI_KEY_NAME_MAX_CHARS + 1];
    ULONG Type; // REG_SZ or REG_BINARY
    ULONG Length;
    UCHAR Data[INI_VALUE_MAX_BYTES];
} INI_VALUE, *PINI_VALUE;

// How a line reads as a key line.
typedef enum _INI_LINE_KIND {
    IniLineKey,     // a key with its value
    IniLineNotKey,  // a comment, an empty line or a line without '=': ends a module section
    IniLineRefused, // a key line whose value breaks a limit: that key is not written
} INI_LINE_KIND;

class CIniFile {
public:
    // The reader comes from the pool, zeroed, under INI_OBJECT_TAG (delete frees it under
    // that tag); it is small and holds no paged data itself.
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void* Pointer);
    static void operator delete(void* Pointer, POOL_TYPE PoolType, ULONG Tag);

    // DeviceObject: the functional device object, whose "Settings" the import writes.
    explicit CIniFile(PDEVICE_OBJECT DeviceObject);
    ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    NTSTATUS Prepare(PDEVICE_OBJECT PhysicalDevice);
    NTSTATUS Open();
    NTSTATUS Close();
    LONG ReadLine();
    NTSTATUS FindSection(PCSTR Name);
    ULONG ReadVersion();
    NTSTATUS FindModule();
    NTSTATUS LookUpModule(PCSTR HardwareId);
    NTSTATUS ApplyModuleSections();

    // What Prepare and the lookup found: the upper-case hardware ID, the module section
    // name and the file's path (each empty until found).
    PCSTR HardwareId() const { return m_szHardwareId; }
    PCSTR ModuleSection() const { return m_szModuleSection; }
    PCWSTR Path() const { return m_wszPath; }

private:
    NTSTATUS ReadHardwareId(PDEVICE_OBJECT PhysicalDevice, PWCHAR Property);
    NTSTATUS FormPath();
    NTSTATUS ReadByte(PUCHAR Byte);
    BOOLEAN EndLineAfterFullBuffer();
    BOOLEAN IsHeader(LONG Length, PCSTR Name, ULONG NameLength, CHAR Closing) const;
    NTSTATUS FindModuleSection(PLONG LineLength, PWCHAR SubKey);
    NTSTATUS ApplyNextSection(PLONG LineLength);
    INI_LINE_KIND ScanKeyName(LONG Length, PLONG NameStart, PLONG NameEnd, PLONG ItemsStart) const;
    INI_LINE_KIND ParseValueLine(LONG Length);
    INI_LINE_KIND ParseVersionLine(LONG Length, PULONG Version);
    static ULONG ParseNumber(const CHAR* Item, ULONG Length);

    HANDLE m_hFile;
    IO_STATUS_BLOCK m_IoStatus;
    PCHAR m_pLine; // INI_LINE_BUFFER_BYTES, paged
    BOOLEAN m_bLineCut;
    CHAR m_szModuleSection[INI_MODULE_SECTION_CCH];
    CHAR m_szHardwareId[INI_HARDWARE_ID_CCH];
    LARGE_INTEGER m_liPosition;
    LONG m_lReadLimit;
    PDEVICE_OBJECT m_pDeviceObject;
    WCHAR m_wszPath[INI_PATH_CCH];
    PINI_VALUE m_pValue; // paged
    PUCHAR m_pBlock;     // INI_READ_BLOCK_BYTES, paged: the bytes read last
    LARGE_INTEGER m_liBlockStart;
    ULONG m_ulBlockBytes;
};
