// CUsbHalUac2: creation, teardown, the device configuration, the parsers and the
// capability records.
#include "UsbHalUac2.h"

#include "Uac2ControlParser.h"
#include "Uac2Terminal.h"
#include "usb/UsbDeviceIds.h"

// Capability records (AUDIO_FEATURE_CAPS) of vendor E's products A and B, by kind.
#define CAPS_A_SPEAKER_MASK    0x3C0087
#define CAPS_A_HEADPHONE_MASK  0x3C0026
#define CAPS_A_MIC_MASK        0x28000
#define CAPS_A_STREAM_FLAGS    2
#define CAPS_B_HEADPHONE_MASK  0x603F
#define CAPS_B_HEADPHONE_FLAGS 3
#define CAPS_B_MIC_MASK        0x29000
// What the base record keeps of its mask: capture microphones, render SPDIF and every
// other render kind.
#define CAPS_CAPTURE_MIC_MASK  0x28000
#define CAPS_RENDER_SPDIF_MASK 0x3FE01F
#define CAPS_RENDER_MASK       0x3FE0FF
// A capture stream's flags: ASIO-capable and bit 4.
#define CAPS_CAPTURE_STREAM_FLAGS 0x12

NTSTATUS CreateUsbHalUac2(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId) {
    PAGED_CODE();
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    CUsbHalUac2* hal =
        new (NonPagedPoolNx, UAC2_ENTITY_TAG) CUsbHalUac2(Outer, VendorId, ProductId);
    if (hal == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    hal->NonDelegatingAddRef();
    *Unknown = static_cast<PNONDELEGATINGUNKNOWN>(static_cast<CUnknown*>(hal));
    return STATUS_SUCCESS;
}

CUsbHalUac2::CUsbHalUac2(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId)
    : CUsbHalUac1(UnknownOuter, VendorId, ProductId, UAC2_ENTITY_TAG),
      m_ucBulkPipe(USB_HAL_UAC1_NO_STATUS_PIPE) {}

// The status thread runs this class's code: it ends before the UAC1 part goes.
// PASSIVE_LEVEL.
CUsbHalUac2::~CUsbHalUac2() {
    PAGED_CODE();
    CUsbHalUac2::Stop();
}

// Loads the control entities, then the streams. PASSIVE_LEVEL, from
// CAudioHal::Initialize. The first failure.
STDMETHODIMP_(NTSTATUS) CUsbHalUac2::ConfigureDevice() {
    PAGED_CODE();
    NTSTATUS status = LoadControlEntities();
    if (NT_SUCCESS(status)) {
        status = LoadStreams();
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CUsbHalUac2::ConfigureDevice", status);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CUsbHalUac2::ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    return Uac2ParseControlEntities(Interface, Length, static_cast<IAudioHal*>(this), this);
}

// A fixed record of vendor E's product A or B for Kind. Any IRQL.
static void ProductRecord(USHORT ProductId, ULONG Kind, PAUDIO_FEATURE_CAPS Capabilities) {
    if (ProductId == USB_PID_OEM_ASIO_E_UAC2_A) {
        switch (Kind) {
        case TERMINAL_KIND_SPEAKERS:
            Capabilities->FeatureMask = CAPS_A_SPEAKER_MASK;
            break;
        case TERMINAL_KIND_HEADPHONES:
            Capabilities->FeatureMask = CAPS_A_HEADPHONE_MASK;
            break;
        case TERMINAL_KIND_SPDIF:
        case TERMINAL_KIND_LINE:
            break;
        case TERMINAL_KIND_MICROPHONE:
            Capabilities->FeatureMask = CAPS_A_MIC_MASK;
            break;
        default:
            return;
        }
        Capabilities->StreamFlags = CAPS_A_STREAM_FLAGS;
    } else if (Kind == TERMINAL_KIND_HEADPHONES) {
        Capabilities->FeatureMask = CAPS_B_HEADPHONE_MASK;
        Capabilities->StreamFlags = CAPS_B_HEADPHONE_FLAGS;
    } else if (Kind == TERMINAL_KIND_MICROPHONE) {
        Capabilities->FeatureMask = CAPS_B_MIC_MASK;
    }
}

// The base record stays zero (nothing of this family fills it), so render streams are
// not offered to the ASIO interface and capture streams are.
STDMETHODIMP_(NTSTATUS)
CUsbHalUac2::GetCapabilities(ULONG Direction, ULONG TerminalKind,
                             PAUDIO_FEATURE_CAPS Capabilities) {
    if (Capabilities == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG engines = GetStreamEngineCount();
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    if (m_usVendorId == USB_VID_OEM_ASIO_E && (m_usProductId == USB_PID_OEM_ASIO_E_UAC2_A ||
                                               m_usProductId == USB_PID_OEM_ASIO_E_UAC2_B)) {
        ProductRecord(m_usProductId, TerminalKind, Capabilities);
        return STATUS_SUCCESS;
    }
    if (Direction == AUDIO_HAL_DIRECTION_CAPTURE) {
        if (TerminalKind == TERMINAL_KIND_MICROPHONE ||
            TerminalKind == TERMINAL_KIND_FRONT_MICROPHONE ||
            TerminalKind == TERMINAL_KIND_RECORD) {
            Capabilities->FeatureMask = m_Capabilities.FeatureMask & CAPS_CAPTURE_MIC_MASK;
        }
        if (TerminalKind != TERMINAL_KIND_SPDIF) {
            Capabilities->StreamFlags = CAPS_CAPTURE_STREAM_FLAGS;
            if (m_usVendorId == USB_VID_OEM_ASIO_E &&
                m_usProductId == USB_PID_OEM_ASIO_E_UAC2_THIRD) {
                Capabilities->StreamFlags &= ~AUDIO_STREAM_FLAG_ASIO;
            }
        }
    } else {
        Capabilities->FeatureMask =
            m_Capabilities.FeatureMask &
            (TerminalKind == TERMINAL_KIND_SPDIF ? CAPS_RENDER_SPDIF_MASK : CAPS_RENDER_MASK);
        // An SPDIF output shares its stream with another one unless it is the only one.
        if (TerminalKind != TERMINAL_KIND_SPDIF || engines == 1) {
            Capabilities->StreamFlags = m_Capabilities.StreamFlags;
        }
    }
    if (TerminalKind == TERMINAL_KIND_SPDIF) {
        Capabilities->FeatureMask = 0;
        Capabilities->Value = 0;
    }
    return STATUS_SUCCESS;
}
