// ICyclicControl: how the clients of a USB stream engine (the wave stream, the ASIO path)
// share it, and how the engine's own thread and completions drive it. CYCLIC_NOTIFY is
// the record the engine broadcasts on its "\Callback\CyclicControlAddr%p" object.
#pragma once
#include <ksmedia.h>
#include <unknown.h>

#include "framework/CyclicClient.h"
#include "framework/IDspNode.h"

// {7C4D1930-875A-418C-A0A4-3A30456A8996}
DEFINE_GUID(IID_ICyclicControl, 0x7C4D1930, 0x875A, 0x418C, 0xA0, 0xA4, 0x3A, 0x30, 0x45, 0x6A,
            0x89, 0x96);

// The context of one isochronous transfer; its layout belongs to the transfer code.
typedef struct _ISO_TRANSFER ISO_TRANSFER, *PISO_TRANSFER;

// Notification types.
#define CYCLIC_NOTIFY_TRANSFER_DONE 1 // a transfer completed, or capture data was pushed
#define CYCLIC_NOTIFY_FORMAT        2 // the running client and its transfer size
#define CYCLIC_NOTIFY_RENDER_PULL   3 // fill the data with render audio
#define CYCLIC_NOTIFY_CAPTURE_PUSH  4 // take the captured data
// Bit of a type-2 format word: the engine format has changed.
#define CYCLIC_NOTIFY_FORMAT_CHANGED 0x80000000UL

// Argument1 of every notification; built on the sender's stack, so a receiver copies
// what it keeps. Every receiver sees every notification and decides by Client and its
// own client's Active flag whether it concerns it.
typedef struct _CYCLIC_NOTIFY {
    PCYCLIC_CLIENT Client;
    ULONG Type;
    ULONG Reserved0;
    union {
        ULONG ByteCount; // type 1
        struct {
            ULONG FormatWord; // milliseconds per URB, CYCLIC_NOTIFY_FORMAT_CHANGED
            ULONG UrbCount;
        } Format;   // type 2
        PVOID Data; // types 3 and 4
    } u;
    ULONG DataBytes; // types 3 and 4; a render-pull receiver may lower it
    ULONG Reserved1;
} CYCLIC_NOTIFY, *PCYCLIC_NOTIFY;
static_assert(sizeof(CYCLIC_NOTIFY) == 32 && FIELD_OFFSET(CYCLIC_NOTIFY, u) == 16 &&
                  FIELD_OFFSET(CYCLIC_NOTIFY, DataBytes) == 24,
              "CYCLIC_NOTIFY is shared with receivers outside the engine");

// Transfers an engine keeps in flight at most: its number of transfer contexts.
#define CYCLIC_MAX_URB_COUNT 10
// Milliseconds one transfer may cover at most.
#define CYCLIC_MAX_MS_PER_URB 10

// A client handle is the Registration of the client's CYCLIC_CLIENT. Client operations
// run at PASSIVE_LEVEL under the engine mutex, in the order RegisterClient, OpenClient,
// StartClient, then StopClient, CloseClient, UnregisterClient.
DECLARE_INTERFACE_(ICyclicControl, IUnknown) {
    STDMETHOD_(NTSTATUS, RegisterClient)
    (THIS_ ULONG Kind, PWAVEFORMATEXTENSIBLE Format, ULONG MsPerUrb, ULONG UrbCount,
     PCALLBACK_FUNCTION Callback, PVOID CallbackContext, PCYCLIC_CLIENT * Client) PURE;
    STDMETHOD_(NTSTATUS, UnregisterClient)(THIS_ PVOID Handle) PURE;
    STDMETHOD_(NTSTATUS, StartClient)
    (THIS_ PVOID Handle, ULONG StartFrame, PULONG MsPerUrb, IDspNode * Node) PURE;
    STDMETHOD_(NTSTATUS, StopClient)(THIS_ PVOID Handle, IDspNode * Node) PURE;
    STDMETHOD_(NTSTATUS, OpenClient)(THIS_ PVOID Handle, PULONG MsPerUrb, PULONG StartFrame) PURE;
    STDMETHOD_(NTSTATUS, CloseClient)(THIS_ PVOID Handle) PURE;
    // Selects an alternate setting of the engine's streaming interface; 0 with a null
    // client stops the device's streaming.
    STDMETHOD_(NTSTATUS, SelectAltSetting)(THIS_ ULONG AltSetting, PCYCLIC_CLIENT Client) PURE;
    STDMETHOD_(NTSTATUS, FreeTransfers)(THIS) PURE;
    STDMETHOD_(NTSTATUS, AbortPipe)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Recover)(THIS) PURE;
    STDMETHOD_(NTSTATUS, ResetAltSetting)(THIS) PURE;
    STDMETHOD_(NTSTATUS, StartStreaming)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SubmitTransfer)(THIS) PURE;
    STDMETHOD_(NTSTATUS, TransferComplete)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PISO_TRANSFER Transfer) PURE;
    STDMETHOD_(void, ThreadProc)(THIS) PURE;
    // Each engine class opens the streaming interface for the client's format its own way.
    STDMETHOD_(NTSTATUS, Open)(THIS_ PCYCLIC_CLIENT Client, PULONG StartFrame) PURE;
    STDMETHOD_(NTSTATUS, Close)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Run)(THIS_ ULONG StartFrame, BOOLEAN ExplicitStart) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(BOOLEAN, IsAltSettingUsable)(THIS_ ULONG AltSetting, ULONG SampleRate) PURE;
    // Only the UAC2 capture engine stores packets through its table.
    STDMETHOD_(NTSTATUS, StorePackets)(THIS_ PISO_TRANSFER Transfer) PURE;
};
typedef ICyclicControl* PCYCLICCONTROL;
