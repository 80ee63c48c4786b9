// The wave suites' test objects: a stream engine whose ICyclicControl lives in memory
// (clients are recorded, notifications are sent by the test or by a timer that plays
// "hardware"), a HAL that lists such engines, a port that counts notifications, and
// the formats and ranges the tests hand to the miniport.
#pragma once
#include "framework/IAudioHal.h"
#include "framework/StreamEngine.h"
#include "miniports/MiniportWaveCyclic.h"
#include "miniports/MiniportWaveCyclicStream.h"
#include "usb/streaming/ICyclicControl.h"
#include "usb/streaming/IStreamContentId.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wave_test {

inline const ULONG kTestTag = host::Pool::Tag("Wvts");
// The frame every OpenClient of the memory engine answers.
constexpr ULONG kOpenFrame = 100;

// WAVEFORMATEXTENSIBLE records as the USB engines keep them.
WAVEFORMATEXTENSIBLE EngineFormat(WORD channels, DWORD rate, WORD bits,
                                  const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM);
// A connection format: KSDATAFORMAT and WAVEFORMATEXTENSIBLE (104 bytes), optionally
// flagged with attributes and followed by a mode attribute list.
std::vector<uint8_t> ConnectFormat(const WAVEFORMATEXTENSIBLE& wave);
std::vector<uint8_t> ConnectFormatWithMode(const WAVEFORMATEXTENSIBLE& wave, const GUID& mode);
// A client's audio range for the intersection.
KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG maxChannels, ULONG minBits,
                              ULONG maxBits, ULONG minRate, ULONG maxRate);

// One client the engine keeps, with what the stream asked of it.
struct MemoryClient {
    CYCLIC_CLIENT record;
    bool open = false;
    ULONG startFrame = 0;
};

// A stream engine with an in-memory client protocol. Client operations are journalled;
// the test sends notifications with the helpers below (types 1, 3 and 4 at
// DISPATCH_LEVEL, as the engine's completions do), or lets the "hardware" timer play:
// every milliseconds-per-URB it completes the oldest transfer and queues a new one
// (render: pulls it from the clients; capture: pushes the pattern).
class CMemoryEngine : public CStreamEngine, public ICyclicControl, public IStreamContentId {
public:
    explicit CMemoryEngine(ULONG streamNumber);
    ~CMemoryEngine();

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
        return GetOuterUnknown()->QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // ICyclicControl: the client protocol in memory.
    STDMETHODIMP_(NTSTATUS)
    RegisterClient(ULONG kind, PWAVEFORMATEXTENSIBLE format, ULONG msPerUrb, ULONG urbCount,
                   PCALLBACK_FUNCTION callback, PVOID context, PCYCLIC_CLIENT* client) override;
    STDMETHODIMP_(NTSTATUS) UnregisterClient(PVOID handle) override;
    STDMETHODIMP_(NTSTATUS)
    StartClient(PVOID handle, ULONG startFrame, PULONG msPerUrb, IDspNode* node) override;
    STDMETHODIMP_(NTSTATUS) StopClient(PVOID handle, IDspNode* node) override;
    STDMETHODIMP_(NTSTATUS) OpenClient(PVOID handle, PULONG msPerUrb, PULONG startFrame) override;
    STDMETHODIMP_(NTSTATUS) CloseClient(PVOID handle) override;
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG, PCYCLIC_CLIENT) override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) FreeTransfers() override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) AbortPipe() override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) Recover() override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) ResetAltSetting() override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) StartStreaming() override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) SubmitTransfer() override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) TransferComplete(PDEVICE_OBJECT, PIRP, PISO_TRANSFER) override {
        return Unused();
    }
    STDMETHODIMP_(void) ThreadProc() override {}
    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT, PULONG) override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) Close() override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) Run(ULONG, BOOLEAN) override { return Unused(); }
    STDMETHODIMP_(NTSTATUS) Stop() override { return Unused(); }
    STDMETHODIMP_(BOOLEAN) IsAltSettingUsable(ULONG, ULONG) override { return FALSE; }
    STDMETHODIMP_(NTSTATUS) StorePackets(PISO_TRANSFER) override { return Unused(); }

    // IStreamContentId
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG contentId, PCDRMRIGHTS rights) override;

    // ------------------------------------------------------------ the test's side
    // The client the stream registered (or null), and a foreign client of another kind
    // and format that the test makes the engine run for instead.
    PCYCLIC_CLIENT StreamClient();
    PCYCLIC_CLIENT AddForeignClient(const WAVEFORMATEXTENSIBLE& format, bool active);
    // Notifications as the engine sends them.
    void SendFormat(PCYCLIC_CLIENT client, bool changed, ULONG msPerUrb, ULONG urbCount);
    // A pull's packet comes prepared with `prepared` bytes, as the engine made it.
    std::vector<uint8_t> SendPull(PCYCLIC_CLIENT client, ULONG bytes, uint8_t prepared = 0);
    void SendPush(PCYCLIC_CLIENT client, const std::vector<uint8_t>& data);
    void SendDone(PCYCLIC_CLIENT client, ULONG bytes);

    // The "hardware": started by StartClient of the stream's client when enabled.
    bool hardware = false;
    std::vector<uint8_t> rendered; // render: what the pulls returned, in order
    uint64_t captured = 0;         // capture: bytes pushed
    static uint8_t Pattern(uint64_t index) { return uint8_t(index * 29 + (index >> 8)); }

    std::vector<std::string> journal;
    NTSTATUS openStatus = STATUS_SUCCESS;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS unregisterStatus = STATUS_SUCCESS;
    ULONG lastContentId = 0;

private:
    static NTSTATUS Unused() { return STATUS_NOT_IMPLEMENTED; }
    MemoryClient* Find(PVOID handle);
    void Send(CYCLIC_NOTIFY& notify);
    static void NTAPI HardwareTick(PKDPC, PVOID context, PVOID, PVOID);
    void Tick();
    ULONG PacketBytes() const;
    void StopHardware();

    std::vector<std::unique_ptr<MemoryClient>> m_clients;
    std::unique_ptr<MemoryClient> m_foreign;
    MemoryClient* m_running = nullptr;
    KTIMER m_timer;
    KDPC m_dpc;
    bool m_timerSet = false;
    std::vector<ULONG> m_inFlight;
};

// A new initialised engine with its name, formats and one streaming terminal (id 7),
// with one reference held by the caller.
CMemoryEngine* NewMemoryEngine(ULONG capture, const char* name,
                               const std::vector<WAVEFORMATEXTENSIBLE>& formats);

// A HAL that lists the test's engines and answers capabilities; nothing else.
class CMemoryHal : public IAudioHal, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMemoryHal(std::vector<IStreamEngine*> engines, PDEVICE_OBJECT device = nullptr);

    STDMETHODIMP_(NTSTATUS) GetEngineCapabilities(ULONG index, PAUDIO_FEATURE_CAPS caps);
    STDMETHODIMP_(NTSTATUS) GetComponentId(PKSCOMPONENTID) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(ULONG) GetStreamEngineCount() { return ULONG(m_engines.size()); }
    STDMETHODIMP_(NTSTATUS) GetStreamEngine(ULONG index, IStreamEngine** engine);
    STDMETHODIMP_(ULONG) GetObjectCount() { return 0; }
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG, IUacObject** object) {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() { return m_device; }
    STDMETHODIMP_(NTSTATUS)
    Initialize(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Start() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) WaitForDeviceReady() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) BindObjects() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetCapabilities(ULONG, ULONG, PAUDIO_FEATURE_CAPS) {
        return STATUS_NOT_SUPPORTED;
    }

    PUNKNOWN Unknown() { return reinterpret_cast<PUNKNOWN>(static_cast<IAudioHal*>(this)); }
    void SetDevice(PDEVICE_OBJECT device) { m_device = device; }

private:
    std::vector<IStreamEngine*> m_engines; // the test holds their references
    PDEVICE_OBJECT m_device;
};

// A wave-cyclic port that only counts the notifications it is given.
class CCountingPort : public IPortWaveCyclic, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CCountingPort() : CUnknown(nullptr) {}

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) { ++notifications; }
    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                       POOL_TYPE) {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN, DMA_WIDTH,
                        DMA_SPEED, POOL_TYPE) {
        return STATUS_NOT_SUPPORTED;
    }

    ULONG notifications = 0;
};

// The miniport of one memory engine on a counting port, initialised, for the tests that
// call the miniport and its stream directly.
class WaveMiniportTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Builds the engine, the HAL, the port and an initialised miniport.
    void Build(ULONG capture, const std::vector<WAVEFORMATEXTENSIBLE>& formats,
               NTSTATUS expectedInit = STATUS_SUCCESS);
    // NewStream with a connection format; on success the test holds the stream.
    NTSTATUS NewStream(std::vector<uint8_t> format);
    void ReleaseStream();
    CMiniportWaveCyclicStream* Stream() { return static_cast<CMiniportWaveCyclicStream*>(stream); }

    CMemoryEngine* engine = nullptr;
    CMemoryHal* hal = nullptr;
    CCountingPort* port = nullptr;
    PMINIPORTWAVECYCLIC miniport = nullptr;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    std::vector<uint8_t> streamFormat; // PortCls keeps the format for the stream's life
};

} // namespace wave_test
