// CUnitUac2Feature: a USB Audio Class 2.0 feature unit entity. It is the UAC1 feature
// unit speaking UAC2: four-byte bmaControls with two bits per control (readable and
// writable), a vendor control block read with MEM (four-byte bitmaps from offset 18),
// CUR and RANGE class requests without channel remapping, and besides the UAC1 controls
// an input gain pad, a vendor switch and a software volume. A status interrupt names the
// control object it concerns.
#pragma once
#include "usb/objects/UnitUac1Feature.h"

// UAC2 feature-unit control selectors beyond those of UAC1.
#define UAC2_FU_INPUT_GAIN_PAD 0x0C
// Vendor controls of the maker: bits 2-3 and 30-31 of the vendor block's bitmaps.
#define UAC2_FU_SOFT_VOLUME   0x82
#define UAC2_FU_VENDOR_SWITCH 0x90

// The vendor control block: 16 bytes not interpreted, USHORT total length at 16, then
// one four-byte bitmap per channel from 18, master first. A block holds the master's.
#define UAC2_VENDOR_BLOCK_LENGTH_OFFSET 16
#define UAC2_VENDOR_BLOCK_BITMAPS       18
#define UAC2_VENDOR_BLOCK_MIN_LENGTH    22
#define UAC2_VENDOR_BLOCK_MAX_LENGTH    1024

class CUnitUac2Feature : public CUnitUac1Feature {
public:
    CUnitUac2Feature(PUNKNOWN UnknownOuter, ULONG ProvisionalId);

    // The control object of a status interrupt's selector: mute, volume (also the
    // software volume), bass, mid, treble, AGC or loudness; every linked object of that
    // type re-reads the device (the HAL announces each), and the newest one's id is
    // written. PASSIVE_LEVEL.
    // STATUS_UNSUCCESSFUL for a control the unit does not carry, another selector or a
    // unit without such an object.
    STDMETHODIMP_(NTSTATUS)
    GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) override;

    // Keeps the vendor control block as read (Length bytes): it must hold its fixed part
    // and the master's bitmap, within its own length field and the bound.
    // PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a block that does not;
    // STATUS_INSUFFICIENT_RESOURCES without memory.
    NTSTATUS SetVendorControlBlock(const UCHAR* Block, ULONG Length);

protected:
    // GetRange's reading: one RANGE request on the first logical channel carrying the
    // control (channel 0 when only the master does), with one subrange of the control's
    // width. PASSIVE_LEVEL. The request's failure, STATUS_DEVICE_DATA_ERROR for a short
    // reply, STATUS_UNSUCCESSFUL for another number of subranges. The range comes as the
    // device gives it: the level controls order a reversed one and give a step of 0 one
    // device unit.
    NTSTATUS ReadControlRange(ULONG Selector, const FEATURE_CONTROL_BITS& Bits, ULONG Count,
                              PLONG Maximum, PLONG Minimum, PLONG Resolution) override;
    BOOLEAN EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources) override;
    // MEM at offset 16 gives the length, MEM at 0 the block. PASSIVE_LEVEL.
    NTSTATUS ReadVendorControlBlock() override;
    BOOLEAN GetControlBits(ULONG Selector, ULONG Access, PFEATURE_CONTROL_BITS Bits) override;
    PCFEATURE_CONTROL_STEP GetControlSteps(PULONG Count) override;
    IUacObject* NewControlObject(ULONG Selector, ULONG Id, PDEVICE_OBJECT SettingsDevice,
                                 NTSTATUS* Status, PBOOLEAN Allocated) override;
};
typedef CUnitUac2Feature* PCUNITUAC2FEATURE;
