// The driver started on a simulated device and kept from one input to the next, for the
// fuzz targets whose inputs act on a started device (status events, KS requests, pin
// creation, effect parameters): a start and a removal cost many times what an input
// does, so they happen only when an input leaves the device in a state the next must not
// see. The device is the branded headset unless the target names another (KeptModel).
//
// Every input starts from the state right after the start. An input that may have
// changed it (the target says so) is followed by a reset: the status messages it left
// queued reach the driver, the device's settable state goes back to what it was after
// the start, the driver is told of every unit and terminal that changed through status
// interrupts and reads them again, and the registry goes back as it was. The target's
// session (its handles, a running pin) is opened again when the driver replaced the
// filter it was on. The driver must then answer the state probes (its nodes' controls
// and effect parameters, its jacks and output types, the filters it registers, its
// system threads) exactly as it did after the start; when it does not, the start is
// taken down and the next input gets a fresh one. Pool that an input allocated and that
// is still held is kept with the start when the pool as a whole is as large as before
// the input (the driver made the same objects again); otherwise the start is taken down
// and the fuzz main reports what is left. Pool left after the start is taken down stops
// the run. Host code.
#pragma once
#include "sim/Uac1Device.h"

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

// The simulated device a kept start runs on, and how its settable state is saved after
// the start and put back after an input.
class KeptModel {
public:
    virtual ~KeptModel() = default;
    // A new device for each start.
    virtual std::shared_ptr<sim::Uac1Device> Make() = 0;
    // Whether the generic adapter starts it (its HAL factory choosing the family);
    // otherwise the branded adapter.
    virtual bool Generic() const = 0;
    virtual void Save(sim::Uac1Device& device) = 0;
    // Puts the saved state back, with no status interrupt. The units and terminals whose
    // state differed, each once, in ascending order.
    virtual std::vector<uint8_t> Restore(sim::Uac1Device& device) = 0;
    // Every unit and terminal the saved state holds.
    virtual std::vector<uint8_t> Entities() const = 0;
    // Has the device tell the driver that this unit or terminal changed, so that the
    // driver reads it again: a UAC1 status message unless the device speaks another form.
    virtual void AnnounceChange(sim::Uac1Device& device, uint8_t entity) {
        device.SendStatusInterrupt(entity);
    }
};

// The branded headset: its audio function's state and the maker's (registers, terminals).
std::unique_ptr<KeptModel> HeadsetModel();
// A device that `make` gives, started by the generic adapter: its audio function's state
// (controls, selections, unit memory).
std::unique_ptr<KeptModel> GenericModel(std::function<std::shared_ptr<sim::Uac1Device>()> make);

class KeptDevice {
public:
    using OpenSession = std::function<std::unique_ptr<BenchSession>(KeptDevice& bench)>;

    // The bench of this process, on the device `model` gives (at the first call).
    static KeptDevice& Get(const std::function<std::unique_ptr<KeptModel>()>& model = HeadsetModel);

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

    // From an input: takes the device to D3 and back to D0, where the driver resets it and
    // starts the threads it runs again (one that a failed reply ended, say). False when a
    // power request fails; the bench then takes the start down after the input.
    bool PowerCycle();

    bool Started() const { return m_port != nullptr; }
    sim::Uac1Device& Device() { return *m_device; }

private:
    explicit KeptDevice(std::unique_ptr<KeptModel> model);

    struct Probe;
    using Answers = std::vector<std::pair<NTSTATUS, std::vector<uint8_t>>>;

    void Start();
    void TakeDown();
    void RunInput(const std::function<bool(BenchSession&)>& input);
    // Puts the device, the driver and the registry back as they were after the start;
    // false when the input's status messages do not get through.
    bool Reset();
    // Has the driver read these units and terminals of the device again through status
    // interrupts, then puts the registry back; false when the messages do not get through.
    bool Reread(const std::vector<uint8_t>& entities);
    // Whether the driver answers the probes as after the start, reading every unit and
    // terminal again when it does not at first.
    bool BackAtStart();
    // Lets status messages already queued reach the driver; false when they do not.
    bool DeliverStatusMessages();
    void FindProbes();
    Answers AskProbes();

    std::unique_ptr<KeptModel> m_model;
    std::unique_ptr<host::PnpManager> m_pnp;
    std::unique_ptr<host::UsbBus> m_bus;
    std::shared_ptr<sim::Uac1Device> m_device;
    host::UsbPort* m_port = nullptr;
    uint64_t m_startMark = 0;

    // What the state after the start is compared with and put back from (the device's
    // in m_model).
    host::RegistrySnapshot m_registry;
    std::unique_ptr<host::KsClient> m_client;
    std::vector<std::unique_ptr<host::KsFilter>> m_filters;
    std::vector<Probe> m_probes;
    Answers m_startAnswers;

    OpenSession m_open;
    std::unique_ptr<BenchSession> m_session;
    bool m_reopen = false;
    bool m_powerFailed = false;
};

} // namespace fuzz
