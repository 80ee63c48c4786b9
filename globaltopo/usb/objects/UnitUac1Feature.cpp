// The UAC1 feature unit: control presence, channel counts and wire channels.
#include "UnitUac1Feature.h"
#include "UnitSourceChain.h"
#include "UsbMuteControl.h"
#include "UsbToneControl.h"
#include "UsbVendorObject.h"
#include "UsbVolumeControl.h"
#include "framework/AudioHal.h"
#include "usb/IUsbDevice.h"
#include "usb/Uac1Descriptors.h"

// Pool tag of the vendor control block: "UA10" in memory.
#define UAC1_FEATURE_TAG '01AU'

CUnitUac1Feature::CUnitUac1Feature(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
    : CUnit(UnknownOuter, ProvisionalId), m_pVendorBlock(NULL), m_ulVendorBlockLength(0) {}

CUnitUac1Feature::~CUnitUac1Feature() {
    PAGED_CODE();
    if (m_pVendorBlock != NULL) {
        ExFreePoolWithTag(m_pVendorBlock, UAC1_FEATURE_TAG);
        m_pVendorBlock = NULL;
    }
}

// The smaller of the bytes received and the block's own length is what may be read, so
// neither a short reply nor an inflated length field leads past the data.
NTSTATUS CUnitUac1Feature::SetVendorControlBlock(const UCHAR* Block, ULONG Length) {
    PAGED_CODE();
    if (Block == NULL || Length < UAC1_VENDOR_BLOCK_MIN_LENGTH ||
        Length > UAC1_VENDOR_BLOCK_MAX_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG inner = Block[UAC1_VENDOR_BLOCK_LENGTH_OFFSET] |
                  (ULONG(Block[UAC1_VENDOR_BLOCK_LENGTH_OFFSET + 1]) << 8);
    ULONG usable = inner < Length ? inner : Length;
    if (usable < UAC1_VENDOR_BLOCK_MIN_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR copy =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, usable, UAC1_FEATURE_TAG));
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, Block, usable);
    if (m_pVendorBlock != NULL) {
        ExFreePoolWithTag(m_pVendorBlock, UAC1_FEATURE_TAG);
    }
    m_pVendorBlock = copy;
    m_ulVendorBlockLength = usable;
    return STATUS_SUCCESS;
}

// Channels counts the logical channels after the master; every bitmap index below
// Channels + 1 lies inside the data (the validation table or the block length says so).
BOOLEAN CUnitUac1Feature::GetBitmaps(ULONG Selector, const UCHAR** Bitmaps, ULONG* Width,
                                     ULONG* Channels, ULONG* Bit) {
    if (Selector > 0xFF || (Selector & 0x7F) == 0) {
        return FALSE;
    }
    if ((Selector & UAC1_FU_VENDOR_FLAG) != 0) {
        if (m_pVendorBlock == NULL ||
            m_pVendorBlock[UAC1_VENDOR_BLOCK_WIDTH_OFFSET] != UAC1_VENDOR_BITMAP_WIDTH) {
            return FALSE;
        }
        ULONG bitmaps =
            (m_ulVendorBlockLength - UAC1_VENDOR_BLOCK_BITMAPS) / UAC1_VENDOR_BITMAP_WIDTH;
        *Bitmaps = m_pVendorBlock + UAC1_VENDOR_BLOCK_BITMAPS;
        *Width = UAC1_VENDOR_BITMAP_WIDTH;
        *Channels = bitmaps - 1; // the minimum length holds the master's
        *Bit = (Selector & 0x7F) - 1;
        return TRUE;
    }
    const UCHAR* descriptor = Descriptor();
    if (descriptor == NULL || descriptor[0] < UAC1_FEATURE_UNIT_MIN_LENGTH ||
        descriptor[2] != UAC1_AC_FEATURE_UNIT) {
        return FALSE;
    }
    ULONG width = descriptor[UAC1_FEATURE_CONTROL_SIZE_OFFSET];
    if (width == 0 || UAC1_FEATURE_UNIT_MIN_LENGTH + width > descriptor[0]) {
        return FALSE;
    }
    *Bitmaps = descriptor + UAC1_FEATURE_CONTROLS_OFFSET;
    *Width = width;
    // The trailing iFeature byte is no bitmap.
    *Channels = (descriptor[0] - UAC1_FEATURE_UNIT_MIN_LENGTH) / width - 1;
    *Bit = Selector - 1U;
    return TRUE;
}

BOOLEAN CUnitUac1Feature::BitmapHas(const UCHAR* Bitmaps, ULONG Width, ULONG Channel, ULONG Bit) {
    if (Bit >= Width * 8) {
        return FALSE;
    }
    // Bitmaps are little-endian: bit 8 is bit 0 of the second byte.
    return (Bitmaps[Channel * Width + Bit / 8] & (1U << (Bit % 8))) != 0;
}

// Any channel, master included, carrying the control's bit. PASSIVE_LEVEL.
BOOLEAN CUnitUac1Feature::HasControl(ULONG Selector) {
    const UCHAR* bitmaps = NULL;
    ULONG width = 0, channels = 0, bit = 0;
    if (!GetBitmaps(Selector, &bitmaps, &width, &channels, &bit)) {
        return FALSE;
    }
    for (ULONG channel = 0; channel <= channels; ++channel) {
        if (BitmapHas(bitmaps, width, channel, bit)) {
            return TRUE;
        }
    }
    return FALSE;
}

// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without an out pointer or bitmaps;
// STATUS_UNSUCCESSFUL with a count of 0 when no channel carries the control.
NTSTATUS CUnitUac1Feature::GetChannelCount(ULONG Selector, PULONG Count) {
    const UCHAR* bitmaps = NULL;
    ULONG width = 0, channels = 0, bit = 0;
    if (Count == NULL || !GetBitmaps(Selector, &bitmaps, &width, &channels, &bit)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    for (ULONG channel = 1; channel <= channels; ++channel) {
        if (BitmapHas(bitmaps, width, channel, bit)) {
            ++count;
        }
    }
    if (count == 0 && BitmapHas(bitmaps, width, 0, bit)) {
        count = 1;
    }
    *Count = count;
    return count != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

UCHAR Uac1WireChannel(ULONG Channel) {
    switch (Channel) {
    case 5:
        return 7;
    case 6:
        return 8;
    case 7:
        return 5;
    case 8:
        return 6;
    default:
        return static_cast<UCHAR>(Channel);
    }
}

// A control on the master only is addressed on channel 0; one on channels 1..n on
// channels 1..n; a single-channel control on channel 1 rather than the master on 1.
// PASSIVE_LEVEL. The channel count's failure, or STATUS_INVALID_PARAMETER.
NTSTATUS CUnitUac1Feature::ResolveChannel(ULONG Selector, ULONG Index, PUCHAR WireChannel) {
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const UCHAR* bitmaps = NULL;
    ULONG width = 0, channels = 0, bit = 0;
    if (WireChannel == NULL || Index >= count ||
        !GetBitmaps(Selector, &bitmaps, &width, &channels, &bit)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG channel = count > 1 ? Index + 1 : Index;
    if (channel > channels || !BitmapHas(bitmaps, width, channel, bit)) {
        if (count == 1 && channel + 1 <= channels && BitmapHas(bitmaps, width, channel + 1, bit)) {
            channel += 1;
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }
    *WireChannel = Uac1WireChannel(channel);
    return STATUS_SUCCESS;
}

BOOLEAN CUnitUac1Feature::IsToneControl(ULONG Selector) {
    return Selector == UAC1_FU_BASS || Selector == UAC1_FU_MID || Selector == UAC1_FU_TREBLE;
}

NTSTATUS CUnitUac1Feature::SendRequest(UCHAR Request, BOOLEAN In, UCHAR Selector, USHORT Value,
                                       PVOID Buffer, USHORT Length) {
    PAGED_CODE();
    if (m_pParent == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = m_pParent->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (In) {
        RtlZeroMemory(Buffer, Length);
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &urb.UrbControlVendorClassRequest;
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = (Selector & UAC1_FU_VENDOR_FLAG) != 0 ? URB_FUNCTION_VENDOR_INTERFACE
                                                                  : URB_FUNCTION_CLASS_INTERFACE;
    request->TransferFlags = In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    request->TransferBufferLength = Length;
    request->TransferBuffer = Buffer;
    request->Request = Request;
    request->Value = Value;
    request->Index =
        static_cast<USHORT>((GetId() & 0xFF) << 8 | device->GetControlInterfaceNumber());
    status = device->SubmitUrbSync(&urb);
    device->Release();
    if (NT_SUCCESS(status) && In && request->TransferBufferLength < Length) {
        // Never parse what the device did not send.
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::GetSwitch(ULONG Selector, ULONG Index, PUCHAR Value) {
    PAGED_CODE();
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel);
    if (NT_SUCCESS(status) && Value == NULL) {
        status = STATUS_INVALID_PARAMETER;
    }
    UCHAR byte = 0;
    if (NT_SUCCESS(status)) {
        status = SendRequest(UAC1_GET_CUR, TRUE, UCHAR(Selector), USHORT(Selector << 8 | channel),
                             &byte, 1);
    }
    if (NT_SUCCESS(status)) {
        *Value = byte;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) {
    PAGED_CODE();
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel);
    if (NT_SUCCESS(status)) {
        status = SendRequest(UAC1_SET_CUR, FALSE, UCHAR(Selector), USHORT(Selector << 8 | channel),
                             &Value, 1);
    }
    return status;
}

// Reads one level value at wValue with a request of its width and converts it.
static LONG LevelFromWire(BOOLEAN Tone, const UCHAR* Bytes) {
    if (Tone) {
        return LONG(static_cast<signed char>(Bytes[0])) * 16384;
    }
    SHORT word = static_cast<SHORT>(Bytes[0] | (Bytes[1] << 8));
    return LONG(word) * 256;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::GetLevel(ULONG Selector, ULONG Index, PLONG Value) {
    PAGED_CODE();
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel);
    if (NT_SUCCESS(status) && Value == NULL) {
        status = STATUS_INVALID_PARAMETER;
    }
    BOOLEAN tone = IsToneControl(Selector);
    UCHAR bytes[2] = {};
    if (NT_SUCCESS(status)) {
        status = SendRequest(UAC1_GET_CUR, TRUE, UCHAR(Selector), USHORT(Selector << 8 | channel),
                             bytes, tone ? 1 : 2);
    }
    if (NT_SUCCESS(status)) {
        *Value = LevelFromWire(tone, bytes);
    }
    return status;
}

// Tone controls send value >> 14 as a byte; others value >> 8 as a word, minus infinity
// as 0x8000. Both shifts are arithmetic (towards minus infinity).
STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::SetLevel(ULONG Selector, ULONG Index, LONG Value) {
    PAGED_CODE();
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR bytes[2] = {};
    USHORT length = 1;
    if (IsToneControl(Selector)) {
        bytes[0] = static_cast<UCHAR>(Value >> 14);
    } else {
        USHORT word = Value == UAC1_LEVEL_MINUS_INFINITY ? USHORT(UAC1_LEVEL_MINUS_INFINITY_WORD)
                                                         : static_cast<USHORT>(Value >> 8);
        bytes[0] = static_cast<UCHAR>(word);
        bytes[1] = static_cast<UCHAR>(word >> 8);
        length = 2;
    }
    return SendRequest(UAC1_SET_CUR, FALSE, UCHAR(Selector), USHORT(Selector << 8 | channel), bytes,
                       length);
}

STDMETHODIMP_(NTSTATUS)
CUnitUac1Feature::GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) {
    PAGED_CODE();
    ULONG count = 0;
    const UCHAR* bitmaps = NULL;
    ULONG width = 0, channels = 0, bit = 0;
    if (Maximum == NULL || Minimum == NULL || Resolution == NULL ||
        !GetBitmaps(Selector, &bitmaps, &width, &channels, &bit)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG channel = 0;
    for (ULONG candidate = 1; candidate <= count && candidate <= channels; ++candidate) {
        if (BitmapHas(bitmaps, width, candidate, bit)) {
            channel = candidate;
            break;
        }
    }
    BOOLEAN tone = IsToneControl(Selector);
    static const UCHAR requests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
    LONG values[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR bytes[2] = {};
        status = SendRequest(requests[i], TRUE, UCHAR(Selector), USHORT(Selector << 8 | channel),
                             bytes, tone ? 1 : 2);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        values[i] = LevelFromWire(tone, bytes);
    }
    *Maximum = values[0];
    *Minimum = values[1];
    *Resolution = values[2];
    return STATUS_SUCCESS;
}

NTSTATUS CUnitUac1Feature::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                            IAudioHal* Hal) {
    PAGED_CODE();
    if (Descriptor == NULL || Descriptor[0] < UAC1_FEATURE_UNIT_MIN_LENGTH ||
        Descriptor[1] != 0x24 || Descriptor[2] != UAC1_AC_FEATURE_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CUnit::InitializeEntity(Descriptor, Parent, Hal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Without the block the vendor controls are simply absent.
    ReadVendorControlBlock();
    status = CreateObjects(Hal);
    if (NT_SUCCESS(status)) {
        status = UnitChainSources(this);
    }
    return status;
}

// The unit's controls in creation order. Mute comes first, so that after chaining it is
// the unit's output.
static const ULONG kFeatureControls[] = {
    UAC1_FU_MUTE,     UAC1_FU_VOLUME,         UAC1_FU_BASS,
    UAC1_FU_MID,      UAC1_FU_TREBLE,         UAC1_FU_AGC,
    UAC1_FU_LOUDNESS, UAC1_FU_VENDOR_EFFECT1, UAC1_FU_VENDOR_EFFECT2,
};

// Allocates the object of one selector (zeroed, "UA10"), constructs it with its id and
// runs its USB initialisation. PASSIVE_LEVEL. NULL with STATUS_INSUFFICIENT_RESOURCES
// and *Allocated FALSE without memory; the initialisation's failure with the object
// released.
template <class TObject>
static IUacObject* NewControl(IUacObject* Entity, ULONG Selector, ULONG Id,
                              PDEVICE_OBJECT SettingsDevice, NTSTATUS* Status, PBOOLEAN Allocated) {
    PAGED_CODE();
    TObject* object = new (NonPagedPoolNx, UAC1_FEATURE_TAG) TObject(NULL, Id);
    *Allocated = object != NULL;
    if (object == NULL) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    IUacObject* face = static_cast<IUacObject*>(object);
    face->AddRef();
    *Status = object->InitializeUsb(Entity, Selector, SettingsDevice);
    if (!NT_SUCCESS(*Status)) {
        face->Release();
        return NULL;
    }
    return face;
}

NTSTATUS CUnitUac1Feature::CreateControlObject(IAudioHal* Hal, ULONG Selector, ULONG Id,
                                               PBOOLEAN Allocated) {
    PAGED_CODE();
    IUacObject* entity = static_cast<IUacEntity*>(this);
    PDEVICE_OBJECT settings = Hal->GetDeviceObject();
    NTSTATUS status = STATUS_SUCCESS;
    IUacObject* object = NULL;
    switch (Selector) {
    case UAC1_FU_MUTE:
        object = NewControl<CUsbMuteControl>(entity, Selector, Id, settings, &status, Allocated);
        break;
    case UAC1_FU_VOLUME:
        object = NewControl<CUsbVolumeControl>(entity, Selector, Id, settings, &status, Allocated);
        break;
    case UAC1_FU_BASS:
        object = NewControl<CUsbBassControl>(entity, Selector, Id, settings, &status, Allocated);
        break;
    case UAC1_FU_MID:
        object = NewControl<CUsbMidControl>(entity, Selector, Id, settings, &status, Allocated);
        break;
    case UAC1_FU_TREBLE:
        object = NewControl<CUsbTrebleControl>(entity, Selector, Id, settings, &status, Allocated);
        break;
    case UAC1_FU_AGC:
        object = NewControl<CUsbAgcControl>(entity, Selector, Id, settings, &status, Allocated);
        break;
    case UAC1_FU_LOUDNESS:
        object =
            NewControl<CUsbLoudnessControl>(entity, Selector, Id, settings, &status, Allocated);
        break;
    default:
        object = NewControl<CUsbVendorObject>(entity, Selector, Id, settings, &status, Allocated);
        break;
    }
    if (object == NULL) {
        return status;
    }
    status = CAudioHal::FromInterface(Hal)->AddObject(object);
    if (NT_SUCCESS(status)) {
        status = LinkObject(object);
    }
    // The HAL's list and the unit keep their own references.
    object->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    const UCHAR* descriptor = Descriptor();
    if (Hal == NULL || descriptor == NULL || descriptor[0] < UAC1_FEATURE_UNIT_MIN_LENGTH ||
        descriptor[2] != UAC1_AC_FEATURE_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulId = descriptor[UAC1_ENTITY_ID_OFFSET];
    m_ulType = UAC1_AC_FEATURE_UNIT;
    ULONG source = descriptor[UAC1_FEATURE_SOURCE_OFFSET];
    NTSTATUS status = SetSources(1, &source);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG nextId = Hal->GetObjectCount();
    for (ULONG index = 0; index < ARRAYSIZE(kFeatureControls); ++index) {
        ULONG selector = kFeatureControls[index];
        if (!HasControl(selector)) {
            continue;
        }
        BOOLEAN allocated = FALSE;
        status = CreateControlObject(Hal, selector, nextId, &allocated);
        if (!allocated) {
            if (selector == UAC1_FU_MUTE) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // A later control without memory is left out; the unit still works.
            status = STATUS_SUCCESS;
            continue;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ++nextId;
    }
    return status;
}

// IUnknown and IUacObject through the base, then the unit's two device faces. Any IRQL.
// STATUS_INVALID_PARAMETER for any other interface.
STDMETHODIMP_(NTSTATUS)
CUnitUac1Feature::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUnit::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacFeatureSwitch)) {
        *Object = static_cast<IUacFeatureSwitch*>(this);
    } else if (IsEqualGUID(Interface, IID_IUacFeatureLevel)) {
        *Object = static_cast<IUacFeatureLevel*>(this);
    } else {
        return status;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUnitUac1Feature::ReadVendorControlBlock() {
    PAGED_CODE();
    UCHAR lengthBytes[2] = {};
    NTSTATUS status = SendRequest(UAC1_GET_MEM, TRUE, 0, UAC1_VENDOR_BLOCK_LENGTH_OFFSET,
                                  lengthBytes, sizeof(lengthBytes));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    USHORT length = static_cast<USHORT>(lengthBytes[0] | (lengthBytes[1] << 8));
    if (length < UAC1_VENDOR_BLOCK_MIN_LENGTH || length > UAC1_VENDOR_BLOCK_MAX_LENGTH) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    PUCHAR block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, UAC1_FEATURE_TAG));
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = SendRequest(UAC1_GET_MEM, TRUE, 0, 0, block, length);
    if (NT_SUCCESS(status)) {
        status = SetVendorControlBlock(block, length);
    }
    ExFreePoolWithTag(block, UAC1_FEATURE_TAG);
    return status;
}

STDMETHODIMP_(NTSTATUS)
CUnitUac1Feature::GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(ObjectId);
    return STATUS_SUCCESS;
}
