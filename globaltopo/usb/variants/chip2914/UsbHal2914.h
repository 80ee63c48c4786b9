// CUsbHal2914: the HAL of the chip-2914 family: the UAC1 HAL with five things of its
// own. Before the entities are parsed it rewrites the chip's fixed configuration layout
// so that the paths switched off in "Settings" or by a device quirk disappear; it keeps a
// cache of six chip registers written with an HID output report to interface 3; it
// parses with the family's entity and render-engine classes; for one OEM headset it
// polls the jack with a thread of its own instead of the status interrupt; and after an
// output-type change it follows each wave filter's re-creation with the terminal's
// control-change notification.
#pragma once
#include "Chip2914Layout.h"
#include "framework/RegMutex.h"
#include "usb/UsbHalUac1.h"

class CUsbHal2914DspNode;

// Pool tag of the HAL, its entities, engines, nodes and request buffers: "2914" in memory.
#define USB_HAL_2914_TAG '4192'
// Pool tag of the identification request: "pmet" in memory.
#define USB_HAL_2914_ID_TAG 'temp'

// The chip's registers: six words, written whole or under a mask.
#define CHIP2914_REGISTER_COUNT 6
// Flags bit of a register that ResetDevice sends again.
#define CHIP2914_REGISTER_RESEND 0x02

// Register 1's mute-LED bits and their two values.
#define CHIP2914_LED_REGISTER 1
#define CHIP2914_LED_MASK     0x0030
#define CHIP2914_LED_ON       0x0030
#define CHIP2914_LED_OFF      0x0010

typedef struct _CHIP2914_REGISTER {
    USHORT Value;
    UCHAR Flags;
    UCHAR Reserved;
} CHIP2914_REGISTER;

// The jack thread's states: the jack node passes, scales by a quarter or silences.
#define CHIP2914_JACK_STATE_IN       0
#define CHIP2914_JACK_STATE_SETTLING 1
#define CHIP2914_JACK_STATE_OUT      2
// Samples of the jack bit the thread judges, one per poll.
#define CHIP2914_JACK_HISTORY  30
#define CHIP2914_JACK_POLL_MS  50
#define CHIP2914_JACK_PRIORITY 16

// Creates the HAL aggregated with Outer for the device with those IDs and hands out its
// non-delegating unknown with one reference. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES without memory, STATUS_INVALID_PARAMETER without Unknown.
NTSTATUS CreateUsbHal2914(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId);

class CUsbHal2914 : public CUsbHalUac1 {
public:
    CUsbHal2914(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId);
    ~CUsbHal2914() override;

    // IAudioHal
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop() override;
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override;

    // IMiniportUpdate
    STDMETHODIMP_(NTSTATUS)
    ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;
    STDMETHODIMP_(NTSTATUS)
    ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUSB_INTERFACE_DESCRIPTOR Interface,
                 ULONG Length) override;
    STDMETHODIMP_(NTSTATUS) ResetDevice() override;

    // Writes one chip register: Value under Mask over the cached word (the whole word for
    // mask 0xFFFF). PASSIVE_LEVEL; serialised, so concurrent writers of one register lose
    // none of each other's bits. STATUS_UNSUCCESSFUL for an index above 5, success without
    // a request for mask 0, STATUS_INSUFFICIENT_RESOURCES without a request buffer,
    // otherwise the request's status; the cache changes only on success.
    NTSTATUS SetUnitControl(ULONG Index, USHORT Value, USHORT Mask);

    // The non-delegating query of the chip-8137, chip-2926 and chip-4871 HALs: IUnknown
    // and IAudioHal answer the IAudioHal face, IAdapterPowerManagement its own, each
    // with a reference; anything else, IMiniportUpdate included, is
    // STATUS_INVALID_PARAMETER with a null result. Any IRQL.
    static NTSTATUS VariantHalNonDelegatingQueryInterface(CUsbHalUac1* Hal, REFIID Interface,
                                                          PVOID* Object);

    // What the entities, the engines and tests read. Any IRQL.
    BOOLEAN GetFlag(CHIP2914_FLAG Flag) const { return m_Flags.Flag[Flag]; }
    USHORT GetRegister(ULONG Index);
    BOOLEAN IsJackPollingEnabled() const { return m_bJackPolling; }
    ULONG GetJackState() { return static_cast<ULONG>(ReadAcquire(&m_lJackState)); }
    CUsbHal2914DspNode* GetJackNode() const { return m_pJackNode; }
    BOOLEAN IsDevice(USHORT VendorId, USHORT ProductId) const {
        return m_usVendorId == VendorId && m_usProductId == ProductId;
    }

protected:
    // The UAC1 re-creation of the engine's wave filter, then the terminal's control
    // change. PASSIVE_LEVEL. The first failure.
    NTSTATUS RecreateChangedEngine(IStreamEngine* Engine, ULONG UnitId) override;

private:
    // SetUnitControl's write, sent even when Mask is 0: then the cached word itself goes
    // out again. PASSIVE_LEVEL. As SetUnitControl.
    NTSTATUS WriteRegister(ULONG Index, USHORT Value, USHORT Mask);
    void SetDefaultRegisters();
    NTSTATUS ReadChipIdentity(IUsbDevice* Device, PUCHAR ByteA, PUCHAR ByteB);
    void ReadSettingsFlags();
    void ApplyQuirks(UCHAR ByteA, UCHAR ByteB);
    NTSTATUS RewriteConfigurationDescriptor(IUsbDevice* Device);
    NTSTATUS AddRenderNodes();
    NTSTATUS StopJackThread();
    void SetNeedMuteLed(BOOLEAN Need);
    NTSTATUS ReadJackReport(PURB Urb, PUCHAR Report);
    static KSTART_ROUTINE JackThread;
    void JackThreadBody();
    void EvaluateJack(const UCHAR* History, PULONG State);

    CHIP2914_REGISTER m_Registers[CHIP2914_REGISTER_COUNT];
    BOOLEAN m_bJackPolling;
    BOOLEAN m_bJackThreadRunning;
    KTIMER m_JackTimer;
    CHIP2914_FLAGS m_Flags;
    CUsbHal2914DspNode* m_pJackNode; // one reference, or null
    CRegMutex m_RegisterLock;        // the register cache and its writes
    PKTHREAD m_pJackThread;          // referenced while the thread runs
    KEVENT m_JackStopEvent;
    KEVENT m_JackExitEvent;
    volatile LONG m_lJackState;
};
typedef CUsbHal2914* PCUSBHAL2914;
