// Files from outside (a descriptor dump, a settings file) read whole, but bounded: a
// device node, a FIFO, a folder or a file far larger than any such file is refused
// with what it is, without blocking and without reading it whole. Host-only.
#pragma once
#include <cstddef>
#include <string>

namespace host {

struct BoundedRead {
    enum class Outcome {
        Read,     // `text` holds the whole file
        Failed,   // it cannot be opened or read (`error`: ENOENT, EISDIR, EACCES ...)
        NotAFile, // a FIFO or a device node (`kind`: "a FIFO")
        TooLarge, // more than the limit
    };
    Outcome outcome = Outcome::Failed;
    std::string text;
    int error = 0;
    const char* kind = "";
    size_t limit = 0;

    explicit operator bool() const { return outcome == Outcome::Read; }
    // Why nothing was read, one line, with `what` the kind of file expected
    // ("descriptor dump"): "No such file or directory", "is a FIFO, not a descriptor
    // dump", "larger than 4 MiB, more than any descriptor dump". Empty once read.
    std::string Reason(const std::string& what) const;
};

// Reads the file at `path` whole, 64 KiB at a time and at most `limit` bytes: it is
// opened without blocking (a FIFO without a writer is refused, not waited for) and only
// a regular file is read.
BoundedRead ReadBoundedFile(const std::string& path, size_t limit);

} // namespace host
