// CUsbHalUac1: the device configuration (the capability record from the chip, then the
// two descriptor loaders) and the capability queries.
#include "UsbChipString.h"
#include "UsbDeviceIds.h"
#include "UsbHalUac1.h"

// The maker's chip registers and requests.
#define CHIP_REQUEST_REGISTER 0x00 // bRequest of a register read
#define CHIP_REGISTER_A       0x1A // mode register
#define CHIP_REGISTER_B       0x20
#define CHIP_REQUEST_2928     0x02 // bRequest of the "2928" chip's mode read
#define CHIP_VALUE_2928       0x51

// Capability records by chip.
#define CAPS_OVK930_MASK      0x3E087
#define CAPS_2928_MASK        0x3E10A0
#define CAPS_2928_FIRM_C_MASK 0x3E00A5
#define CAPS_2928_MODE        0x1F
#define CAPS_OEM_A_MASK       0x24
#define CAPS_OEM_B_MASK       0x3C0264
#define CAPS_OEM_B_VALUE      12
#define CAPS_MIC_BIT          0x800000
#define CAPS_BIT_12           0x1000
#define CAPS_BIT_2            0x4

// Reads one byte of the chip with a vendor request to "other". PASSIVE_LEVEL. A reply
// without its byte fails with STATUS_DEVICE_DATA_ERROR.
static NTSTATUS ReadChipByte(IUsbDevice* Device, PURB Urb, UCHAR Request, USHORT Value,
                             PUCHAR Byte) {
    PAGED_CODE();
    RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    *Byte = 0;
    UsbBuildVendorRequest(Urb, URB_FUNCTION_VENDOR_OTHER,
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, Request, Value, 0, Byte, NULL, 1, NULL);
    NTSTATUS status = Device->SubmitUrbSync(Urb);
    if (NT_SUCCESS(status) && Urb->UrbControlVendorClassRequest.TransferBufferLength != 1) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

// Fills the capability record from the chip string and, for the chips that have them,
// the chip's mode registers. PASSIVE_LEVEL. Fails with the read's status for a chip
// without a string (except the two OEM devices with fixed records), with a register
// read's failure, and with STATUS_UNSUCCESSFUL for a branded chip in an unusable mode.
NTSTATUS CUsbHalUac1::ReadChipCapabilities(IUsbDevice* Device) {
    PAGED_CODE();
    USB_CHIP_STRING chip;
    RtlZeroMemory(&m_Capabilities, sizeof(m_Capabilities));
    NTSTATUS status = UsbReadChipString(Device, &chip);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return status;
    }
    if (!NT_SUCCESS(status)) {
        if (m_usVendorId == USB_VID_OEM_HEADSET_A && m_usProductId == USB_PID_OEM_HEADSET_A) {
            m_Capabilities.FeatureMask = CAPS_OEM_A_MASK;
            return STATUS_SUCCESS;
        }
        if (m_usVendorId == USB_VID_OEM_HEADSET_B && m_usProductId == USB_PID_OEM_HEADSET_B) {
            m_Capabilities.FeatureMask = CAPS_OEM_B_MASK;
            m_Capabilities.Value = CAPS_OEM_B_VALUE;
            return STATUS_SUCCESS;
        }
        // The caller prints the status; this says what it means.
        DbgPrint("%s the device has no chip string (string 50 or 32), which the UAC1 HAL "
                 "takes its capabilities from\n",
                 "CUsbHalUac1::ReadChipCapabilities");
        return status;
    }

    BOOLEAN is2928 = UsbChipStringStartsWith(&chip, "2928");
    BOOLEAN isOvk930 = UsbChipStringStartsWith(&chip, "OVK930");
    if (!is2928 && !isOvk930) {
        return STATUS_SUCCESS; // "OVK932" and every other chip: no capabilities
    }
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USB_CHIP_STRING_TAG));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (is2928) {
        UCHAR mode = 0;
        status = ReadChipByte(Device, urb, CHIP_REQUEST_2928, CHIP_VALUE_2928, &mode);
        if (NT_SUCCESS(status) && mode == CAPS_2928_MODE) {
            m_Capabilities.FeatureMask = CAPS_2928_MASK;
            if (m_usVendorId == USB_VID_OEM_FIRM_C && m_usProductId >= USB_PID_OEM_FIRM_C_FIRST &&
                m_usProductId < USB_PID_OEM_FIRM_C_FIRST + USB_PID_OEM_FIRM_C_COUNT) {
                m_Capabilities.FeatureMask = CAPS_2928_FIRM_C_MASK;
            }
            if (m_usVendorId == USB_VID_MAKER && m_usProductId == USB_PID_MAKER_2928_PRODUCT) {
                m_Capabilities.FeatureMask &= ~CAPS_BIT_12;
            }
            if (m_usVendorId == USB_VID_OEM_FIRM_D && m_usProductId == USB_PID_OEM_FIRM_D) {
                m_Capabilities.FeatureMask =
                    (m_Capabilities.FeatureMask & ~CAPS_BIT_12) | CAPS_BIT_2;
                m_Capabilities.StreamFlags &= ~1UL;
            }
        }
    } else {
        UCHAR registerA = 0;
        UCHAR registerB = 0;
        status = ReadChipByte(Device, urb, CHIP_REQUEST_REGISTER, CHIP_REGISTER_A, &registerA);
        if (NT_SUCCESS(status)) {
            status = ReadChipByte(Device, urb, CHIP_REQUEST_REGISTER, CHIP_REGISTER_B, &registerB);
        }
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s the chip's mode registers did not read (0x%x)\n",
                     "CUsbHalUac1::ReadChipCapabilities", status);
        } else {
            UCHAR mode = registerA & 0x0E;
            if ((registerB & 0x02) != 0 || (mode != 0x08 && mode != 0x0E)) {
                DbgPrint("%s chip mode 0x%x/0x%x is not usable\n",
                         "CUsbHalUac1::ReadChipCapabilities", registerA, registerB);
                status = STATUS_UNSUCCESSFUL;
            } else {
                m_Capabilities.FeatureMask = CAPS_OVK930_MASK;
                m_Capabilities.StreamFlags = mode == 0x0E ? AUDIO_STREAM_FLAG_ASIO : 0;
            }
        }
    }
    ExFreePoolWithTag(urb, USB_CHIP_STRING_TAG);
    return status;
}

// Reads the capability record, then loads the control entities and the streams.
// PASSIVE_LEVEL, from CAudioHal::Initialize. The first failure is returned; what the
// parsers created before it is released by Initialize.
STDMETHODIMP_(NTSTATUS) CUsbHalUac1::ConfigureDevice() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadChipCapabilities(device);
    device->Release();
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s capability record failed 0x%x\n", "CUsbHalUac1::ConfigureDevice", status);
        return status;
    }
    status = LoadControlEntities();
    if (NT_SUCCESS(status)) {
        status = LoadStreams();
    }
    return status;
}

// The record of a pin: the base record, except that an SPDIF pin has none and the
// maker's microphone product marks its capture microphone. Any IRQL.
// STATUS_UNSUCCESSFUL for a null record.
STDMETHODIMP_(NTSTATUS)
CUsbHalUac1::GetCapabilities(ULONG Direction, ULONG TerminalKind,
                             PAUDIO_FEATURE_CAPS Capabilities) {
    if (Capabilities == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    if (m_usVendorId == USB_VID_MAKER && m_usProductId == USB_PID_MAKER_MIC_PRODUCT) {
        Capabilities->FeatureMask = m_Capabilities.FeatureMask;
        if (Direction == AUDIO_HAL_DIRECTION_CAPTURE && TerminalKind == TERMINAL_KIND_MICROPHONE) {
            Capabilities->FeatureMask |= CAPS_MIC_BIT;
        }
        Capabilities->StreamFlags = m_Capabilities.StreamFlags;
        return STATUS_SUCCESS;
    }
    if (TerminalKind == TERMINAL_KIND_SPDIF) {
        return STATUS_SUCCESS;
    }
    Capabilities->FeatureMask = m_Capabilities.FeatureMask;
    Capabilities->StreamFlags = m_Capabilities.StreamFlags;
    Capabilities->Value = static_cast<ULONG>(m_Capabilities.Value);
    return STATUS_SUCCESS;
}

// The record of the engine at that index (the last engine for an index beyond them;
// the device's own record when there are none). PASSIVE_LEVEL. The failure of the
// engine lookup or of GetCapabilities.
STDMETHODIMP_(NTSTATUS)
CUsbHalUac1::GetEngineCapabilities(ULONG EngineIndex, PAUDIO_FEATURE_CAPS Capabilities) {
    ULONG count = GetStreamEngineCount();
    if (count == 0) {
        return GetCapabilities(AUDIO_HAL_DIRECTION_RENDER, TERMINAL_KIND_STREAM, Capabilities);
    }
    IStreamEngine* engine = NULL;
    NTSTATUS status = GetStreamEngine(EngineIndex < count ? EngineIndex : count - 1, &engine);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = GetCapabilities(engine->IsCapture(), engine->GetTerminalKind(), Capabilities);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}
