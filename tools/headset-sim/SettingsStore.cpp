// The settings file in the host registry's text form.
#include "SettingsStore.h"

#include "kernel/host/HostRegistry.h"

#include <system_error>

namespace headset_sim {

namespace {

// Where the settings live in the file.
const char* const kFileRoot = "\\Registry\\Machine\\Software\\headset-sim\\Settings";

void ReadKey(const std::string& root, const std::string& relative,
             std::vector<StoredValue>& values) {
    std::string path = relative.empty() ? root : root + "\\" + relative;
    for (const std::string& name : host::Registry::ValueNames(path)) {
        std::optional<host::RegistryValue> value = host::Registry::GetValue(path, name);
        if (value.has_value()) {
            values.push_back({relative, name, value->type, value->data});
        }
    }
    for (const std::string& subkey : host::Registry::SubkeyNames(path)) {
        ReadKey(root, relative.empty() ? subkey : relative + "\\" + subkey, values);
    }
}

} // namespace

std::vector<StoredValue> ReadSubtree(const std::string& root) {
    std::vector<StoredValue> values;
    if (host::Registry::KeyExists(root)) {
        ReadKey(root, "", values);
    }
    return values;
}

bool WriteSubtree(const std::string& root, const std::vector<StoredValue>& values) {
    for (const StoredValue& value : values) {
        std::string path = value.key.empty() ? root : root + "\\" + value.key;
        if (!host::Registry::SetValue(path, value.name, value.type, value.data)) {
            return false;
        }
    }
    return true;
}

bool SaveSettingsFile(const std::filesystem::path& file, const std::vector<StoredValue>& values,
                      std::string* error) {
    host::Registry::Clear();
    bool written = WriteSubtree(kFileRoot, values);
    // Written next to the file and renamed over it, so a failed save keeps the old one.
    std::filesystem::path temporary = file;
    temporary += ".new";
    if (written) {
        written = host::Registry::Save(temporary.string());
    }
    host::Registry::Clear();
    std::error_code code;
    if (written) {
        std::filesystem::rename(temporary, file, code);
    }
    if (!written || code) {
        std::filesystem::remove(temporary, code);
        *error = "cannot write the settings file " + file.string();
        return false;
    }
    return true;
}

std::optional<std::vector<StoredValue>> LoadSettingsFile(const std::filesystem::path& file,
                                                         std::string* error) {
    std::error_code code;
    if (!std::filesystem::exists(file, code)) {
        return std::vector<StoredValue>{};
    }
    if (!host::Registry::Load(file.string())) {
        *error = "the settings file " + file.string() + " is damaged (delete it to start afresh)";
        return std::nullopt;
    }
    std::vector<StoredValue> values = ReadSubtree(kFileRoot);
    host::Registry::Clear();
    return values;
}

} // namespace headset_sim
