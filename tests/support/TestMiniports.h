// The small miniports that the adapter and streaming suites install through the host's
// PortCls: a base that answers ISubdeviceName beside its miniport interface, the
// bridge pins of their filters, and the wave miniport of one stream engine, named
// after the engine as the driver's is. Header-only.
#pragma once
#include "framework/IAudioHal.h"
#include "framework/ISubdeviceName.h"

#include <portcls.h>

#include <iterator>
#include <string>

// The analog range of every bridge pin.
inline KSDATARANGE g_TestBridgeRange = {{sizeof(KSDATARANGE),
                                         0,
                                         0,
                                         0,
                                         {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                         {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                         {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
inline const PKSDATARANGE g_TestBridgeRanges[] = {&g_TestBridgeRange};

inline PCPIN_DESCRIPTOR TestBridgePin(KSPIN_DATAFLOW flow) {
    PCPIN_DESCRIPTOR pin = {};
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = g_TestBridgeRanges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// A miniport of interface TMiniport that answers ISubdeviceName with its name and
// describes its filter with the tables it is given; subclasses add Init and the pins.
template <class TMiniport, const GUID& MiniportIid>
class CTestNamedMiniport : public TMiniport, public ISubdeviceName, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CTestNamedMiniport(PUNKNOWN outer, const PCFILTER_DESCRIPTOR* description)
        : CUnknown(outer), m_description(description) {}

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) {
        *description = const_cast<PPCFILTER_DESCRIPTOR>(m_description);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) GetSubdeviceName(PWSTR* name) {
        if (name == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *name = m_name;
        return STATUS_SUCCESS;
    }

protected:
    // Keeps as much of the name as fits, terminated.
    void SetName(const std::u16string& name) {
        size_t i = 0;
        for (; i < name.size() && i + 1 < std::size(m_name); ++i) {
            m_name[i] = static_cast<WCHAR>(name[i]);
        }
        m_name[i] = 0;
    }

    const PCFILTER_DESCRIPTOR* m_description;

private:
    WCHAR m_name[64] = {};
};

// IUnknown, IMiniport and the miniport's own interface give the miniport; ISubdeviceName
// its name. Any IRQL; STATUS_INVALID_PARAMETER for any other interface.
template <class TMiniport, const GUID& MiniportIid>
STDMETHODIMP_(NTSTATUS)
CTestNamedMiniport<TMiniport, MiniportIid>::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, MiniportIid)) {
        *object = static_cast<TMiniport*>(this);
    } else if (IsEqualGUID(iid, IID_ISubdeviceName)) {
        *object = static_cast<ISubdeviceName*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

using CTestNamedTopology = CTestNamedMiniport<IMiniportTopology, IID_IMiniportTopology>;

// The wave miniport of one engine: named after it with "Wave"; its bridge pin stands
// for the terminal whose id is the engine's index. Its filter comes from describe,
// by the engine's direction, once Init has seen the engine.
class CTestEngineWave : public CTestNamedMiniport<IMiniportWaveCyclic, IID_IMiniportWaveCyclic> {
public:
    using Describe = const PCFILTER_DESCRIPTOR* (*)(bool capture);

    CTestEngineWave(PUNKNOWN outer, ULONG index, Describe describe)
        : CTestNamedMiniport(outer, describe(false)), m_index(index), m_describe(describe) {}

    // Takes the name and direction of the adapter HAL's engine of this index.
    // PASSIVE_LEVEL; fails with the HAL's or the engine's status.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC) {
        IAudioHal* hal = nullptr;
        NTSTATUS status = adapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        IStreamEngine* engine = nullptr;
        status = hal->GetStreamEngine(m_index, &engine);
        if (NT_SUCCESS(status)) {
            m_description = m_describe(engine->IsCapture() != 0);
            WCHAR engineName[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
            status = engine->GetName(engineName);
            std::u16string name;
            for (const WCHAR* c = engineName; *c != 0; ++c) {
                name += static_cast<char16_t>(*c);
            }
            SetName(name + u"Wave");
        }
        hal->Release();
        return status;
    }
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
              PDMACHANNEL*, PSERVICEGROUP*) {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) GetConnectionPin(PULONG pin) {
        *pin = m_index;
        return STATUS_SUCCESS;
    }

private:
    ULONG m_index;
    Describe m_describe;
};
