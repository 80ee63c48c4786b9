// The bench of the topology suites: audio objects of the test's making (terminals,
// levels, switches, selectors, connectors, effects) in a HAL built on CAudioHal, the
// driver loaded through the host's PnP manager with the real topology miniport as its
// topology creator, and a KS client on the "GlobalTopo" filter.
#pragma once
#include "adapter/AdapterCreators.h"
#include "framework/AudioHal.h"
#include "framework/IUacConnector.h"
#include "framework/IUacEffect.h"
#include "framework/IUacLevel.h"
#include "framework/IUacSelector.h"
#include "framework/IUacSwitch.h"
#include "framework/IUacTerminal.h"
#include "framework/IUacType15.h"
#include "framework/TerminalKind.h"
#include "framework/UacObject.h"
#include "framework/UacObjectType.h"
#include "miniports/IUacTypeNodes.h"
#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostIo.h"
#include "ks/host/KsClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace topology_test {

// Interfaces a test object answers beyond IUacObject.
enum Faces : unsigned {
    kTerminal = 1u << 0,
    kLevel = 1u << 1,
    kSwitch = 1u << 2,
    kSelector = 1u << 3,
    kConnector = 1u << 4,
    kEffect = 1u << 5,
    kType15 = 1u << 6,
    kType20 = 1u << 7,
};

// One audio object of the test HAL, in HAL order.
struct ObjectSetup {
    ULONG id = 0;
    ULONG type = UAC_OBJECT_TYPE_VOLUME;
    std::vector<ULONG> sources;
    unsigned faces = 0;
    ULONG kind = TERMINAL_KIND_STREAM; // terminals
    ULONG channels = 2;                // levels and switches
    LONG maximum = 0;                  // levels, 1/65536 dB
    LONG minimum = -48 * 65536;
    LONG step = 65536;
    std::vector<JACK_RECORD> jacks;     // terminals
    std::vector<ULONG> connectorValues; // connectors
    ULONG parameterCount = 4;           // effects
    GUID nodeType = {};                 // effects; the name of type-20 nodes
};

ObjectSetup InputTerminal(ULONG id, ULONG kind);
ObjectSetup OutputTerminal(ULONG id, ULONG kind, ULONG source);
ObjectSetup Node(ULONG id, ULONG type, std::vector<ULONG> sources);

// What the objects saw: "SetLevel 1 -3932160" (channel, value), "SetValue 0 1"...
using Journal = std::vector<std::string>;

// A test object: answers the faces its setup names and keeps its values in memory, the
// way a control keeps its cache. A channel at or past the channel count is refused.
class CTestObject : public CUacObjectImpl<IUacObject>,
                    public IUacTerminal,
                    public IUacLevel,
                    public IUacSwitch,
                    public IUacSelector,
                    public IUacConnector,
                    public IUacEffect,
                    public IUacType15,
                    public IUacType20 {
public:
    CTestObject(const ObjectSetup& setup, Journal* journal);

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) {
        return GetOuterUnknown()->QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() { return GetOuterUnknown()->Release(); }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object);

    // IUacTerminal
    STDMETHODIMP_(NTSTATUS) GetKind(PULONG kind);
    STDMETHODIMP_(NTSTATUS) GetKindCount(PULONG count);
    STDMETHODIMP_(NTSTATUS) GetKinds(PULONG kinds);
    STDMETHODIMP_(NTSTATUS) SetKind(ULONG kind);
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG count, ULONG index);
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG size, PJACK_RECORD jacks, ULONG index);
    STDMETHODIMP_(NTSTATUS) GetPinCapabilities(PAUDIO_FEATURE_CAPS capabilities);

    // IUacLevel
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG channel, PLONG level);
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG channel, LONG level);
    STDMETHODIMP_(NTSTATUS) GetRange(PLONG maximum, PLONG minimum, PLONG step);
    STDMETHODIMP_(NTSTATUS) GetChannelCount(PULONG count);
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG, LONG, LONG, LONG) { return STATUS_SUCCESS; }

    // IUacSwitch
    STDMETHODIMP_(NTSTATUS) GetValue(ULONG channel, PUCHAR value);
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG channel, UCHAR value);
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG) { return STATUS_SUCCESS; }

    // IUacSelector
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG selection);
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG selection);
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG count);
    STDMETHODIMP_(NTSTATUS) AddListener(ISelectorListener*) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal*) { return STATUS_NOT_IMPLEMENTED; }

    // IUacConnector
    STDMETHODIMP_(NTSTATUS) GetValue(PULONG value);
    STDMETHODIMP_(NTSTATUS) GetValueCount(PULONG count);
    STDMETHODIMP_(NTSTATUS) GetValues(PULONG values);
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG value);
    STDMETHODIMP_(ULONG) IsChanged() { return 0; }
    STDMETHODIMP_(NTSTATUS) ClearChanged() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) AddListener(IConnectorListener*) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG, PCULONG) { return STATUS_SUCCESS; }

    // IUacEffect
    STDMETHODIMP_(NTSTATUS) GetNodeType(GUID* nodeType);
    STDMETHODIMP_(NTSTATUS) SetEnable(UCHAR enable);
    STDMETHODIMP_(NTSTATUS) GetEnable(PUCHAR enable);
    STDMETHODIMP_(NTSTATUS) GetParameterCount(PULONG count);
    STDMETHODIMP_(NTSTATUS) GetParameters(ULONG first, ULONG count, PULONG values);
    STDMETHODIMP_(NTSTATUS) SetParameters(ULONG first, ULONG count, PCULONG values);
    STDMETHODIMP_(NTSTATUS) GetParameterInfo(ULONG, PULONG, PULONG, PULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG) { return STATUS_SUCCESS; }

    // IUacType15: its value is the connector's (GetValue and SetValue serve both).
    STDMETHODIMP_(NTSTATUS) Reserved3() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved4() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved5() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) BindStreamEngine(IStreamEngine*) { return STATUS_NOT_IMPLEMENTED; }

    // IUacType20: the effect's parameters (GetParameterCount, GetParameters, SetParameters
    // and GetParameterInfo serve both) under its name.
    STDMETHODIMP_(NTSTATUS) GetNodeName(GUID* name);

    ObjectSetup setup;
    std::vector<LONG> levels;
    std::vector<UCHAR> switches;
    ULONG selection = 1;
    ULONG connectorValue = 0;
    UCHAR enable = 0;
    std::vector<ULONG> parameters;
    AUDIO_FEATURE_CAPS caps = {};

private:
    void Log(const std::string& entry) { m_journal->push_back(entry); }
    Journal* m_journal;
};

// What the test HAL is built from and what it saw; one per test.
struct Bench {
    std::vector<ObjectSetup> objects;
    Journal journal;
    // The objects as the HAL created them, in HAL order; borrowed while the device lives.
    std::vector<CTestObject*> created;
    class CTopologyTestHal* hal = nullptr;
    int halsAlive = 0;
};

extern Bench* g_bench;

// A description as the client reads it, with node types and connections.
class TopologyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the driver, plugs the device and starts it with the bench's objects.
    NTSTATUS Start();
    // Start, asserting success, and opening "GlobalTopo".
    void StartAndOpen();
    // The settings key of the plugged device's driver (for pin names).
    std::string SettingsPath() const;
    // Plugs the device without starting it (settings can then be seeded).
    NTSTATUS Plug();

    // The HAL reports a changed object on its callback object.
    void NotifyControlChange(ULONG objectId);
    // Any record on the HAL's callback object, as another sender might send it.
    void SendHalRecord(PVOID record);

    CTestObject& Object(size_t halIndex) { return *bench.created.at(halIndex); }

    // The node index a node property reaches object `id` through, found by asking the
    // filter for node types in order is not enough when two nodes share a type, so the
    // fixture reads it from the descriptor PortCls holds.
    ULONG NodeOf(ULONG objectId) const;
    ULONG PinOf(ULONG objectId) const;
    const PCFILTER_DESCRIPTOR* Descriptor() const;

    Bench bench;
    ADAPTER_CREATORS savedCreators = {}; // the driver's creators, put back after the test
    std::unique_ptr<host::PnpManager> pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> filter;
};

std::string GuidText(const GUID& guid);

} // namespace topology_test
