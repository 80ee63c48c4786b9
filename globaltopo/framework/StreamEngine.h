// CStreamEngine: the base class of every stream engine. It holds the engine's name,
// direction, formats and audio objects, the processing nodes that run on its buffers,
// the client lists that the USB engines' client operations keep, and the callback
// object "\Callback\StreamEngineAddr%p"; it installs and removes the engine's
// wave-cyclic subdevice as its terminal comes and goes, and processes transfer buffers
// in place through its nodes (StreamEngineProcessing.cpp).
#pragma once
#include <portcls.h>
#include <stdunk.h>

#include "CyclicClient.h"
#include "IDspNode.h"
#include "IStreamEngine.h"
#include "ISubdeviceName.h"
#include "ObjectList.h"
#include "RegMutex.h"

class CDspSrcDesign;

// Pool tag of the engine's lists, name, format records and processing buffers: "Stre"
// in memory.
#define STREAM_ENGINE_TAG 'ertS'
// Capacity of the name and callback-name buffers in characters, with the terminator.
#define STREAM_ENGINE_NAME_CCH (STREAM_ENGINE_NAME_CCH_MAX + 1)
// Buffers are processed in chunks of at most this many frames: the channel buffers hold
// one chunk of one channel, the work buffer one chunk of every channel.
#define STREAM_ENGINE_CHUNK_FRAMES 512
#define STREAM_ENGINE_MAX_CHANNELS 8
#define STREAM_ENGINE_WORK_BUFFER_BYTES                                                            \
    (STREAM_ENGINE_CHUNK_FRAMES * STREAM_ENGINE_MAX_CHANNELS * sizeof(FLOAT))
// The wave filter's bridge pin, which the physical connection joins to the topology.
#define STREAM_ENGINE_WAVE_BRIDGE_PIN 1
// How often the destructor looks whether the last client has gone, in milliseconds.
#define STREAM_ENGINE_CLIENT_POLL_MS 50

class CStreamEngine : public IStreamEngine, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();

    // Lists, buffers and callback object stay null until Initialize.
    CStreamEngine(PUNKNOWN UnknownOuter, ULONG StreamNumber);
    virtual ~CStreamEngine();

    CStreamEngine(const CStreamEngine&) = delete;
    CStreamEngine& operator=(const CStreamEngine&) = delete;

    // IStreamEngine
    STDMETHODIMP_(ULONG) IsCapture() { return m_ulCapture; }
    STDMETHODIMP_(ULONG) GetTerminalKind();
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR Name);
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR Name);
    STDMETHODIMP_(ULONG) GetFormatCount();
    STDMETHODIMP_(NTSTATUS) GetFormat(ULONG Index, PWAVEFORMATEXTENSIBLE Format);
    STDMETHODIMP_(ULONG) GetObjectCount();
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG Index, IUacObject** Object);
    STDMETHODIMP_(NTSTATUS) SetMiniportCreator(PFNCREATEWAVEMINIPORT Creator, REFCLSID PortClassId);
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport);
    STDMETHODIMP_(NTSTATUS)
    InstallMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter);
    STDMETHODIMP_(NTSTATUS)
    RemoveMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter);
    STDMETHODIMP_(NTSTATUS) FindFormat(PWAVEFORMATEX Format);
    STDMETHODIMP_(NTSTATUS)
    RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration);
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID Registration);
    STDMETHODIMP_(NTSTATUS) SetPowerState(POWER_STATE NewState);
    STDMETHODIMP_(NTSTATUS) ProcessBuffer(PVOID Buffer, LONG Length);
    STDMETHODIMP_(NTSTATUS) ProcessEffectNodes(PVOID Buffer, LONG Length);
    STDMETHODIMP_(NTSTATUS) RunEffectNodes(PVOID Data, ULONG Frames, ULONG FormatTag);
    STDMETHODIMP_(NTSTATUS) RunClientNodesPcm(PVOID Buffer, LONG Length);
    STDMETHODIMP_(NTSTATUS) RunClientNodes(ULONG Frames);
    STDMETHODIMP_(NTSTATUS) RunTapNodesPcm(PVOID Buffer, LONG Length);
    STDMETHODIMP_(NTSTATUS) RunTapNodes(ULONG Frames);
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG Capture);
    STDMETHODIMP_(NTSTATUS)
    ReinstallMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter, PCWSTR Name);

    // Filling the engine, by the stream parsers and the USB engines. PASSIVE_LEVEL.
    NTSTATUS AddObject(IUacObject* Object);
    NTSTATUS AddEffectNode(IDspNode* Node);
    NTSTATUS AddFormatRecord(const WAVEFORMATEXTENSIBLE* Format);
    // Takes every record for which Matches answers TRUE out of the format list and the
    // stereo list and frees it. PASSIVE_LEVEL, while the engine's wave filter is not
    // installed. How many records left the format list.
    ULONG RemoveFormatRecords(BOOLEAN (*Matches)(const WAVEFORMATEXTENSIBLE* Format));
    NTSTATUS AllocateProcessBuffers();

    // The client lists. Each takes the list lock itself (callers must not hold it) and
    // never releases a reference under it. PASSIVE_LEVEL or DISPATCH_LEVEL.
    NTSTATUS AddRegisteredClient(PCYCLIC_CLIENT Client);
    PCYCLIC_CLIENT FindRegisteredClient(PVOID Registration);
    PCYCLIC_CLIENT FindActiveClient(PVOID Registration);
    PCYCLIC_CLIENT FindAttachedClient(PVOID Registration);
    PCYCLIC_CLIENT RemoveRegisteredClient(PVOID Registration);
    PCYCLIC_CLIENT RemoveActiveClient(PVOID Registration);
    PCYCLIC_CLIENT RemoveAttachedClient(PVOID Registration);
    NTSTATUS InsertActiveClient(PCYCLIC_CLIENT Client);
    NTSTATUS InsertAttachedClient(PCYCLIC_CLIENT Client);
    PCYCLIC_CLIENT GetTopActiveClient();
    PCYCLIC_CLIENT GetTopAttachedClient();

    // The client and tap nodes; the lists hold one reference per node. PASSIVE_LEVEL.
    NTSTATUS AddClientNode(IDspNode* Node);
    NTSTATUS AddTapNode(IDspNode* Node);
    NTSTATUS RemoveClientNode(IDspNode* Node);
    NTSTATUS RemoveTapNode(IDspNode* Node);

protected:
    // Whether any terminal of the engine's direction is present (BOOLEAN).
    BOOLEAN IsJackConnected();
    // Returns once no client is listed, looking every STREAM_ENGINE_CLIENT_POLL_MS.
    // PASSIVE_LEVEL: destructors call it before they release what clients use.
    void WaitForClientsToLeave();
    // Gives the engine its name, under the wave-filter lock, for SetName and for the
    // renaming inside ReinstallMiniport alike: a family whose formats follow the name
    // reshapes them here, while no wave filter of the engine is being built.
    // PASSIVE_LEVEL. The failures SetName gives.
    virtual NTSTATUS SetNameLocked(PCWSTR Name);
    // Whether the audio of a render format reaches the device as two channels, so that a
    // two-channel endpoint (headphones, headset, S/PDIF) offers it: a stereo format; a
    // family engine that reduces its formats to stereo itself says so for those. Any IRQL.
    virtual BOOLEAN ReachesStereoEndpoint(const WAVEFORMATEXTENSIBLE* Format) {
        return Format->Format.nChannels == 2;
    }

    // A filter of the engine's own that runs on planar float: Frames frames of each of the
    // engine format's channels in Channels.
    typedef void (*PFN_CHANNEL_FILTER)(PVOID Context, FLOAT** Channels, ULONG Frames);
    // Runs Filter over the first Frames frames of Buffer, in chunks of at most
    // STREAM_ENGINE_CHUNK_FRAMES converted through the work and channel buffers and back
    // in place, under the list lock with the nodes' floating-point mode. DISPATCH_LEVEL
    // or below; no allocation. Success with the data untouched for a format that is not
    // PCM; STATUS_NOT_SUPPORTED for a sample size without conversion;
    // STATUS_INVALID_DEVICE_STATE without processing buffers.
    NTSTATUS FilterPcmChunks(PVOID Buffer, ULONG Frames, PFN_CHANNEL_FILTER Filter, PVOID Context);

    ULONG m_ulStreamNumber;
    ULONG m_ulCapture;
    PWSTR m_pwszName; // paged, STREAM_ENGINE_NAME_CCH characters
    PUNKNOWN m_pWavePort;
    BOOLEAN m_bWaveConnected; // the physical connection of m_pWavePort is registered
    GUID m_PortClassId;
    PFNCREATEWAVEMINIPORT m_pfnCreateMiniport;
    PUNKNOWN m_pTopologyPort;
    // Not referenced: the topology port keeps its miniport alive.
    ISubdeviceName* m_pTopologyMiniport;
    ULONG m_ulTopologyPin;
    // The driver's resampler design, taken at the first wave-filter installation and
    // held until the engine goes, so that a filter removed and installed again (a new
    // name, a jack unplugged and plugged) finds it still designed. Null when the pool had
    // no room; the filters then design their own.
    const CDspSrcDesign* m_pSrcDesign;

    PCOBJECTLIST m_pEffectNodeList;       // IDspNode, referenced
    PCOBJECTLIST m_pObjectList;           // IUacObject, referenced, unique by id
    PCOBJECTLIST m_pFormatList;           // WAVEFORMATEXTENSIBLE records, owned
    PCOBJECTLIST m_pStereoFormatList;     // copies of the two-channel records, owned
    PCOBJECTLIST m_pRegisteredClientList; // CYCLIC_CLIENT, not owned
    PCOBJECTLIST m_pActiveClientList;     // by descending kind
    PCOBJECTLIST m_pAttachedClientList;   // by descending kind
    PCOBJECTLIST m_pClientNodeList;       // IDspNode, referenced
    PCOBJECTLIST m_pTapNodeList;          // IDspNode, referenced

    FLOAT* m_pWorkBuffer;       // STREAM_ENGINE_WORK_BUFFER_BYTES
    FLOAT** m_ppChannelBuffers; // STREAM_ENGINE_MAX_CHANNELS chunks of one channel

    // The wave subdevice (m_pWavePort, its connection and topology pin) and the name it
    // is registered under. The last of the driver's mutexes (LockLevel.h): a HAL power
    // cycle takes it under the engine mutex; installing and removing hold it
    // throughout, at PASSIVE_LEVEL.
    CRegMutex m_WaveFilterLock{LOCK_LEVEL_WAVE_FILTER};
    CRegMutex m_EngineLock{LOCK_LEVEL_ENGINE};
    KSPIN_LOCK m_ListLock; // the client lists and the node lists
    PCALLBACK_OBJECT m_pCallbackObject;
    WAVEFORMATEXTENSIBLE m_CurrentWaveFormat;

private:
    NTSTATUS CreateCallbackObject();
    void FreeLists();
    PCOBJECTLIST DisplayedFormatList();
    NTSTATUS CreateWaveSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter,
                                 PUNKNOWN* WavePort, PULONG TopologyPin);
    NTSTATUS UnregisterWaveConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN WavePort,
                                      ULONG TopologyPin);
    NTSTATUS UnregisterWaveSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN WavePort);
    NTSTATUS InstallMiniportLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter);
    NTSTATUS RemoveMiniportLocked(PDEVICE_OBJECT DeviceObject);
    PCYCLIC_CLIENT FindClient(PCOBJECTLIST List, PVOID Registration, BOOLEAN Remove);
    NTSTATUS InsertClientByKind(PCOBJECTLIST List, PCYCLIC_CLIENT Client);
    PCYCLIC_CLIENT GetTopClient(PCOBJECTLIST List);
    NTSTATUS AddNode(PCOBJECTLIST List, IDspNode* Node);
    NTSTATUS RemoveNode(PCOBJECTLIST List, IDspNode* Node);
    void ReleaseNodeList(PCOBJECTLIST List);
    NTSTATUS CheckBuffer(PVOID Buffer, LONG Length, PULONG Frames, PULONG FormatTag);
    NTSTATUS ProcessChunks(PUCHAR Buffer, ULONG Frames, ULONG FormatTag, BOOLEAN AllNodes);
    NTSTATUS PcmToFloat(PUCHAR Chunk, ULONG Frames);
    NTSTATUS FloatToPcm(PUCHAR Chunk, ULONG Frames);
    NTSTATUS RunNodesOnInterleaved(PCOBJECTLIST List, BOOLEAN Process, PVOID Buffer, LONG Length);
    NTSTATUS RunNodesOnChannels(PCOBJECTLIST List, BOOLEAN Process, ULONG Frames);
};
typedef CStreamEngine* PCSTREAMENGINE;
