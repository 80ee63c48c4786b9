// Output files: the target opened through the kernel, then an unnamed temporary file
// beside the regular file it reached, linked and renamed over it at the end.
#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace headset_sim {

namespace {

bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ProcPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// ".NAME.part-PID-N" beside `file`.
std::string TemporaryName(const std::string& file, int attempt) {
    std::filesystem::path path = file;
    return (path.parent_path() / ("." + path.filename().string() + ".part-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(attempt)))
        .string();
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

bool OutputFile::Open(const std::string& path, std::string* reason) {
    Discard();
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    m_target = ::open(path.c_str(), flags);
    bool missing = m_target < 0 && errno == ENOENT;
    struct stat target;
    if (m_target < 0 && !missing) {
        return Fail(reason);
    }
    if (missing && ::lstat(path.c_str(), &target) == 0) {
        // A symbolic link to nothing: followed by the kernel to make its file, as `>`.
        m_target = ::open(path.c_str(), flags | O_CREAT, 0666);
        m_created = m_target >= 0;
        if (m_target < 0) {
            return Fail(reason);
        }
    }
    if (m_target >= 0 && ::fstat(m_target, &target) != 0) {
        return Fail(reason);
    }
    if (m_target >= 0 && !S_ISREG(target.st_mode)) {
        m_fd = m_target;
        return true;
    }
    // The file the kernel reached, from the descriptor: the rename at the end goes
    // there. Without /proc, the path itself when it names that file (not a link).
    bool proc = ::access("/proc/self/fd", F_OK) == 0;
    m_reached = path;
    if (m_target >= 0) {
        char reached[4096];
        ssize_t length = ::readlink(ProcPath(m_target).c_str(), reached, sizeof(reached) - 1);
        m_reached = proc && length > 0 ? std::string(reached, size_t(length)) : path;
        struct stat named;
        if (::lstat(m_reached.c_str(), &named) != 0 || !SameInode(named, target)) {
            *reason = "cannot tell which file the path names";
            Discard();
            return false;
        }
    }
    // 0666 less the umask, as a new file is made; an old file's mode is set below.
    std::filesystem::path folder = std::filesystem::path(m_reached).parent_path();
    if (proc) {
        m_fd =
            ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // A file system or kernel without unnamed files: a named one, as below.
        if (m_fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return Fail(reason);
        }
    }
    for (int attempt = 0; m_fd < 0 && attempt < 100; ++attempt) {
        std::string name = TemporaryName(m_reached, attempt);
        m_fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            m_temporary = name;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (m_fd < 0 || (m_target >= 0 && ::fchmod(m_fd, target.st_mode & 0777) != 0)) {
        return Fail(reason);
    }
    return true;
}

bool OutputFile::Commit(std::string* reason) {
    if (m_fd < 0) {
        return true;
    }
    if (!InPlace()) {
        // An unnamed file takes a name beside the old one, then the old one's place.
        for (int attempt = 0; m_temporary.empty() && attempt < 100; ++attempt) {
            std::string name = TemporaryName(m_reached, attempt);
            if (::linkat(AT_FDCWD, ProcPath(m_fd).c_str(), AT_FDCWD, name.c_str(),
                         AT_SYMLINK_FOLLOW) == 0) {
                m_temporary = name;
            } else if (errno != EEXIST) {
                return Fail(reason);
            }
        }
        if (m_temporary.empty() || ::rename(m_temporary.c_str(), m_reached.c_str()) != 0) {
            return Fail(reason);
        }
        m_temporary.clear();
        m_created = false;
    }
    // Closing a device or pipe may report what its last writes met.
    int fd = m_fd;
    m_fd = -1;
    m_target = fd == m_target ? -1 : m_target;
    int closed = ::close(fd);
    int error = errno;
    Discard();
    if (closed != 0) {
        *reason = std::strerror(error);
        return false;
    }
    return true;
}

void OutputFile::Discard() {
    if (m_fd >= 0 && m_fd != m_target) {
        ::close(m_fd);
    }
    m_fd = -1;
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }
    struct stat target;
    struct stat named;
    if (m_created && ::fstat(m_target, &target) == 0 && ::lstat(m_reached.c_str(), &named) == 0 &&
        SameInode(named, target)) {
        ::unlink(m_reached.c_str());
    }
    m_created = false;
    if (m_target >= 0) {
        ::close(m_target);
        m_target = -1;
    }
    m_reached.clear();
}

} // namespace headset_sim
