// The settings file in the host registry's text form.
#include "SettingsStore.h"

#include "OutputFile.h"

#include "kernel/host/HostBoundedFile.h"
#include "kernel/host/HostRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

namespace headset_sim {

namespace {

// Where the settings live in the file.
const char* const kFileRoot = "\\Registry\\Machine\\Software\\headset-sim\\Settings";

// The largest settings file read: far more than any run stores.
constexpr size_t kMaxSettingsBytes = 4 * 1024 * 1024;

// Values by "key\\name" in lower case, as the registry matches them.
std::string ValueId(const StoredValue& value) {
    // Two values match when their key and name agree in any case: key "Audio" and name "Volume"
    // give "audio\volume", the same id as "AUDIO" and "volume".
    std::string id = value.key + "\\" + value.name;
    for (char& c : id) {
        // The cast to unsigned char keeps bytes outside ASCII from reaching tolower as negative
        // numbers, which it does not accept.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

// The map points into `values`, so it is usable only while that vector lives unchanged; of two
// values with the same id, the later one is kept.
std::map<std::string, const StoredValue*> ById(const std::vector<StoredValue>& values) {
    std::map<std::string, const StoredValue*> byId;
    for (const StoredValue& value : values) {
        byId[ValueId(value)] = &value;
    }
    return byId;
}

bool SameValue(const StoredValue* a, const StoredValue* b) {
    return a != nullptr && b != nullptr && a->type == b->type && a->data == b->data;
}

// errno's text after a failed call, or nothing when it says nothing.
std::string Reason(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

} // namespace

bool SameSettings(const std::vector<StoredValue>& a, const std::vector<StoredValue>& b) {
    std::map<std::string, const StoredValue*> left = ById(a);
    std::map<std::string, const StoredValue*> right = ById(b);
    // Sizes count distinct ids, so two lists that differ only by a repeated id still compare
    // equal.
    if (left.size() != right.size()) {
        return false;
    }
    for (const auto& [id, value] : left) {
        auto other = right.find(id);
        if (other == right.end() || !SameValue(value, other->second)) {
            return false;
        }
    }
    return true;
}

std::vector<StoredValue> MergeSettings(const std::vector<StoredValue>& current,
                                       const std::vector<StoredValue>& loaded,
                                       const std::vector<StoredValue>& final) {
    std::map<std::string, const StoredValue*> before = ById(loaded);
    std::map<std::string, const StoredValue*> after = ById(final);
    std::map<std::string, const StoredValue*> now = ById(current);
    std::vector<StoredValue> merged;
    // First pass: the file's current values, in the file's order, minus those the run removed; a
    // value the run removed but the file has changed since it was loaded stays.
    for (const StoredValue& value : current) {
        std::string id = ValueId(value);
        auto was = before.find(id);
        // Removed by the run: gone, unless another run has changed it since.
        bool removed =
            was != before.end() && after.count(id) == 0 && SameValue(was->second, &value);
        if (!removed) {
            merged.push_back(value);
        }
    }
    // Second pass: the run's final values that it added or changed are laid over the first pass's
    // result.
    for (const StoredValue& value : final) {
        std::string id = ValueId(value);
        auto was = before.find(id);
        // Skipped when unchanged since loading, or when new to the run but already in the file.
        // Loaded A=1, final A=2, file A=3: changed, so A becomes 2; had final kept A=1, the file's
        // 3 would stay.
        if (was != before.end() ? SameValue(was->second, &value) : now.count(id) != 0) {
            continue;
        }
        auto in = std::find_if(merged.begin(), merged.end(),
                               [&id](const StoredValue& v) { return ValueId(v) == id; });
        // An id already kept is overwritten in place, keeping its position; a new one goes at the
        // end.
        if (in != merged.end()) {
            *in = value;
        } else {
            merged.push_back(value);
        }
    }
    return merged;
}

std::unique_ptr<StateLock> StateLock::Take(const std::filesystem::path& folder,
                                           std::string* error) {
    // Opening the folder itself read-only means the lock needs no write access; O_CLOEXEC keeps
    // child processes from inheriting the descriptor and with it the lock.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the state folder " + folder.string() + Reason(errno);
        return nullptr;
    }
    int result;
    // flock blocks until no other descriptor holds the lock; a signal that interrupts the wait
    // only restarts it.
    do {
        result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *error = "cannot lock the state folder " + folder.string() + Reason(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<StateLock>(new StateLock(fd));
}

StateLock::~StateLock() {
    // Closing the last descriptor of the open folder releases the lock.
    ::close(m_fd);
}

std::vector<StoredValue> ReadSubtree(const std::string& root) {
    std::vector<StoredValue> values;
    for (host::Registry::SubtreeValue& value : host::Registry::SubtreeValues(root)) {
        values.push_back({std::move(value.key), std::move(value.name), value.value.type,
                          std::move(value.value.data)});
    }
    return values;
}

bool WriteSubtree(const std::string& root, const std::vector<StoredValue>& values) {
    for (const StoredValue& value : values) {
        std::string path = value.key.empty() ? root : root + "\\" + value.key;
        // Stops at the first value that cannot be set; those before it stay in the registry.
        if (!host::Registry::SetValue(path, value.name, value.type, value.data)) {
            return false;
        }
    }
    return true;
}

bool SaveSettingsFile(const std::filesystem::path& file, const std::vector<StoredValue>& values,
                      std::string* error) {
    // Clearing first makes the saved text hold only these values; clearing afterwards leaves the
    // registry empty again.
    host::Registry::Clear();
    bool placed = WriteSubtree(kFileRoot, values);
    std::string text = placed ? host::Registry::SaveText() : std::string();
    host::Registry::Clear();
    // Written as the WAV files are: a temporary file beside the one the path reaches,
    // with its mode, takes the name only once whole, so a failed save keeps the old one.
    std::string reason;
    OutputFile out;
    bool written = placed && out.Open(file.string(), &reason);
    if (written && !out.WriteAll(text.data(), text.size())) {
        reason = std::strerror(errno);
        written = false;
    }
    // Any failure discards the temporary file, leaving the old settings file in place; when
    // nothing was placed, reason stays empty and the message ends at the file's name.
    if (!written || !out.Commit(&reason)) {
        out.Discard();
        *error = "cannot write the settings file " + file.string() +
                 (reason.empty() ? std::string() : ": " + reason);
        return false;
    }
    return true;
}

std::optional<std::vector<StoredValue>> LoadSettingsFile(const std::filesystem::path& file,
                                                         std::string* error) {
    host::BoundedRead read = host::ReadBoundedFile(file.string(), kMaxSettingsBytes);
    if (!read) {
        // A file that does not exist yet is the first run's case: an empty list and no error.
        if (read.outcome == host::BoundedRead::Outcome::Failed && read.error == ENOENT) {
            return std::vector<StoredValue>{};
        }
        *error =
            "cannot read the settings file " + file.string() + ": " + read.Reason("settings file");
        return std::nullopt;
    }
    // LoadText puts the file's contents into the host registry, from which the values are read
    // back under the file's root key.
    switch (host::Registry::LoadText(read.text)) {
    case host::RegistryLoad::Loaded:
        break;
    case host::RegistryLoad::Malformed:
        *error = "the settings file " + file.string() + " is damaged (delete it to start afresh)";
        return std::nullopt;
    case host::RegistryLoad::TooDeep:
        *error = "the settings file " + file.string() + " nests keys deeper than the " +
                 std::to_string(host::Registry::kMaxDepth) +
                 " levels the registry takes (delete it to start afresh)";
        return std::nullopt;
    }
    // Clearing after the read leaves the registry empty again, as SaveSettingsFile does.
    std::vector<StoredValue> values = ReadSubtree(kFileRoot);
    host::Registry::Clear();
    return values;
}

} // namespace headset_sim
