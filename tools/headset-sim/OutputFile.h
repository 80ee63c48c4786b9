// A file the program writes, opened as a shell's `>` opens it, so that the kernel
// follows a symbolic link with its own rules (a link in a shared sticky folder too).
// What the path reaches decides how it is written:
// - a regular file, or nothing yet: an unnamed temporary file in the folder of the file
//   reached, with that file's mode (0666 less the umask for a new one), which takes its
//   name only once whole; until then an old file stays as it was, and a run killed
//   half-way leaves no temporary file behind;
// - anything else (a FIFO, a pipe, a device): in place, through the opened path.
// Host code.
#pragma once
#include <string>

namespace headset_sim {

class OutputFile {
public:
    OutputFile() = default;
    // Discards a file that was not committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` for writing; false with the system's reason ("Is a directory").
    bool Open(const std::string& path, std::string* reason);
    bool IsOpen() const { return m_fd >= 0; }
    // Where to write: the temporary file, or the target itself.
    int Fd() const { return m_fd; }
    // Written through the target itself (not a regular file).
    bool InPlace() const { return m_reached.empty(); }
    // Commit would replace a file that was there before the run (not a new name).
    bool ReplacesAFile() const { return !m_reached.empty() && m_target >= 0 && !m_created; }
    // Gives the temporary file the name of the file reached, replacing it, and closes;
    // false with the reason, the old file then left as it was.
    bool Commit(std::string* reason);
    // Drops the temporary file, and the empty file made to reach a new name: the
    // target stays as it was before Open.
    void Discard();

private:
    bool Fail(std::string* reason);

    int m_target = -1;       // the path as opened; -1 for a new name
    int m_fd = -1;           // what is written: the temporary file, or m_target
    std::string m_reached;   // the regular file the path reached; empty when in place
    std::string m_temporary; // the temporary file's name once it has one
    bool m_created = false;  // Open made the file a link to nothing points to
};

} // namespace headset_sim
