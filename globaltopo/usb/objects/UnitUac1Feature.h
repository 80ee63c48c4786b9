// CUnitUac1Feature: the UAC1 feature unit entity. It knows which controls the unit
// carries on which channels (its bmaControls, and for vendor controls the unit's vendor
// control block), how a control object's logical channel index is addressed on the
// wire, and sends the class and vendor requests that read and write the values. It
// creates the unit's control objects, which reach it through IUacFeatureSwitch and
// IUacFeatureLevel.
#pragma once
#include "IUacFeatureLevel.h"
#include "IUacFeatureSwitch.h"
#include "Unit.h"

// Standard feature-unit control selectors (bit selector - 1 of a bitmap).
#define UAC1_FU_MUTE     0x01
#define UAC1_FU_VOLUME   0x02
#define UAC1_FU_BASS     0x03
#define UAC1_FU_MID      0x04
#define UAC1_FU_TREBLE   0x05
#define UAC1_FU_AGC      0x07
#define UAC1_FU_LOUDNESS 0x0A
// Vendor controls keep bit 7; their bit is (selector & 0x7F) - 1 of the vendor block.
#define UAC1_FU_VENDOR_FLAG 0x80
// The vendor effect controls, created as vendor effect objects.
#define UAC1_FU_VENDOR_EFFECT1 0x8B
#define UAC1_FU_VENDOR_EFFECT2 0x8C

// Audio-class request codes.
#define UAC1_SET_CUR 0x01
#define UAC1_GET_CUR 0x81
#define UAC1_GET_MIN 0x82
#define UAC1_GET_MAX 0x83
#define UAC1_GET_RES 0x84
#define UAC1_GET_MEM 0x85
// The word that stands for minus infinity, and the interface value it maps to.
#define UAC1_LEVEL_MINUS_INFINITY_WORD 0x8000
#define UAC1_LEVEL_MINUS_INFINITY      LONG(0x80000000)

// The vendor control block read with GET_MEM: 16 bytes not interpreted, USHORT length at
// 16, bitmap width at 18, then one bitmap per channel, master first.
#define UAC1_VENDOR_BLOCK_LENGTH_OFFSET 16
#define UAC1_VENDOR_BLOCK_WIDTH_OFFSET  18
#define UAC1_VENDOR_BLOCK_BITMAPS       19
#define UAC1_VENDOR_BLOCK_MIN_LENGTH    21 // the master's 2-byte bitmap at least
#define UAC1_VENDOR_BLOCK_MAX_LENGTH    1024
#define UAC1_VENDOR_BITMAP_WIDTH        2

class CUnitUac1Feature : public CUnit, public IUacFeatureSwitch, public IUacFeatureLevel {
public:
    DECLARE_STD_UNKNOWN();
    CUnitUac1Feature(PUNKNOWN UnknownOuter, ULONG ProvisionalId);
    ~CUnitUac1Feature() override;

    // The entity's descriptor, id, type and sources, then the vendor control block
    // (GET_MEM; a device without the block is no failure), then the control objects,
    // chained in signal order. PASSIVE_LEVEL. The base's or CreateObjects' failure.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;

    // IUacFeatureSwitch: creates one control object per control the unit carries, in
    // selector order, with ids from the HAL's object count; each goes into the HAL's
    // object list and is linked here. PASSIVE_LEVEL. The first failing initialisation or
    // addition ends the walk with its status; STATUS_INSUFFICIENT_RESOURCES when the
    // mute cannot be allocated (later controls without memory are skipped).
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;
    STDMETHODIMP_(NTSTATUS) GetSwitchChannelCount(ULONG Control, PULONG Count) override {
        return GetChannelCount(Control, Count);
    }
    // IUacFeatureLevel
    STDMETHODIMP_(NTSTATUS) GetLevelChannelCount(ULONG Control, PULONG Count) override {
        return GetChannelCount(Control, Count);
    }

    // Always success, writing nothing: a status interrupt from the unit refreshes every
    // one of its control objects.
    STDMETHODIMP_(NTSTATUS)
    GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) override;

    // Keeps a copy of the vendor control block (Length bytes as the device sent them);
    // the block's own length field is trusted only up to Length. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER for a block shorter than its fixed part or over the
    // bound; STATUS_INSUFFICIENT_RESOURCES without memory.
    NTSTATUS SetVendorControlBlock(const UCHAR* Block, ULONG Length);

    // Control selectors are bytes on the wire: anything above 0xFF is no control.
    BOOLEAN HasControl(ULONG Selector);
    // Logical channels carrying the control, or 1 when only the master does.
    // STATUS_UNSUCCESSFUL with 0 when no channel does; STATUS_INVALID_PARAMETER for a
    // selector above 0xFF.
    NTSTATUS GetChannelCount(ULONG Selector, PULONG Count);
    // The wire channel (low byte of wValue) of logical channel index Index.
    // STATUS_INVALID_PARAMETER for an index the control does not have.
    NTSTATUS ResolveChannel(ULONG Selector, ULONG Index, PUCHAR WireChannel);

    // Device values of one logical channel, in the interface's units: switches as the
    // byte, levels in 1/65536 dB. PASSIVE_LEVEL. The resolution's or the request's
    // failure; a reply shorter than the value is STATUS_DEVICE_DATA_ERROR. Out values
    // are written only on success.
    STDMETHODIMP_(NTSTATUS) GetSwitch(ULONG Selector, ULONG Index, PUCHAR Value) override;
    STDMETHODIMP_(NTSTATUS) SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) override;
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Selector, ULONG Index, PLONG Value) override;
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Selector, ULONG Index, LONG Value) override;
    // GET_MAX, GET_MIN and GET_RES on the first channel carrying the control; nothing is
    // written unless all three succeed.
    STDMETHODIMP_(NTSTATUS)
    GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) override;

protected:
    // One entity request on the default pipe: class, or vendor for a selector with bit
    // 7 set; wIndex is the unit id and the audio-control interface. IN replies land in a
    // zeroed Buffer and must fill Length bytes. PASSIVE_LEVEL.
    NTSTATUS SendRequest(UCHAR Request, BOOLEAN In, UCHAR Selector, USHORT Value, PVOID Buffer,
                         USHORT Length);
    static BOOLEAN IsToneControl(ULONG Selector);
    // The bitmaps of a selector: the descriptor's or the vendor block's. FALSE when the
    // selector has none (vendor control without a usable block).
    BOOLEAN GetBitmaps(ULONG Selector, const UCHAR** Bitmaps, ULONG* Width, ULONG* Channels,
                       ULONG* Bit);
    static BOOLEAN BitmapHas(const UCHAR* Bitmaps, ULONG Width, ULONG Channel, ULONG Bit);

private:
    // Reads the unit's memory: its length at offset 16, then the whole block, which must
    // arrive in full. PASSIVE_LEVEL. The failure when there is no usable block.
    NTSTATUS ReadVendorControlBlock();
    // Creates, initialises, lists and links the control object of one selector.
    // PASSIVE_LEVEL. *Allocated tells an object that could not be allocated from one
    // whose initialisation or addition failed; the failure is returned.
    NTSTATUS CreateControlObject(IAudioHal* Hal, ULONG Selector, ULONG Id, PBOOLEAN Allocated);

    PUCHAR m_pVendorBlock;       // non-paged, or null
    ULONG m_ulVendorBlockLength; // the bytes that may be read
};
typedef CUnitUac1Feature* PCUNITUAC1FEATURE;

// Logical channels 5 to 8 sit on the wire as 7, 8, 5 and 6.
UCHAR Uac1WireChannel(ULONG Channel);
