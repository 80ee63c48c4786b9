// The host's files under "\SystemRoot\": names resolved in the chosen folder without
// regard to case, reads at byte offsets with the platform's end-of-file answer, share
// modes, refused names and rights, and the kernel-handle rule.
#include "IniTestSupport.h"

#include "kernel/host/HostVerifier.h"
#include "platform/WideText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The platform's status for opening a folder where the default options ask for a non-directory
// file; only the "folder" case expects it.
constexpr NTSTATUS kStatusFileIsADirectory = NTSTATUS(0xC00000BAL);

// What one ZwCreateFile call returned: the status, the handle it left behind and the status block
// it filled, so a case can compare all three.
struct CreateResult {
    NTSTATUS status;
    HANDLE handle;
    IO_STATUS_BLOCK io;
};

// Defaults open an existing file read-only for synchronous I/O, sharing reads, with a kernel
// handle and a case-insensitive name; each test overrides only the argument it is about.
CreateResult Create(const std::string& name, ACCESS_MASK access = GENERIC_READ,
                    ULONG share = FILE_SHARE_READ, ULONG disposition = FILE_OPEN,
                    ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE) {
    std::u16string wide = widetext::Utf16(name);
    UNICODE_STRING path;
    path.Buffer = widetext::W(wide);
    // UNICODE_STRING lengths count bytes, not characters, and the name has no terminator, so
    // "\SystemRoot\a" of 13 characters gives 26; wide must stay alive until ZwCreateFile returns.
    path.Length = USHORT(wide.size() * sizeof(WCHAR));
    path.MaximumLength = path.Length;
    OBJECT_ATTRIBUTES objectAttributes;
    InitializeObjectAttributes(&objectAttributes, &path, attributes, NULL, NULL);
    CreateResult result{};
    // Pre-set so that a status block still reading STATUS_PENDING shows the call never wrote it;
    // the failure cases compare io.Status with the returned status.
    result.io.Status = STATUS_PENDING;
    // A non-null marker, so the nullptr check on failure proves ZwCreateFile cleared the handle
    // rather than leaving it untouched.
    result.handle = reinterpret_cast<HANDLE>(0x1234);
    result.status = ZwCreateFile(&result.handle, access, &objectAttributes, &result.io, NULL,
                                 FILE_ATTRIBUTE_NORMAL, share, disposition, options, NULL, 0);
    return result;
}

struct ReadResult {
    NTSTATUS status;
    ULONG_PTR information;
    std::string data;
};

// A negative offset passes no byte offset, so the read starts at the handle's current position,
// which the sequential test relies on.
ReadResult Read(HANDLE handle, ULONG length, LONGLONG offset) {
    // Filled with '#' so bytes the read did not write stay visible; only the first io.Information
    // bytes are kept as data.
    std::string buffer(length, '#');
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    ReadResult result;
    result.status = ZwReadFile(handle, NULL, NULL, NULL, &io, buffer.data(), length,
                               offset < 0 ? NULL : &at, NULL);
    result.information = io.Information;
    // Checks before the read (handle, rights) fail without touching the status block.
    if (NT_SUCCESS(result.status) || result.status == STATUS_END_OF_FILE) {
        EXPECT_EQ(io.Status, result.status) << "the I/O status block disagrees with the result";
    }
    // Information is the byte count actually read: zero at end of file, fewer than length on a
    // short read.
    result.data = buffer.substr(0, io.Information);
    return result;
}

class SystemRootFileTest : public initest::IniBench {};

TEST_F(SystemRootFileTest, OpensByNameInAnyCaseAndReadsAtByteOffsets) {
    WriteFile("Settings.Ini", "hello");
    CreateResult open = Create("\\SYSTEMROOT\\settings.INI");
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    EXPECT_EQ(open.io.Information, ULONG_PTR(FILE_OPENED));
    EXPECT_EQ(host::OpenFileCount(), 1u);

    struct Case {
        ULONG length;
        LONGLONG offset;
        NTSTATUS status;
        std::string data;
    };
    // The file holds the five bytes "hello": 10 bytes from offset 3 is a short read of "lo" with
    // success, while offset 5 (exactly the end) and 1000 both give STATUS_END_OF_FILE with nothing
    // read.
    const Case cases[] = {
        {3, 1, STATUS_SUCCESS, "ell"},     {10, 3, STATUS_SUCCESS, "lo"},
        {1, 4, STATUS_SUCCESS, "o"},       {1, 5, STATUS_END_OF_FILE, ""},
        {1, 1000, STATUS_END_OF_FILE, ""},
    };
    for (const Case& c : cases) {
        // Labels a failure with the offset of the case that produced it.
        SCOPED_TRACE(c.offset);
        ReadResult read = Read(open.handle, c.length, c.offset);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.information, c.data.size());
        EXPECT_EQ(read.data, c.data);
    }
    EXPECT_EQ(ZwClose(open.handle), STATUS_SUCCESS);
    EXPECT_EQ(host::OpenFileCount(), 0u);
}

TEST_F(SystemRootFileTest, SynchronousHandleWithoutOffsetReadsOnFromItsPosition) {
    WriteFile("seq.bin", "abcdef");
    CreateResult open = Create("\\SystemRoot\\seq.bin");
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    // Three reads of 4 without an offset: "abcd", then the last two bytes "ef", then end of file
    // once the position reaches 6.
    EXPECT_EQ(Read(open.handle, 4, -1).data, "abcd");
    EXPECT_EQ(Read(open.handle, 4, -1).data, "ef");
    EXPECT_EQ(Read(open.handle, 4, -1).status, STATUS_END_OF_FILE);
    ZwClose(open.handle);
}

TEST_F(SystemRootFileTest, NamesRightsAndDispositionsItCannotServeFailWithoutAHandle) {
    WriteFile("present.ini", "x");
    std::filesystem::create_directory(Root() / "folder");
    struct Case {
        const char* name;
        std::string path;
        ACCESS_MASK access;
        ULONG disposition;
        NTSTATUS status;
    };
    // Every case must fail with the same status in both the result and the status block and leave
    // a null handle; dispositions that create or replace a file are refused as access denied.
    const Case cases[] = {
        {"missing file", "\\SystemRoot\\missing.ini", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"missing folder", "\\SystemRoot\\nofolder\\present.ini", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_PATH_NOT_FOUND},
        {"file used as a folder", "\\SystemRoot\\present.ini\\x", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_PATH_NOT_FOUND},
        {"outside the system root", "\\??\\C:\\present.ini", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_PATH_NOT_FOUND},
        {"system root itself", "\\SystemRoot", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_PATH_NOT_FOUND},
        {"parent folder", "\\SystemRoot\\..\\present.ini", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_NAME_INVALID},
        {"forward slash", "\\SystemRoot\\folder/../present.ini", GENERIC_READ, FILE_OPEN,
         STATUS_OBJECT_NAME_INVALID},
        {"empty name", "\\SystemRoot\\", GENERIC_READ, FILE_OPEN, STATUS_OBJECT_NAME_INVALID},
        {"folder", "\\SystemRoot\\folder", GENERIC_READ, FILE_OPEN, kStatusFileIsADirectory},
        {"write access", "\\SystemRoot\\present.ini", GENERIC_READ | GENERIC_WRITE, FILE_OPEN,
         STATUS_ACCESS_DENIED},
        {"create", "\\SystemRoot\\new.ini", GENERIC_READ, FILE_CREATE, STATUS_ACCESS_DENIED},
        {"overwrite", "\\SystemRoot\\present.ini", GENERIC_READ, FILE_OVERWRITE_IF,
         STATUS_ACCESS_DENIED},
        {"unknown disposition", "\\SystemRoot\\present.ini", GENERIC_READ, 9,
         STATUS_INVALID_PARAMETER},
        {"synchronous without SYNCHRONIZE", "\\SystemRoot\\present.ini", FILE_READ_DATA, FILE_OPEN,
         STATUS_INVALID_PARAMETER},
    };
    // Each case keeps the default share mode and options; only name, access and disposition vary.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateResult open = Create(c.path, c.access, FILE_SHARE_READ, c.disposition);
        EXPECT_EQ(open.status, c.status);
        EXPECT_EQ(open.io.Status, c.status);
        EXPECT_EQ(open.handle, nullptr);
    }
    // Failed opens must not count as open files.
    EXPECT_EQ(host::OpenFileCount(), 0u);
    // Shows the failures came from the case's name, rights or disposition, not from the file
    // itself.
    CreateResult present = Create("\\SystemRoot\\present.ini");
    ASSERT_EQ(present.status, STATUS_SUCCESS) << "the file itself must open";
    ZwClose(present.handle);
}

TEST_F(SystemRootFileTest, NoSystemRootLeavesEveryNameUnresolved) {
    WriteFile("present.ini", "x");
    // Set after the file is written, so the file exists on disk but no name can reach it; TearDown
    // still deletes the folder through its own saved path.
    host::SetSystemRoot("");
    EXPECT_EQ(Create("\\SystemRoot\\present.ini").status, STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(SystemRootFileTest, ShareModesOfOpenHandlesDecideLaterOpens) {
    WriteFile("shared.ini", "x");
    const std::string name = "\\SystemRoot\\shared.ini";
    struct Case {
        const char* name;
        ULONG firstShare;
        ULONG secondShare;
        NTSTATUS second;
    };
    // Both opens only read, so a later open succeeds only when each handle's share mode grants the
    // other one read sharing.
    const Case cases[] = {
        {"both share reading", FILE_SHARE_READ, FILE_SHARE_READ, STATUS_SUCCESS},
        {"first shares nothing", 0, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {"second shares nothing", FILE_SHARE_READ, 0, STATUS_SHARING_VIOLATION},
        {"write sharing is not read sharing", FILE_SHARE_WRITE, FILE_SHARE_READ,
         STATUS_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateResult first = Create(name, GENERIC_READ, c.firstShare);
        ASSERT_EQ(first.status, STATUS_SUCCESS);
        CreateResult second = Create(name, GENERIC_READ, c.secondShare);
        EXPECT_EQ(second.status, c.second);
        // A failed second open returned no handle to close.
        if (NT_SUCCESS(second.status)) {
            ZwClose(second.handle);
        }
        // Closing both handles before the next case keeps one case's share mode from affecting the
        // next.
        ZwClose(first.handle);
    }
    // Once the first handle is closed its share mode no longer counts.
    CreateResult exclusive = Create(name, GENERIC_READ, 0);
    ASSERT_EQ(exclusive.status, STATUS_SUCCESS);
    ZwClose(exclusive.handle);
    // A second exclusive open only works if closing the first released its share mode.
    CreateResult again = Create(name, GENERIC_READ, 0);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    if (NT_SUCCESS(again.status)) {
        ZwClose(again.handle);
    }
}

TEST_F(SystemRootFileTest, HandleOpenedWithoutTheKernelHandleFlagIsReportedByTheVerifier) {
    WriteFile("present.ini", "x");
    // Counts verifier reports made while it is alive.
    host::VerifierCapture capture;
    // Passing only OBJ_CASE_INSENSITIVE drops OBJ_KERNEL_HANDLE, which must produce exactly one
    // user-handle report.
    CreateResult open = Create("\\SystemRoot\\present.ini", GENERIC_READ, FILE_SHARE_READ,
                               FILE_OPEN, OBJ_CASE_INSENSITIVE);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    ZwClose(open.handle);
    EXPECT_EQ(capture.Count(host::check::kUserHandle), 1u) << capture.Describe();

    // The default attributes include the kernel-handle flag, so the count must stay at one.
    open = Create("\\SystemRoot\\present.ini");
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    ZwClose(open.handle);
    EXPECT_EQ(capture.Count(host::check::kUserHandle), 1u) << "a kernel handle was reported";
}

TEST_F(SystemRootFileTest, ReadNeedsReadAccessAndAFileHandle) {
    WriteFile("present.ini", "x");
    // SYNCHRONIZE is included so the synchronous open itself succeeds; without FILE_READ_DATA the
    // read is refused.
    CreateResult attributesOnly =
        Create("\\SystemRoot\\present.ini", FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    ASSERT_EQ(attributesOnly.status, STATUS_SUCCESS);
    EXPECT_EQ(Read(attributesOnly.handle, 1, 0).status, STATUS_ACCESS_DENIED);
    ZwClose(attributesOnly.handle);

    // A registry key handle is no file.
    HANDLE key = nullptr;
    std::u16string keyName = widetext::Utf16("\\Registry\\Machine\\System");
    UNICODE_STRING keyPath;
    keyPath.Buffer = widetext::W(keyName);
    keyPath.Length = keyPath.MaximumLength = USHORT(keyName.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES keyAttributes;
    InitializeObjectAttributes(&keyAttributes, &keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    // Opens an existing key to obtain a valid handle of another object type.
    ASSERT_EQ(ZwCreateKey(&key, KEY_READ, &keyAttributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
    // A failing status skips Read's status-block check, since these checks fail before the read is
    // attempted.
    EXPECT_EQ(Read(key, 1, 0).status, STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(key);
}

} // namespace
