// CMiniportWaveCyclic: one stream engine exposed as a wave-cyclic filter ("<engine
// name>Wave"): a streaming pin whose data ranges come from the engine's formats, a
// bridge pin around a DAC (render) or ADC (capture) node, only the RAW
// signal-processing mode, and at most one stream at a time (CMiniportWaveCyclicStream).
#pragma once
#include <portcls.h>
#include <ksmedia.h>
#include <stdunk.h>

#include "KsSignalProcessingMode.h"
#include "common/dsp/DspSrcDesign.h"
#include "framework/AudioFeatureCaps.h"
#include "framework/IAudioHal.h"
#include "framework/ISubdeviceName.h"
#include "framework/IStreamEngine.h"

// Pool tag of the miniport, its stream and every descriptor: "WAVC" in memory.
#define WAVE_MINIPORT_TAG 'CVAW'
// Capacity of the subdevice name in characters, with the terminator.
#define WAVE_NAME_CCH 51
// Size of the format that DataRangeIntersection proposes: KSDATAFORMAT and
// WAVEFORMATEXTENSIBLE.
#define WAVE_INTERSECTION_FORMAT_SIZE (sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE))
static_assert(WAVE_INTERSECTION_FORMAT_SIZE == 104, "the intersection result is 104 bytes");
// The largest cbSize a connection format may declare: that of WAVEFORMATEXTENSIBLE.
#define WAVE_MAX_CBSIZE (sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))

enum WavePin { WAVE_PIN_STREAMING, WAVE_PIN_BRIDGE, WAVE_PIN_COUNT };
enum WaveNode { WAVE_NODE_CONVERTER, WAVE_NODE_COUNT };
#define WAVE_CONNECTION_COUNT 2
#define WAVE_CATEGORY_COUNT   3

// The description PortCls reads: one paged block, built by Init, freed by the destructor.
typedef struct _WAVE_FILTER_TABLES {
    PCFILTER_DESCRIPTOR Filter;
    PCPIN_DESCRIPTOR Pins[WAVE_PIN_COUNT];
    PCNODE_DESCRIPTOR Nodes[WAVE_NODE_COUNT];
    PCCONNECTION_DESCRIPTOR Connections[WAVE_CONNECTION_COUNT];
    GUID Categories[WAVE_CATEGORY_COUNT];
    KSDATARANGE BridgeRange;
    PKSDATARANGE BridgeRanges[1];
} WAVE_FILTER_TABLES, *PWAVE_FILTER_TABLES;

// The PortCls creator of the wave miniport for the engine at EngineIndex in the HAL's
// engine list: a zeroed object from PoolType, handed out as its IMiniportWaveCyclic face
// with one reference. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES when the object
// cannot be allocated; STATUS_INVALID_PARAMETER for a null Unknown.
NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                  POOL_TYPE PoolType, ULONG EngineIndex);

class CMiniportWaveCyclicStream;

class CMiniportWaveCyclic : public IMiniportWaveCyclic,
                            public IMiniportAudioSignalProcessing,
                            public ISubdeviceName,
                            public IPowerNotify,
                            public CUnknown {
public:
    DECLARE_STD_UNKNOWN();

    CMiniportWaveCyclic(PUNKNOWN UnknownOuter, ULONG EngineIndex);
    ~CMiniportWaveCyclic();

    CMiniportWaveCyclic(const CMiniportWaveCyclic&) = delete;
    CMiniportWaveCyclic& operator=(const CMiniportWaveCyclic&) = delete;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description);
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat,
                          PULONG ResultantFormatLength);

    // IMiniportWaveCyclic
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port);
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
              ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
              PSERVICEGROUP* ServiceGroup);

    // IMiniportAudioSignalProcessing
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG Pin, GUID* SignalProcessingModes, ULONG* NumModes);

    // ISubdeviceName
    STDMETHODIMP_(NTSTATUS) GetConnectionPin(PULONG Pin);
    STDMETHODIMP_(NTSTATUS) GetSubdeviceName(PWSTR* Name);

    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState);

    // Format acceptance, for NewStream and the stream's Init and SetFormat. PASSIVE_LEVEL.
    // *WaveFormat: the accepted wave format inside DataFormat, completed from the
    // engine's record. STATUS_INVALID_PARAMETER for any format the engine does not take.
    NTSTATUS AcceptFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat);

    // The filter's private properties. PASSIVE_LEVEL.
    NTSTATUS GetEngineCapabilities(ULONG ValueSize, PVOID Value);
    NTSTATUS CheckFormat(ULONG ValueSize, PVOID Value);

    // The stream marks the miniport while it lives. Any IRQL up to DISPATCH_LEVEL.
    void StreamCreated();
    void StreamDestroyed();

    PPORTWAVECYCLIC GetPort() const { return m_pPort; }

    // The resampler designs that every stream of this miniport copies into its
    // converter, so that opening the pin does not design them again. Null when the
    // pool could not hold them at Init: each stream's converter then designs its own.
    const CDspSrcDesign* GetSrcDesign() const { return m_pSrcDesign; }
    // Stream-open flag, as the one-stream rule reads it.
    BOOLEAN IsStreamOpen() const { return m_bStreamOpen; }

    static CMiniportWaveCyclic* FromMajorTarget(PUNKNOWN MajorTarget) {
        return static_cast<CMiniportWaveCyclic*>(static_cast<PMINIPORTWAVECYCLIC>(MajorTarget));
    }

private:
    NTSTATUS BuildDataRanges();
    NTSTATUS BuildFilterDescriptor();
    NTSTATUS BuildSubdeviceName();
    void FreeDescription();
    BOOLEAN EngineHasFormat(const GUID& SubFormat);
    NTSTATUS FindEngineFormat(PWAVEFORMATEXTENSIBLE Format);
    NTSTATUS ReadSignalProcessingMode(PKSDATAFORMAT DataFormat, GUID* Mode);

    PWAVE_FILTER_TABLES m_pTables;
    PPORTWAVECYCLIC m_pPort;
    PWSTR m_pwszName;
    IAudioHal* m_pAdapter;
    IStreamEngine* m_pEngine;
    ULONG m_ulEngineIndex;
    BOOLEAN m_bCapture;
    volatile BOOLEAN m_bStreamOpen;
    ULONG m_ulPowerState;
    KEVENT m_NoStreamEvent;
    volatile LONG m_lOpenStreams;
    PKSDATARANGE_AUDIO m_pDataRanges;
    PKSDATARANGE* m_ppDataRanges;
    ULONG m_ulDataRangePointerCount;
    // Taken by Init before any stream can exist and only read after that, so the
    // streams of the miniport share it without a lock; released by the destructor.
    const CDspSrcDesign* m_pSrcDesign;
};
typedef CMiniportWaveCyclic* PCMINIPORTWAVECYCLIC;
