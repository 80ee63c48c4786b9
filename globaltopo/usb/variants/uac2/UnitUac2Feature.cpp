// The UAC2 feature unit: its control bits, its vendor block, its range request, its
// controls and the control object a status interrupt names.
#include "UnitUac2Feature.h"

#include "Uac2Descriptors.h"
#include "Uac2Terminal.h"
#include "framework/UacObjectType.h"
#include "usb/DescriptorWalker.h"
#include "usb/objects/UsbDevSwitchControl.h"
#include "usb/objects/UsbInputGainPadControl.h"
#include "usb/objects/UsbSoftVolumeControl.h"

// A RANGE parameter block of one subrange: USHORT wNumSubRanges, then minimum, maximum
// and resolution of the control's width.
#define UAC2_RANGE_TONE_BYTES  5
#define UAC2_RANGE_LEVEL_BYTES 8

static const UAC_FEATURE_PROTOCOL g_Uac2FeatureProtocol = {
    UAC2_REQUEST_CUR, // GetCur
    UAC2_REQUEST_CUR, // SetCur
    UAC2_OBJECT_TAG,  // Tag
    FALSE,            // VendorRequests
    FALSE,            // RemapChannels
    FALSE,            // VendorStepsToNextChannel
};

CUnitUac2Feature::CUnitUac2Feature(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
    : CUnitUac1Feature(UnknownOuter, ProvisionalId, &g_Uac2FeatureProtocol) {}

BOOLEAN CUnitUac2Feature::EntitySources(const UCHAR* Descriptor, PULONG Count,
                                        const UCHAR** Sources) {
    return Uac2EntitySources(Descriptor, Count, Sources);
}

// Control s owns bits 2(s-1) (readable) and 2(s-1)+1 (writable); either means present.
BOOLEAN CUnitUac2Feature::GetControlBits(ULONG Selector, ULONG Access, PFEATURE_CONTROL_BITS Bits) {
    if (Selector > 0xFF || (Selector & 0x7F) == 0) {
        return FALSE;
    }
    ULONG pair = 2 * ((Selector & 0x7F) - 1);
    Bits->Bit = Access == FEATURE_ACCESS_WRITE ? pair + 1 : pair;
    Bits->BitCount = Access == FEATURE_ACCESS_PRESENT ? 2 : 1;
    Bits->Width = UAC2_FEATURE_BITMAP_WIDTH;
    if ((Selector & UAC1_FU_VENDOR_FLAG) != 0) {
        // The block was kept only with its master's bitmap inside it.
        if (m_pVendorBlock == NULL) {
            return FALSE;
        }
        Bits->Bitmaps = m_pVendorBlock + UAC2_VENDOR_BLOCK_BITMAPS;
        Bits->Channels =
            (m_ulVendorBlockLength - UAC2_VENDOR_BLOCK_BITMAPS) / UAC2_FEATURE_BITMAP_WIDTH - 1;
        Bits->Vendor = TRUE;
        return TRUE;
    }
    const UCHAR* descriptor = Descriptor();
    if (descriptor == NULL || descriptor[0] < UAC2_FEATURE_UNIT_MIN_LENGTH ||
        descriptor[1] != USB_CLASS_INTERFACE_DESCRIPTOR_TYPE ||
        descriptor[2] != UAC2_AC_FEATURE_UNIT) {
        return FALSE;
    }
    Bits->Bitmaps = descriptor + UAC2_FEATURE_CONTROLS_OFFSET;
    // bLength = 6 + 4 (N + 1): the header, the bitmaps and iFeature.
    Bits->Channels =
        (descriptor[0] - ULONG(UAC2_FEATURE_UNIT_FIXED_BYTES)) / UAC2_FEATURE_BITMAP_WIDTH - 1;
    Bits->Vendor = FALSE;
    return TRUE;
}

// The smaller of the bytes received and the block's own length is what may be read; it
// must hold the master's bitmap, so every channel index the bitmaps give lies inside.
NTSTATUS CUnitUac2Feature::SetVendorControlBlock(const UCHAR* Block, ULONG Length) {
    PAGED_CODE();
    if (Block == NULL || Length < UAC2_VENDOR_BLOCK_MIN_LENGTH ||
        Length > UAC2_VENDOR_BLOCK_MAX_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG inner = Block[UAC2_VENDOR_BLOCK_LENGTH_OFFSET] |
                  (ULONG(Block[UAC2_VENDOR_BLOCK_LENGTH_OFFSET + 1]) << 8);
    ULONG usable = inner < Length ? inner : Length;
    if (usable < UAC2_VENDOR_BLOCK_MIN_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    return KeepVendorControlBlock(Block, usable);
}

NTSTATUS CUnitUac2Feature::ReadVendorControlBlock() {
    PAGED_CODE();
    UCHAR lengthBytes[2] = {};
    NTSTATUS status =
        SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_MEM,
                          UAC2_VENDOR_BLOCK_LENGTH_OFFSET, lengthBytes, sizeof(lengthBytes));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG length = ULONG(lengthBytes[0] | lengthBytes[1] << 8);
    if (length < UAC2_VENDOR_BLOCK_MIN_LENGTH || length > UAC2_VENDOR_BLOCK_MAX_LENGTH) {
        DbgPrint("%s vendor block of %u bytes refused\n",
                 "CUnitUac2Feature::ReadVendorControlBlock", length);
        return STATUS_DEVICE_DATA_ERROR;
    }
    PUCHAR block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, UAC2_OBJECT_TAG));
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG received = 0;
    // Bounded by what arrived: SetVendorControlBlock refuses a block without its master.
    status = SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_MEM, 0, block,
                               static_cast<USHORT>(length), 1, &received);
    if (NT_SUCCESS(status)) {
        status = SetVendorControlBlock(block, received);
    }
    ExFreePoolWithTag(block, UAC2_OBJECT_TAG);
    return status;
}

// Its messages name GetRange, the entry point that reached it.
NTSTATUS CUnitUac2Feature::ReadControlRange(ULONG Selector, const FEATURE_CONTROL_BITS& Bits,
                                            ULONG Count, PLONG Maximum, PLONG Minimum,
                                            PLONG Resolution) {
    PAGED_CODE();
    ULONG channel = FirstChannelWith(Bits, Count);
    BOOLEAN tone = IsToneControl(Selector);
    UCHAR reply[UAC2_RANGE_LEVEL_BYTES] = {};
    NTSTATUS status =
        SendRequest(UAC2_REQUEST_RANGE, TRUE, UCHAR(Selector), USHORT(Selector << 8 | channel),
                    reply, tone ? UAC2_RANGE_TONE_BYTES : UAC2_RANGE_LEVEL_BYTES);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s RANGE of control 0x%x failed 0x%x\n", "CUnitUac2Feature::GetRange", Selector,
                 status);
        return status;
    }
    if ((reply[0] | reply[1] << 8) != 1) {
        DbgPrint("%s control 0x%x has %u subranges\n", "CUnitUac2Feature::GetRange", Selector,
                 ULONG(reply[0] | reply[1] << 8));
        return STATUS_UNSUCCESSFUL;
    }
    ULONG width = tone ? 1 : 2;
    *Minimum = LevelFromWire(tone, reply + 2);
    *Maximum = LevelFromWire(tone, reply + 2 + width);
    *Resolution = LevelFromWire(tone, reply + 2 + 2 * width);
    return STATUS_SUCCESS;
}

// The UAC1 controls, then the input gain pad, the vendor switch and the software volume.
// The software volume follows the vendor switch whatever became of it.
// clang-format off
static const FEATURE_CONTROL_STEP g_Uac2FeatureSteps[] = {
    //  Selector                AfterFailure
    {   UAC1_FU_MUTE,           FALSE },
    {   UAC1_FU_VOLUME,         FALSE },
    {   UAC1_FU_BASS,           FALSE },
    {   UAC1_FU_MID,            FALSE },
    {   UAC1_FU_TREBLE,         FALSE },
    {   UAC1_FU_AGC,            FALSE },
    {   UAC1_FU_LOUDNESS,       FALSE },
    {   UAC2_FU_INPUT_GAIN_PAD, FALSE },
    {   UAC2_FU_VENDOR_SWITCH,  FALSE },
    {   UAC2_FU_SOFT_VOLUME,    TRUE  },
};
// clang-format on

PCFEATURE_CONTROL_STEP CUnitUac2Feature::GetControlSteps(PULONG Count) {
    *Count = ARRAYSIZE(g_Uac2FeatureSteps);
    return g_Uac2FeatureSteps;
}

IUacObject* CUnitUac2Feature::NewControlObject(ULONG Selector, ULONG Id,
                                               PDEVICE_OBJECT SettingsDevice, NTSTATUS* Status,
                                               PBOOLEAN Allocated) {
    PAGED_CODE();
    switch (Selector) {
    case UAC2_FU_INPUT_GAIN_PAD:
        return NewControl<CUsbInputGainPadControl>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC2_FU_VENDOR_SWITCH:
        return NewControl<CUsbDevSwitchControl>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC2_FU_SOFT_VOLUME:
        return NewControl<CUsbSoftVolumeControl>(Selector, Id, SettingsDevice, Status, Allocated);
    default:
        return CUnitUac1Feature::NewControlObject(Selector, Id, SettingsDevice, Status, Allocated);
    }
}

// The UAC_OBJECT_TYPE of the control object a status interrupt's selector names, or
// UAC_OBJECT_TYPE_INPUT_TERMINAL (no control object type) for another selector.
static ULONG ObjectTypeOfControl(ULONG Selector) {
    switch (Selector) {
    case UAC1_FU_MUTE:
        return UAC_OBJECT_TYPE_MUTE;
    case UAC1_FU_VOLUME:
    case UAC2_FU_SOFT_VOLUME:
        return UAC_OBJECT_TYPE_VOLUME;
    case UAC1_FU_BASS:
        return UAC_OBJECT_TYPE_BASS;
    case UAC1_FU_MID:
        return UAC_OBJECT_TYPE_MID;
    case UAC1_FU_TREBLE:
        return UAC_OBJECT_TYPE_TREBLE;
    case UAC1_FU_AGC:
        return UAC_OBJECT_TYPE_AGC;
    case UAC1_FU_LOUDNESS:
        return UAC_OBJECT_TYPE_LOUDNESS;
    default:
        return UAC_OBJECT_TYPE_INPUT_TERMINAL;
    }
}

// A volume change may concern the hardware volume and the software volume that both
// carry the channel: every object of the type re-reads, so none stays stale (the HAL
// announces each), and the newest is named.
STDMETHODIMP_(NTSTATUS)
CUnitUac2Feature::GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);
    ULONG type = ObjectTypeOfControl(Control);
    ULONG count = 0;
    if (ObjectId == NULL || !HasControl(Control) || type == UAC_OBJECT_TYPE_INPUT_TERMINAL ||
        !NT_SUCCESS(GetObjectCount(&count))) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN found = FALSE;
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (!NT_SUCCESS(GetObjectAt(index, &object)) || object->GetType() != type) {
            continue;
        }
        if (!found) {
            *ObjectId = object->GetId();
            found = TRUE;
        }
        object->RefreshFromDevice();
    }
    return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
