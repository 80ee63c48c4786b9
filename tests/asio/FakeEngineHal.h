// Stand-in stream engines and the HAL part that owns them, shared by the ASIO bench and
// the ASIO fuzz target: engines that carry only direction, terminal kind, name, formats
// and the ASIO bit, and a HAL that creates them and answers each engine's capability
// record with its own ASIO bit. Header-only and free of gtest, since the fuzz target
// links neither the test support nor the bench library.
#pragma once
#include "framework/AudioFeatureCaps.h"
#include "framework/AudioHal.h"
#include "usb/streaming/ICyclicControl.h"

#include <ksmedia.h>

#include <cstring>
#include <memory>
#include <vector>

namespace asio_test {

// One stand-in stream engine of the test HAL.
struct EngineSpec {
    bool capture = false;
    ULONG kind = TERMINAL_KIND_HEADSET;
    bool asio = true; // the ASIO-capable bit of its capability record
    std::vector<WAVEFORMATEXTENSIBLE> formats;
};

// One client the ASIO path (or a test) registered with a stand-in engine.
struct FakeClient {
    CYCLIC_CLIENT record{};
    PCALLBACK_FUNCTION callback = nullptr;
    PVOID context = nullptr;
    bool opened = false;
    bool started = false;
    bool unregistered = false;
};

// A stream engine as far as the adapter and the ASIO interface look at it: direction,
// kind, name and formats, and the client side of ICyclicControl, which records what its
// clients asked and lets a test send notifications to them. It moves no data itself and
// installs no wave subdevice.
class CFakeEngine : public IStreamEngine, public ICyclicControl, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CFakeEngine(PUNKNOWN outer, const EngineSpec& setup) : CUnknown(outer), m_setup(setup) {}

    // ICyclicControl: the client operations.
    STDMETHODIMP_(NTSTATUS)
    RegisterClient(ULONG kind, PWAVEFORMATEXTENSIBLE format, ULONG msPerUrb, ULONG urbCount,
                   PCALLBACK_FUNCTION callback, PVOID context, PCYCLIC_CLIENT* client) {
        *client = nullptr;
        bool carried = false;
        for (const WAVEFORMATEXTENSIBLE& own : m_setup.formats) {
            carried = carried || std::memcmp(&own, format, sizeof(own)) == 0;
        }
        if (!carried) {
            return STATUS_NO_MATCH;
        }
        auto added = std::make_unique<FakeClient>();
        added->record.Kind = kind;
        added->record.Registration = added.get();
        added->record.MsPerUrb = msPerUrb;
        added->record.UrbCount = urbCount;
        added->record.Format = *format;
        added->record.Direction = IsCapture();
        added->callback = callback;
        added->context = context;
        *client = &added->record;
        clients.push_back(std::move(added));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterClient(PVOID handle) {
        FakeClient* client = Find(handle);
        if (client == nullptr || client->opened) {
            return STATUS_UNSUCCESSFUL;
        }
        client->unregistered = true;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) OpenClient(PVOID handle, PULONG msPerUrb, PULONG startFrame) {
        FakeClient* client = Find(handle);
        if (client == nullptr || client->opened) {
            return STATUS_INVALID_PARAMETER;
        }
        if (failOpen != STATUS_SUCCESS) {
            return failOpen;
        }
        client->opened = true;
        *msPerUrb = client->record.MsPerUrb;
        *startFrame = busFrame;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    StartClient(PVOID handle, ULONG startFrame, PULONG msPerUrb, IDspNode*) {
        FakeClient* client = Find(handle);
        if (client == nullptr || !client->opened || client->started) {
            return STATUS_INVALID_PARAMETER;
        }
        if (failStart != STATUS_SUCCESS) {
            return failStart;
        }
        client->started = true;
        client->record.Active = TRUE;
        lastStartFrame = startFrame;
        *msPerUrb = client->record.MsPerUrb;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) StopClient(PVOID handle, IDspNode*) {
        FakeClient* client = Find(handle);
        if (client == nullptr || !client->started) {
            return STATUS_INVALID_PARAMETER;
        }
        client->started = false;
        client->record.Active = FALSE;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) CloseClient(PVOID handle) {
        FakeClient* client = Find(handle);
        if (client == nullptr || !client->opened || client->started) {
            return STATUS_INVALID_PARAMETER;
        }
        client->opened = false;
        return STATUS_SUCCESS;
    }
    // ICyclicControl: the engine's own operations, which no client of a stand-in calls.
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG, PCYCLIC_CLIENT) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) FreeTransfers() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) AbortPipe() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Recover() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ResetAltSetting() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) StartStreaming() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SubmitTransfer() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) TransferComplete(PDEVICE_OBJECT, PIRP, PISO_TRANSFER) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(void) ThreadProc() {}
    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT, PULONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Close() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Run(ULONG, BOOLEAN) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Stop() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(BOOLEAN) IsAltSettingUsable(ULONG, ULONG) { return TRUE; }
    STDMETHODIMP_(NTSTATUS) StorePackets(PISO_TRANSFER) { return STATUS_NOT_IMPLEMENTED; }

    // The registered client that has not been unregistered, or null.
    FakeClient* Current() {
        for (auto& client : clients) {
            if (!client->unregistered) {
                return client.get();
            }
        }
        return nullptr;
    }
    // Sends a notification about the current client to every registered callback, as the
    // engine broadcasts it, at DISPATCH_LEVEL. Returns the byte count after the receivers
    // (a render pull's receiver may lower it).
    ULONG Notify(ULONG type, PVOID data = nullptr, ULONG bytes = 0) {
        FakeClient* current = Current();
        CYCLIC_NOTIFY notify{};
        notify.Client = current != nullptr ? &current->record : nullptr;
        notify.Type = type;
        if (type == CYCLIC_NOTIFY_TRANSFER_DONE) {
            notify.u.ByteCount = bytes;
        } else {
            notify.u.Data = data;
            notify.DataBytes = bytes;
        }
        KIRQL irql = KeRaiseIrqlToDpcLevel();
        for (auto& client : clients) {
            if (!client->unregistered && client->callback != nullptr) {
                client->callback(client->context, &notify, nullptr);
            }
        }
        KeLowerIrql(irql);
        return notify.DataBytes;
    }

    std::vector<std::unique_ptr<FakeClient>> clients;
    NTSTATUS failOpen = STATUS_SUCCESS;
    NTSTATUS failStart = STATUS_SUCCESS;
    ULONG busFrame = 100;
    ULONG lastStartFrame = 0;

    STDMETHODIMP_(ULONG) IsCapture() { return m_setup.capture ? 1 : 0; }
    STDMETHODIMP_(ULONG) GetTerminalKind() { return m_setup.kind; }
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR name) {
        size_t length = 0;
        while (name[length] != 0 && length < STREAM_ENGINE_NAME_CCH_MAX) {
            ++length;
        }
        std::memcpy(m_name, name, length * sizeof(WCHAR));
        m_name[length] = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR name) {
        std::memcpy(name, m_name, sizeof(m_name));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) GetFormatCount() { return ULONG(m_setup.formats.size()); }
    STDMETHODIMP_(NTSTATUS) GetFormat(ULONG index, PWAVEFORMATEXTENSIBLE format) {
        if (index >= m_setup.formats.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        *format = m_setup.formats[index];
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) GetObjectCount() { return 0; }
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG, IUacObject** object) {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(NTSTATUS) SetMiniportCreator(PFNCREATEWAVEMINIPORT, REFCLSID) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN, PUNKNOWN) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) InstallMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) FindFormat(PWAVEFORMATEX) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) SetPowerState(POWER_STATE) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessBuffer(PVOID, LONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessEffectNodes(PVOID, LONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunEffectNodes(PVOID, ULONG, ULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunClientNodesPcm(PVOID, LONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunClientNodes(ULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunTapNodesPcm(PVOID, LONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunTapNodes(ULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG) { return STATUS_SUCCESS; }
    // As an engine does it: removed, renamed, installed, through the stand-in's own steps.
    STDMETHODIMP_(NTSTATUS)
    ReinstallMiniport(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter, PCWSTR name) {
        NTSTATUS status = RemoveMiniport(device, irp, adapter);
        if (NT_SUCCESS(status)) {
            status = SetName(name);
        }
        return NT_SUCCESS(status) ? InstallMiniport(device, irp, adapter) : status;
    }

    bool Asio() const { return m_setup.asio; }

private:
    FakeClient* Find(PVOID handle) {
        for (auto& client : clients) {
            if (client.get() == handle && !client->unregistered) {
                return client.get();
            }
        }
        return nullptr;
    }

    EngineSpec m_setup;
    WCHAR m_name[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
};

inline STDMETHODIMP_(NTSTATUS) CFakeEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    if (IsEqualGUID(iid, IID_ICyclicControl)) {
        *object = static_cast<ICyclicControl*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IStreamEngine)) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = static_cast<IStreamEngine*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

// The HAL's engine side: at configuration one stand-in engine per entry of `engines`
// (from the pool with `engineTag`), and each engine's capability record with only its
// ASIO bit. The entries are borrowed and must outlive the HAL.
class CFakeEngineHal : public CAudioHal {
public:
    CFakeEngineHal(PUNKNOWN outer, const std::vector<EngineSpec>& engines, ULONG engineTag)
        : CAudioHal(outer), m_engines(engines), m_engineTag(engineTag) {}

    STDMETHODIMP_(NTSTATUS) ConfigureDevice() {
        for (const EngineSpec& setup : m_engines) {
            auto* engine = new (NonPagedPoolNx, m_engineTag) CFakeEngine(nullptr, setup);
            if (engine == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            engine->NonDelegatingAddRef();
            NTSTATUS status = AddStreamEngine(engine);
            engine->NonDelegatingRelease();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    GetEngineCapabilities(ULONG index, PAUDIO_FEATURE_CAPS capabilities) {
        IStreamEngine* engine = nullptr;
        NTSTATUS status = GetStreamEngine(index, &engine);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        RtlZeroMemory(capabilities, sizeof(*capabilities));
        capabilities->StreamFlags =
            static_cast<CFakeEngine*>(engine)->Asio() ? AUDIO_STREAM_FLAG_ASIO : 0;
        return STATUS_SUCCESS;
    }

private:
    const std::vector<EngineSpec>& m_engines;
    ULONG m_engineTag;
};

} // namespace asio_test
