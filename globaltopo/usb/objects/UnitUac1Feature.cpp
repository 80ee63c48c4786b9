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

// Pool tag of the vendor control block and the control objects: "UA10" in memory.
#define UAC1_FEATURE_TAG '01AU'

// The UAC1 settings of the feature unit: GET_CUR and SET_CUR carry current values, the vendor
// block is pooled under this tag, selectors with the vendor flag go out as vendor requests,
// channels 5 to 8 are swapped on large units, and vendor controls may also step from channel 0 to
// channel 1.
const UAC_FEATURE_PROTOCOL g_Uac1FeatureProtocol = {
    UAC1_GET_CUR,     // GetCur
    UAC1_SET_CUR,     // SetCur
    UAC1_FEATURE_TAG, // Tag
    TRUE,             // VendorRequests
    TRUE,             // RemapChannels
    TRUE,             // VendorStepsToNextChannel
};

// Protocol is borrowed. Almost every method and the destructor read it without a null check, so it
// must be non-null and must outlive the unit. The vendor block starts absent, with length 0.
CUnitUac1Feature::CUnitUac1Feature(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                                   PCUAC_FEATURE_PROTOCOL Protocol)
    : CUnit(UnknownOuter, ProvisionalId), m_pProtocol(Protocol), m_pVendorBlock(NULL),
      m_ulVendorBlockLength(0) {}

CUnitUac1Feature::~CUnitUac1Feature() {
    PAGED_CODE();
    if (m_pVendorBlock != NULL) {
        // The block was allocated under the protocol's tag, so it is freed under that same tag.
        ExFreePoolWithTag(m_pVendorBlock, m_pProtocol->Tag);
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
    // The block's own length field is little-endian, low byte first.
    ULONG inner = Block[UAC1_VENDOR_BLOCK_LENGTH_OFFSET] |
                  (ULONG(Block[UAC1_VENDOR_BLOCK_LENGTH_OFFSET + 1]) << 8);
    // Example: 40 bytes received with a length field of 64 keeps 40 bytes, and 64 received with a
    // field of 40 also keeps 40.
    ULONG usable = inner < Length ? inner : Length;
    // A length field below the minimum is refused even when enough bytes arrived.
    if (usable < UAC1_VENDOR_BLOCK_MIN_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    return KeepVendorControlBlock(Block, usable);
}

NTSTATUS CUnitUac1Feature::KeepVendorControlBlock(const UCHAR* Block, ULONG Usable) {
    PAGED_CODE();
    // The new copy is made before the old block is freed, so if the allocation fails the unit
    // keeps its previous block and length unchanged.
    PUCHAR copy =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, Usable, m_pProtocol->Tag));
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, Block, Usable);
    if (m_pVendorBlock != NULL) {
        ExFreePoolWithTag(m_pVendorBlock, m_pProtocol->Tag);
    }
    m_pVendorBlock = copy;
    m_ulVendorBlockLength = Usable;
    return STATUS_SUCCESS;
}

// Channels counts the logical channels after the master; every bitmap index below
// Channels + 1 lies inside the data (the validation table or the block length says so).
// A UAC1 control owns one bit, whatever the access.
BOOLEAN CUnitUac1Feature::GetControlBits(ULONG Selector, ULONG Access, PFEATURE_CONTROL_BITS Bits) {
    UNREFERENCED_PARAMETER(Access);
    // The bit index is the selector's low seven bits minus one, so a selector wider than a byte,
    // or one whose low seven bits are zero, has no bit.
    if (Selector > 0xFF || (Selector & 0x7F) == 0) {
        return FALSE;
    }
    Bits->BitCount = 1;
    // Vendor controls take their bitmaps from the device's block, and each bitmap must be
    // UAC1_VENDOR_BITMAP_WIDTH bytes wide. Without a block, every vendor control counts as absent.
    if ((Selector & UAC1_FU_VENDOR_FLAG) != 0) {
        if (m_pVendorBlock == NULL ||
            m_pVendorBlock[UAC1_VENDOR_BLOCK_WIDTH_OFFSET] != UAC1_VENDOR_BITMAP_WIDTH) {
            return FALSE;
        }
        // One bitmap per width bytes after the block header. Bitmap 0 belongs to the master.
        ULONG bitmaps =
            (m_ulVendorBlockLength - UAC1_VENDOR_BLOCK_BITMAPS) / UAC1_VENDOR_BITMAP_WIDTH;
        Bits->Bitmaps = m_pVendorBlock + UAC1_VENDOR_BLOCK_BITMAPS;
        Bits->Width = UAC1_VENDOR_BITMAP_WIDTH;
        Bits->Channels = bitmaps - 1; // the minimum length holds the master's
        // Example: a vendor selector whose low seven bits are 3 uses bit 2.
        Bits->Bit = (Selector & 0x7F) - 1;
        Bits->Vendor = TRUE;
        return TRUE;
    }
    const UCHAR* descriptor = Descriptor();
    if (descriptor == NULL || descriptor[0] < UAC1_FEATURE_UNIT_MIN_LENGTH ||
        descriptor[2] != UAC1_AC_FEATURE_UNIT) {
        return FALSE;
    }
    // Width is the descriptor's control size. A width of zero, or one that leaves no room in
    // bLength, is refused.
    ULONG width = descriptor[UAC1_FEATURE_CONTROL_SIZE_OFFSET];
    if (width == 0 || UAC1_FEATURE_UNIT_MIN_LENGTH + width > descriptor[0]) {
        return FALSE;
    }
    Bits->Bitmaps = descriptor + UAC1_FEATURE_CONTROLS_OFFSET;
    Bits->Width = width;
    // The trailing iFeature byte is no bitmap.
    Bits->Channels = (descriptor[0] - UAC1_FEATURE_UNIT_MIN_LENGTH) / width - 1;
    // Selector 1 uses bit 0, and selector 2 uses bit 1.
    Bits->Bit = Selector - 1U;
    Bits->Vendor = FALSE;
    return TRUE;
}

BOOLEAN CUnitUac1Feature::BitmapHas(const FEATURE_CONTROL_BITS& Bits, ULONG Channel) {
    // Channel 0 is the master's bitmap and channel n is the nth logical channel's, each Width
    // bytes after the one before it.
    const UCHAR* bitmap = Bits.Bitmaps + Channel * Bits.Width;
    for (ULONG bit = Bits.Bit; bit < Bits.Bit + Bits.BitCount; ++bit) {
        // Bitmaps are little-endian: bit 8 is bit 0 of the second byte.
        if (bit < Bits.Width * 8 && (bitmap[bit / 8] & (1U << (bit % 8))) != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

ULONG CUnitUac1Feature::FirstChannelWith(const FEATURE_CONTROL_BITS& Bits, ULONG Limit) {
    // Searches channels 1 through the smaller of Limit and Channels, in order. Example: bits on
    // channels 2 and 3 with Limit 2 give 2. When no channel has the bit, the result is 0, which
    // addresses the master.
    for (ULONG candidate = 1; candidate <= Limit && candidate <= Bits.Channels; ++candidate) {
        if (BitmapHas(Bits, candidate)) {
            return candidate;
        }
    }
    return 0;
}

// Any channel, master included, carrying the control's bit. PASSIVE_LEVEL.
BOOLEAN CUnitUac1Feature::HasControl(ULONG Selector) {
    FEATURE_CONTROL_BITS bits;
    if (!GetControlBits(Selector, FEATURE_ACCESS_PRESENT, &bits)) {
        return FALSE;
    }
    // Goes up to Channels inclusive, because Channels counts the logical channels after the
    // master.
    for (ULONG channel = 0; channel <= bits.Channels; ++channel) {
        if (BitmapHas(bits, channel)) {
            return TRUE;
        }
    }
    return FALSE;
}

// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without an out pointer or bitmaps;
// STATUS_UNSUCCESSFUL with a count of 0 when no channel carries the control.
NTSTATUS CUnitUac1Feature::GetChannelCount(ULONG Selector, PULONG Count) {
    FEATURE_CONTROL_BITS bits;
    if (Count == NULL || !GetControlBits(Selector, FEATURE_ACCESS_PRESENT, &bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    // Only logical channels are counted here. Example: master plus channels 1 and 2 gives 2;
    // master alone gives 1 through the fallback below.
    for (ULONG channel = 1; channel <= bits.Channels; ++channel) {
        if (BitmapHas(bits, channel)) {
            ++count;
        }
    }
    if (count == 0 && BitmapHas(bits, 0)) {
        count = 1;
    }
    *Count = count;
    return count != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Swaps 5 with 7 and 6 with 8 and leaves every other channel as it is. Applying it twice gives
// back the channel it started from.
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
// channels 1..n (5 to 8 swapped pairwise on a unit with channels 7 and 8); a
// single-channel control on channel 1 rather than the master on 1. The channel must
// carry the bit of the access asked for. PASSIVE_LEVEL. The channel
// count's failure, or STATUS_INVALID_PARAMETER.
NTSTATUS CUnitUac1Feature::ResolveChannel(ULONG Selector, ULONG Index, PUCHAR WireChannel,
                                          ULONG Access) {
    ULONG count = 0;
    // The count is always taken with presence access, while the bits below use the access asked
    // for.
    NTSTATUS status = GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FEATURE_CONTROL_BITS bits;
    if (WireChannel == NULL || Index >= count || !GetControlBits(Selector, Access, &bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    // With several channels, index 0 means channel 1: for a count of 3, index 2 means channel 3.
    // With one channel, index 0 stays 0, which addresses the master.
    ULONG channel = count > 1 ? Index + 1 : Index;
    if (channel > bits.Channels || !BitmapHas(bits, channel)) {
        // With count 1 and the bit on channel 1 but not on the master, channel 0 becomes 1. Vendor
        // controls step this way only when the protocol allows it.
        BOOLEAN mayStep = !bits.Vendor || m_pProtocol->VendorStepsToNextChannel;
        if (mayStep && count == 1 && channel + 1 <= bits.Channels && BitmapHas(bits, channel + 1)) {
            channel += 1;
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The swap of 5 and 6 with 7 and 8 is a 7.1 unit's; a unit of six channels or fewer
    // has no 7 or 8 to send to.
    BOOLEAN remap = m_pProtocol->RemapChannels && bits.Channels >= UAC1_REMAP_MIN_CHANNELS;
    *WireChannel = remap ? Uac1WireChannel(channel) : UCHAR(channel);
    return STATUS_SUCCESS;
}

BOOLEAN CUnitUac1Feature::IsToneControl(ULONG Selector) {
    // These three carry one-byte values, which makes the range reads one byte wide.
    return Selector == UAC1_FU_BASS || Selector == UAC1_FU_MID || Selector == UAC1_FU_TREBLE;
}

NTSTATUS CUnitUac1Feature::SendRequest(UCHAR Request, BOOLEAN In, UCHAR Selector, USHORT Value,
                                       PVOID Buffer, USHORT Length) {
    PAGED_CODE();
    // The vendor flag decides the request type only when the protocol enables vendor requests.
    // Otherwise every selector goes out as a class request.
    USHORT function = m_pProtocol->VendorRequests && (Selector & UAC1_FU_VENDOR_FLAG) != 0
                          ? URB_FUNCTION_VENDOR_INTERFACE
                          : URB_FUNCTION_CLASS_INTERFACE;
    return SendEntityRequest(function, In, Request, Value, Buffer, Length);
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::GetSwitch(ULONG Selector, ULONG Index, PUCHAR Value) {
    PAGED_CODE();
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel, FEATURE_ACCESS_READ);
    if (NT_SUCCESS(status) && Value == NULL) {
        status = STATUS_INVALID_PARAMETER;
    }
    UCHAR byte = 0;
    if (NT_SUCCESS(status)) {
        // wValue holds the selector in its high byte and the wire channel in its low byte:
        // selector 1 on wire channel 2 gives 0x0102. *Value is written only after the request
        // succeeds.
        status = SendRequest(m_pProtocol->GetCur, TRUE, UCHAR(Selector),
                             USHORT(Selector << 8 | channel), &byte, 1);
    }
    if (NT_SUCCESS(status)) {
        *Value = byte;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) {
    PAGED_CODE();
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel, FEATURE_ACCESS_WRITE);
    if (NT_SUCCESS(status)) {
        // The byte goes out exactly as given, one byte long.
        status = SendRequest(m_pProtocol->SetCur, FALSE, UCHAR(Selector),
                             USHORT(Selector << 8 | channel), &Value, 1);
    }
    return status;
}

// One level value of the wire, of its width: a tone byte in 1/4 dB, else a word in
// 1/256 dB.
LONG CUnitUac1Feature::LevelFromWire(BOOLEAN Tone, const UCHAR* Bytes) {
    if (Tone) {
        // Both widths end on one scale of 1/65536 dB. A byte of 0xFC is -4 quarter-dB steps, so -1
        // dB, giving -4 * 16384 = -65536. A word of 0xFF00 is -256, also -1 dB, giving -256 * 256
        // = -65536.
        return LONG(static_cast<signed char>(Bytes[0])) * 16384;
    }
    SHORT word = static_cast<SHORT>(Bytes[0] | (Bytes[1] << 8));
    return LONG(word) * 256;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::GetLevel(ULONG Selector, ULONG Index, PLONG Value) {
    PAGED_CODE();
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel, FEATURE_ACCESS_READ);
    if (NT_SUCCESS(status) && Value == NULL) {
        status = STATUS_INVALID_PARAMETER;
    }
    // IsByteLevel chooses between reading one byte and reading a little-endian word.
    BOOLEAN oneByte = IsByteLevel(Selector);
    UCHAR bytes[2] = {};
    if (NT_SUCCESS(status)) {
        status = SendRequest(m_pProtocol->GetCur, TRUE, UCHAR(Selector),
                             USHORT(Selector << 8 | channel), bytes, oneByte ? 1 : 2);
    }
    if (NT_SUCCESS(status)) {
        *Value = oneByte ? LevelFromWire(TRUE, bytes)
                         : LevelFromWord(static_cast<USHORT>(bytes[0] | bytes[1] << 8));
    }
    return status;
}

LONG CUnitUac1Feature::LevelFromWord(USHORT Word) {
    // The word is read as signed, so 0x8000 becomes -32768 * 256 = -8388608.
    return LONG(static_cast<SHORT>(Word)) * 256;
}

// Minus infinity goes as 0x8000; the shift is arithmetic (towards minus infinity).
USHORT CUnitUac1Feature::LevelToWord(LONG Level) {
    // Example: -65536 >> 8 is -256, sent as 0xFF00. -1 >> 8 stays -1, sent as 0xFFFF.
    return Level == UAC1_LEVEL_MINUS_INFINITY ? USHORT(UAC1_LEVEL_MINUS_INFINITY_WORD)
                                              : static_cast<USHORT>(Level >> 8);
}

// One-byte levels send value >> 14 (arithmetic), words what LevelToWord gives.
STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::SetLevel(ULONG Selector, ULONG Index, LONG Value) {
    PAGED_CODE();
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel, FEATURE_ACCESS_WRITE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR bytes[2] = {};
    USHORT length = 1;
    if (IsByteLevel(Selector)) {
        // Inverse of the one-byte read: -65536 >> 14 = -4, sent as 0xFC.
        bytes[0] = static_cast<UCHAR>(Value >> 14);
    } else {
        USHORT word = LevelToWord(Value);
        // Low byte first, as the word reads expect.
        bytes[0] = static_cast<UCHAR>(word);
        bytes[1] = static_cast<UCHAR>(word >> 8);
        length = 2;
    }
    return SendRequest(m_pProtocol->SetCur, FALSE, UCHAR(Selector), USHORT(Selector << 8 | channel),
                       bytes, length);
}

NTSTATUS CUnitUac1Feature::ReadRange(ULONG Selector, ULONG Channel, BOOLEAN Tone, PLONG Values) {
    PAGED_CODE();
    // MAX, MIN and RES fill Values[0], [1] and [2] in that order. The first failure stops the loop
    // and leaves any earlier values written. The channel goes into wValue as given, without the
    // 5-to-8 swap.
    static const UCHAR requests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR bytes[2] = {};
        NTSTATUS status = SendRequest(requests[i], TRUE, UCHAR(Selector),
                                      USHORT(Selector << 8 | Channel), bytes, Tone ? 1 : 2);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Values[i] = LevelFromWire(Tone, bytes);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUnitUac1Feature::GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) {
    PAGED_CODE();
    FEATURE_CONTROL_BITS bits;
    if (Maximum == NULL || Minimum == NULL || Resolution == NULL ||
        !GetControlBits(Selector, FEATURE_ACCESS_PRESENT, &bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    // The channel count comes from GetLevelChannelCount and only limits which channel's range is
    // read.
    NTSTATUS status = GetLevelChannelCount(Selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ReadControlRange(Selector, bits, count, Maximum, Minimum, Resolution);
}

NTSTATUS CUnitUac1Feature::ReadControlRange(ULONG Selector, const FEATURE_CONTROL_BITS& Bits,
                                            ULONG Count, PLONG Maximum, PLONG Minimum,
                                            PLONG Resolution) {
    PAGED_CODE();
    LONG values[3] = {};
    // The range is read from the first channel with the bit, up to Count. Example: bits on
    // channels 2 and 3 read channel 2. With no such channel, the master (0) is read.
    NTSTATUS status =
        ReadRange(Selector, FirstChannelWith(Bits, Count), IsToneControl(Selector), values);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Maximum = values[0];
    *Minimum = values[1];
    *Resolution = values[2];
    return STATUS_SUCCESS;
}

NTSTATUS CUnitUac1Feature::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                            IAudioHal* Hal) {
    PAGED_CODE();
    // Requires a class-specific interface descriptor (0x24) of the feature-unit subtype before the
    // base takes id, type and source.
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
        // Chaining makes mute, the first object created, the unit's output.
        status = UnitChainSources(this);
    }
    return status;
}

// The unit's controls in creation order. Mute comes first, so that after chaining it is
// the unit's output.
// clang-format off
static const FEATURE_CONTROL_STEP g_Uac1FeatureSteps[] = {
    //  Selector                AfterFailure
    {   UAC1_FU_MUTE,           FALSE },
    {   UAC1_FU_VOLUME,         FALSE },
    {   UAC1_FU_BASS,           FALSE },
    {   UAC1_FU_MID,            FALSE },
    {   UAC1_FU_TREBLE,         FALSE },
    {   UAC1_FU_AGC,            FALSE },
    {   UAC1_FU_LOUDNESS,       FALSE },
    {   UAC1_FU_VENDOR_EFFECT1, FALSE },
    {   UAC1_FU_VENDOR_EFFECT2, FALSE },
};
// clang-format on

PCFEATURE_CONTROL_STEP CUnitUac1Feature::GetControlSteps(PULONG Count) {
    *Count = ARRAYSIZE(g_Uac1FeatureSteps);
    return g_Uac1FeatureSteps;
}

IUacObject* CUnitUac1Feature::NewControlObject(ULONG Selector, ULONG Id,
                                               PDEVICE_OBJECT SettingsDevice, NTSTATUS* Status,
                                               PBOOLEAN Allocated) {
    PAGED_CODE();
    switch (Selector) {
    case UAC1_FU_MUTE:
        return NewControl<CUsbMuteControl>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC1_FU_VOLUME:
        return NewControl<CUsbVolumeControl>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC1_FU_BASS:
        return NewControl<CUsbBassControl>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC1_FU_MID:
        return NewControl<CUsbMidControl>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC1_FU_TREBLE:
        return NewControl<CUsbTrebleControl>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC1_FU_AGC:
        return NewControl<CUsbAgcControl>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC1_FU_LOUDNESS:
        return NewControl<CUsbLoudnessControl>(Selector, Id, SettingsDevice, Status, Allocated);
    default:
        // Any selector not listed above, such as the two vendor effects, gets a vendor effect
        // object.
        return NewControl<CUsbVendorObject>(Selector, Id, SettingsDevice, Status, Allocated);
    }
}

NTSTATUS CUnitUac1Feature::CreateControlObject(IAudioHal* Hal, ULONG Selector, ULONG Id,
                                               PBOOLEAN Allocated) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    IUacObject* object = NewControlObject(Selector, Id, Hal->GetDeviceObject(), &status, Allocated);
    // A null object means nothing was created, and the status NewControl set is returned.
    if (object == NULL) {
        return status;
    }
    // AdoptObject lists and links the object and releases its creation reference.
    return AdoptObject(Hal, object, STATUS_SUCCESS);
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Feature::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    const UCHAR* descriptor = Descriptor();
    ULONG sourceCount = 0;
    const UCHAR* sources = NULL;
    // A feature unit has exactly one source; any other count is refused.
    if (Hal == NULL || descriptor == NULL || descriptor[2] != UAC1_AC_FEATURE_UNIT ||
        !EntitySources(descriptor, &sourceCount, &sources) || sourceCount != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulId = descriptor[UAC1_ENTITY_ID_OFFSET];
    m_ulType = UAC1_AC_FEATURE_UNIT;
    ULONG source = sources[0];
    NTSTATUS status = SetSources(1, &source);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0;
    PCFEATURE_CONTROL_STEP steps = GetControlSteps(&count);
    for (ULONG index = 0; index < count; ++index) {
        // Every step's AfterFailure is FALSE, so the first failed creation ends the loop and its
        // status is returned.
        if (!NT_SUCCESS(status) && !steps[index].AfterFailure) {
            break;
        }
        ULONG selector = steps[index].Selector;
        if (!HasControl(selector)) {
            continue;
        }
        BOOLEAN allocated = FALSE;
        // Every object takes its place in the HAL's list as its id.
        NTSTATUS step = CreateControlObject(Hal, selector, Hal->GetObjectCount(), &allocated);
        // When nothing was allocated, the step's status is dropped. Mute is the exception: a unit
        // that cannot create its mute object fails as a whole.
        if (!allocated) {
            if (selector == UAC1_FU_MUTE) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // A later control without memory is left out; the unit still works.
            continue;
        }
        status = step;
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
        // An unknown interface returns the base's failure status, with nothing written here.
        return status;
    }
    // The reference goes to this object, since both interfaces are faces of it.
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUnitUac1Feature::ReadVendorControlBlock() {
    PAGED_CODE();
    UCHAR lengthBytes[2] = {};
    // The first GET_MEM reads the two length bytes, with wValue set to their offset in the block.
    NTSTATUS status = SendRequest(UAC1_GET_MEM, TRUE, 0, UAC1_VENDOR_BLOCK_LENGTH_OFFSET,
                                  lengthBytes, sizeof(lengthBytes));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    USHORT length = static_cast<USHORT>(lengthBytes[0] | (lengthBytes[1] << 8));
    // The length must lie within the same limits SetVendorControlBlock checks. Outside them the
    // device data is refused before anything is allocated.
    if (length < UAC1_VENDOR_BLOCK_MIN_LENGTH || length > UAC1_VENDOR_BLOCK_MAX_LENGTH) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    PUCHAR block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, m_pProtocol->Tag));
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The second read fetches the whole block from offset 0. SetVendorControlBlock keeps its own
    // copy, so this temporary buffer is freed on every path.
    status = SendRequest(UAC1_GET_MEM, TRUE, 0, 0, block, length);
    if (NT_SUCCESS(status)) {
        status = SetVendorControlBlock(block, length);
    }
    ExFreePoolWithTag(block, m_pProtocol->Tag);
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
