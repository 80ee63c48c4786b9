// Output files: the target opened through the kernel, then a temporary file in the
// folder that holds the regular file it reached, named and renamed over it in that
// folder, by its descriptor, at the end.
#include "OutputFile.h"

#include "StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>

namespace headset_sim {

namespace {

constexpr int kMaxLinks = 40; // as the kernel follows them

bool g_namedTemporaryFiles = false;

bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ProcPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool HaveProc() {
    return ::access("/proc/self/fd", F_OK) == 0;
}

// The name the kernel has for what `fd` is open on, or "".
std::string NameOf(int fd) {
    char name[4096];
    ssize_t length = ::readlink(ProcPath(fd).c_str(), name, sizeof(name) - 1);
    return length > 0 ? std::string(name, size_t(length)) : std::string();
}

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = path;
        return;
    }
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

// A folder held for the names taken in it: readable where it may be (to sync it), else
// only as a place.
int OpenFolder(int at, const std::string& folder) {
    int fd = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        fd = ::openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
        }
    }
    // Without /proc: read by setting it, and set it back at once.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// A name nobody can guess, beside `name`, kept within a file name's length.
std::string TemporaryName(const std::string& name) {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof(random), 0) != ssize_t(sizeof(random))) {
        // Only unguessable names are worth having; a failed draw makes a collision,
        // which the caller meets as any other and draws again.
        return "." + name.substr(0, 200) + ".part";
    }
    char suffix[2 * sizeof(random) + 1];
    for (size_t i = 0; i < sizeof(random); ++i) {
        std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    }
    return "." + name.substr(0, 200) + "." + suffix + ".part";
}

// Waits until `fd` takes `events` or a stop signal comes; false (errno EINTR) on a stop.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd waits[2] = {{fd, events, 0}, {StopSignals::WakeFd(), POLLIN, 0}};
    nfds_t count = waits[1].fd >= 0 ? 2 : 1;
    if (StopSignals::Raised() == 0) {
        ::poll(waits, count, timeoutMs);
    }
    if (StopSignals::Raised() != 0) {
        errno = EINTR;
        return false;
    }
    return true;
}

} // namespace

OutputFile::~OutputFile() {
    Discard();
}

bool OutputFile::Fail(std::string* reason) {
    *reason = std::strerror(errno);
    Discard();
    return false;
}

bool OutputFile::Open(const std::string& path, std::string* reason, std::ostream* notices) {
    Discard();
    m_replaced = false;
    if (path.empty()) {
        *reason = "an empty name";
        return false;
    }
    // Without blocking: a FIFO without a reader is waited for below, where a stop signal
    // can end the wait.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) {
        return OpenInPlace(path, reason, notices);
    }
    if (fd < 0 && errno == ENOENT) {
        return HoldFolderForNewName(path, reason) && MakeTemporary(reason);
    }
    if (fd < 0) {
        return Fail(reason);
    }
    struct stat target;
    if (::fstat(fd, &target) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return Fail(reason);
    }
    if (!S_ISREG(target.st_mode)) {
        m_fd = fd;
        // Only a pipe is written without blocking, so that WriteAll can wait on it.
        if (!S_ISFIFO(target.st_mode) && !S_ISSOCK(target.st_mode)) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        return true;
    }
    bool held = HoldFolderOf(path, fd, target, reason);
    ::close(fd);
    if (!held) {
        return false;
    }
    m_mode = target.st_mode & 0777;
    m_owner = target.st_uid;
    m_group = target.st_gid;
    m_replaces = true;
    return MakeTemporary(reason);
}

bool OutputFile::OpenInPlace(const std::string& path, std::string* reason, std::ostream* notices) {
    struct stat target;
    if (::stat(path.c_str(), &target) != 0 || !S_ISFIFO(target.st_mode)) {
        errno = ENXIO;
        return Fail(reason);
    }
    if (notices != nullptr) {
        *notices << "waiting for a reader of " << path << "\n";
        notices->flush();
    }
    // A FIFO tells no writer when a reader comes: try again now and then.
    for (;;) {
        if (!WaitFor(-1, 0, 20)) {
            *reason = std::string("stopped by ") + StopSignals::Name(StopSignals::Raised()) +
                      " while waiting for a reader";
            return false;
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            m_fd = fd;
            return true;
        }
        if (errno != ENXIO) {
            return Fail(reason);
        }
    }
}

bool OutputFile::HoldFolderOf(const std::string& path, int fd, const struct stat& file,
                              std::string* reason) {
    // The file the kernel reached, from the descriptor. Without /proc, the path itself
    // when it names that file (not a link).
    std::string reached = HaveProc() ? NameOf(fd) : path;
    if (reached.empty()) {
        reached = path;
    }
    std::string folder;
    SplitPath(reached, &folder, &m_name);
    m_folder = OpenFolder(AT_FDCWD, folder);
    if (m_folder < 0) {
        return Fail(reason);
    }
    m_folderPath = folder;
    // The folder held must be the one that holds the file opened: the names read above
    // may have changed since.
    struct stat named;
    if (::fstatat(m_folder, m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameInode(named, file)) {
        *reason = "cannot tell which file the path names";
        Discard();
        return false;
    }
    return true;
}

bool OutputFile::HoldFolderForNewName(const std::string& path, std::string* reason) {
    std::string folder;
    SplitPath(path, &folder, &m_name);
    if (m_name.empty()) {
        errno = EISDIR;
        return Fail(reason);
    }
    m_folder = OpenFolder(AT_FDCWD, folder);
    if (m_folder < 0) {
        return Fail(reason);
    }
    m_folderPath = folder;
    // A symbolic link to nothing (the kernel allowed following it, or open had said
    // so): the file is made where the link leads, but only at the end, so a run that
    // ends early leaves nothing there.
    for (int links = 0;; ++links) {
        struct stat named;
        if (::fstatat(m_folder, m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return Fail(reason);
            }
            break;
        }
        if (!S_ISLNK(named.st_mode) || links == kMaxLinks) {
            errno = S_ISLNK(named.st_mode) ? ELOOP : EEXIST;
            return Fail(reason);
        }
        char target[4096];
        ssize_t length = ::readlinkat(m_folder, m_name.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            return Fail(reason);
        }
        std::string leads(target, size_t(length));
        std::string next;
        SplitPath(leads, &next, &m_name);
        if (m_name.empty()) {
            errno = EISDIR;
            return Fail(reason);
        }
        int nextFolder = OpenFolder(m_folder, next);
        if (nextFolder < 0) {
            return Fail(reason);
        }
        ::close(m_folder);
        m_folder = nextFolder;
        std::string name = HaveProc() ? NameOf(m_folder) : std::string();
        m_folderPath = name.empty() ? next : name;
    }
    m_mode = 0666 & ~CurrentUmask();
    m_replaces = false;
    return true;
}

bool OutputFile::MakeTemporary(std::string* reason) {
    // Created with no access for others; the file's own mode is given once it is whole.
    if (HaveProc() && !g_namedTemporaryFiles) {
        m_fd = ::openat(m_folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (m_fd >= 0) {
            return true;
        }
    }
    // A file system or kernel without unnamed files: a named one.
    for (int attempt = 0; m_fd < 0 && attempt < 100; ++attempt) {
        std::string name = TemporaryName(m_name);
        m_fd = ::openat(m_folder, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd >= 0) {
            m_temporary = name;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (m_fd < 0) {
        *reason = "cannot make a file in the folder " + m_folderPath + ": " + std::strerror(errno);
        Discard();
        return false;
    }
    return true;
}

bool OutputFile::NameTemporary(std::string* reason) {
    for (int attempt = 0; m_temporary.empty() && attempt < 100; ++attempt) {
        std::string name = TemporaryName(m_name);
        if (::linkat(AT_FDCWD, ProcPath(m_fd).c_str(), m_folder, name.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            m_temporary = name;
        } else if (errno != EEXIST) {
            return Fail(reason);
        }
    }
    if (m_temporary.empty()) {
        errno = EEXIST;
        return Fail(reason);
    }
    return true;
}

bool OutputFile::WriteAll(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = ::write(m_fd, bytes, size);
        if (done < 0 && errno == EAGAIN) {
            if (!WaitFor(m_fd, POLLOUT, -1)) {
                return false;
            }
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            errno = done == 0 ? EIO : errno;
            return false;
        }
        bytes += done;
        size -= size_t(done);
    }
    return true;
}

bool OutputFile::Commit(std::string* reason) {
    if (m_fd < 0) {
        return true;
    }
    if (InPlace()) {
        // Closing a device or pipe may report what its last writes met.
        int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0) {
            return Fail(reason);
        }
        return true;
    }
    // Whole on disk, with its owner and mode, and closed (which may report a write-back
    // error) before it takes the old file's place.
    if (::fsync(m_fd) != 0) {
        return Fail(reason);
    }
    if (m_replaces && (m_owner != ::geteuid() || m_group != ::getegid()) &&
        ::fchown(m_fd, m_owner, m_group) != 0) {
        // Where the owner cannot be given, the group may be.
        (void)::fchown(m_fd, uid_t(-1), m_group);
    }
    if (::fchmod(m_fd, m_mode) != 0) {
        return Fail(reason);
    }
    if (m_temporary.empty() && !NameTemporary(reason)) {
        return false;
    }
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        return Fail(reason);
    }
    if (::renameat(m_folder, m_temporary.c_str(), m_folder, m_name.c_str()) != 0) {
        return Fail(reason);
    }
    m_temporary.clear();
    m_replaced = true;
    // The new name itself on disk; a folder held only as a place cannot be synced.
    int flags = ::fcntl(m_folder, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) == 0 && ::fsync(m_folder) != 0 && errno != EINVAL) {
        return Fail(reason);
    }
    Discard();
    return true;
}

void OutputFile::UseNamedTemporaryFiles(bool named) {
    g_namedTemporaryFiles = named;
}

void OutputFile::Discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    if (!m_temporary.empty()) {
        ::unlinkat(m_folder, m_temporary.c_str(), 0);
        m_temporary.clear();
    }
    if (m_folder >= 0) {
        ::close(m_folder);
        m_folder = -1;
    }
    m_folderPath.clear();
    m_name.clear();
    m_replaces = false;
}

} // namespace headset_sim
