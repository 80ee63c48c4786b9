// host::ReadBoundedFile: a file from outside, opened without blocking and read up to a
// limit.
#include "host/HostBoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

constexpr size_t kBlockBytes = 64 * 1024;

// "4 MiB" for a whole number of mebibytes, "1000 bytes" otherwise.
std::string SizeText(size_t bytes) {
    constexpr size_t kMiB = 1024 * 1024;
    return bytes % kMiB == 0 && bytes != 0 ? std::to_string(bytes / kMiB) + " MiB"
                                           : std::to_string(bytes) + " bytes";
}

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

} // namespace

std::string BoundedRead::Reason(const std::string& what) const {
    switch (outcome) {
    case Outcome::Read:
        return {};
    case Outcome::Failed:
        return std::strerror(error);
    case Outcome::NotAFile:
        return std::string("is ") + kind + ", not a " + what;
    case Outcome::TooLarge:
        return "larger than " + SizeText(limit) + ", more than any " + what;
    }
    return {};
}

BoundedRead ReadBoundedFile(const std::string& path, size_t limit) {
    BoundedRead read;
    read.limit = limit;
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        read.error = errno;
        return read;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        read.error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        read.error = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        read.outcome = BoundedRead::Outcome::NotAFile;
        read.kind = KindOf(info.st_mode);
    } else {
        // The size fstat gives may be wrong (a file that grows, /proc): the bytes read
        // decide, and reading stops once they pass the limit.
        read.outcome = BoundedRead::Outcome::Read;
        while (read.text.size() <= limit) {
            size_t had = read.text.size();
            read.text.resize(had + kBlockBytes);
            ssize_t got = ::read(fd, read.text.data() + had, kBlockBytes);
            read.text.resize(had + (got > 0 ? size_t(got) : 0));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                read.outcome = BoundedRead::Outcome::Failed;
                read.error = errno;
                break;
            }
            if (got == 0) {
                break;
            }
        }
        if (read.outcome == BoundedRead::Outcome::Read && read.text.size() > limit) {
            read.outcome = BoundedRead::Outcome::TooLarge;
        }
        if (read.outcome != BoundedRead::Outcome::Read) {
            read.text.clear();
        }
    }
    ::close(fd);
    return read;
}

} // namespace host
