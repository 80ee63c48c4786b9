// The settings file: the driver's "Settings" key (values and subkeys) kept between runs
// in the host registry's text form, under a key of its own so that a later run can put
// it back below whichever driver key the device gets. Host code.
#pragma once
#include <cstdint>
#include <filesystem>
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

// Saving and loading replace the whole host registry: call them while no driver runs.
// The file holds only the settings; loading leaves the registry empty again.
bool SaveSettingsFile(const std::filesystem::path& file, const std::vector<StoredValue>& values,
                      std::string* error);
// Nothing (and no error) for a file that does not exist yet.
std::optional<std::vector<StoredValue>> LoadSettingsFile(const std::filesystem::path& file,
                                                         std::string* error);

} // namespace headset_sim
