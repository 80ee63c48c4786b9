// The kernel-streaming client that tests and the tool use as an audio stack
// would: find the filters a driver registered, open them, and talk to them
// through KsFilter. Host-only.
#pragma once
#include "ks/host/KsEvent.h"
#include "ks/host/KsFilter.h"
#include "ks/host/KsNames.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class UserProcess;

// One filter as the device-interface table lists it: the interfaces a device
// registered with one reference string, under every category it chose.
struct KsFilterEntry {
    std::string name;         // the reference string: "GlobalTopo", "HeadSetOut00Wave"
    std::string symbolicLink; // the link under the category asked for; opens the filter
    std::vector<GUID> categories;
    PDEVICE_OBJECT pdo = nullptr;

    bool HasCategory(const GUID& category) const;
};

// Carries requests for one handle of a user process (IRP_MJ_DEVICE_CONTROL in the
// calling thread, RequestorMode UserMode); closes the handle when destroyed.
class UserProcessTransport : public KsTransport {
public:
    UserProcessTransport(std::shared_ptr<UserProcess> process, HANDLE handle);
    ~UserProcessTransport() override;

    KsIoStatus DeviceIoControl(ULONG ioControlCode, void* input, ULONG inputLength, void* output,
                               ULONG outputLength) override;
    HANDLE Handle() const { return m_handle; }

private:
    std::shared_ptr<UserProcess> m_process;
    HANDLE m_handle;
};

class KsClient {
public:
    // A client with its own user process.
    KsClient();
    // A client that sends its requests from process (which must outlive it and
    // every filter it opens).
    explicit KsClient(UserProcess& process);
    ~KsClient();
    KsClient(const KsClient&) = delete;
    KsClient& operator=(const KsClient&) = delete;

    UserProcess& Process() { return *m_process; }

    // The enabled filters registered under category, in registration order, each
    // with all the categories its device registered for the same reference string.
    std::vector<KsFilterEntry> Filters(const GUID& category = KSCATEGORY_AUDIO) const;
    // The filter with this reference string (case-sensitive) under category.
    std::optional<KsFilterEntry> FindFilter(std::string_view name,
                                            const GUID& category = KSCATEGORY_AUDIO) const;

    // Opens a filter (IRP_MJ_CREATE on its symbolic link).
    KsResult<std::unique_ptr<KsFilter>> Open(const KsFilterEntry& entry);
    // Finds and opens; STATUS_OBJECT_NAME_NOT_FOUND when no such filter is registered.
    KsResult<std::unique_ptr<KsFilter>> Open(std::string_view name,
                                             const GUID& category = KSCATEGORY_AUDIO);

    // Every filter under category, described and dumped one after another; a
    // filter that cannot be opened or read says so in place.
    std::string DumpAll(const GUID& category = KSCATEGORY_AUDIO);

private:
    std::shared_ptr<UserProcess> m_process;
};

} // namespace host
