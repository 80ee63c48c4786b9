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
    // A format of the interface and its alternate setting, in the parser's order.
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* Format, ULONG AltSetting);
    NTSTATUS FindAltSetting(const WAVEFORMATEXTENSIBLE* Format, PULONG AltSetting);
    // The last listed object with that id, borrowed.
    NTSTATUS FindUnitById(ULONG Id, IUacObject** Object);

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

protected:
    static void NTAPI ThreadStart(PVOID Context);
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
    BOOLEAN m_bDeviceGone;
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
    PKTHREAD m_pThread;
    PCALLBACK_OBJECT m_pCyclicCallbackObject;
    CDspLimiter* m_pLimiter;

private:
    NTSTATUS CreateCyclicCallbackObject();
    NTSTATUS CreateStreamingThread();
    void SetEngineFormat(PCYCLIC_CLIENT Client);
    NTSTATUS ReopenFor(PCYCLIC_CLIENT Client, PULONG StartFrame);
    void FreeClient(PCYCLIC_CLIENT Client);
};
typedef CUsbStreamEngine* PCUSBSTREAMENGINE;
