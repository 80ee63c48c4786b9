// Stand-in stream engines and the HAL part that owns them, shared by the ASIO bench and
// the ASIO fuzz target: engines that carry only direction, terminal kind, name, formats
// and the ASIO bit, and a HAL that creates them and answers each engine's capability
// record with its own ASIO bit. Header-only and free of gtest, since the fuzz target
// links neither the test support nor the bench library.
#pragma once
#include "framework/AudioFeatureCaps.h"
#include "framework/AudioHal.h"

#include <ksmedia.h>

#include <cstring>
#include <vector>

namespace asio_test {

// One stand-in stream engine of the test HAL.
struct EngineSpec {
    bool capture = false;
    ULONG kind = TERMINAL_KIND_HEADSET;
    bool asio = true; // the ASIO-capable bit of its capability record
    std::vector<WAVEFORMATEXTENSIBLE> formats;
};

// A stream engine as far as the adapter and the ASIO interface look at it: direction,
// kind, name and formats. It installs no wave subdevice.
class CFakeEngine : public IStreamEngine, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CFakeEngine(PUNKNOWN outer, const EngineSpec& setup) : CUnknown(outer), m_setup(setup) {}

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

    bool Asio() const { return m_setup.asio; }

private:
    EngineSpec m_setup;
    WCHAR m_name[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
};

inline STDMETHODIMP_(NTSTATUS) CFakeEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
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
