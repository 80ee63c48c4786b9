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

// What a control object asks of a control's bits: that the control is there at all, or
// that it can be read or written. UAC1 gives each control one bit for all three.
#define FEATURE_ACCESS_PRESENT 0
#define FEATURE_ACCESS_READ    1
#define FEATURE_ACCESS_WRITE   2

// The bits one control owns in the bitmaps of a unit: the descriptor's bmaControls or
// the vendor control block's. Any of BitCount bits from Bit on set in a channel's bitmap
// means the control is there (for that access) on the channel.
typedef struct _FEATURE_CONTROL_BITS {
    const UCHAR* Bitmaps; // master first
    ULONG Width;          // bytes per bitmap
    ULONG Channels;       // logical channels after the master: every index <= it is inside
    ULONG Bit;
    ULONG BitCount;
    BOOLEAN Vendor; // in the vendor control block
} FEATURE_CONTROL_BITS, *PFEATURE_CONTROL_BITS;

// How a class version's feature unit talks to the device.
typedef struct _UAC_FEATURE_PROTOCOL {
    UCHAR GetCur; // bRequest that reads a value
    UCHAR SetCur; // bRequest that writes one
    ULONG Tag;    // pool tag of the vendor control block and the control objects
    // Selectors with bit 7 go as vendor requests (else as class requests).
    BOOLEAN VendorRequests;
    // On a unit with channels 7 and 8, logical channels 5 to 8 sit on the wire as 7, 8, 5
    // and 6 (else, and on any smaller unit, as they are).
    BOOLEAN RemapChannels;
    // A vendor control present on the master only may be addressed on channel 1, as a
    // standard control may (else only a standard control may).
    BOOLEAN VendorStepsToNextChannel;
} UAC_FEATURE_PROTOCOL, *PUAC_FEATURE_PROTOCOL;
typedef const UAC_FEATURE_PROTOCOL* PCUAC_FEATURE_PROTOCOL;

extern const UAC_FEATURE_PROTOCOL g_Uac1FeatureProtocol;

// One selector of a unit's control creation, in order. A step runs after a failed one
// only when it says so; the last step that ran gives the result.
typedef struct _FEATURE_CONTROL_STEP {
    ULONG Selector;
    BOOLEAN AfterFailure;
} FEATURE_CONTROL_STEP, *PFEATURE_CONTROL_STEP;
typedef const FEATURE_CONTROL_STEP* PCFEATURE_CONTROL_STEP;

class CUnitUac1Feature : public CUnit, public IUacFeatureSwitch, public IUacFeatureLevel {
public:
    DECLARE_STD_UNKNOWN();
    CUnitUac1Feature(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                     PCUAC_FEATURE_PROTOCOL Protocol = &g_Uac1FeatureProtocol);
    ~CUnitUac1Feature() override;

    // The entity's descriptor, id, type and sources, then the vendor control block
    // (GET_MEM; a device without the block is no failure), then the control objects,
    // chained in signal order. PASSIVE_LEVEL. The base's or CreateObjects' failure.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;

    // IUacFeatureSwitch: creates one control object per control the unit carries, in
    // the order of GetControlSteps, with ids from the HAL's object count; each goes into
    // the HAL's object list and is linked here. PASSIVE_LEVEL. A failing initialisation
    // or addition ends the walk with its status (unless the next step runs after a
    // failure); STATUS_INSUFFICIENT_RESOURCES when the mute cannot be allocated (later
    // controls without memory are skipped).
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;
    STDMETHODIMP_(NTSTATUS) GetSwitchChannelCount(ULONG Control, PULONG Count) override {
        return GetChannelCount(Control, Count);
    }
    // IUacFeatureLevel
    STDMETHODIMP_(NTSTATUS) GetLevelChannelCount(ULONG Control, PULONG Count) override {
        return GetChannelCount(Control, Count);
    }
    // FALSE: a UAC unit's word is the level in 1/256 dB, which the level controls send
    // on the step.
    STDMETHODIMP_(BOOLEAN) LevelOnDevice(ULONG Control, LONG Sent, PLONG Level) override {
        UNREFERENCED_PARAMETER(Control);
        UNREFERENCED_PARAMETER(Sent);
        UNREFERENCED_PARAMETER(Level);
        return FALSE;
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
    // The wire channel (low byte of wValue) of logical channel index Index, on which the
    // control can be used with Access. STATUS_INVALID_PARAMETER for an index the control
    // does not have (for that access).
    NTSTATUS ResolveChannel(ULONG Selector, ULONG Index, PUCHAR WireChannel,
                            ULONG Access = FEATURE_ACCESS_PRESENT);

    // Device values of one logical channel, in the interface's units: switches as the
    // byte, levels in 1/65536 dB. PASSIVE_LEVEL. The resolution's or the request's
    // failure; a reply shorter than the value is STATUS_DEVICE_DATA_ERROR. Out values
    // are written only on success.
    STDMETHODIMP_(NTSTATUS) GetSwitch(ULONG Selector, ULONG Index, PUCHAR Value) override;
    STDMETHODIMP_(NTSTATUS) SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) override;
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Selector, ULONG Index, PLONG Value) override;
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Selector, ULONG Index, LONG Value) override;
    // The out pointers, the control's bits and its level channel count are checked here
    // for every family; ReadControlRange then reads the range as the family does.
    // PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a missing pointer or a control without
    // bits; the count's or ReadControlRange's failure.
    STDMETHODIMP_(NTSTATUS)
    GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) override;

protected:
    // Reads the unit's memory: its length at offset 16, then the whole block, which must
    // arrive in full. PASSIVE_LEVEL. The failure when there is no usable block.
    virtual NTSTATUS ReadVendorControlBlock();
    // The selectors CreateObjects walks, in order. Any IRQL.
    virtual PCFEATURE_CONTROL_STEP GetControlSteps(PULONG Count);
    // The bits of a selector for Access: in the descriptor's bitmaps or the vendor
    // block's. FALSE when the selector has none (vendor control without a usable block,
    // a descriptor that is no feature unit of the class version).
    virtual BOOLEAN GetControlBits(ULONG Selector, ULONG Access, PFEATURE_CONTROL_BITS Bits);
    // One entity request on the default pipe: class, or (as the protocol says) vendor
    // for a selector with bit 7 set; wIndex is the unit id and the audio-control
    // interface. IN replies land in a zeroed Buffer and must fill Length bytes.
    // PASSIVE_LEVEL.
    NTSTATUS SendRequest(UCHAR Request, BOOLEAN In, UCHAR Selector, USHORT Value, PVOID Buffer,
                         USHORT Length);
    static BOOLEAN IsToneControl(ULONG Selector);
    // Creates, initialises, lists and links the control object of one selector.
    // PASSIVE_LEVEL. *Allocated tells an object that could not be allocated from one
    // whose initialisation or addition failed; the failure is returned.
    NTSTATUS CreateControlObject(IAudioHal* Hal, ULONG Selector, ULONG Id, PBOOLEAN Allocated);
    // The initialised control object of one selector, with one reference: the class the
    // selector calls for. PASSIVE_LEVEL. NULL with *Status and *Allocated as NewControl
    // sets them.
    virtual IUacObject* NewControlObject(ULONG Selector, ULONG Id, PDEVICE_OBJECT SettingsDevice,
                                         NTSTATUS* Status, PBOOLEAN Allocated);
    // Allocates an object of that class (zeroed, with the protocol's tag), constructs it
    // with its id and binds it to this unit's selector. PASSIVE_LEVEL. NULL with
    // STATUS_INSUFFICIENT_RESOURCES and *Allocated FALSE without memory; the binding's
    // failure with the object released.
    template <class TObject>
    IUacObject* NewControl(ULONG Selector, ULONG Id, PDEVICE_OBJECT SettingsDevice,
                           NTSTATUS* Status, PBOOLEAN Allocated) {
        PAGED_CODE();
        TObject* object = new (NonPagedPoolNx, m_pProtocol->Tag) TObject(NULL, Id);
        *Allocated = object != NULL;
        if (object == NULL) {
            *Status = STATUS_INSUFFICIENT_RESOURCES;
            return NULL;
        }
        IUacObject* face = static_cast<IUacObject*>(object);
        face->AddRef();
        *Status = object->InitializeUsb(static_cast<IUacEntity*>(this), Selector, SettingsDevice);
        if (!NT_SUCCESS(*Status)) {
            face->Release();
            return NULL;
        }
        return face;
    }
    // Keeps a copy of Usable bytes of a vendor block already checked. PASSIVE_LEVEL.
    // STATUS_INSUFFICIENT_RESOURCES without memory, the old block kept.
    NTSTATUS KeepVendorControlBlock(const UCHAR* Block, ULONG Usable);
    static BOOLEAN BitmapHas(const FEATURE_CONTROL_BITS& Bits, ULONG Channel);
    // Reads a level value of the wire into 1/65536 dB.
    static LONG LevelFromWire(BOOLEAN Tone, const UCHAR* Bytes);
    // How GetLevel and SetLevel carry a level on the wire: one byte in 1/4 dB (bass, mid
    // and treble) or a word, which these two map to and from 1/65536 dB (UAC1: 1/256 dB,
    // minus infinity as 0x8000 on the way out). Any IRQL.
    virtual BOOLEAN IsByteLevel(ULONG Selector) const { return IsToneControl(Selector); }
    virtual LONG LevelFromWord(USHORT Word);
    virtual USHORT LevelToWord(LONG Level);
    // The first channel after the master, up to Limit, whose bitmap holds the control, or
    // 0 (the master) when none does.
    static ULONG FirstChannelWith(const FEATURE_CONTROL_BITS& Bits, ULONG Limit = MAXULONG);
    // The range of a control GetRange has checked: Bits are its bits, Count its level
    // channel count, the out pointers valid. UAC1: GET_MAX, GET_MIN and GET_RES on the
    // first of the Count channels carrying the control (0 when none does); nothing is
    // written unless all three succeed. PASSIVE_LEVEL. The first failing request's status.
    virtual NTSTATUS ReadControlRange(ULONG Selector, const FEATURE_CONTROL_BITS& Bits, ULONG Count,
                                      PLONG Maximum, PLONG Minimum, PLONG Resolution);
    // GET_MAX, GET_MIN and GET_RES of the selector on the wire channel into Values[0..2],
    // tone bytes or words as LevelFromWire reads them. PASSIVE_LEVEL. The first failing
    // request's status; the values read before it stay written.
    NTSTATUS ReadRange(ULONG Selector, ULONG Channel, BOOLEAN Tone, PLONG Values);

    PCUAC_FEATURE_PROTOCOL m_pProtocol;
    PUCHAR m_pVendorBlock;       // non-paged, or null
    ULONG m_ulVendorBlockLength; // the bytes that may be read
};
typedef CUnitUac1Feature* PCUNITUAC1FEATURE;

// Logical channels 5 to 8 sit on the wire as 7, 8, 5 and 6, on a unit of at least this
// many logical channels.
#define UAC1_REMAP_MIN_CHANNELS 8
UCHAR Uac1WireChannel(ULONG Channel);
