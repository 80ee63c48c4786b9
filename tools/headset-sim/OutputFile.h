// A file the program writes, opened as a shell's `>` opens it, so that the kernel
// follows a symbolic link with its own rules (a link in a shared sticky folder too).
// What the path reaches decides how it is written:
// - a regular file, or nothing yet: a temporary file in the folder of the file reached,
//   which takes the file's name (with its mode, and its owner where the user may give
//   it) only once whole and synced; until then an old file stays as it was, and a run
//   killed half-way leaves no temporary file behind (an unnamed one where the file
//   system has them). The folder is held open from the start and every later name is
//   taken in it, so renaming a folder on the path, or putting a link in its place, while
//   the program runs cannot send the file anywhere else;
// - anything else (a FIFO, a pipe, a device): in place, through the opened path. Waiting
//   on it (a FIFO without a reader, a full pipe) ends at SIGINT or SIGTERM.
// Host code.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <iosfwd>
#include <string>

namespace headset_sim {

class OutputFile {
public:
    OutputFile() = default;
    // Discards a file that was not committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` for writing; false with the reason ("Is a directory"). While a FIFO
    // has no reader, says so once on `notices` (when given) and waits for one.
    bool Open(const std::string& path, std::string* reason, std::ostream* notices = nullptr);
    bool IsOpen() const { return m_fd >= 0; }
    // Where to write: the temporary file, or the target itself.
    int Fd() const { return m_fd; }
    // Writes all of `size` bytes, waiting while a pipe is full; false with errno set
    // (EINTR when a stop signal ended the wait).
    bool WriteAll(const void* data, size_t size);
    // Written through the target itself (not a regular file).
    bool InPlace() const { return m_folder < 0; }
    // Commit would replace a file that was there before the run (not a new name).
    bool ReplacesAFile() const { return m_replaces; }
    // Syncs the temporary file, gives it the name of the file reached (replacing it) and
    // closes; false with the reason. Replaced() tells whether the old file was replaced
    // before the failure.
    bool Commit(std::string* reason);
    bool Replaced() const { return m_replaced; }
    // Drops the temporary file: the target stays as it was before Open.
    void Discard();

    // Tests: temporary files are named ones, as where the file system has no unnamed files.
    static void UseNamedTemporaryFiles(bool named);

private:
    bool Fail(std::string* reason);
    bool OpenInPlace(const std::string& path, std::string* reason, std::ostream* notices);
    bool HoldFolderOf(const std::string& path, int fd, const struct stat& file,
                      std::string* reason);
    bool HoldFolderForNewName(const std::string& path, std::string* reason);
    bool MakeTemporary(std::string* reason);
    bool NameTemporary(std::string* reason);

    int m_folder = -1;        // the folder that takes the file; -1 when in place
    int m_fd = -1;            // what is written: the temporary file, or the target
    std::string m_folderPath; // the folder's name, for messages
    std::string m_name;       // the file's name in m_folder
    std::string m_temporary;  // the temporary file's name in m_folder once it has one
    mode_t m_mode = 0;        // the mode the file takes
    uid_t m_owner = 0;        // the old file's owner and group
    gid_t m_group = 0;
    bool m_replaces = false;
    bool m_replaced = false;
};

} // namespace headset_sim
