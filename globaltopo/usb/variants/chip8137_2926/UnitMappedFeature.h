// CUnitMappedFeature: the feature units of the chip-8137 and chip-2926 families that
// have fixed unit ids. Their switches live on the master channel alone; their level
// controls carry chip values that a formula or a table of the unit's class maps to and
// from decibels, and they report the class's fixed range whatever the device answers to
// the range requests. The unit's classes (CUnit8137Feature9, ...) differ only in their
// mapping record.
#pragma once
#include "usb/objects/UnitUac1Feature.h"

// What one class of unit does with levels: its maps between the chip's 16-bit values and
// 1/65536 dB, the range it reports, whether bass, mid and treble are one-byte values in
// 1/4 dB (they then pass through neither map nor fixed range), and whether the chip's
// values are the steps of a decibel table, on which a level sent lands (a formula's
// levels on the class's resolution are sent as they are).
typedef struct _MAPPED_FEATURE_CLASS {
    LONG (*FromDevice)(LONG Value); // a signed 16-bit chip value -> 1/65536 dB
    LONG (*ToDevice)(LONG Level);   // 1/65536 dB -> the chip value, sent as its low 16 bits
    LONG Maximum;
    LONG Minimum;
    LONG Resolution;
    BOOLEAN ToneBytes;
    BOOLEAN Table;
} MAPPED_FEATURE_CLASS, *PMAPPED_FEATURE_CLASS;
typedef const MAPPED_FEATURE_CLASS* PCMAPPED_FEATURE_CLASS;

// The feature-unit protocol of a family: UAC1 class requests, channels as they are on
// the wire, and the family's pool tag for the control objects.
#define MAPPED_FEATURE_PROTOCOL(Tag)                                                               \
    { UAC1_GET_CUR, UAC1_SET_CUR, (Tag), TRUE, FALSE, TRUE }

class CUnitMappedFeature : public CUnitUac1Feature {
public:
    CUnitMappedFeature(PUNKNOWN UnknownOuter, ULONG ProvisionalId, PCUAC_FEATURE_PROTOCOL Protocol,
                       PCMAPPED_FEATURE_CLASS Class)
        : CUnitUac1Feature(UnknownOuter, ProvisionalId, Protocol), m_pClass(Class) {}

    // Descriptor, id, type and source (no vendor control block), the control objects,
    // then the chaining. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for anything but a
    // feature-unit descriptor or without parent and HAL; the first failure otherwise.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // IUacFeatureSwitch: the UAC1 unit's objects, but a unit without a mute control on any
    // channel is refused with STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;
    // A status interrupt refreshes a unit with exactly one control object only.
    STDMETHODIMP_(NTSTATUS)
    GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) override {
        return CUnit::GetObjectForControl(Control, Channel, ObjectId);
    }

    // Switches: channel 0 only (else STATUS_INVALID_PARAMETER), one byte with wValue
    // control << 8. PASSIVE_LEVEL. The request's failure; out values written on success.
    STDMETHODIMP_(NTSTATUS) GetSwitch(ULONG Selector, ULONG Index, PUCHAR Value) override;
    STDMETHODIMP_(NTSTATUS) SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) override;
    // 1 for any control of a feature unit. STATUS_INVALID_PARAMETER without a count or a
    // feature-unit descriptor.
    STDMETHODIMP_(NTSTATUS) GetSwitchChannelCount(ULONG Selector, PULONG Count) override;
    // A table's word levels: the decibels of the step the level sent goes to, within the
    // class's fixed range (minus infinity stays). Any IRQL.
    STDMETHODIMP_(BOOLEAN) LevelOnDevice(ULONG Selector, LONG Sent, PLONG Level) override;

protected:
    // GetRange's reading: GET_MAX, GET_MIN and GET_RES on the first channel from 1
    // holding the control, whatever the count (0 when none does); the class's fixed range
    // on success (one-byte tone controls report the values read). PASSIVE_LEVEL. The
    // first failing request's status, writing nothing.
    NTSTATUS ReadControlRange(ULONG Selector, const FEATURE_CONTROL_BITS& Bits, ULONG Count,
                              PLONG Maximum, PLONG Minimum, PLONG Resolution) override;
    // Levels go through the UAC1 unit's addressing (channels as they are on the wire)
    // with the class's maps around the request; the word 0x8000 and the level 0x80000000
    // (minus infinity) pass unmapped, and only the families that say so carry bass, mid
    // and treble as one byte.
    BOOLEAN IsByteLevel(ULONG Selector) const override;
    LONG LevelFromWord(USHORT Word) override;
    USHORT LevelToWord(LONG Level) override;

private:
    PCMAPPED_FEATURE_CLASS m_pClass;
};
typedef CUnitMappedFeature* PCUNITMAPPEDFEATURE;
