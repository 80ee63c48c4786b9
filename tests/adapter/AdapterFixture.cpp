// The adapter suites' bench: test HAL, stream engines, miniports, ASIO recorder, fixture.
#include "AdapterFixture.h"

#include "support/TestMiniports.h"

#include <cstring>

namespace adapter_test {

// Set by SetUp and cleared by TearDown; miniports, engines and the HAL reach the test's settings
// and counters through it, so they must only run while a test is between those two calls.
Bench* g_bench = nullptr;

namespace {

// Pool tags for allocations of test objects and of the adapter.
const ULONG kObjectTag = host::Pool::Tag("Test");
const ULONG kAdapterTag = host::Pool::Tag("PcCr");

// Pins of the test topology filter: one bridge pin per terminal id, enough for every
// engine a test makes.
constexpr ULONG kTopologyPins = 8;

// ---------------------------------------------------------------- filter descriptions

KSDATARANGE_AUDIO g_PcmRange = {{{sizeof(KSDATARANGE_AUDIO),
                                  0,
                                  0,
                                  0,
                                  {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                  {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)},
                                  {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}}},
                                2,
                                16,
                                16,
                                48000,
                                48000};
// The one data range shared by every streaming pin: up to 2 channels, 16 bits only and 48000 Hz
// only.
const PKSDATARANGE g_PcmRanges[] = {&g_PcmRange.DataRange};
// The single standard streaming interface, built by an immediately invoked lambda because the
// struct is filled field by field.
const KSPIN_INTERFACE g_StreamingInterfaces[] = {[] {
    KSPIN_INTERFACE standard = {};
    standard.Set = KSINTERFACESETID_Standard;
    standard.Id = KSINTERFACE_STANDARD_STREAMING;
    return standard;
}()};

// One instance per filter and one globally, sink communication, and the PCM range above.
PCPIN_DESCRIPTOR StreamingPin(KSPIN_DATAFLOW flow) {
    PCPIN_DESCRIPTOR pin = {};
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.InterfacesCount = 1;
    pin.KsPinDescriptor.Interfaces = g_StreamingInterfaces;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = g_PcmRanges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// A filter description and the tables it points to.
struct FilterTables {
    // The vectors own the tables; Seal stores pointers into them, so none may change size after
    // Seal or the filter would point at released storage.
    std::vector<PCPIN_DESCRIPTOR> pins;
    std::vector<PCNODE_DESCRIPTOR> nodes;
    std::vector<PCCONNECTION_DESCRIPTOR> connections;
    std::vector<GUID> categories;
    PCFILTER_DESCRIPTOR filter = {};

    // Fills the counts and pointers from the current vectors; it must run after every table is
    // final.
    void Seal() {
        filter.Version = 0;
        filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        filter.PinCount = static_cast<ULONG>(pins.size());
        filter.Pins = pins.data();
        filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        filter.NodeCount = static_cast<ULONG>(nodes.size());
        filter.Nodes = nodes.data();
        filter.ConnectionCount = static_cast<ULONG>(connections.size());
        filter.Connections = connections.data();
        filter.CategoryCount = static_cast<ULONG>(categories.size());
        filter.Categories = categories.data();
    }
};

// Built on the first call and kept for the rest of the program, so every topology miniport shares
// one description whose pointers stay valid.
const FilterTables& TopologyTables() {
    static const FilterTables* tables = [] {
        auto* t = new FilterTables;
        for (ULONG i = 0; i < kTopologyPins; ++i) {
            t->pins.push_back(TestBridgePin(KSPIN_DATAFLOW_IN));
        }
        // The categories the topology filter is registered under.
        t->categories = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY, GUID_DEVINTERFACE_ENUM_PRIVATE};
        t->Seal();
        return t;
    }();
    return *tables;
}

// Streaming pin 0, bridge pin 1, one DAC or ADC node between them.
const FilterTables& WaveTables(bool capture) {
    // Slot 0 holds the render tables and slot 1 the capture tables, each built on first use and
    // kept afterwards.
    static const FilterTables* tables[2] = {};
    const FilterTables*& slot = tables[capture ? 1 : 0];
    if (slot == nullptr) {
        auto* t = new FilterTables;
        t->pins = {StreamingPin(capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN),
                   TestBridgePin(capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT)};
        // Node 0 is the converter: an ADC for capture, a DAC for render.
        t->nodes = {{0, nullptr, capture ? &KSNODETYPE_ADC : &KSNODETYPE_DAC, nullptr}};
        if (capture) {
            // Capture flows from bridge pin 1 through node 0 (pin 1 in, pin 0 out) to streaming
            // pin 0; render runs from streaming pin 0 through the node to bridge pin 1.
            t->connections = {{PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 0}};
        } else {
            t->connections = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
        }
        t->categories = {KSCATEGORY_AUDIO, capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER,
                         GUID_DEVINTERFACE_ENUM_PRIVATE};
        t->Seal();
        slot = t;
    }
    return *slot;
}

// Passed to CTestEngineWave as a function, so each wave miniport picks its description by
// direction.
const PCFILTER_DESCRIPTOR* WaveDescription(bool capture) {
    return &WaveTables(capture).filter;
}

// ---------------------------------------------------------------- miniports

// The topology miniport: named as the bench says, one bridge pin per terminal id.
class CTestTopology : public CTestNamedTopology {
public:
    // The name is taken from the bench at construction, so a test sets topologyName before the
    // topology miniport is created.
    explicit CTestTopology(PUNKNOWN outer) : CTestNamedTopology(outer, &TopologyTables().filter) {
        SetName(g_bench->topologyName);
    }

    // Nothing to set up: the tables are static and the miniport keeps no port.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) { return STATUS_SUCCESS; }
    // Accepts any pin below kTopologyPins and leaves the value unchanged, so the topology pin used
    // for a connection is the one the wave miniport reported.
    STDMETHODIMP_(NTSTATUS) GetConnectionPin(PULONG pin) {
        return *pin < kTopologyPins ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
};

// ---------------------------------------------------------------- stream engine

// A stream engine that installs a real wave subdevice and its physical connection to
// the topology, as the driver's engines do.
class CTestStreamEngine : public IStreamEngine, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // No outer unknown: the engine is its own object, reference counted by CUnknown.
    CTestStreamEngine(const EngineSetup& setup, ULONG index)
        : CUnknown(nullptr), m_setup(setup), m_index(index) {}
    // Drops the references taken in SetTopology and in CreateWaveSubdevice.
    ~CTestStreamEngine() override {
        if (m_wavePort != nullptr) {
            m_wavePort->Release();
        }
        if (m_topologyPort != nullptr) {
            m_topologyPort->Release();
        }
    }

    STDMETHODIMP_(ULONG) IsCapture() { return m_setup.capture ? 1 : 0; }
    STDMETHODIMP_(ULONG) GetTerminalKind() { return m_setup.kind; }
    // Each name is appended to this engine's history in the bench, so a test sees every rename in
    // order, not only the last.
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR name) {
        m_name = U16(name);
        g_bench->names[m_index].push_back(m_name);
        return STATUS_SUCCESS;
    }
    // Copies at most STREAM_ENGINE_NAME_CCH_MAX characters and then writes the terminator at the
    // stop position, so the caller's buffer must hold one more character than that limit.
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR name) {
        if (name == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        size_t i = 0;
        for (; i < m_name.size() && i < STREAM_ENGINE_NAME_CCH_MAX; ++i) {
            name[i] = static_cast<WCHAR>(m_name[i]);
        }
        name[i] = 0;
        return STATUS_SUCCESS;
    }
    // The engine reports no formats and no audio objects.
    STDMETHODIMP_(ULONG) GetFormatCount() { return 0; }
    STDMETHODIMP_(NTSTATUS) GetFormat(ULONG, PWAVEFORMATEXTENSIBLE) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(ULONG) GetObjectCount() { return 0; }
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG, IUacObject** object) {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // A null creator is refused; the port class is kept for PcNewPort when the subdevice is
    // created.
    STDMETHODIMP_(NTSTATUS) SetMiniportCreator(PFNCREATEWAVEMINIPORT creator, REFCLSID portClass) {
        if (creator == nullptr) {
            return STATUS_NO_SUCH_DEVICE;
        }
        m_creator = creator;
        m_portClass = portClass;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN port, PUNKNOWN miniport) {
        if (port == nullptr || miniport == nullptr) {
            return STATUS_NO_SUCH_DEVICE;
        }
        // The new port gets its reference before the old one is released, so passing the current
        // port again does not free it.
        port->AddRef();
        if (m_topologyPort != nullptr) {
            m_topologyPort->Release();
        }
        m_topologyPort = port;
        // Kept without a reference: the topology port keeps its miniport alive.
        NTSTATUS status =
            miniport->QueryInterface(IID_ISubdeviceName, reinterpret_cast<PVOID*>(&m_topology));
        // QueryInterface added a reference that is dropped at once; m_topology stays usable
        // because the topology port holds the miniport.
        if (NT_SUCCESS(status)) {
            m_topology->Release();
        }
        return status;
    }
    // Every call is counted, even one that fails. With no creator it fails; with the terminal
    // absent it tears down an installed subdevice; with one already installed it does nothing;
    // otherwise it builds one.
    STDMETHODIMP_(NTSTATUS) InstallMiniport(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter) {
        ++g_bench->installs[m_index];
        if (m_creator == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        if (!m_setup.terminalPresent) {
            return m_wavePort != nullptr ? Remove(device) : STATUS_SUCCESS;
        }
        if (m_wavePort != nullptr) {
            return STATUS_SUCCESS;
        }
        return CreateWaveSubdevice(device, irp, adapter);
    }
    // Counted on every call; a failing removeStatus set by the test is returned before any work,
    // leaving an installed subdevice in place.
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT device, PIRP, PUNKNOWN) {
        ++g_bench->removes[m_index];
        if (!NT_SUCCESS(m_setup.removeStatus)) {
            return m_setup.removeStatus;
        }
        return m_wavePort != nullptr ? Remove(device) : STATUS_SUCCESS;
    }
    // The processing and callback entry points only report STATUS_NOT_IMPLEMENTED; SetPowerState
    // and Initialize succeed without doing anything.
    STDMETHODIMP_(NTSTATUS) FindFormat(PWAVEFORMATEX) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetPowerState(POWER_STATE) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessBuffer(PVOID, LONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ProcessEffectNodes(PVOID, LONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunEffectNodes(PVOID, ULONG, ULONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunClientNodesPcm(PVOID, LONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunClientNodes(ULONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunTapNodesPcm(PVOID, LONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunTapNodes(ULONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG) { return STATUS_SUCCESS; }
    // The driver's engines do the three as one step; here they are counted one by one.
    STDMETHODIMP_(NTSTATUS)
    ReinstallMiniport(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter, PCWSTR name) {
        // Stops at the first failure: the name changes only after a successful removal, and
        // installation runs only after the rename.
        NTSTATUS status = RemoveMiniport(device, irp, adapter);
        if (NT_SUCCESS(status)) {
            status = SetName(name);
        }
        return NT_SUCCESS(status) ? InstallMiniport(device, irp, adapter) : status;
    }

private:
    // Each step runs only if every earlier one succeeded, and SetTopology must have run first. The
    // pin comes from the wave miniport and is then checked by the topology miniport. The local
    // references are released at the end whatever the outcome; only m_wavePort keeps one.
    NTSTATUS CreateWaveSubdevice(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter) {
        if (m_topology == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        PPORT port = nullptr;
        PUNKNOWN miniport = nullptr;
        ISubdeviceName* naming = nullptr;
        PWSTR name = nullptr;
        ULONG pin = 0;
        NTSTATUS status = PcNewPort(&port, m_portClass);
        if (NT_SUCCESS(status)) {
            // The engine index lets the creator build a wave miniport for this particular engine.
            status = m_creator(&miniport, m_portClass, nullptr, NonPagedPoolNx, m_index);
        }
        if (NT_SUCCESS(status)) {
            status = port->Init(device, irp, miniport, adapter, nullptr);
        }
        if (NT_SUCCESS(status)) {
            status =
                miniport->QueryInterface(IID_ISubdeviceName, reinterpret_cast<PVOID*>(&naming));
        }
        if (NT_SUCCESS(status)) {
            status = naming->GetSubdeviceName(&name);
        }
        if (NT_SUCCESS(status)) {
            status = naming->GetConnectionPin(&pin);
        }
        if (NT_SUCCESS(status)) {
            status = m_topology->GetConnectionPin(&pin);
        }
        if (NT_SUCCESS(status)) {
            status = PcRegisterSubdevice(device, name, port);
        }
        if (NT_SUCCESS(status)) {
            // Wave pin 1 is the bridge pin of WaveTables; capture connects topology to wave,
            // render wave to topology.
            status = m_setup.capture
                         ? PcRegisterPhysicalConnection(device, m_topologyPort, pin, port, 1)
                         : PcRegisterPhysicalConnection(device, port, 1, m_topologyPort, pin);
        }
        if (NT_SUCCESS(status)) {
            // This QueryInterface takes the reference m_wavePort keeps after the port's local
            // reference is released below; the pin is kept for Remove.
            status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&m_wavePort));
            m_topologyPin = pin;
        }
        if (naming != nullptr) {
            naming->Release();
        }
        if (miniport != nullptr) {
            miniport->Release();
        }
        if (port != nullptr) {
            port->Release();
        }
        return status;
    }

    // Callers check m_wavePort first. The connection is unregistered in the same direction it was
    // registered. m_wavePort is released only when both unregistrations succeed, so after a
    // failure it stays installed and a later removal can try again.
    NTSTATUS Remove(PDEVICE_OBJECT device) {
        PUNKNOWN from = m_setup.capture ? m_topologyPort : m_wavePort;
        PUNKNOWN to = m_setup.capture ? m_wavePort : m_topologyPort;
        ULONG fromPin = m_setup.capture ? m_topologyPin : 1;
        ULONG toPin = m_setup.capture ? 1 : m_topologyPin;
        PUNREGISTERPHYSICALCONNECTION connection = nullptr;
        PUNREGISTERSUBDEVICE subdevice = nullptr;
        NTSTATUS status = from->QueryInterface(IID_IUnregisterPhysicalConnection,
                                               reinterpret_cast<PVOID*>(&connection));
        if (NT_SUCCESS(status)) {
            status = m_wavePort->QueryInterface(IID_IUnregisterSubdevice,
                                                reinterpret_cast<PVOID*>(&subdevice));
        }
        if (NT_SUCCESS(status)) {
            status = connection->UnregisterPhysicalConnection(device, from, fromPin, to, toPin);
        }
        if (NT_SUCCESS(status)) {
            status = subdevice->UnregisterSubdevice(device, m_wavePort);
        }
        if (subdevice != nullptr) {
            subdevice->Release();
        }
        if (connection != nullptr) {
            connection->Release();
        }
        if (NT_SUCCESS(status)) {
            m_wavePort->Release();
            m_wavePort = nullptr;
        }
        return status;
    }

    EngineSetup m_setup;
    ULONG m_index;
    std::u16string m_name;
    PFNCREATEWAVEMINIPORT m_creator = nullptr;
    GUID m_portClass = {};
    PUNKNOWN m_topologyPort = nullptr;
    ISubdeviceName* m_topology = nullptr;
    PUNKNOWN m_wavePort = nullptr;
    ULONG m_topologyPin = 0;
};

STDMETHODIMP_(NTSTATUS)
CTestStreamEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IStreamEngine)) {
        *object = static_cast<IStreamEngine*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- HAL

// The HAL's one audio object: it counts the times its values are sent to the device.
class CCountingObject : public CUacObject {
public:
    // The single object ConfigureDevice adds, typed as an output terminal.
    CCountingObject() : CUacObject(nullptr, 0, UAC_OBJECT_TYPE_OUTPUT_TERMINAL) {}
    // Counts each time its values are sent, so tests can check how often the HAL applies them.
    STDMETHODIMP_(NTSTATUS) ApplyToDevice() {
        ++g_bench->applies;
        return STATUS_SUCCESS;
    }
};

// The test's adapter: a CAudioHal whose configuration builds the bench's engines and
// whose IAsioPrivate is the bench's recorder.
class CTestAdapterHal : public CAudioHal, public IAsioPrivate {
public:
    // TearDown expects halsAlive back at zero once the device is gone.
    CTestAdapterHal() : CAudioHal(nullptr) {
        ++g_bench->halsCreated;
        ++g_bench->halsAlive;
    }
    ~CTestAdapterHal() override { --g_bench->halsAlive; }

    // The IUnknown methods forward to the outer unknown, so a pointer obtained as IAsioPrivate
    // shares the reference count of the whole object.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) {
        return GetOuterUnknown()->QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() { return GetOuterUnknown()->Release(); }
    // The base class is asked first; IAsioPrivate is answered only when the base refuses it and
    // the caller gave an output pointer.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
        NTSTATUS status = CAudioHal::NonDelegatingQueryInterface(iid, object);
        if (NT_SUCCESS(status) || object == nullptr || !IsEqualGUID(iid, IID_IAsioPrivate)) {
            return status;
        }
        *object = static_cast<IAsioPrivate*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }

    // A configureStatus set by the test fails configuration before anything is built.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() {
        if (!NT_SUCCESS(g_bench->configureStatus)) {
            return g_bench->configureStatus;
        }
        auto* object = new (NonPagedPoolNx, kObjectTag) CCountingObject();
        if (object == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The local reference covers the AddObject call and is dropped after it, leaving whatever
        // reference AddObject keeps.
        object->AddRef();
        NTSTATUS status = AddObject(object);
        object->Release();
        // Engines are created in bench order, so engine i uses bench.engines[i] and the i-th
        // entries of names, installs and removes; the loop stops at the first failing
        // AddStreamEngine.
        for (ULONG i = 0; NT_SUCCESS(status) && i < g_bench->engines.size(); ++i) {
            auto* engine =
                new (NonPagedPoolNx, kObjectTag) CTestStreamEngine(g_bench->engines[i], i);
            if (engine == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            engine->AddRef();
            status = AddStreamEngine(engine);
            engine->Release();
        }
        return status;
    }

    // Each engine has its own record: only the bench's ASIO engines carry the bit.
    STDMETHODIMP_(NTSTATUS) GetEngineCapabilities(ULONG index, PAUDIO_FEATURE_CAPS caps) {
        // The record is cleared first, so engines without the ASIO flag, and indexes beyond the
        // bench's list, report no stream flags.
        if (caps == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *caps = {};
        if (index < g_bench->engines.size() && g_bench->engines[index].asio) {
            caps->StreamFlags = AUDIO_STREAM_FLAG_ASIO;
        }
        return STATUS_SUCCESS;
    }
    // Both calls are counted; Stop then runs the real HAL stop.
    STDMETHODIMP_(NTSTATUS) WaitForDeviceReady() {
        ++g_bench->waits;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Stop() {
        ++g_bench->stops;
        return CAudioHal::Stop();
    }

    // IAsioPrivate: records, then answers as the ASIO operations do.
    STDMETHODIMP_(NTSTATUS) Open(PFILE_OBJECT fileObject) { return Record("Open", fileObject); }
    // Always fails, without recording.
    STDMETHODIMP_(NTSTATUS) Reserved() { return STATUS_UNSUCCESSFUL; }
    STDMETHODIMP_(NTSTATUS) Close(PFILE_OBJECT fileObject) { return Record("Close", fileObject); }
    // The call is recorded with the incoming length before any check. A zero length gets the
    // needed size and STATUS_BUFFER_OVERFLOW, a short one the needed size and
    // STATUS_BUFFER_TOO_SMALL; "Test" needs 5 bytes with its terminator.
    STDMETHODIMP_(NTSTATUS) GetDriverName(PFILE_OBJECT fileObject, PCHAR name, PULONG length) {
        NTSTATUS status = Record("GetDriverName", fileObject, {.length = *length});
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const std::string& text = Asio().driverName;
        ULONG needed = static_cast<ULONG>(text.size() + 1);
        if (*length == 0) {
            *length = needed;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (*length < needed) {
            *length = needed;
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(name, text.c_str(), needed);
        *length = needed;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetChannelCounts(PFILE_OBJECT fileObject, PVOID counts, ULONG length) {
        NTSTATUS status = Record("GetChannelCounts", fileObject, {.length = length});
        // Only an exact 16-byte buffer, four ULONGs, is accepted, after the call has been
        // recorded.
        if (NT_SUCCESS(status) && (length != 16 || counts == nullptr)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            const ULONG values[4] = {2, 4, 2, 0};
            memcpy(counts, values, sizeof(values));
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) GetChannelInfo(PFILE_OBJECT fileObject, PVOID info, ULONG length) {
        // The channel number is read from the first four bytes before recording, so the record
        // holds which channel was asked for.
        ULONG channel = info != nullptr && length >= 4 ? *static_cast<PULONG>(info) : 0;
        NTSTATUS status =
            Record("GetChannelInfo", fileObject, {.length = length, .value = channel});
        // Only an exact 52-byte record is accepted; the type goes at offset 16 and a 19-byte name,
        // terminator included, at offset 20.
        if (NT_SUCCESS(status) && (length != 52 || info == nullptr)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            auto* bytes = static_cast<PUCHAR>(info);
            const LONG type = 16;
            memcpy(bytes + 16, &type, sizeof(type));
            memcpy(bytes + 20, "HeadSetOut00_01 ch", 19);
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) SetEventHandle(PFILE_OBJECT fileObject, PHANDLE event) {
        // The event handle is stored as an integer so tests can compare it with the one they
        // passed.
        return Record("SetEventHandle", fileObject, {.handle = reinterpret_cast<ULONG64>(*event)});
    }
    STDMETHODIMP_(NTSTATUS) ReleaseEventHandle(PFILE_OBJECT fileObject) {
        return Record("ReleaseEventHandle", fileObject);
    }
    STDMETHODIMP_(NTSTATUS) QueryInUse(PFILE_OBJECT fileObject, PULONG inUse) {
        NTSTATUS status = Record("QueryInUse", fileObject);
        // On success the operation always reports in use.
        if (NT_SUCCESS(status)) {
            *inUse = 1;
        }
        return status;
    }
    // Both tables are fixed records answered through Answer's size-query rules.
    STDMETHODIMP_(NTSTATUS) GetSampleTypes(PFILE_OBJECT fileObject, PVOID types, PULONG length) {
        const ULONG values[4] = {16, 2, 16, 17};
        return Answer("GetSampleTypes", fileObject, types, length, values, sizeof(values));
    }
    STDMETHODIMP_(NTSTATUS) GetBufferSizes(PFILE_OBJECT fileObject, PVOID sizes, PULONG length) {
        const ULONG values[10] = {4, 8, 4, 6, 8, 10, 20, 30, 40, 50};
        return Answer("GetBufferSizes", fileObject, sizes, length, values, sizeof(values));
    }
    STDMETHODIMP_(NTSTATUS) SetSampleType(PFILE_OBJECT fileObject, ULONG type) {
        return Record("SetSampleType", fileObject, {.value = type});
    }
    STDMETHODIMP_(NTSTATUS) SetLatency(PFILE_OBJECT fileObject, ULONG index) {
        return Record("SetLatency", fileObject, {.value = index});
    }
    STDMETHODIMP_(NTSTATUS) GetLatencies(PFILE_OBJECT fileObject, PLONG latencies) {
        NTSTATUS status = Record("GetLatencies", fileObject);
        if (NT_SUCCESS(status)) {
            // Fixed latencies, written only when the recorder's status allows.
            latencies[0] = 960;
            latencies[1] = 1920;
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PFILE_OBJECT fileObject, PULONG rate) {
        NTSTATUS status = Record("GetSampleRate", fileObject);
        if (NT_SUCCESS(status)) {
            *rate = 48000;
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) CanSampleRate(PFILE_OBJECT fileObject, PULONG rate) {
        return Record("CanSampleRate", fileObject, {.value = *rate});
    }
    STDMETHODIMP_(NTSTATUS) SetSampleRate(PFILE_OBJECT fileObject, PULONG rate) {
        return Record("SetSampleRate", fileObject, {.value = *rate});
    }
    STDMETHODIMP_(NTSTATUS) GetBufferSize(PFILE_OBJECT fileObject, PLONG sizes) {
        NTSTATUS status = Record("GetBufferSize", fileObject);
        if (NT_SUCCESS(status)) {
            // Four fixed values copied to the caller without any length check.
            const LONG values[4] = {192, 2400, 960, 1};
            memcpy(sizes, values, sizeof(values));
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS)
    CreateBuffers(PFILE_OBJECT fileObject, PVOID request, PVOID addresses, PULONG length) {
        // Records the incoming length, the first ULONG of the request, and whether the caller
        // passed separate input and output buffers.
        NTSTATUS status = Record("CreateBuffers", fileObject,
                                 {.length = *length,
                                  .value = *static_cast<PULONG>(request),
                                  .separateOutput = request != addresses});
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Eight bytes per buffer: a bufferCount of 3 needs 24 bytes; a short length fails without
        // being updated.
        ULONG needed = Asio().bufferCount * static_cast<ULONG>(sizeof(ULONG64));
        if (*length < needed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        for (ULONG i = 0; i < Asio().bufferCount; ++i) {
            // Addresses are kAddressBase plus the buffer index, so a test can tell which buffer
            // each came from.
            ULONG64 address = AsioRecorder::kAddressBase + i;
            memcpy(static_cast<PUCHAR>(addresses) + i * sizeof(ULONG64), &address, sizeof(address));
        }
        *length = needed;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DisposeBuffers(PFILE_OBJECT fileObject) {
        return Record("DisposeBuffers", fileObject);
    }
    STDMETHODIMP_(NTSTATUS) Start(PFILE_OBJECT fileObject, PHANDLE event) {
        return Record("Start", fileObject, {.handle = reinterpret_cast<ULONG64>(*event)});
    }
    STDMETHODIMP_(NTSTATUS) Stop(PFILE_OBJECT fileObject, PIRP irp) {
        NTSTATUS status = Record("Stop", fileObject);
        // With pendStop set, the IRP is marked pending and kept in the recorder's pendingStop, and
        // the call returns STATUS_PENDING.
        if (NT_SUCCESS(status) && Asio().pendStop) {
            IoMarkIrpPending(irp);
            Asio().pendingStop = irp;
            return STATUS_PENDING;
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) CanDoIoFormat(PFILE_OBJECT fileObject, PULONG format) {
        return Record("CanDoIoFormat", fileObject, {.value = *format});
    }
    STDMETHODIMP_(NTSTATUS) SetIoFormat(PFILE_OBJECT fileObject, PULONG format) {
        return Record("SetIoFormat", fileObject, {.value = *format});
    }
    STDMETHODIMP_(NTSTATUS) GetIoFormat(PFILE_OBJECT fileObject, PULONG format) {
        NTSTATUS status = Record("GetIoFormat", fileObject);
        if (NT_SUCCESS(status)) {
            *format = 1;
        }
        return status;
    }

private:
    static AsioRecorder& Asio() { return g_bench->asio; }

    // Every operation is logged before any argument check, and its result is the recorder's
    // status, so setting that status fails each operation after it is recorded.
    static NTSTATUS Record(const char* operation, PFILE_OBJECT fileObject, AsioCall call = {}) {
        call.operation = operation;
        call.fileObject = fileObject;
        Asio().calls.push_back(call);
        return Asio().status;
    }

    // A record of fixed size written when the length holds it, with the size-query
    // answers of the ASIO operations.
    static NTSTATUS Answer(const char* operation, PFILE_OBJECT fileObject, PVOID out, PULONG length,
                           const void* record, ULONG size) {
        NTSTATUS status = Record(operation, fileObject, {.length = *length});
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A null buffer or zero length gets the record size and STATUS_BUFFER_OVERFLOW; a short
        // length gets STATUS_BUFFER_TOO_SMALL with the length left as given. GetBufferSizes, for
        // example, needs 40 bytes.
        if (out == nullptr || *length == 0) {
            *length = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (*length < size) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(out, record, size);
        *length = size;
        return STATUS_SUCCESS;
    }
};

} // namespace

// All other setup fields keep their defaults.
EngineSetup Render(ULONG kind, bool asio) {
    EngineSetup setup;
    setup.kind = kind;
    setup.asio = asio;
    return setup;
}

EngineSetup Capture(ULONG kind, bool asio) {
    EngineSetup setup = Render(kind, asio);
    setup.capture = true;
    return setup;
}

// Searches from the end, so it returns the newest call of that operation; the pointer goes stale
// once more calls are recorded.
const AsioCall* AsioRecorder::Last(const std::string& operation) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->operation == operation) {
            return &*it;
        }
    }
    return nullptr;
}

size_t AsioRecorder::Count(const std::string& operation) const {
    size_t count = 0;
    for (const AsioCall& call : calls) {
        count += call.operation == operation ? 1 : 0;
    }
    return count;
}

// Returns the IAudioHal face holding one reference, which the caller owns.
NTSTATUS CreateTestAdapter(PUNKNOWN* unknown) {
    auto* hal = new (NonPagedPoolNx, kAdapterTag) CTestAdapterHal();
    if (hal == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IAudioHal* face = hal;
    face->AddRef();
    *unknown = face;
    return STATUS_SUCCESS;
}

NTSTATUS CreateTestTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool) {
    // The miniport is aggregated under outer; the cast picks the IMiniportTopology base as the
    // IUnknown handed back.
    auto* miniport = new (pool, kObjectTag) CTestTopology(outer);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<IMiniportTopology*>(miniport);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CreateTestWave(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool, ULONG index) {
    // The index selects which engine's wave miniport this is, and WaveDescription supplies its
    // filter tables.
    auto* miniport = new (pool, kObjectTag) CTestEngineWave(outer, index, WaveDescription);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<IMiniportWaveCyclic*>(miniport);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// Each code unit at or above 0x80 becomes '?', so u"é" yields "?".
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

std::u16string U16(const WCHAR* text) {
    std::u16string out;
    // A null pointer yields an empty string.
    for (; text != nullptr && *text != 0; ++text) {
        out += static_cast<char16_t>(*text);
    }
    return out;
}

// ---------------------------------------------------------------- fixtures

void AdapterTest::SetUp() {
    // The bench is reset and published before the creators are swapped, so the driver's adapter,
    // topology and wave objects are the test ones from the first call; the PnP manager is created
    // last.
    bench = Bench{};
    g_bench = &bench;
    g_AdapterCreators.CreateAdapterObject = CreateTestAdapter;
    g_AdapterCreators.CreateMiniportTopology = CreateTestTopology;
    g_AdapterCreators.CreateMiniportWaveCyclic = CreateTestWave;
    pnp = std::make_unique<host::PnpManager>();
}

void AdapterTest::TearDown() {
    // Removes what is still plugged and unloads the driver.
    pnp.reset();
    // Checked after the PnP manager is gone, once every device has been removed.
    EXPECT_EQ(bench.halsAlive, 0) << "the adapter outlived its device";
    AdapterRestoreDefaultCreators();
    g_bench = nullptr;
}

NTSTATUS AdapterTest::LoadDriver() {
    return pnp->LoadDriver(DriverEntry, "globaltopo", &driver);
}

NTSTATUS AdapterTest::Plug() {
    // Per-engine records are sized to the engine list here, so tests must fill bench.engines
    // before plugging.
    bench.names.assign(bench.engines.size(), {});
    bench.installs.assign(bench.engines.size(), 0);
    bench.removes.assign(bench.engines.size(), 0);
    host::DeviceNodeConfig config;
    config.instanceId = "USB\\VID_1234&PID_5678\\0001";
    config.hardwareIds = {"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"};
    config.surpriseRemovalOK = false;
    // The node's ids are fixed, and surprise removal is not allowed.
    node = pnp->CreateNode(config);
    if (node == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return pnp->AddDevice(node, driver);
}

NTSTATUS AdapterTest::Start() {
    return pnp->Start(node);
}

// Each ASSERT leaves only this helper on failure; the calling test goes on unless it checks for a
// fatal failure.
void AdapterTest::LoadPlugAndStart() {
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
}

NTSTATUS AdapterTest::Remove() {
    return pnp->Remove(node);
}

PADAPTER_EXTENSION AdapterTest::Extension() const {
    // Null until a device has been plugged.
    return node != nullptr ? AdapterGetExtension(node->Top()) : nullptr;
}

// Lists the names of the kernel streaming filters registered under the category.
std::vector<std::string> AdapterTest::FilterNames(const GUID& category) const {
    host::KsClient client;
    std::vector<std::string> names;
    for (const host::KsFilterEntry& entry : client.Filters(category)) {
        names.push_back(entry.name);
    }
    return names;
}

std::optional<host::DeviceInterface> AdapterTest::Interface(const GUID& classGuid) const {
    // Returns the first interface of the class whose reference string is one of the two private
    // names.
    for (const host::DeviceInterface& entry : host::DeviceInterfaces(classGuid)) {
        std::string ref = entry.referenceString;
        if (ref == "OVASIOPrivateInterface" || ref == "OVEnumPrivateInterface") {
            return entry;
        }
    }
    return std::nullopt;
}

void AsioTest::StartAndOpen(bool caller32Bit) {
    // Two ASIO render engines and one capture engine, all headsets.
    bench.engines = {Render(TERMINAL_KIND_HEADSET, true), Render(TERMINAL_KIND_HEADSET, true),
                     Capture(TERMINAL_KIND_HEADSET)};
    LoadPlugAndStart();
    std::optional<host::DeviceInterface> asio = Interface(GUID_DEVINTERFACE_ASIO_PRIVATE);
    // The interface must exist and be enabled before the process opens its symbolic link.
    ASSERT_TRUE(asio.has_value() && asio->enabled) << "ASIO interface not enabled";
    process = std::make_unique<host::UserProcess>(caller32Bit);
    // The process is created 32-bit or 64-bit as asked, so tests can exercise both caller sizes.
    host::OpenResult opened = process->Open(asio->symbolicLink);
    ASSERT_EQ(opened.status, STATUS_SUCCESS) << "opening " << asio->symbolicLink;
    handle = opened.handle;
}

host::IoctlResult AsioTest::Ioctl(ULONG code, const std::vector<uint8_t>& input,
                                  ULONG outputLength) {
    return process->DeviceIoControl(handle, code, input, outputLength);
}

void AsioTest::TearDown() {
    // The handle is closed before the device is removed, so the driver sees the close while the
    // device still exists.
    if (process != nullptr && handle != nullptr) {
        process->Close(handle);
    }
    process.reset();
    AdapterTest::TearDown();
}

} // namespace adapter_test
