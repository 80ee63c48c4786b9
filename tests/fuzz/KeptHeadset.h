// The driver started on the simulated headset and kept from one input to the next, for
// the fuzz targets whose inputs act on a started device (status events, KS requests,
// pin creation): a start and a removal cost many times what an input does, so they
// happen only when an input leaves the device in a state the next must not see.
//
// Every input starts from the state right after the start. An input that may have
// changed it (the target says so) is followed by a reset: the status messages it left
// queued reach the driver, the headset's settable state goes back to what it was after
// the start, the driver is told of every unit and terminal that changed through status
// interrupts and reads them again, and the registry goes back as it was. The target's
// session (its handles, a running pin) is opened again when the driver replaced the
// filter it was on. The driver must then answer the state probes (its nodes' controls,
// its jacks and output types, the filters it registers, its system threads) exactly as
// it did after the start; when it does not, the start is taken down and the next input
// gets a fresh one. Pool that an input allocated and that is still held is kept with
// the start when the pool as a whole is as large as before the input (the driver made
// the same objects again); otherwise the start is taken down and the fuzz main reports
// what is left. Pool left after the start is taken down stops the run. Host code.
#pragma once
#include "sim/BrandedHeadset.h"

#include "kernel/host/HostRegistry.h"
#include "ks/host/KsClient.h"
#include "usb/host/UsbBus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

// What a target keeps open on a start (a KS client, filter handles, a running pin).
// Closed before the start is taken down.
class BenchSession {
public:
    virtual ~BenchSession() = default;
    // Whether it still works after a reset (a pin whose filter the driver made again
    // does not); one that does not is opened again.
    virtual bool Alive() { return true; }
};

// A KS client with every filter the driver registers open, for the targets whose
// requests go to the filters; one whose handles the driver no longer answers (it
// replaced a filter) is opened again.
class FilterHandles : public BenchSession {
public:
    FilterHandles();
    bool Alive() override;

    host::KsClient& Client() { return m_client; }
    size_t FilterCount() const { return m_filters.size(); }
    host::KsFilter& Filter(size_t index) { return *m_filters[index]; }

private:
    host::KsClient m_client;
    std::vector<std::unique_ptr<host::KsFilter>> m_filters;
};

// Opens every filter the client finds; those that do not open are left out.
std::vector<std::unique_ptr<host::KsFilter>> OpenEveryFilter(host::KsClient& client);

class KeptHeadset {
public:
    using OpenSession = std::function<std::unique_ptr<BenchSession>(KeptHeadset& bench)>;

    // The bench of this process.
    static KeptHeadset& Get();

    // Before an input's pool mark (FuzzPrepare): starts the driver when no start is
    // kept, then has `open` make the target's session when none is kept (and again
    // whenever the session has to be opened anew).
    void Prepare(OpenSession open);

    // Runs one input on the kept start. `input` returns true when it may have changed
    // the device's or the driver's state (a set request, a device event); the bench then
    // resets it. Nothing runs when the start failed.
    template <class Session> void Run(const std::function<bool(Session&)>& input) {
        RunInput([&](BenchSession& session) { return input(static_cast<Session&>(session)); });
    }

    // The session is closed after this input and opened again (a pin the input left in
    // another state). The start stays.
    void ReopenSession() { m_reopen = true; }

    bool Started() const { return m_port != nullptr; }
    sim::BrandedHeadset& Headset() { return *m_headset; }

private:
    KeptHeadset() = default;

    struct Probe;
    using Answers = std::vector<std::pair<NTSTATUS, std::vector<uint8_t>>>;

    void Start();
    void TakeDown();
    void RunInput(const std::function<bool(BenchSession&)>& input);
    // Puts the headset, the driver and the registry back as they were after the start;
    // false when the input's status messages do not get through.
    bool Reset();
    // Has the driver read these units and terminals of the headset again through status
    // interrupts, then puts the registry back; false when the messages do not get through.
    bool Reread(const std::vector<uint8_t>& entities);
    // Whether the driver answers the probes as after the start, reading every unit and
    // terminal again when it does not at first.
    bool BackAtStart();
    // Lets status messages already queued reach the driver; false when they do not.
    bool DeliverStatusMessages();
    void FindProbes();
    Answers AskProbes();

    std::unique_ptr<host::PnpManager> m_pnp;
    std::unique_ptr<host::UsbBus> m_bus;
    std::shared_ptr<sim::BrandedHeadset> m_headset;
    host::UsbPort* m_port = nullptr;
    uint64_t m_startMark = 0;
    bool m_startFailed = false;

    // What the state after the start is compared with and put back from.
    sim::BrandedHeadset::State m_headsetState;
    host::RegistrySnapshot m_registry;
    std::unique_ptr<host::KsClient> m_client;
    std::vector<std::unique_ptr<host::KsFilter>> m_filters;
    std::vector<Probe> m_probes;
    Answers m_startAnswers;

    OpenSession m_open;
    std::unique_ptr<BenchSession> m_session;
    bool m_reopen = false;
};

} // namespace fuzz
