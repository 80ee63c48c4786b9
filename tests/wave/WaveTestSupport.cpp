/*
 * Test doubles and fixture for driving a wave-cyclic miniport without USB hardware. Free helpers
 * build the engine's WAVEFORMATEXTENSIBLE records, the KS connection formats and the client data
 * ranges that tests pass in. CMemoryEngine keeps registered clients in memory, journals each
 * protocol call and can return injected statuses. When `hardware` is set, StartClient primes
 * transfers and arms a periodic timer whose DPC calls Tick. The WaveMiniportTest fixture wires one
 * such engine through CMemoryHal and CCountingPort into a real miniport, and TearDown releases
 * everything in reverse order.
 */
#include "WaveTestSupport.h"

#include "framework/IUacTerminal.h"
#include "framework/UacObject.h"
#include "framework/UacObjectType.h"
#include "support/FakeUacObject.h"

#include <algorithm>
#include <cstring>

namespace wave_test {

WAVEFORMATEXTENSIBLE EngineFormat(WORD channels, DWORD rate, WORD bits, const GUID& subFormat) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = WORD(bits == 24 ? 24 : bits);
    // Block alignment is whole bytes per frame: 2 channels at 16 bits give 4, so 48000 Hz gives
    // 192000 bytes per second.
    format.Format.nBlockAlign = WORD(channels * bits / 8);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = bits;
    format.dwChannelMask = channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : 0;
    format.SubFormat = subFormat;
    return format;
}

std::vector<uint8_t> ConnectFormat(const WAVEFORMATEXTENSIBLE& wave) {
    KSDATAFORMAT header = {};
    // KSDATAFORMAT is 64 bytes and WAVEFORMATEXTENSIBLE is 40, so FormatSize is 104 and the wave
    // record starts right after the header.
    header.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    header.SampleSize = wave.Format.nBlockAlign;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = wave.SubFormat;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::vector<uint8_t> bytes(header.FormatSize);
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), &wave, sizeof(wave));
    return bytes;
}

std::vector<uint8_t> ConnectFormatWithMode(const WAVEFORMATEXTENSIBLE& wave, const GUID& mode) {
    std::vector<uint8_t> bytes = ConnectFormat(wave);
    // The KSDATAFORMAT_ATTRIBUTES flag tells the reader that an attribute list follows the
    // FormatSize bytes; FormatSize itself stays 104.
    reinterpret_cast<KSDATAFORMAT*>(bytes.data())->Flags |= KSDATAFORMAT_ATTRIBUTES;
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE attribute = {};
    attribute.AttributeHeader.Size = sizeof(attribute);
    attribute.AttributeHeader.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    attribute.SignalProcessingMode = mode;
    // The list's Size covers its own header plus the single mode attribute, with Count 1.
    KSMULTIPLE_ITEM list = {ULONG(sizeof(list) + sizeof(attribute)), 1};
    size_t at = bytes.size(); // 104: already 8-aligned
    bytes.resize(at + list.Size);
    std::memcpy(bytes.data() + at, &list, sizeof(list));
    std::memcpy(bytes.data() + at + sizeof(list), &attribute, sizeof(attribute));
    return bytes;
}

KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG maxChannels, ULONG minBits,
                              ULONG maxBits, ULONG minRate, ULONG maxRate) {
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    // SubFormat is always PCM; only the specifier and the limits vary per call.
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = specifier;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

// ---------------------------------------------------------------- the streaming terminal

namespace {

// A terminal object of kind Stream: what the wave filter's bridge pin stands for.
class CStreamTerminal : public CFakeUacObject<IUacTerminal, IID_IUacTerminal> {
public:
    CStreamTerminal(ULONG id, ULONG type) : CFakeUacObject(id, type) {}

    // The kind is fixed: GetKindCount reports one kind, and SetKind refuses any change.
    STDMETHODIMP_(NTSTATUS) GetKind(PULONG value) {
        *value = TERMINAL_KIND_STREAM;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetKindCount(PULONG count) {
        *count = 1;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetKinds(PULONG kinds) {
        kinds[0] = TERMINAL_KIND_STREAM;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetKind(ULONG) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG count, ULONG) {
        *count = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG, PJACK_RECORD, ULONG) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPinCapabilities(PAUDIO_FEATURE_CAPS) { return STATUS_NOT_SUPPORTED; }
};

} // namespace

// ---------------------------------------------------------------- the memory engine

CMemoryEngine::CMemoryEngine(ULONG streamNumber) : CStreamEngine(nullptr, streamNumber) {
    // The timer and DPC are bound once, with this engine as the DPC context, and StartClient only
    // arms the timer.
    KeInitializeTimerEx(&m_timer, NotificationTimer);
    KeInitializeDpc(&m_dpc, HardwareTick, this);
}

CMemoryEngine::~CMemoryEngine() {
    // The timer is cancelled and queued DPCs are flushed before members go away, so no Tick can
    // run on a destroyed engine.
    StopHardware();
    // Only the registered clients in m_clients hold callback registrations; the foreign client is
    // not in this list.
    for (auto& client : m_clients) {
        ExUnregisterCallback(client->record.Registration);
    }
}

STDMETHODIMP_(NTSTATUS) CMemoryEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    // The two interfaces handled here take their reference at the AddRef below. Every other IID
    // returns the base's result as is.
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_ICyclicControl)) {
        *object = static_cast<ICyclicControl*>(this);
    } else if (IsEqualGUID(iid, IID_IStreamContentId)) {
        *object = static_cast<IStreamContentId*>(this);
    } else {
        return CStreamEngine::NonDelegatingQueryInterface(iid, object);
    }
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

// Linear search by registration handle, returning null for unknown handles. It never finds the
// foreign client, which is kept outside m_clients.
MemoryClient* CMemoryEngine::Find(PVOID handle) {
    for (auto& client : m_clients) {
        if (client->record.Registration == handle) {
            return client.get();
        }
    }
    return nullptr;
}

STDMETHODIMP_(NTSTATUS)
CMemoryEngine::RegisterClient(ULONG kind, PWAVEFORMATEXTENSIBLE format, ULONG msPerUrb,
                              ULONG urbCount, PCALLBACK_FUNCTION callback, PVOID context,
                              PCYCLIC_CLIENT* client) {
    // The journal entry records kind, milliseconds per URB and URB count, e.g. kind 0 at 10 ms
    // with 3 URBs gives "register 0 10x3".
    journal.push_back("register " + std::to_string(kind) + " " + std::to_string(msPerUrb) + "x" +
                      std::to_string(urbCount));
    // Formats the engine does not list are rejected before anything is allocated or registered.
    NTSTATUS status = FindFormat(&format->Format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto record = std::make_unique<MemoryClient>();
    record->record.Kind = kind;
    record->record.MsPerUrb = msPerUrb;
    record->record.UrbCount = urbCount;
    // A non-extensible format copies only the WAVEFORMATEX part. The rest of the record stays zero
    // from make_unique's value-initialisation.
    std::memcpy(&record->record.Format, format,
                format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                    : sizeof(WAVEFORMATEX));
    record->record.Direction = IsCapture();
    record->record.Registration = ExRegisterCallback(m_pCallbackObject, callback, context);
    // On a failed registration the unique_ptr frees the record and *client is left untouched.
    if (record->record.Registration == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *client = &record->record;
    m_clients.push_back(std::move(record));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMemoryEngine::UnregisterClient(PVOID handle) {
    journal.push_back("unregister");
    auto it = std::find_if(m_clients.begin(), m_clients.end(),
                           [&](auto& client) { return client->record.Registration == handle; });
    if (it == m_clients.end()) {
        return STATUS_UNSUCCESSFUL;
    }
    // The entry is removed even when the test injects a failing unregisterStatus, so a failed
    // unregister still leaves no client behind.
    ExUnregisterCallback(handle);
    m_clients.erase(it);
    return unregisterStatus;
}

STDMETHODIMP_(NTSTATUS)
CMemoryEngine::OpenClient(PVOID handle, PULONG msPerUrb, PULONG startFrame) {
    journal.push_back("open");
    MemoryClient* client = Find(handle);
    if (client == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // An injected openStatus fails the call after the handle check and before the client is marked
    // open.
    if (!NT_SUCCESS(openStatus)) {
        return openStatus;
    }
    client->open = true;
    *msPerUrb = client->record.MsPerUrb;
    *startFrame = kOpenFrame;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CMemoryEngine::StartClient(PVOID handle, ULONG startFrame, PULONG msPerUrb, IDspNode*) {
    journal.push_back("start " + std::to_string(startFrame));
    MemoryClient* client = Find(handle);
    // A start needs a prior successful OpenClient; an unknown handle and an unopened client both
    // give STATUS_INVALID_PARAMETER.
    if (client == nullptr || !client->open) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(startStatus)) {
        return startStatus;
    }
    client->startFrame = startFrame;
    m_running = client;
    m_CurrentWaveFormat = client->record.Format;
    // As the USB engine: every receiver hears which client runs before it is active.
    SendFormat(&client->record, true, client->record.MsPerUrb, client->record.UrbCount);
    client->record.Active = TRUE;
    *msPerUrb = client->record.MsPerUrb;
    if (hardware) {
        // Priming runs Tick UrbCount times at DISPATCH_LEVEL while fewer than UrbCount transfers
        // are queued, so nothing completes yet. With 3 URBs the first timer expiry completes the
        // oldest of the three.
        m_inFlight.clear();
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        for (ULONG i = 0; i < client->record.UrbCount; ++i) {
            Tick();
        }
        KeLowerIrql(irql);
        LARGE_INTEGER due;
        // A negative due time is relative, in 100 ns units, so 10 ms gives -100000. The period
        // argument is in milliseconds.
        due.QuadPart = -LONGLONG(client->record.MsPerUrb) * 10000;
        KeSetTimerEx(&m_timer, due, LONG(client->record.MsPerUrb), &m_dpc);
        m_timerSet = true;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMemoryEngine::StopClient(PVOID handle, IDspNode*) {
    journal.push_back("stop");
    MemoryClient* client = Find(handle);
    // Stop only requires the client to be Active, not open. It leaves `open` as it was, so
    // CloseClient can follow.
    if (client == nullptr || !client->record.Active) {
        return STATUS_INVALID_PARAMETER;
    }
    // The hardware stops before m_running is cleared, so a pending DPC cannot tick a client that
    // is being stopped.
    StopHardware();
    client->record.Active = FALSE;
    m_running = nullptr;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMemoryEngine::CloseClient(PVOID handle) {
    journal.push_back("close");
    MemoryClient* client = Find(handle);
    // Close only clears `open`; it does not check or change Active.
    if (client == nullptr || !client->open) {
        return STATUS_INVALID_PARAMETER;
    }
    client->open = false;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMemoryEngine::SetContentId(ULONG contentId, PCDRMRIGHTS) {
    lastContentId = contentId;
    return STATUS_SUCCESS;
}

PCYCLIC_CLIENT CMemoryEngine::StreamClient() {
    for (auto& client : m_clients) {
        // Returns the first registered client of the wave kind; the foreign client never qualifies
        // because it is not in m_clients.
        if (client->record.Kind == CYCLIC_CLIENT_WAVE) {
            return &client->record;
        }
    }
    return nullptr;
}

PCYCLIC_CLIENT CMemoryEngine::AddForeignClient(const WAVEFORMATEXTENSIBLE& format, bool active) {
    // A second call replaces and frees the previous foreign client, so pointers from an earlier
    // call no longer point at a live record.
    m_foreign = std::make_unique<MemoryClient>();
    m_foreign->record.Kind = CYCLIC_CLIENT_ASIO;
    m_foreign->record.Format = format;
    // The foreign client has fixed timing of 5 ms per URB and 3 URBs, and it never gets a callback
    // registration.
    m_foreign->record.MsPerUrb = 5;
    m_foreign->record.UrbCount = 3;
    m_foreign->record.Active = active;
    m_foreign->record.Registration = &m_foreign; // any handle that no callback has
    return &m_foreign->record;
}

void CMemoryEngine::Send(CYCLIC_NOTIFY& notify) {
    // Format notifications go out at the caller's IRQL; every other type is raised to
    // DISPATCH_LEVEL for the synchronous callback.
    if (notify.Type == CYCLIC_NOTIFY_FORMAT) {
        ExNotifyCallback(m_pCallbackObject, &notify, nullptr);
        return;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    ExNotifyCallback(m_pCallbackObject, &notify, nullptr);
    KeLowerIrql(irql);
}

void CMemoryEngine::SendFormat(PCYCLIC_CLIENT client, bool changed, ULONG msPerUrb,
                               ULONG urbCount) {
    CYCLIC_NOTIFY notify = {};
    notify.Client = client;
    notify.Type = CYCLIC_NOTIFY_FORMAT;
    // The flag is ORed into the same word as the period, e.g. 10 ms with changed set gives 10 |
    // CYCLIC_NOTIFY_FORMAT_CHANGED.
    notify.u.Format.FormatWord = msPerUrb | (changed ? CYCLIC_NOTIFY_FORMAT_CHANGED : 0);
    notify.u.Format.UrbCount = urbCount;
    Send(notify);
}

std::vector<uint8_t> CMemoryEngine::SendPull(PCYCLIC_CLIENT client, ULONG bytes, uint8_t prepared) {
    // The buffer is pre-filled with `prepared` and returned after the callbacks run, so the test
    // sees what the receivers wrote into it.
    std::vector<uint8_t> data(bytes, prepared);
    CYCLIC_NOTIFY notify = {};
    notify.Client = client;
    notify.Type = CYCLIC_NOTIFY_RENDER_PULL;
    notify.u.Data = data.data();
    notify.DataBytes = bytes;
    Send(notify);
    return data;
}

void CMemoryEngine::SendPush(PCYCLIC_CLIENT client, const std::vector<uint8_t>& data) {
    CYCLIC_NOTIFY notify = {};
    notify.Client = client;
    notify.Type = CYCLIC_NOTIFY_CAPTURE_PUSH;
    // The notification points into the caller's vector, which must outlive the synchronous
    // ExNotifyCallback.
    notify.u.Data = const_cast<uint8_t*>(data.data());
    notify.DataBytes = ULONG(data.size());
    Send(notify);
}

void CMemoryEngine::SendDone(PCYCLIC_CLIENT client, ULONG bytes) {
    CYCLIC_NOTIFY notify = {};
    notify.Client = client;
    notify.Type = CYCLIC_NOTIFY_TRANSFER_DONE;
    notify.u.ByteCount = bytes;
    Send(notify);
}

ULONG CMemoryEngine::PacketBytes() const {
    // Requires a running client. Integer division gives whole frames per millisecond: 48000 Hz
    // with 4-byte frames at 10 ms per URB gives 48 × 4 × 10 = 1920 bytes.
    const WAVEFORMATEX& format = m_running->record.Format.Format;
    return format.nSamplesPerSec / 1000 * format.nBlockAlign * m_running->record.MsPerUrb;
}

// One transfer period of the "hardware": completes the oldest transfer (when this is not
// the priming) and queues the next one. DISPATCH_LEVEL.
void CMemoryEngine::Tick() {
    // With no running client a tick does nothing, which also covers a DPC that fires after
    // StopClient.
    if (m_running == nullptr) {
        return;
    }
    PCYCLIC_CLIENT client = &m_running->record;
    ULONG bytes = PacketBytes();
    // Only after UrbCount transfers are queued does each tick complete the oldest one, reporting
    // the size it had when it was queued.
    if (m_inFlight.size() >= client->UrbCount) {
        ULONG done = m_inFlight.front();
        m_inFlight.erase(m_inFlight.begin());
        if (IsCapture()) {
            std::vector<uint8_t> data(done);
            for (ULONG i = 0; i < done; ++i) {
                // The pattern continues from `captured`, so consecutive packets form one unbroken
                // byte sequence across pushes.
                data[i] = Pattern(captured + i);
            }
            captured += done;
            CYCLIC_NOTIFY push = {};
            push.Client = client;
            push.Type = CYCLIC_NOTIFY_CAPTURE_PUSH;
            push.u.Data = data.data();
            push.DataBytes = done;
            // Tick calls ExNotifyCallback directly rather than Send because it already runs at
            // DISPATCH_LEVEL, from the DPC or from the raised priming loop.
            ExNotifyCallback(m_pCallbackObject, &push, nullptr);
        }
        CYCLIC_NOTIFY notify = {};
        notify.Client = client;
        notify.Type = CYCLIC_NOTIFY_TRANSFER_DONE;
        notify.u.ByteCount = done;
        ExNotifyCallback(m_pCallbackObject, &notify, nullptr);
    }
    if (!IsCapture()) {
        // Render pulls start zeroed; whatever the receivers write is appended to `rendered` in
        // tick order.
        std::vector<uint8_t> data(bytes, 0);
        CYCLIC_NOTIFY pull = {};
        pull.Client = client;
        pull.Type = CYCLIC_NOTIFY_RENDER_PULL;
        pull.u.Data = data.data();
        pull.DataBytes = bytes;
        ExNotifyCallback(m_pCallbackObject, &pull, nullptr);
        rendered.insert(rendered.end(), data.begin(), data.end());
    }
    m_inFlight.push_back(bytes);
}

void NTAPI CMemoryEngine::HardwareTick(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<CMemoryEngine*>(context)->Tick();
}

void CMemoryEngine::StopHardware() {
    // Cancelling the timer and flushing DPCs guarantees no Tick is still running on return. The
    // flag makes repeated calls harmless.
    if (m_timerSet) {
        KeCancelTimer(&m_timer);
        KeFlushQueuedDpcs();
        m_timerSet = false;
    }
}

CMemoryEngine* NewMemoryEngine(ULONG capture, const char* name,
                               const std::vector<WAVEFORMATEXTENSIBLE>& formats) {
    // The pool new returns null on failure, and the caller then gets null too.
    auto* engine = new (NonPagedPoolNx, kTestTag) CMemoryEngine(capture);
    if (engine == nullptr) {
        return nullptr;
    }
    // The caller's reference is taken before initialisation, so the single NonDelegatingRelease on
    // any failure frees the engine.
    engine->NonDelegatingAddRef();
    bool ok = NT_SUCCESS(engine->Initialize(capture));
    // Each char widens to one UTF-16 unit, so the name must be plain ASCII.
    std::u16string wide(name, name + std::strlen(name));
    ok = ok && NT_SUCCESS(engine->SetName(reinterpret_cast<PCWSTR>(wide.c_str())));
    for (const WAVEFORMATEXTENSIBLE& format : formats) {
        // `ok` short-circuits: after the first failure the remaining formats and the terminal are
        // not added. The terminal is still allocated and released.
        ok = ok && NT_SUCCESS(engine->AddFormatRecord(&format));
    }
    auto* terminal = new (NonPagedPoolNx, kTestTag) CStreamTerminal(
        7, capture ? UAC_OBJECT_TYPE_OUTPUT_TERMINAL : UAC_OBJECT_TYPE_INPUT_TERMINAL);
    if (terminal != nullptr) {
        terminal->NonDelegatingAddRef();
        ok = ok && NT_SUCCESS(engine->AddObject(terminal));
        // Dropping the creation reference leaves the terminal alive only through whatever
        // references AddObject took.
        terminal->NonDelegatingRelease();
    }
    if (!ok || terminal == nullptr) {
        engine->NonDelegatingRelease();
        return nullptr;
    }
    return engine;
}

// ---------------------------------------------------------------- HAL and port

CMemoryHal::CMemoryHal(std::vector<IStreamEngine*> engines, PDEVICE_OBJECT device)
    : CUnknown(nullptr), m_engines(std::move(engines)), m_device(device) {}

STDMETHODIMP_(NTSTATUS) CMemoryHal::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAudioHal)) {
        *object = static_cast<IAudioHal*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMemoryHal::GetEngineCapabilities(ULONG index, PAUDIO_FEATURE_CAPS caps) {
    if (index >= m_engines.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *caps = {};
    // Each engine index gets a distinct mask value; all other capability fields stay zero.
    caps->FeatureMask = 0x100 + index;
    caps->StreamFlags = AUDIO_STREAM_FLAG_ASIO;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMemoryHal::GetStreamEngine(ULONG index, IStreamEngine** engine) {
    *engine = nullptr;
    if (index >= m_engines.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *engine = m_engines[index];
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CCountingPort::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) ||
        IsEqualGUID(iid, IID_IPortWaveCyclic)) {
        *object = static_cast<IPortWaveCyclic*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- fixture

void WaveMiniportTest::Build(ULONG capture, const std::vector<WAVEFORMATEXTENSIBLE>& formats,
                             NTSTATUS expectedInit) {
    engine = NewMemoryEngine(capture, capture ? "HeadSetIn00" : "HeadSetOut00", formats);
    // A failed ASSERT returns from Build early. Members already set are still released by
    // TearDown.
    ASSERT_NE(nullptr, engine);
    hal = new (NonPagedPoolNx, kTestTag) CMemoryHal({static_cast<IStreamEngine*>(engine)});
    ASSERT_NE(nullptr, hal);
    hal->NonDelegatingAddRef();
    port = new (NonPagedPoolNx, kTestTag) CCountingPort();
    ASSERT_NE(nullptr, port);
    port->NonDelegatingAddRef();
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              CreateMiniportWaveCyclic(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx, 0));
    ASSERT_EQ(STATUS_SUCCESS, unknown->QueryInterface(IID_IMiniportWaveCyclic,
                                                      reinterpret_cast<PVOID*>(&miniport)));
    // The creation reference is dropped once the QueryInterface reference is held, so `miniport`
    // carries the test's only reference.
    unknown->Release();
    ASSERT_EQ(expectedInit, miniport->Init(hal->Unknown(), nullptr, port));
}

NTSTATUS WaveMiniportTest::NewStream(std::vector<uint8_t> format) {
    // The format is kept in a member because the stream may keep pointing at it after NewStream
    // returns.
    streamFormat = std::move(format);
    // PortCls hands the stream an 8-aligned copy with room for an attribute list.
    streamFormat.resize((streamFormat.size() + 7) & ~size_t(7), 0);
    auto* header = reinterpret_cast<PKSDATAFORMAT>(streamFormat.data());
    // The stream's direction follows the engine, so the same helper works for both capture and
    // render fixtures.
    bool capture = engine->IsCapture() != 0;
    return miniport->NewStream(&stream, nullptr, NonPagedPoolNx, 0, capture, header, &dma, &group);
}

void WaveMiniportTest::ReleaseStream() {
    // Each pointer is nulled after release, so a second call, such as the one in TearDown, does
    // nothing.
    if (group != nullptr) {
        group->Release();
        group = nullptr;
    }
    if (dma != nullptr) {
        dma->Release();
        dma = nullptr;
    }
    if (stream != nullptr) {
        stream->Release();
        stream = nullptr;
    }
}

void WaveMiniportTest::TearDown() {
    // Teardown runs in dependency order: stream, miniport, port, HAL, engine. The miniport is
    // released through its interface, and the others drop the non-delegating references Build
    // took.
    ReleaseStream();
    if (miniport != nullptr) {
        miniport->Release();
    }
    if (port != nullptr) {
        port->NonDelegatingRelease();
    }
    if (hal != nullptr) {
        hal->NonDelegatingRelease();
    }
    if (engine != nullptr) {
        engine->NonDelegatingRelease();
    }
}

} // namespace wave_test
