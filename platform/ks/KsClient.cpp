// Finding, opening and talking to the filters a driver registered.
#include "ks/host/KsClient.h"

#include "kernel/host/HostIo.h"

namespace host {

bool KsFilterEntry::HasCategory(const GUID& category) const {
    for (const GUID& each : categories) {
        if (IsEqualGUID(each, category)) {
            return true;
        }
    }
    return false;
}

// The transport shares the process so that the process outlives every handle opened through it,
// including one held by an event after its filter is gone.
UserProcessTransport::UserProcessTransport(std::shared_ptr<UserProcess> process, HANDLE handle)
    : m_process(std::move(process)), m_handle(handle) {}

// The handle closes only when the last holder of this transport lets it go; filters and events
// share it through shared_ptr.
UserProcessTransport::~UserProcessTransport() {
    m_process->Close(m_handle);
}

KsIoStatus UserProcessTransport::DeviceIoControl(ULONG ioControlCode, void* input,
                                                 ULONG inputLength, void* output,
                                                 ULONG outputLength) {
    IoctlResult result = m_process->DeviceIoControl(m_handle, ioControlCode, input, inputLength,
                                                    output, outputLength);
    // The byte count the process reports is narrowed to ULONG for the KS layer.
    return {result.status, ULONG(result.information)};
}

// With no process given, the client makes and owns a fresh one.
KsClient::KsClient() : m_process(std::make_shared<UserProcess>()) {}

// The no-op deleter borrows the caller's process, so that process must outlive this client and
// every filter and event opened from it.
KsClient::KsClient(UserProcess& process)
    : m_process(std::shared_ptr<UserProcess>(&process, [](UserProcess*) {})) {}

KsClient::~KsClient() = default;

// Gives one entry for each enabled interface of the category, named by its reference string.
// Disabled interfaces are skipped both as entries and as sources of categories.
std::vector<KsFilterEntry> KsClient::Filters(const GUID& category) const {
    std::vector<KsFilterEntry> filters;
    std::vector<DeviceInterface> all = DeviceInterfaces();
    for (const DeviceInterface& listed : all) {
        if (!listed.enabled || !IsEqualGUID(listed.classGuid, category)) {
            continue;
        }
        KsFilterEntry entry;
        entry.name = listed.referenceString;
        entry.symbolicLink = listed.symbolicLink;
        entry.pdo = listed.pdo;
        // One filter is one device and reference string, whatever the category.
        for (const DeviceInterface& other : all) {
            if (other.enabled && other.pdo == listed.pdo &&
                other.referenceString == listed.referenceString &&
                !entry.HasCategory(other.classGuid)) {
                entry.categories.push_back(other.classGuid);
            }
        }
        filters.push_back(std::move(entry));
    }
    return filters;
}

// Returns the first entry whose name matches exactly, case included, among the filters of that
// category only.
std::optional<KsFilterEntry> KsClient::FindFilter(std::string_view name,
                                                  const GUID& category) const {
    for (KsFilterEntry& entry : Filters(category)) {
        if (entry.name == name) {
            return std::move(entry);
        }
    }
    return std::nullopt;
}

// The open status is passed through as is. The value stays null unless the open succeeded, and the
// new filter takes the entry's name.
KsResult<std::unique_ptr<KsFilter>> KsClient::Open(const KsFilterEntry& entry) {
    OpenResult open = m_process->Open(entry.symbolicLink);
    KsResult<std::unique_ptr<KsFilter>> result;
    result.status = open.status;
    if (NT_SUCCESS(open.status)) {
        result.value = std::make_unique<KsFilter>(
            std::make_shared<UserProcessTransport>(m_process, open.handle), entry.name);
    }
    return result;
}

KsResult<std::unique_ptr<KsFilter>> KsClient::Open(std::string_view name, const GUID& category) {
    std::optional<KsFilterEntry> entry = FindFilter(name, category);
    if (!entry) {
        // The name is not among the enabled filters of this category, so nothing is opened.
        return {STATUS_OBJECT_NAME_NOT_FOUND, nullptr};
    }
    return Open(*entry);
}

// A filter that fails to open or describe adds one line saying so, and the walk goes on with the
// rest. Each filter is closed again at the end of its iteration.
std::string KsClient::DumpAll(const GUID& category) {
    std::string out;
    for (const KsFilterEntry& entry : Filters(category)) {
        auto filter = Open(entry);
        if (!filter.ok()) {
            out +=
                "filter " + entry.name + ": open failed, " + StatusToString(filter.status) + "\n";
            continue;
        }
        auto description = filter.value->Describe();
        if (!description.ok()) {
            out += "filter " + entry.name + ": " + StatusToString(description.status) +
                   " while reading its pins and topology\n";
            continue;
        }
        out += Dump(description.value);
    }
    return out;
}

} // namespace host
