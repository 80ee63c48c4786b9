// CUsbHal2914: creation, teardown, the device configuration (chip identity, "Settings"
// switches, device quirks, the descriptor rewrite) and the chip registers.
#include "UsbHal2914.h"

#include "UsbHal2914DspNode.h"
#include "framework/Settings.h"
#include "usb/UsbDeviceIds.h"

// The chip identification: a vendor request to "other", one byte at each index.
#define CHIP2914_ID_REQUEST 0x81
#define CHIP2914_ID_INDEX_A 9
#define CHIP2914_ID_INDEX_B 8
#define CHIP2914_ID_B_MASK  0x63
#define CHIP2914_ID_MATCH_A 0x9F
#define CHIP2914_ID_MATCH_B 0x03
// The register write: an HID SET_REPORT of output report 0 to interface 3.
#define CHIP2914_HID_INTERFACE 3
#define CHIP2914_SET_REPORT    0x09
#define CHIP2914_OUTPUT_REPORT 0x0200
#define CHIP2914_REPORT_ID     0x20
// The capability mask every chip starts from.
#define CHIP2914_CAPABILITIES 0x3FE08F
// A quirk that keeps the capability mask.
#define CHIP2914_KEEP_CAPABILITIES 0xFFFFFFFF

// clang-format off
static const CHIP2914_REGISTER g_DefaultRegisters[CHIP2914_REGISTER_COUNT] = {
    //  Value   Flags                     Reserved
    {   0x2004, CHIP2914_REGISTER_RESEND, 0 },
    {   0x3002, CHIP2914_REGISTER_RESEND, 0 },
    {   0xF800, CHIP2914_REGISTER_RESEND, 0 },
    {   0x143F, CHIP2914_REGISTER_RESEND, 0 },
    {   0x0000, CHIP2914_REGISTER_RESEND, 0 },
    {   0x3000, CHIP2914_REGISTER_RESEND, 0 },
};
// clang-format on
#define CHIP2914_OEM1_REGISTER1 0x3032

// The "Settings" names of the switches, in the order they are read, with their defaults.
typedef struct _CHIP2914_SETTING {
    PCWSTR Name;
    CHIP2914_FLAG Flag;
    BOOLEAN Default;
} CHIP2914_SETTING;

// clang-format off
static const CHIP2914_SETTING g_Settings[] = {
    //  Name                         Flag                                   Default
    {   L"DisableMicInAAUnit",       CHIP2914_DISABLE_MIC_IN_AA_UNIT,       FALSE },
    {   L"DisableLineInAAUnit",      CHIP2914_DISABLE_LINE_IN_AA_UNIT,      FALSE },
    {   L"DisableMicInRecUnit",      CHIP2914_DISABLE_MIC_IN_REC_UNIT,      FALSE },
    {   L"DisableLineInRecUnit",     CHIP2914_DISABLE_LINE_IN_REC_UNIT,     FALSE },
    {   L"DisableStereoMixRecUnit",  CHIP2914_DISABLE_STEREO_MIX_REC_UNIT,  TRUE  },
    {   L"DisableLineInTerminal",    CHIP2914_DISABLE_LINE_IN_TERMINAL,     FALSE },
    {   L"DisableMicInTerminal",     CHIP2914_DISABLE_MIC_IN_TERMINAL,      FALSE },
    {   L"DisableSpdifInTerminal",   CHIP2914_DISABLE_SPDIF_IN_TERMINAL,    FALSE },
    {   L"SupportHPOut",             CHIP2914_SUPPORT_HP_OUT,               TRUE  },
    {   L"SupportSpdifOut",          CHIP2914_SUPPORT_SPDIF_OUT,            TRUE  },
    {   L"Disable2ChOutSupported",   CHIP2914_DISABLE_2CH_OUT,              FALSE },
    {   L"Disable4ChOutSupported",   CHIP2914_DISABLE_4CH_OUT,              FALSE },
    {   L"Disable6ChOutSupported",   CHIP2914_DISABLE_6CH_OUT,              FALSE },
    {   L"Disable8ChOutSupported",   CHIP2914_DISABLE_8CH_OUT,              FALSE },
};
// clang-format on
static_assert(ARRAYSIZE(g_Settings) == CHIP2914_FLAG_COUNT, "one setting per switch");

// The quirk table: the first row whose device (a vendor ID of 0 matches any device)
// and chip condition hold sets and clears switches (bit n is CHIP2914_FLAG n).
#define BIT(Flag)     (1u << CHIP2914_##Flag)
#define PRODUCT_A_SET (BIT(DISABLE_LINE_IN_TERMINAL) | BIT(DISABLE_SPDIF_IN_TERMINAL))
#define OUTPUTS       (BIT(SUPPORT_HP_OUT) | BIT(SUPPORT_SPDIF_OUT))

typedef struct _CHIP2914_QUIRK {
    USHORT VendorId;
    USHORT ProductId;
    BOOLEAN NeedsChip;
    ULONG Set;
    ULONG Clear;
    ULONG Capabilities;
    BOOLEAN JackPolling;
} CHIP2914_QUIRK;

// clang-format off
static const CHIP2914_QUIRK g_Quirks[] = {
    //  VendorId                    ProductId                     Chip   Set                                                                                                                 Clear                     Capabilities                Jack
    {   USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1,   TRUE,  BIT(DISABLE_LINE_IN_REC_UNIT) | BIT(DISABLE_STEREO_MIX_REC_UNIT) | BIT(DISABLE_SPDIF_IN_TERMINAL) | BIT(DISABLE_4CH_OUT) | BIT(DISABLE_8CH_OUT), OUTPUTS, 0x3E0084, TRUE },
    {   USB_VID_OEM_2914_HEADSET_2, USB_PID_OEM_2914_HEADSET_2,   TRUE,  BIT(DISABLE_STEREO_MIX_REC_UNIT) | BIT(DISABLE_SPDIF_IN_TERMINAL) | BIT(DISABLE_2CH_OUT) | BIT(DISABLE_4CH_OUT) | BIT(DISABLE_8CH_OUT),    OUTPUTS, 0,          FALSE },
    {   USB_VID_OEM_2914_HEADSET_3, USB_PID_OEM_2914_HEADSET_3,   FALSE, PRODUCT_A_SET,                                                                                                      OUTPUTS, 0x3E09F,    FALSE },
    {   USB_VID_MAKER,              USB_PID_MAKER_2914_PRODUCT_A, FALSE, PRODUCT_A_SET,                                                                                                      OUTPUTS, CHIP2914_KEEP_CAPABILITIES, FALSE },
    {   USB_VID_MAKER,              USB_PID_MAKER_2914_PRODUCT_B, TRUE,  PRODUCT_A_SET | BIT(DISABLE_8CH_OUT),                                                                               OUTPUTS, CHIP2914_KEEP_CAPABILITIES, FALSE },
    {   USB_VID_MAKER,              USB_PID_MAKER_2914_PRODUCT_C, TRUE,  PRODUCT_A_SET | BIT(DISABLE_8CH_OUT),                                                                               OUTPUTS, CHIP2914_KEEP_CAPABILITIES, FALSE },
    {   USB_VID_OEM_2914_HEADSET_4, USB_PID_OEM_2914_HEADSET_4,   FALSE, PRODUCT_A_SET | BIT(DISABLE_8CH_OUT),                                                                               OUTPUTS, CHIP2914_KEEP_CAPABILITIES, FALSE },
    {   USB_VID_OEM_2914_HEADSET_5, USB_PID_OEM_2914_HEADSET_5,   FALSE, PRODUCT_A_SET,                                                                                                      OUTPUTS | BIT(DISABLE_8CH_OUT), CHIP2914_KEEP_CAPABILITIES, FALSE },
    {   0,                          0,                            TRUE,  BIT(DISABLE_8CH_OUT),                                                                                               0,       CHIP2914_KEEP_CAPABILITIES, FALSE },
};
// clang-format on

NTSTATUS CreateUsbHal2914(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId) {
    PAGED_CODE();
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    CUsbHal2914* hal =
        new (NonPagedPoolNx, USB_HAL_2914_TAG) CUsbHal2914(Outer, VendorId, ProductId);
    if (hal == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    hal->NonDelegatingAddRef();
    *Unknown = static_cast<PNONDELEGATINGUNKNOWN>(static_cast<CUnknown*>(hal));
    return STATUS_SUCCESS;
}

CUsbHal2914::CUsbHal2914(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId)
    : CUsbHalUac1(UnknownOuter, VendorId, ProductId, USB_HAL_2914_TAG), m_bJackPolling(FALSE),
      m_bJackThreadRunning(FALSE), m_pJackNode(NULL), m_pJackThread(NULL), m_lJackState(0) {
    RtlZeroMemory(m_Registers, sizeof(m_Registers));
    RtlZeroMemory(&m_Flags, sizeof(m_Flags));
    KeInitializeTimerEx(&m_JackTimer, SynchronizationTimer);
    KeInitializeEvent(&m_JackStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_JackExitEvent, NotificationEvent, FALSE);
}

// The jack thread ends before the node it drives goes; the UAC1 HAL's destructor then
// releases the entities and objects. PASSIVE_LEVEL.
CUsbHal2914::~CUsbHal2914() {
    PAGED_CODE();
    StopJackThread();
    if (m_pJackNode != NULL) {
        m_pJackNode->Release();
        m_pJackNode = NULL;
    }
}

NTSTATUS CUsbHal2914::VariantHalNonDelegatingQueryInterface(CUsbHalUac1* Hal, REFIID Interface,
                                                            PVOID* Object) {
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The audio HAL's own answers leave IMiniportUpdate out.
    return Hal->CAudioHal::NonDelegatingQueryInterface(Interface, Object);
}

void CUsbHal2914::SetDefaultRegisters() {
    RtlCopyMemory(m_Registers, g_DefaultRegisters, sizeof(m_Registers));
}

USHORT CUsbHal2914::GetRegister(ULONG Index) {
    if (Index >= CHIP2914_REGISTER_COUNT) {
        return 0;
    }
    m_RegisterLock.Lock();
    USHORT value = m_Registers[Index].Value;
    m_RegisterLock.Unlock();
    return value;
}

// One byte of the chip's identity. PASSIVE_LEVEL. The request's status; a reply without
// its byte is STATUS_DEVICE_DATA_ERROR.
static NTSTATUS ReadIdentityByte(IUsbDevice* Device, PURB Urb, USHORT Index, PUCHAR Byte) {
    PAGED_CODE();
    UCHAR value = 0;
    RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &Urb->UrbControlVendorClassRequest;
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = URB_FUNCTION_VENDOR_OTHER;
    request->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    request->TransferBufferLength = sizeof(value);
    request->TransferBuffer = &value;
    request->Request = CHIP2914_ID_REQUEST;
    request->Value = 0;
    request->Index = Index;
    NTSTATUS status = Device->SubmitUrbSync(Urb);
    if (NT_SUCCESS(status) && request->TransferBufferLength < sizeof(value)) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    *Byte = NT_SUCCESS(status) ? value : 0;
    return status;
}

// Byte A's status is not used; byte B's failure ends the configuration. A request buffer
// that cannot be had reads as neither byte matching. PASSIVE_LEVEL.
NTSTATUS CUsbHal2914::ReadChipIdentity(IUsbDevice* Device, PUCHAR ByteA, PUCHAR ByteB) {
    PAGED_CODE();
    *ByteA = 0;
    *ByteB = 0;
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USB_HAL_2914_ID_TAG));
    if (urb == NULL) {
        return STATUS_SUCCESS;
    }
    ReadIdentityByte(Device, urb, CHIP2914_ID_INDEX_A, ByteA);
    NTSTATUS status = ReadIdentityByte(Device, urb, CHIP2914_ID_INDEX_B, ByteB);
    *ByteB = static_cast<UCHAR>(*ByteB & CHIP2914_ID_B_MASK);
    ExFreePoolWithTag(urb, USB_HAL_2914_ID_TAG);
    return status;
}

// Each switch is a four-byte value whose low byte counts; a value that cannot be read
// keeps its default. PASSIVE_LEVEL.
void CUsbHal2914::ReadSettingsFlags() {
    PAGED_CODE();
    for (ULONG index = 0; index < ARRAYSIZE(g_Settings); ++index) {
        ULONG value = 0;
        BOOLEAN flag = g_Settings[index].Default;
        if (m_pDeviceObject != NULL &&
            NT_SUCCESS(AccessSetting(m_pDeviceObject, SETTINGS_MODE_READ, &value, sizeof(value),
                                     g_Settings[index].Name))) {
            flag = (value & 0xFF) != 0;
        }
        m_Flags.Flag[g_Settings[index].Flag] = flag;
    }
}

void CUsbHal2914::ApplyQuirks(UCHAR ByteA, UCHAR ByteB) {
    PAGED_CODE();
    BOOLEAN chip = ByteA == CHIP2914_ID_MATCH_A && ByteB == CHIP2914_ID_MATCH_B;
    m_Capabilities.FeatureMask = CHIP2914_CAPABILITIES;
    for (ULONG index = 0; index < ARRAYSIZE(g_Quirks); ++index) {
        const CHIP2914_QUIRK& quirk = g_Quirks[index];
        if ((quirk.VendorId != 0 && !IsDevice(quirk.VendorId, quirk.ProductId)) ||
            (quirk.NeedsChip && !chip)) {
            continue;
        }
        for (ULONG flag = 0; flag < CHIP2914_FLAG_COUNT; ++flag) {
            if ((quirk.Set & (1u << flag)) != 0) {
                m_Flags.Flag[flag] = TRUE;
            }
            if ((quirk.Clear & (1u << flag)) != 0) {
                m_Flags.Flag[flag] = FALSE;
            }
        }
        if (quirk.Capabilities != CHIP2914_KEEP_CAPABILITIES) {
            m_Capabilities.FeatureMask = quirk.Capabilities;
        }
        if (quirk.JackPolling) {
            m_bJackPolling = TRUE;
            m_Registers[1].Value = CHIP2914_OEM1_REGISTER1;
        }
        break;
    }
    if (m_Flags.Flag[CHIP2914_DISABLE_2CH_OUT]) {
        m_Flags.Flag[CHIP2914_SUPPORT_HP_OUT] = FALSE;
        m_Flags.Flag[CHIP2914_SUPPORT_SPDIF_OUT] = FALSE;
    }
}

// Rewrites the device object's configuration descriptor in place and has its length
// follow. PASSIVE_LEVEL. The rewrite's failure (STATUS_UNSUCCESSFUL).
NTSTATUS CUsbHal2914::RewriteConfigurationDescriptor(IUsbDevice* Device) {
    PAGED_CODE();
    Chip2914DeriveFlags(&m_Flags);
    PUCHAR configuration = reinterpret_cast<PUCHAR>(Device->GetConfigurationDescriptor());
    ULONG length = Device->GetConfigurationDescriptorLength();
    if (configuration == NULL || length == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG newLength = length;
    NTSTATUS status = Chip2914RewriteConfiguration(configuration, length, &m_Flags, &newLength);
    if (NT_SUCCESS(status) && newLength != length) {
        status = Device->ShrinkConfigurationDescriptor(newLength);
    }
    return status;
}

// Registers, identity, switches and quirks, the rewrite, then the UAC1 loaders and the
// register writes. PASSIVE_LEVEL, from CAudioHal::Initialize. The first failure;
// nothing is undone (the rewritten descriptor stays).
STDMETHODIMP_(NTSTATUS) CUsbHal2914::ConfigureDevice() {
    PAGED_CODE();
    SetDefaultRegisters();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR byteA = 0, byteB = 0;
    status = ReadChipIdentity(device, &byteA, &byteB);
    if (NT_SUCCESS(status)) {
        ReadSettingsFlags();
        ApplyQuirks(byteA, byteB);
        status = RewriteConfigurationDescriptor(device);
    }
    if (NT_SUCCESS(status)) {
        status = LoadAndResetDevice("CUsbHal2914::ConfigureDevice");
    } else {
        DbgPrint("%s failed 0x%x\n", "CUsbHal2914::ConfigureDevice", status);
    }
    device->Release();
    return status;
}

// The read-modify-write and the request run under the register lock, so writers of one
// register (the render engine's open, the output kind, the mute LED, ResetDevice) keep
// each other's bits.
NTSTATUS CUsbHal2914::SetUnitControl(ULONG Index, USHORT Value, USHORT Mask) {
    PAGED_CODE();
    if (Mask == 0) {
        return Index < CHIP2914_REGISTER_COUNT ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    return WriteRegister(Index, Value, Mask);
}

// The request buffer is had before the lock is taken; the cached word is read and the
// new one sent and cached in one take of the lock.
NTSTATUS CUsbHal2914::WriteRegister(ULONG Index, USHORT Value, USHORT Mask) {
    PAGED_CODE();
    if (Index >= CHIP2914_REGISTER_COUNT) {
        return STATUS_UNSUCCESSFUL;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USB_HAL_2914_TAG));
    if (urb == NULL) {
        device->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_RegisterLock.Lock();
    Value = static_cast<USHORT>((Value & Mask) | (m_Registers[Index].Value & ~Mask));
    UCHAR report[4] = {CHIP2914_REPORT_ID, static_cast<UCHAR>(Value),
                       static_cast<UCHAR>(Value >> 8), static_cast<UCHAR>(Index)};
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &urb->UrbControlVendorClassRequest;
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    request->TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    request->TransferBufferLength = sizeof(report);
    request->TransferBuffer = report;
    request->Request = CHIP2914_SET_REPORT;
    request->Value = CHIP2914_OUTPUT_REPORT;
    request->Index = CHIP2914_HID_INTERFACE;
    status = device->SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        m_Registers[Index].Value = Value;
    }
    m_RegisterLock.Unlock();
    ExFreePoolWithTag(urb, USB_HAL_2914_TAG);
    device->Release();
    return status;
}

// Pulses bits 12-13 of register 5 (their statuses are not used), then sends every
// register marked for it, stopping at the first failure. PASSIVE_LEVEL. The last write's
// status; success when none was sent.
STDMETHODIMP_(NTSTATUS) CUsbHal2914::ResetDevice() {
    PAGED_CODE();
    SetUnitControl(5, 0, 0x3000);
    LARGE_INTEGER delay;
    delay.QuadPart = -10000; // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    SetUnitControl(5, 0x3000, 0x3000);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = 0; index <= 4 && NT_SUCCESS(status); ++index) {
        if ((m_Registers[index].Flags & CHIP2914_REGISTER_RESEND) != 0) {
            // The cached word is read under the same take of the lock that sends it, so a
            // SetUnitControl in between cannot be undone by a stale copy.
            status = WriteRegister(index, 0, 0);
        }
    }
    return status;
}
