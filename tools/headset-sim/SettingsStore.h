// The settings file: the driver's "Settings" key (values and subkeys) kept between runs
// in the host registry's text form, under a key of its own so that a later run can put
// it back below whichever driver key the device gets. Host code.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace headset_sim {

// One value of a subtree; `key` is relative to the subtree's root ("" for the root).
struct StoredValue {
    std::string key;
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// Every value below `root`, keys before their subkeys.
std::vector<StoredValue> ReadSubtree(const std::string& root);
// Writes the values below `root`, creating keys as needed. False when one cannot be set.
bool WriteSubtree(const std::string& root, const std::vector<StoredValue>& values);

// Whether two lists hold the same values, in any order (names as the registry matches
// them, without regard to case).
bool SameSettings(const std::vector<StoredValue>& a, const std::vector<StoredValue>& b);

// What a run that loaded `loaded` and ended with `final` leaves in a file that holds
// `current` by then: the values it added, changed or removed, applied to `current`. A
// value the run left as it found it keeps the file's (another run may have changed it
// since), and so does one the run added that the file has by now.
std::vector<StoredValue> MergeSettings(const std::vector<StoredValue>& current,
                                       const std::vector<StoredValue>& loaded,
                                       const std::vector<StoredValue>& final);

// The exclusive lock of a state folder (flock on the folder itself, so it needs no file
// of its own nor write access), held while the object lives. Runs that write the
// settings file take it around their read-modify-write.
class StateLock {
public:
    // Waits until no other run holds the lock and takes it. Null, with a one-line reason,
    // when the folder cannot be opened or locked.
    static std::unique_ptr<StateLock> Take(const std::filesystem::path& folder, std::string* error);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    explicit StateLock(int fd) : m_fd(fd) {}
    int m_fd;
};

// Saving and loading replace the whole host registry: call them while no driver runs.
// The file holds only the settings; loading leaves the registry empty again.
bool SaveSettingsFile(const std::filesystem::path& file, const std::vector<StoredValue>& values,
                      std::string* error);
// Nothing (and no error) for a file that does not exist yet.
std::optional<std::vector<StoredValue>> LoadSettingsFile(const std::filesystem::path& file,
                                                         std::string* error);

} // namespace headset_sim
