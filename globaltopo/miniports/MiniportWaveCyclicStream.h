// CMiniportWaveCyclicStream: the one stream of a wave-cyclic filter. PortCls sees an
// IMiniportWaveCyclicStream with its own software IDmaChannel (the cyclic buffer is
// plain non-paged memory); on the device side the stream is a client of kind
// CYCLIC_CLIENT_WAVE of its USB stream engine, whose notifications pull render data
// out of the buffer, push captured data into it, advance the position on completed
// transfers and announce the engine's format.
#pragma once
#include <portcls.h>
#include <ksmedia.h>
#include <stdunk.h>

#include "common/dsp/DspInterleaveSrc.h"
#include "framework/IStreamEngine.h"
#include "usb/streaming/ICyclicControl.h"

// Pool tag of the cyclic buffer: "CCST" in memory.
#define WAVE_STREAM_BUFFER_TAG 'TSCC'
// The notification interval the stream always uses, whatever PortCls asks.
#define WAVE_NOTIFICATION_MS 10
// The transfer shape the stream registers with.
#define WAVE_STREAM_MS_PER_URB 5
#define WAVE_STREAM_URB_COUNT  3
// Render pulls not yet completed that the stream remembers.
#define WAVE_PACKET_RING 10
// What MaximumBufferSize answers.
#define WAVE_MAX_BUFFER_SIZE 307200
// Units of the completion time: 10 microseconds.
#define WAVE_TIME_UNITS_PER_SECOND 100000

class CMiniportWaveCyclic;

// Engine bytes per millisecond as a whole part and thousandths.
typedef struct _WAVE_BYTE_RATE {
    ULONG Whole;
    ULONG Thousandths;
} WAVE_BYTE_RATE;

// What one sequence of engine-to-stream conversions carries from one call to the next,
// so that its sum stays exact: engine bytes short of a millisecond (a few below zero
// when the thousandths of the engine's rate come due), those thousandths, and the
// thousandths of a stream frame short of a whole one.
typedef struct _WAVE_RATE_CARRY {
    ULONG EngineBytes;
    ULONG EngineThousandths;
    ULONG FrameThousandths;
} WAVE_RATE_CARRY, *PWAVE_RATE_CARRY;

class CMiniportWaveCyclicStream : public IMiniportWaveCyclicStream,
                                  public IDmaChannel,
                                  public IDrmAudioStream,
                                  public CUnknown {
public:
    DECLARE_STD_UNKNOWN();

    explicit CMiniportWaveCyclicStream(PUNKNOWN UnknownOuter);
    ~CMiniportWaveCyclicStream();

    CMiniportWaveCyclicStream(const CMiniportWaveCyclicStream&) = delete;
    CMiniportWaveCyclicStream& operator=(const CMiniportWaveCyclicStream&) = delete;

    // Called by NewStream once. PASSIVE_LEVEL. *ServiceGroup receives a reference on
    // success. STATUS_INSUFFICIENT_RESOURCES for memory; the service group's or the
    // format acceptance's failure; nothing of the miniport is marked on failure.
    NTSTATUS Init(CMiniportWaveCyclic* Miniport, ULONG Pin, BOOLEAN Capture,
                  PKSDATAFORMAT DataFormat, IStreamEngine* Engine, PSERVICEGROUP* ServiceGroup);

    // IMiniportWaveCyclicStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat);
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FrameSize);
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State);
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position);
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition);
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount);

    // IDmaChannel
    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS Constraint);
    STDMETHODIMP_(void) FreeBuffer();
    STDMETHODIMP_(ULONG) TransferCount();
    STDMETHODIMP_(ULONG) MaximumBufferSize();
    STDMETHODIMP_(ULONG) AllocatedBufferSize();
    STDMETHODIMP_(ULONG) BufferSize();
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize);
    STDMETHODIMP_(PVOID) SystemAddress();
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress(PPHYSICAL_ADDRESS PhysicalAddress);
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject();
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount);
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount);

    // IDrmAudioStream
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights);

    // Receives the engine's CYCLIC_NOTIFY records (Context: the stream). DISPATCH_LEVEL
    // for types 1, 3 and 4; PASSIVE_LEVEL with the engine mutex held for type 2.
    static void NTAPI OnEngineNotify(PVOID Context, PVOID Argument1, PVOID Argument2);

private:
    void HandleNotify(PCYCLIC_NOTIFY Notify);
    void OnFormatNotify(PCYCLIC_NOTIFY Notify);
    void SetRateRatio(ULONG MsPerUrb, const WAVEFORMATEXTENSIBLE* EngineFormat);
    void FillEnginePacket(PCYCLIC_NOTIFY Notify, BOOLEAN Copy);
    void StoreEnginePacket(PCYCLIC_NOTIFY Notify, BOOLEAN Copy);
    void AdvancePosition(ULONG EngineBytes);
    ULONG EngineToStreamBytes(ULONG EngineBytes, PWAVE_RATE_CARRY Carry);
    BOOLEAN SameByteRate(const WAVEFORMATEXTENSIBLE* EngineFormat) const;
    void RecordPendingPacket(ULONG Bytes);
    void ResetPositions();
    NTSTATUS ReplaceBuffer(ULONG Size);
    NTSTATUS StartClient();
    NTSTATUS StopClient();
    static LONGLONG NowInTimeUnits();
    BOOLEAN InsideBuffer(PVOID Address, ULONG ByteCount) const;

    CMiniportWaveCyclic* m_pMiniport; // not referenced
    IStreamEngine* m_pEngine;
    KSSTATE m_State;
    ULONG m_ulNotificationInterval;
    ULONG m_ulMsPerUrb;
    PVOID m_pClientHandle;
    PCYCLIC_CLIENT m_pClient;
    PSERVICEGROUP m_pServiceGroup;
    WAVEFORMATEXTENSIBLE m_StreamFormat;
    ULONG m_ulUrbCount;
    PUCHAR m_pBuffer;
    ULONG m_ulAllocatedSize;
    ULONG m_ulPlayPosition;
    ULONG m_ulBufferSize;
    ULONG m_ulReportedPosition;
    ULONG m_ulBufferOffset;
    ULONG m_ulCurrentPacket;
    ULONG m_ulLeadSilence; // render: bytes of the next pulls that go out silent
    LONGLONG m_llCompletionTime;
    KSPIN_LOCK m_Lock;
    BOOLEAN m_bCapture;
    BOOLEAN m_bInitialised;
    ULONG m_PacketRing[WAVE_PACKET_RING];
    ULONG m_ulRingRead;
    ULONG m_ulRingWrite;
    WAVE_BYTE_RATE m_EngineBytesPerMs;
    // Completed transfers and the packets the engine hands over (render pulls, capture
    // pushes) are two sequences of their own: each carries its remainders apart, or a
    // packet would take up what a completion left.
    WAVE_RATE_CARRY m_PositionCarry;
    WAVE_RATE_CARRY m_PacketCarry;
    CDspInterleaveSrc* m_pConverter;
    WAVEFORMATEXTENSIBLE m_EngineFormat;
};
typedef CMiniportWaveCyclicStream* PCMINIPORTWAVECYCLICSTREAM;
