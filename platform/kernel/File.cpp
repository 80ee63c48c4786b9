// Files under "\SystemRoot\" for ZwCreateFile and ZwReadFile; ZwClose (ObjectManager)
// closes them. "\SystemRoot\" is a host folder that the bench, the tool or a test sets;
// names below it are matched without regard to case, as the platform's file systems
// do. Drivers may only read: the host's system folder is never written through here.
//
// A handle stands for a "DiskFile" kernel object, not a FILE_OBJECT: the driver reads
// through the handle and never references the object behind it.
#include "ObjectManager.h"
#include "RegistryStore.h"
#include "host/HostFiles.h"
#include "host/HostVerifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Platform statuses that ntstatus.h does not carry yet: a directory opened where a
// file was asked for, and a read that the host's file system failed.
constexpr NTSTATUS kStatusFileIsADirectory = NTSTATUS(0xC00000BAL);
constexpr NTSTATUS kStatusUnexpectedIoError = NTSTATUS(0xC00000E9L);

constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;
// Every right that changes the file, its attributes or its security.
constexpr ACCESS_MASK kModifyRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                      FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;

class DiskFile;

struct FileTable {
    std::mutex lock;
    std::string root;
    std::set<DiskFile*> open;
};

// Never destroyed: a handle may outlive the test that opened it.
FileTable& Table() {
    static FileTable* table = new FileTable;
    return *table;
}

// One open of a host file: the descriptor, the rights and share modes it was opened
// with (for the sharing check of later opens), and the current byte offset.
class DiskFile : public host::KernelObject {
public:
    DiskFile(int fd, dev_t device, ino_t inode, ACCESS_MASK access, ULONG share, bool synchronous)
        : KernelObject("DiskFile"), m_fd(fd), m_device(device), m_inode(inode), m_access(access),
          m_share(share), m_synchronous(synchronous) {}
    ~DiskFile() override { ::close(m_fd); }

    int Fd() const { return m_fd; }
    bool SameFile(dev_t device, ino_t inode) const {
        return m_device == device && m_inode == inode;
    }
    ACCESS_MASK Access() const { return m_access; }
    ULONG Share() const { return m_share; }
    bool Synchronous() const { return m_synchronous; }

    std::mutex& PositionLock() { return m_positionLock; }
    LONGLONG& Position() { return m_position; }

protected:
    void OnLastReference() override {
        std::lock_guard<std::mutex> guard(Table().lock);
        Table().open.erase(this);
    }

private:
    int m_fd;
    dev_t m_device;
    ino_t m_inode;
    ACCESS_MASK m_access;
    ULONG m_share;
    bool m_synchronous;
    std::mutex m_positionLock;
    LONGLONG m_position = 0;
};

// Generic rights as the file object type maps them.
ACCESS_MASK MapGenericRights(ACCESS_MASK access) {
    if (access & GENERIC_READ) {
        access |= FILE_GENERIC_READ;
    }
    if (access & GENERIC_WRITE) {
        access |= READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                  FILE_APPEND_DATA | SYNCHRONIZE;
    }
    if (access & GENERIC_EXECUTE) {
        access |= READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;
    }
    if (access & GENERIC_ALL) {
        access |= kFileAllAccess;
    }
    return access & ~ACCESS_MASK(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Whether an open with `access` and `share` may coexist with an existing open.
bool SharingAllows(const DiskFile& existing, ACCESS_MASK access, ULONG share) {
    auto conflicts = [](ACCESS_MASK rights, ULONG otherShare) {
        return ((rights & kReadRights) && !(otherShare & FILE_SHARE_READ)) ||
               ((rights & kWriteRights) && !(otherShare & FILE_SHARE_WRITE)) ||
               ((rights & DELETE) && !(otherShare & FILE_SHARE_DELETE));
    };
    return !conflicts(access, existing.Share()) && !conflicts(existing.Access(), share);
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (host::registry::FoldChar(text[i]) != host::registry::FoldChar(prefix[i])) {
            return false;
        }
    }
    return true;
}

// A name the platform's file systems accept and that cannot leave the folder it is
// looked up in.
bool IsValidComponent(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") {
        return false;
    }
    for (char16_t c : name) {
        if (c < 0x20 || c == u'/' || c == u'"' || c == u'*' || c == u':' || c == u'<' ||
            c == u'>' || c == u'?' || c == u'|') {
            return false;
        }
    }
    return true;
}

// The entry of `folder` named `name`: an exact match first, else one that differs
// only in case. Empty when there is none.
std::string FindEntry(const std::string& folder, std::u16string_view name) {
    std::string exact = host::registry::ToUtf8(name);
    struct stat info;
    if (::lstat((folder + "/" + exact).c_str(), &info) == 0) {
        return exact;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return std::string();
    }
    std::u16string wanted = host::registry::Fold(name);
    std::string found;
    while (dirent* entry = ::readdir(dir)) {
        if (host::registry::Fold(host::registry::FromUtf8(entry->d_name)) == wanted) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool IsDirectory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The host path of a "\SystemRoot\..." name, or the status that opening it fails with.
NTSTATUS ResolveName(PCUNICODE_STRING objectName, std::string& hostPath) {
    if (!objectName || (objectName->Length & 1) || (objectName->Length && !objectName->Buffer) ||
        objectName->Length > objectName->MaximumLength) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view name(reinterpret_cast<const char16_t*>(objectName->Buffer),
                             objectName->Length / sizeof(WCHAR));
    constexpr std::u16string_view kPrefix = u"\\SystemRoot\\";
    std::string root = host::SystemRoot();
    if (root.empty() || !StartsWithFolded(name, kPrefix)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::vector<std::u16string_view> components;
    std::u16string_view rest = name.substr(kPrefix.size());
    for (;;) {
        size_t end = rest.find(u'\\');
        components.push_back(rest.substr(0, end));
        if (end == rest.npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    for (std::u16string_view component : components) {
        if (!IsValidComponent(component)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    std::string path = root;
    for (size_t i = 0; i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        std::string entry = FindEntry(path, components[i]);
        if (entry.empty()) {
            return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        path += "/" + entry;
        if (!last && !IsDirectory(path)) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    hostPath = path;
    return STATUS_SUCCESS;
}

// Checks the create arguments that do not depend on the file. On success *access
// holds the mapped rights.
NTSTATUS CheckCreateArguments(ACCESS_MASK desiredAccess, ULONG shareAccess, ULONG createDisposition,
                              ULONG createOptions, ACCESS_MASK* access) {
    const ULONG synchronousOptions = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
    *access = MapGenericRights(desiredAccess);
    if (createDisposition > FILE_OVERWRITE_IF ||
        (shareAccess & ~ULONG(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) ||
        (createOptions & synchronousOptions) == synchronousOptions ||
        ((createOptions & synchronousOptions) && !(*access & SYNCHRONIZE)) ||
        ((createOptions & FILE_DIRECTORY_FILE) && (createOptions & FILE_NON_DIRECTORY_FILE))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The host's system folder is read-only to drivers: nothing is created or changed.
    if (createDisposition != FILE_OPEN || (*access & kModifyRights)) {
        return STATUS_ACCESS_DENIED;
    }
    if (createOptions & FILE_DIRECTORY_FILE) {
        return STATUS_NOT_IMPLEMENTED; // no directory handles on the host
    }
    return STATUS_SUCCESS;
}

} // namespace

namespace host {

void SetSystemRoot(const std::string& folder) {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().root = folder;
    while (Table().root.size() > 1 && Table().root.back() == '/') {
        Table().root.pop_back();
    }
}

std::string SystemRoot() {
    std::lock_guard<std::mutex> guard(Table().lock);
    return Table().root;
}

size_t OpenFileCount() {
    std::lock_guard<std::mutex> guard(Table().lock);
    return Table().open.size();
}

} // namespace host

// Opens an existing file under "\SystemRoot\" for reading. PASSIVE_LEVEL. Fails with
// STATUS_OBJECT_PATH_NOT_FOUND for a name elsewhere (or with no system root set),
// STATUS_OBJECT_NAME_NOT_FOUND for a missing file, STATUS_SHARING_VIOLATION when an
// open handle's share modes refuse this one, STATUS_ACCESS_DENIED for anything that
// would write; no handle is returned then.
EXTERN_C NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes,
                                     PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                     ULONG FileAttributes, ULONG ShareAccess,
                                     ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                     ULONG EaLength) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(AllocationSize);
    UNREFERENCED_PARAMETER(FileAttributes);
    UNREFERENCED_PARAMETER(EaBuffer);
    UNREFERENCED_PARAMETER(EaLength);
    if (!FileHandle || !IoStatusBlock || !ObjectAttributes) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileHandle = nullptr;
    auto finish = [IoStatusBlock](NTSTATUS status, ULONG_PTR information) {
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = information;
        return status;
    };
    if (!(ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE)) {
        host::Verifier::Failf(host::check::kUserHandle,
                              "ZwCreateFile without OBJ_KERNEL_HANDLE: the handle belongs to "
                              "the process the driver happens to run in");
    }
    ACCESS_MASK access = 0;
    NTSTATUS status =
        CheckCreateArguments(DesiredAccess, ShareAccess, CreateDisposition, CreateOptions, &access);
    if (!NT_SUCCESS(status)) {
        return finish(status, 0);
    }
    if (ObjectAttributes->RootDirectory) {
        return finish(STATUS_INVALID_HANDLE, 0); // the host hands out no directory handles
    }
    std::string path;
    status = ResolveName(ObjectAttributes->ObjectName, path);
    if (!NT_SUCCESS(status)) {
        return finish(status, status == STATUS_OBJECT_NAME_NOT_FOUND ? FILE_DOES_NOT_EXIST : 0);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return finish(errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED, 0);
    }
    struct stat info;
    bool statted = ::fstat(fd, &info) == 0;
    if (!statted || !S_ISREG(info.st_mode)) {
        bool directory = statted && S_ISDIR(info.st_mode);
        ::close(fd);
        return finish(directory ? kStatusFileIsADirectory : STATUS_ACCESS_DENIED, 0);
    }

    DiskFile* file = nullptr;
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        for (DiskFile* other : Table().open) {
            if (other->SameFile(info.st_dev, info.st_ino) &&
                !SharingAllows(*other, access, ShareAccess)) {
                ::close(fd);
                return finish(STATUS_SHARING_VIOLATION, 0);
            }
        }
        bool synchronous =
            (CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
        file = new DiskFile(fd, info.st_dev, info.st_ino, access, ShareAccess, synchronous);
        Table().open.insert(file);
    }
    *FileHandle = host::CreateHandle(file);
    file->Dereference(); // the handle holds the object now
    return finish(STATUS_SUCCESS, FILE_OPENED);
}

// Reads up to Length bytes at ByteOffset (or, on a synchronous handle, at the
// handle's position when ByteOffset is null or FILE_USE_FILE_POINTER_POSITION) and
// completes at once. PASSIVE_LEVEL. At or past the end of the file: STATUS_END_OF_FILE
// with Information 0. STATUS_ACCESS_DENIED for a handle opened without read access.
EXTERN_C NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                   PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                   ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Event);
    UNREFERENCED_PARAMETER(ApcRoutine);
    UNREFERENCED_PARAMETER(ApcContext);
    UNREFERENCED_PARAMETER(Key);
    if (!IoStatusBlock || (!Buffer && Length)) {
        return STATUS_INVALID_PARAMETER;
    }
    host::KernelObject* object = host::ReferenceHandle(FileHandle);
    if (!object) {
        host::Verifier::Failf(host::check::kBadObject, "ZwReadFile on an unknown handle %p",
                              FileHandle);
        return STATUS_INVALID_HANDLE;
    }
    struct Release {
        host::KernelObject* object;
        ~Release() { object->Dereference(); }
    } release{object};
    if (std::string_view(object->TypeName()) != "DiskFile") {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* file = static_cast<DiskFile*>(object);
    if (!(file->Access() & FILE_READ_DATA)) {
        return STATUS_ACCESS_DENIED;
    }
    bool usePosition = !ByteOffset || (ByteOffset->HighPart == -1 &&
                                       ByteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION);
    if (usePosition && !file->Synchronous()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!usePosition && ByteOffset->QuadPart < 0) {
        return STATUS_INVALID_PARAMETER;
    }

    std::lock_guard<std::mutex> guard(file->PositionLock());
    LONGLONG offset = usePosition ? file->Position() : ByteOffset->QuadPart;
    ssize_t got = Length ? ::pread(file->Fd(), Buffer, Length, off_t(offset)) : 0;
    NTSTATUS status;
    if (got < 0) {
        got = 0;
        status = kStatusUnexpectedIoError;
    } else if (got == 0 && Length) {
        status = STATUS_END_OF_FILE;
    } else {
        status = STATUS_SUCCESS;
    }
    if (file->Synchronous()) {
        file->Position() = offset + got;
    }
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = ULONG_PTR(got);
    return status;
}
