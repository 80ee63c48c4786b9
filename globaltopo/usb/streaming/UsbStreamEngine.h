// CUsbStreamEngine: the base class of every isochronous stream engine, one per
// audio-streaming interface. It keeps the interface's formats with their alternate
// settings, lets its clients (the wave stream, the ASIO path) share the engine by kind,
// opening, running, stopping and closing it for whichever client is on top, and tells
// every client what it runs with through "\Callback\CyclicControlAddr%p". The render,
// capture and device engines derived from it supply Open, SelectAltSetting and the
// transfers.
#pragma once
#include "common/dsp/DspLimiter.h"
#include "framework/IAudioHal.h"
#include "framework/StreamEngine.h"
#include "usb/IUsbDevice.h"
#include "ICyclicControl.h"
#include "IStreamContentId.h"

#include <usb.h>

// Pool tag of the engine's own allocations (format entries, client records, limiter):
// "USBS" in memory.
#define USB_STREAM_ENGINE_TAG 'SBSU'
// The streaming thread's priority.
#define USB_STREAM_THREAD_PRIORITY 24

// m_lStreamState.
#define USB_STREAM_STATE_CLOSED  0
#define USB_STREAM_STATE_OPEN    1
#define USB_STREAM_STATE_RUNNING 2

// Pool tag of the transfer lookaside lists (URBs, data buffers, contexts) and of the
// SELECT_INTERFACE requests: "URB " in memory.
#define USB_STREAM_URB_TAG ' BRU'
// Transfer contexts of an engine: slots 0 to 9.
#define USB_STREAM_TRANSFER_COUNT CYCLIC_MAX_URB_COUNT
// Bytes of an engine's isochronous URB with Packets packets: 12 more than the stack's
// minimum, as every engine builds them.
#define USB_STREAM_ISO_URB_SIZE(Packets)                                                           \
    (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (Packets))
// Frames after the current bus frame at which a restarted stream begins.
#define USB_STREAM_START_FRAME_LEAD 2
// Recovery waits this long (100 ms, relative) before it selects alternate setting 0.
#define USB_STREAM_RECOVERY_DELAY (-1000000LL)

// m_lWorkFlag: what the streaming thread is woken for.
#define USB_STREAM_WORK_NONE    0
#define USB_STREAM_WORK_SUBMIT  1
#define USB_STREAM_WORK_RECOVER 2

// One format of the streaming interface and the alternate setting that carries it.
typedef struct _USB_FORMAT_ENTRY {
    LIST_ENTRY Link;
    UCHAR AltSetting;
    WAVEFORMATEXTENSIBLE Format;
} USB_FORMAT_ENTRY, *PUSB_FORMAT_ENTRY;

class CUsbStreamEngine;

// The context of one isochronous transfer: one per slot, from Open to Close. The IRP
// is reused for every transfer of the slot.
struct _ISO_TRANSFER {
    PIRP Irp;                 // from IUsbDevice AllocateIrp
    PURB Urb;                 // from the URB lookaside list
    CUsbStreamEngine* Engine; // the owner; the completion routine dispatches through it
    ULONG ByteCount;          // TransferBufferLength as the transfer was built
    PVOID Data;               // from the data lookaside list
    ULONG Slot;               // 0 to USB_STREAM_TRANSFER_COUNT - 1
};

class CUsbStreamEngine : public ICyclicControl, public CStreamEngine, public IStreamContentId {
public:
    DECLARE_STD_UNKNOWN();

    // InterfaceNumber: the audio-streaming interface this engine drives.
    CUsbStreamEngine(PUNKNOWN UnknownOuter, ULONG InterfaceNumber);
    virtual ~CUsbStreamEngine();

    // The base's lists and callback object, this engine's callback object, its
    // streaming thread and its limiter. PASSIVE_LEVEL, once, by the stream parser.
    using CStreamEngine::Initialize;
    NTSTATUS Initialize(ULONG Capture, IAudioHal* Hal);
    // A format of the interface and its alternate setting, in the parser's order. A
    // family whose engine announces other formats than the descriptors say reshapes them
    // here.
    virtual NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* Format, ULONG AltSetting);
    NTSTATUS FindAltSetting(const WAVEFORMATEXTENSIBLE* Format, PULONG AltSetting);
    // Takes every format for which Matches answers TRUE out of the base's format lists and
    // out of the interface's formats, freeing the records. PASSIVE_LEVEL, while the
    // engine is closed and its wave filter not installed.
    void RemoveFormats(BOOLEAN (*Matches)(const WAVEFORMATEXTENSIBLE* Format));
    // The last listed object with that id, borrowed.
    NTSTATUS FindUnitById(ULONG Id, IUacObject** Object);
    // The base's, for an interface that offers formats: one whose every alternate setting
    // was refused gets no wave filter, and the device's other engines go on.
    STDMETHODIMP_(NTSTATUS)
    InstallMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter) override;

    // ICyclicControl
    STDMETHODIMP_(NTSTATUS)
    RegisterClient(ULONG Kind, PWAVEFORMATEXTENSIBLE Format, ULONG MsPerUrb, ULONG UrbCount,
                   PCALLBACK_FUNCTION Callback, PVOID CallbackContext, PCYCLIC_CLIENT* Client);
    STDMETHODIMP_(NTSTATUS) UnregisterClient(PVOID Handle);
    STDMETHODIMP_(NTSTATUS)
    StartClient(PVOID Handle, ULONG StartFrame, PULONG MsPerUrb, IDspNode* Node);
    STDMETHODIMP_(NTSTATUS) StopClient(PVOID Handle, IDspNode* Node);
    STDMETHODIMP_(NTSTATUS) OpenClient(PVOID Handle, PULONG MsPerUrb, PULONG StartFrame);
    STDMETHODIMP_(NTSTATUS) CloseClient(PVOID Handle);
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client);
    STDMETHODIMP_(NTSTATUS) FreeTransfers();
    STDMETHODIMP_(NTSTATUS) AbortPipe();
    STDMETHODIMP_(NTSTATUS) Recover();
    STDMETHODIMP_(NTSTATUS) ResetAltSetting();
    STDMETHODIMP_(NTSTATUS) StartStreaming();
    STDMETHODIMP_(NTSTATUS) SubmitTransfer();
    STDMETHODIMP_(NTSTATUS)
    TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PISO_TRANSFER Transfer);
    STDMETHODIMP_(void) ThreadProc();
    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT Client, PULONG StartFrame);
    STDMETHODIMP_(NTSTATUS) Close();
    STDMETHODIMP_(NTSTATUS) Run(ULONG StartFrame, BOOLEAN ExplicitStart);
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(BOOLEAN) IsAltSettingUsable(ULONG AltSetting, ULONG SampleRate);
    STDMETHODIMP_(NTSTATUS) StorePackets(PISO_TRANSFER Transfer);

    // IStreamContentId
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS Rights);

    // ---- transfers (UsbStreamEngineTransfers.cpp), for the engine classes

    // A context with its IRP, URB and data buffer from the lookaside lists, zeroed.
    // PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES (or the device query's failure) with
    // *Transfer null and nothing kept.
    NTSTATUS AllocateTransfer(PISO_TRANSFER* Transfer);
    // Gives a context and its pieces back to the lists and frees its IRP. Any IRQL up to
    // DISPATCH_LEVEL.
    void RecycleTransfer(PISO_TRANSFER Transfer);
    // The first free slot below the URB count, now in use; NULL when none. Up to
    // DISPATCH_LEVEL; takes the slot lock.
    PISO_TRANSFER ClaimTransferSlot();
    // Puts a context back into its free slot with its IRP ready for reuse. Up to
    // DISPATCH_LEVEL; takes the slot lock.
    void ReleaseTransferSlot(PISO_TRANSFER Transfer);
    // The completion routine of every isochronous IRP: the context's engine's
    // TransferComplete. DISPATCH_LEVEL or below.
    static NTSTATUS NTAPI IsoCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                               PVOID Context);
    // The bus frame, 0 when the bus cannot say. Up to DISPATCH_LEVEL.
    ULONG GetCurrentFrame();
    // Packets per millisecond of the alternate setting's isochronous data endpoint: 1 at
    // full speed or without one, 8 >> (bInterval - 1) at high speed. PASSIVE_LEVEL.
    // STATUS_NOT_SUPPORTED for a high-speed bInterval outside 1..4; the device query's
    // failure.
    NTSTATUS GetPacketsPerMs(ULONG AltSetting, PULONG PacketsPerMs);

protected:
    static void NTAPI ThreadStart(PVOID Context);

    // ---- what an engine class's Open, SubmitTransfer and TransferComplete build on

    // Open's transfer set-up: the three lookaside lists (URBs of PacketsPerTransfer
    // packets, data buffers of DataBufferSize bytes, contexts) and the ten contexts in
    // their free slots. PASSIVE_LEVEL, under the engine mutex, engine not yet running.
    // On failure everything is given back and STATUS_INSUFFICIENT_RESOURCES (or the
    // device query's failure) returned.
    NTSTATUS PrepareTransfers(ULONG PacketsPerTransfer, ULONG DataBufferSize);
    // Recycles the contexts in the free slots and deletes the lists: Close and a failed
    // Open. PASSIVE_LEVEL, nothing in flight. Frees only what exists.
    void DeleteTransfers();
    // The submission frame every engine's SubmitTransfer runs: under the submit lock,
    // claims a slot, lays out the URB (TransferFlags: the direction, with
    // USBD_SHORT_TRANSFER_OK on capture) around BuildTransfer's packets, chooses the
    // start frame and passes the IRP down. Up to DISPATCH_LEVEL. Success without a
    // transfer when the device is gone or the engine does not run;
    // STATUS_BUFFER_TOO_SMALL without a free slot; BuildTransfer's failure with the slot
    // released; otherwise the lower driver's status.
    NTSTATUS SubmitIsoTransfer(ULONG TransferFlags);
    // The engine's packets: fills Urb's IsoPacket[0 .. Packets - 1] offsets (and OUT
    // lengths), TransferBufferLength and, on render, Transfer->Data (at most
    // m_ulDataBufferSize bytes). DISPATCH_LEVEL, under the submit lock. A failure is
    // returned by the submission, which then sends nothing.
    virtual NTSTATUS BuildTransfer(PISO_TRANSFER Transfer, struct _URB_ISOCH_TRANSFER* Urb,
                                   ULONG Packets);
    // The completion protocol every engine's TransferComplete ends with: releases the
    // slot; while running, a failed IRP or URB status leaves the error for the thread
    // (work flag 2) and a success resubmits at once unless an error is pending; then the
    // outstanding count drops. DISPATCH_LEVEL or below, no lock held. Always
    // STATUS_MORE_PROCESSING_REQUIRED: the IRP stays the engine's.
    NTSTATUS CompleteTransfer(PISO_TRANSFER Transfer, NTSTATUS IrpStatus, USBD_STATUS UrbStatus);
    // The handle of the engine's data pipe in the selected alternate setting, or NULL.
    USBD_PIPE_HANDLE GetPipeHandle();
    BOOLEAN IsDeviceGone() { return ReadAcquire(&m_lDeviceGone) != 0; }
    void SetDeviceGone(BOOLEAN Gone) { InterlockedExchange(&m_lDeviceGone, Gone ? 1 : 0); }
    // The type-2 notification for Client: its milliseconds per URB (with
    // CYCLIC_NOTIFY_FORMAT_CHANGED when Changed) and URB count. PASSIVE_LEVEL, under the
    // engine mutex.
    void BroadcastFormat(PCYCLIC_CLIENT Client, BOOLEAN Changed);
    // Sends Notify to every receiver on the engine's callback object.
    void Broadcast(PCYCLIC_NOTIFY Notify);
    // IUsbDevice of the device that the HAL belongs to, referenced. Up to DISPATCH_LEVEL.
    NTSTATUS QueryUsbDevice(IUsbDevice** Device);
    LONG GetStreamState() { return ReadAcquire(&m_lStreamState); }
    void SetStreamState(LONG State) { InterlockedExchange(&m_lStreamState, State); }

    volatile LONG m_lStreamState;
    PCYCLIC_CLIENT m_pOpenedClient;  // whose format opened the engine
    PCYCLIC_CLIENT m_pRunningClient; // top of the attached clients
    LIST_ENTRY m_UsbFormatList;      // USB_FORMAT_ENTRY
    IAudioHal* m_pHal;               // not referenced: the HAL owns the engine
    PUSBD_INTERFACE_INFORMATION m_pInterfaceInfo;
    UCHAR m_ucPipeIndex;
    volatile LONG m_lDeviceGone; // IsDeviceGone, SetDeviceGone
    ULONG m_ulFramesPerUrb;
    ULONG m_ulUrbCount;
    ULONG m_ulPacketsPerMs;
    ULONG m_ulSamplesPerPacket;
    ULONG m_ulSampleRate;
    LONG m_lPacketRemainder;
    PUCHAR m_pRingBuffer;
    ULONG m_ulRingSize;
    ULONG m_ulReadPosition;
    ULONG m_ulWritePosition;
    ULONG m_ulNextStartFrame;
    BOOLEAN m_bExplicitStart;
    volatile LONG m_lOutstanding;
    volatile LONG m_lWorkFlag;
    KEVENT m_DrainedEvent; // notification, signalled while nothing is outstanding
    KEVENT m_WorkEvent;    // synchronization
    KEVENT m_ExitEvent;    // notification
    KEVENT m_ExitedEvent;  // notification
    KSPIN_LOCK m_SubmitLock;
    KSPIN_LOCK m_SlotLock;
    // The transfer contexts: a slot's context is in the free array or in the in-use
    // array, never both (slot lock; in-use entries also change interlocked).
    PISO_TRANSFER m_FreeSlots[USB_STREAM_TRANSFER_COUNT];
    PISO_TRANSFER volatile m_InUseSlots[USB_STREAM_TRANSFER_COUNT];
    NPAGED_LOOKASIDE_LIST m_UrbLookaside;
    NPAGED_LOOKASIDE_LIST m_DataLookaside;
    NPAGED_LOOKASIDE_LIST m_TransferLookaside;
    BOOLEAN m_bTransferListsReady;
    ULONG m_ulPacketsPerTransfer; // packets an URB of the list has room for
    ULONG m_ulDataBufferSize;     // bytes of each data buffer
    PKTHREAD m_pThread;
    PCALLBACK_OBJECT m_pCyclicCallbackObject;
    CDspLimiter* m_pLimiter;

private:
    NTSTATUS CreateCyclicCallbackObject();
    NTSTATUS CreateStreamingThread();
    void SetEngineFormat(PCYCLIC_CLIENT Client);
    NTSTATUS ReopenFor(PCYCLIC_CLIENT Client, PULONG StartFrame);
    NTSTATUS ResumeFor(PCYCLIC_CLIENT Client);
    void StopStartedClients(NTSTATUS Reason);
    void FreeClient(PCYCLIC_CLIENT Client);
};
typedef CUsbStreamEngine* PCUSBSTREAMENGINE;
