// The kept start (KeptDevice.h): the devices it runs on, bringing it up and down, the
// reset after an input, and the probes that tell whether the driver is back where it
// started.
#include "KeptDevice.h"
#include "DriverBench.h"
#include "FuzzTarget.h"

#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"
#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"
#include "portcls/host/HostPortCls.h"
#include "sim/BrandedHeadset.h"

#include <ksmedia.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {

using sim::BrandedHeadset;

class Headset : public KeptModel {
public:
    std::shared_ptr<sim::Uac1Device> Make() override { return std::make_shared<BrandedHeadset>(); }
    bool Generic() const override { return false; }
    void Save(sim::Uac1Device& device) override {
        m_state = static_cast<BrandedHeadset&>(device).SaveState();
    }
    std::vector<uint8_t> Restore(sim::Uac1Device& device) override {
        return static_cast<BrandedHeadset&>(device).RestoreState(m_state);
    }
    std::vector<uint8_t> Entities() const override { return m_state.Entities(); }

private:
    BrandedHeadset::State m_state;
};

class GenericFunction : public KeptModel {
public:
    explicit GenericFunction(std::function<std::shared_ptr<sim::Uac1Device>()> make)
        : m_make(std::move(make)) {}
    std::shared_ptr<sim::Uac1Device> Make() override { return m_make(); }
    bool Generic() const override { return true; }
    void Save(sim::Uac1Device& device) override { m_state = device.SaveFunctionState(); }
    std::vector<uint8_t> Restore(sim::Uac1Device& device) override {
        return device.RestoreFunctionState(m_state);
    }
    std::vector<uint8_t> Entities() const override {
        std::vector<uint8_t> entities;
        for (const auto& [key, value] : m_state.controls) {
            entities.push_back(std::get<0>(key));
        }
        for (const auto& [unit, input] : m_state.selections) {
            entities.push_back(unit);
        }
        for (const auto& [unit, memory] : m_state.memory) {
            entities.push_back(unit);
        }
        std::sort(entities.begin(), entities.end());
        entities.erase(std::unique(entities.begin(), entities.end()), entities.end());
        return entities;
    }

private:
    std::function<std::shared_ptr<sim::Uac1Device>()> m_make;
    sim::Uac1Device::FunctionState m_state;
};

// The status endpoint is polled every 8 ms; a message and the requests it leads to are
// done by the next poll. (Looking sooner lets the driver still be at work on some
// messages when the probes ask, and the start is given up for nothing.)
constexpr int64_t kStatusPollMs = 8;
// Polls a reset waits for queued status messages before it gives the start up.
constexpr int kMostPollsToDeliver = 64;

// The controls a probe reads on every node of the topology filter, per channel.
const ULONG kNodeControls[] = {
    KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_AUDIO_MUTE,       KSPROPERTY_AUDIO_BASS,
    KSPROPERTY_AUDIO_MID,         KSPROPERTY_AUDIO_TREBLE,     KSPROPERTY_AUDIO_AGC,
    KSPROPERTY_AUDIO_LOUDNESS,    KSPROPERTY_AUDIO_MUX_SOURCE, KSPROPERTY_AUDIO_BASS_BOOST,
};
// Room for any answer a probe reads.
constexpr ULONG kProbeValueBytes = 256;

} // namespace

std::unique_ptr<KeptModel> HeadsetModel() {
    return std::make_unique<Headset>();
}

std::unique_ptr<KeptModel> GenericModel(std::function<std::shared_ptr<sim::Uac1Device>()> make) {
    return std::make_unique<GenericFunction>(std::move(make));
}

// One request whose answer belongs to the state: a GET on an open filter of the bench.
struct KeptDevice::Probe {
    size_t filter;
    GUID set;
    ULONG id;
    host::KsTarget target;
    std::vector<uint8_t> instance;
};

std::vector<std::unique_ptr<host::KsFilter>> OpenEveryFilter(host::KsClient& client) {
    std::vector<std::unique_ptr<host::KsFilter>> filters;
    for (const host::KsFilterEntry& entry : client.Filters()) {
        auto opened = client.Open(entry);
        if (opened.ok()) {
            filters.push_back(std::move(opened.value));
        }
    }
    return filters;
}

FilterHandles::FilterHandles() : m_filters(OpenEveryFilter(m_client)) {}

bool FilterHandles::Alive() {
    for (const auto& filter : m_filters) {
        if (!filter->PinCount().ok()) {
            return false;
        }
    }
    return true;
}

KeptDevice::KeptDevice(std::unique_ptr<KeptModel> model) : m_model(std::move(model)) {}

KeptDevice& KeptDevice::Get(const std::function<std::unique_ptr<KeptModel>()>& model) {
    static KeptDevice* bench = new KeptDevice(model());
    return *bench;
}

void KeptDevice::Prepare(OpenSession open) {
    m_open = std::move(open);
    if (m_port == nullptr) {
        Start();
    }
    if (m_port != nullptr && m_session == nullptr) {
        m_session = m_open(*this);
    }
    if (m_port != nullptr && m_startAnswers.empty()) {
        // With the session open: a running pin has the threads it runs on.
        m_startAnswers = AskProbes();
    }
    if (m_bus != nullptr) {
        // Nothing reads the traffic or the audio of earlier inputs.
        m_bus->Log().Clear();
        m_device->ClearStreams();
    }
}

// Loads the driver through its DriverEntry and plugs a new device, from an empty
// registry and PortCls, then lets the start settle and records the state it left.
void KeptDevice::Start() {
    m_startMark = host::Pool::Mark();
    ResetHostForLoad(m_model->Generic());
    m_pnp = std::make_unique<host::PnpManager>();
    m_bus = std::make_unique<host::UsbBus>(*m_pnp);
    // The traffic log would only grow: nothing reads it here.
    m_bus->Log().SetLogIsochronous(false);
    m_device = m_model->Make();
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = m_pnp->LoadDriver(DriverEntry, "globaltopo", &driver);
    if (NT_SUCCESS(status)) {
        m_port = m_bus->Plug(m_device, driver, &status);
    }
    if (!NT_SUCCESS(status) || m_port == nullptr) {
        m_port = nullptr;
        TakeDown();
        return;
    }
    host::Clock::AdvanceMs(2 * kStatusPollMs);
    m_model->Save(*m_device);
    m_registry = host::Registry::Snapshot();
    m_client = std::make_unique<host::KsClient>();
    FindProbes();
}

// Closes the session and the bench's handles, removes the device and unloads the
// driver. Pool still allocated then was left by the start or by an input that ran on
// it: the run stops there, as for any input that leaks.
void KeptDevice::TakeDown() {
    m_session.reset();
    m_reopen = false;
    m_probes.clear();
    m_startAnswers.clear();
    m_filters.clear();
    m_client.reset();
    m_bus.reset();
    m_pnp.reset();
    m_device.reset();
    m_port = nullptr;
    AbortOnPoolLeftSince(m_startMark);
}

void KeptDevice::RunInput(const std::function<bool(BenchSession&)>& input) {
    if (m_port == nullptr || m_session == nullptr) {
        return;
    }
    host::PoolUsage before = host::Pool::Usage();
    uint64_t mark = host::Pool::Mark();
    bool changed = input(*m_session);
    bool kept = !m_powerFailed && (!changed || Reset());
    m_powerFailed = false;
    if (kept && (m_reopen || !m_session->Alive())) {
        m_session.reset();
        m_session = m_open(*this);
        kept = m_session != nullptr;
    }
    m_reopen = false;
    kept = kept && (!changed || BackAtStart());
    // Pool the input allocated and nothing freed: either the same objects made again
    // (the pool as a whole is as it was) or state a later input would see, or a leak,
    // which the removal leaves for the fuzz main to report.
    kept = kept && KeepPoolOfInput(mark, before);
    if (!kept) {
        TakeDown();
    }
}

bool KeptDevice::PowerCycle() {
    host::DeviceNode* node = m_port->Node();
    m_powerFailed = node == nullptr || !NT_SUCCESS(m_pnp->SetDevicePower(node, PowerDeviceD3)) ||
                    !NT_SUCCESS(m_pnp->SetDevicePower(node, PowerDeviceD0));
    return !m_powerFailed;
}

bool KeptDevice::DeliverStatusMessages() {
    for (int poll = 0; poll < kMostPollsToDeliver; ++poll) {
        if (m_device->StatusEndpoint() == 0 ||
            m_device->PendingInterruptData(m_device->StatusEndpoint()) == 0) {
            return true;
        }
        host::Clock::AdvanceMs(kStatusPollMs);
    }
    return false;
}

bool KeptDevice::Reset() {
    if (!DeliverStatusMessages()) {
        return false;
    }
    // A message the driver is still reading finds the device as it started, and the
    // messages that name what changed make it read all of that again.
    return Reread(m_model->Restore(*m_device));
}

bool KeptDevice::Reread(const std::vector<uint8_t>& entities) {
    for (uint8_t entity : entities) {
        m_model->AnnounceChange(*m_device, entity);
    }
    if (!DeliverStatusMessages()) {
        return false;
    }
    host::Clock::AdvanceMs(kStatusPollMs);
    // After the driver read the device again: what it stored while doing so goes too.
    host::Registry::Restore(m_registry);
    return true;
}

bool KeptDevice::BackAtStart() {
    if (AskProbes() == m_startAnswers) {
        return true;
    }
    // The driver may have missed a change the input made and undid on the device: it
    // reads every unit and terminal once more before the start is given up.
    return Reread(m_model->Entities()) && AskProbes() == m_startAnswers;
}

// Opens every filter and keeps the requests whose answers are state: each control of
// each node of the topology filter, per channel, each effect's enable and parameters,
// each pin's jacks, each connector's output types. Requests that fail after the start fail the same
// way later and are left out.
void KeptDevice::FindProbes() {
    m_filters = OpenEveryFilter(*m_client);
    std::vector<Probe> candidates;
    for (size_t f = 0; f < m_filters.size(); ++f) {
        host::KsFilter& filter = *m_filters[f];
        auto pins = filter.PinCount();
        for (ULONG pin = 0; pins.ok() && pin < pins.value; ++pin) {
            candidates.push_back(
                {f, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, host::KsTarget::Pin(pin), {}});
        }
        auto nodes = filter.Nodes();
        for (ULONG node = 0; nodes.ok() && node < nodes.value.size(); ++node) {
            for (ULONG id = 1; id <= 2; ++id) {
                candidates.push_back(
                    {f, KSPROPSETID_OutputTypeSelect, id, host::KsTarget::Node(node), {}});
            }
            // An effect node's enable and its parameters.
            candidates.push_back({f,
                                  KSPROPSETID_Audio,
                                  KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                  host::KsTarget::Node(node),
                                  {}});
            auto parameters =
                filter.GetValue<ULONG>(KSPROPSETID_EffectParameters, 2, host::KsTarget::Node(node));
            if (parameters.ok()) {
                std::vector<uint8_t> range = host::BytesOf(ULONG(0));
                std::vector<uint8_t> count = host::BytesOf(parameters.value);
                range.insert(range.end(), count.begin(), count.end());
                candidates.push_back({f, KSPROPSETID_EffectParameters, 4,
                                      host::KsTarget::Node(node), std::move(range)});
            }
            for (ULONG control : kNodeControls) {
                for (LONG channel = 0; channel < 2; ++channel) {
                    std::vector<uint8_t> instance = host::BytesOf(channel);
                    instance.resize(2 * sizeof(ULONG), 0); // the channel and Reserved
                    candidates.push_back({f, KSPROPSETID_Audio, control, host::KsTarget::Node(node),
                                          std::move(instance)});
                }
            }
        }
    }
    std::vector<bool> probed(m_filters.size());
    for (Probe& probe : candidates) {
        host::KsReply reply = m_filters[probe.filter]->Get(probe.set, probe.id, probe.target,
                                                           probe.instance, kProbeValueBytes);
        if (reply.ok()) {
            probed[probe.filter] = true;
            m_probes.push_back(std::move(probe));
        }
    }
    // A handle kept on a wave filter would keep it alive after the driver replaces it.
    for (size_t f = 0; f < m_filters.size(); ++f) {
        if (!probed[f]) {
            m_filters[f].reset();
        }
    }
}

// The probes' answers, the filters registered and the driver's system threads.
KeptDevice::Answers KeptDevice::AskProbes() {
    Answers answers;
    for (const Probe& probe : m_probes) {
        host::KsReply reply = m_filters[probe.filter]->Get(probe.set, probe.id, probe.target,
                                                           probe.instance, kProbeValueBytes);
        answers.emplace_back(reply.status, std::move(reply.bytes));
    }
    std::string names;
    for (const host::KsFilterEntry& entry : m_client->Filters()) {
        names += entry.name + "\n";
    }
    answers.emplace_back(STATUS_SUCCESS, std::vector<uint8_t>(names.begin(), names.end()));
    answers.emplace_back(STATUS_SUCCESS, host::BytesOf(uint64_t(host::LiveSystemThreadCount())));
    return answers;
}

} // namespace fuzz
