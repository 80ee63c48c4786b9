// The chip-2914 output unit: the decibel table, the mute LED and the output's objects.
#include "Unit2914FeatureA.h"

#include "Unit2914FeatureSupport.h"
#include "Unit2914MuteB.h"
#include "Unit2914Volume.h"
#include "UsbHal2914.h"
#include "framework/Settings.h"
#include "usb/objects/UnitSourceChain.h"

// The decibels (1/256 dB) each of the chip's nominal steps gives, and the step's word.
// Entry 37 sits at the chip's lowest step like entry 38.
static const SHORT g_DbTable[CHIP2914_DB_TABLE_ENTRIES] = {
    0,     -62,   -128,  -192,  -263,  -331,  -402,  -477,  -556,  -638,  -717,  -804,  -894,
    -989,  -1088, -1188, -1298, -1411, -1529, -1657, -1785, -1920, -2082, -2240, -2420, -2612,
    -2816, -3072, -3303, -3584, -3917, -4301, -4788, -5402, -6221, -7578, -8500, -8832, -32768,
};
// −9728 is −38 × 256, the 38th nominal step; DeviceStep gives it to indices 37 and 38 alike.
#define CHIP2914_LOWEST_STEP (-9728)

// Index i maps to −256 × i, one nominal 1 dB step per entry in 1/256 dB, so index 5 gives −1280.
static SHORT DeviceStep(ULONG Index) {
    return Index >= 37 ? SHORT(CHIP2914_LOWEST_STEP) : static_cast<SHORT>(-256 * LONG(Index));
}

// Both LED flags start FALSE, so the LED is left alone unless InitializeEntity reads the settings.
CUnit2914FeatureA::CUnit2914FeatureA(PUNKNOWN UnknownOuter, ULONG ProvisionalId, CUsbHal2914* Hal)
    : CUnitUac1Feature(UnknownOuter, ProvisionalId), m_pHal(Hal), m_bNeedMuteLed(FALSE),
      m_bReverseMuteLed(FALSE) {}

NTSTATUS CUnit2914FeatureA::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                             IAudioHal* Hal) {
    PAGED_CODE();
    NTSTATUS status = Unit2914AttachFeature(this, Descriptor, Parent, Hal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT settings = Hal->GetDeviceObject();
    UCHAR value = 0;
    // A missing device object or a failed read leaves the flag FALSE; any nonzero byte enables the
    // LED.
    if (settings != NULL &&
        NT_SUCCESS(AccessSetting(settings, SETTINGS_MODE_READ, &value, 1, L"NeedMuteLED"))) {
        m_bNeedMuteLed = value != 0;
    }
    // Reset so a failed second read cannot reuse the first value; ReverseMuteLED counts only when
    // it is exactly 1.
    value = 0;
    if (settings != NULL &&
        NT_SUCCESS(AccessSetting(settings, SETTINGS_MODE_READ, &value, 1, L"ReverseMuteLED"))) {
        m_bReverseMuteLed = value == 1;
    }
    status = CreateObjects(Hal);
    if (NT_SUCCESS(status)) {
        status = UnitChainSources(this);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureA::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    return Unit2914CreateMuteAndVolume<CUnit2914MuteB, CUnit2914Volume>(this, Hal);
}

// The LED is lit while muted, or while not muted when "ReverseMuteLED" is 1.
STDMETHODIMP_(NTSTATUS) CUnit2914FeatureA::SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) {
    PAGED_CODE();
    NTSTATUS status = CUnitUac1Feature::SetSwitch(Selector, Index, Value);
    // The LED register is written only after the class request succeeds, masked so only the LED
    // bits change.
    if (NT_SUCCESS(status) && m_bNeedMuteLed && m_pHal != NULL) {
        BOOLEAN lit = m_bReverseMuteLed ? Value == 0 : Value != 0;
        m_pHal->SetUnitControl(CHIP2914_LED_REGISTER, lit ? CHIP2914_LED_ON : CHIP2914_LED_OFF,
                               CHIP2914_LED_MASK);
    }
    return status;
}

// The first step below the device word names the entry before it; a word below every
// step is passed on as it is.
LONG CUnit2914FeatureA::DeviceToDb(SHORT Device) {
    // Trace: word −512 (step 2) is not above steps 1 or 2, step 3 (−768) is the first below it, so
    // entry 2, −128, comes back; word 0 gives entry 0; the lowest step, −9728, is above no step
    // and returns unchanged.
    for (ULONG index = 1; index < CHIP2914_DB_TABLE_ENTRIES; ++index) {
        if (DeviceStep(index) < Device) {
            return g_DbTable[index - 1];
        }
    }
    return Device;
}

// An exact entry gives its step; otherwise the step of the entry above the first one
// below the level; above 0 dB the first step; below the table its lowest step.
SHORT CUnit2914FeatureA::DbToDevice(LONG Level) {
    // Levels arrive in 1/65536 dB; the shift puts them in the table's 1/256 dB units.
    LONG db = Level >> 8;
    for (ULONG index = 0; index < CHIP2914_DB_TABLE_ENTRIES; ++index) {
        if (g_DbTable[index] == db) {
            return DeviceStep(index);
        }
        // The table descends, so the first smaller entry ends the search: db −100 passes 0 and
        // −62, stops at −128 (index 2) and takes step 1, −256; any positive db stops at index 0.
        if (g_DbTable[index] < db) {
            return DeviceStep(index == 0 ? 0 : index - 1);
        }
    }
    // Reached only for db below −32768, since −32768 itself matches entry 38.
    return SHORT(CHIP2914_LOWEST_STEP);
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureA::GetLevel(ULONG Selector, ULONG Index, PLONG Value) {
    PAGED_CODE();
    // Only volume and tone controls are handled here; other selectors go to the UAC1 unit.
    if (Selector != UAC1_FU_VOLUME && !IsToneControl(Selector)) {
        return CUnitUac1Feature::GetLevel(Selector, Index, Value);
    }
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel);
    // A null Value is checked only after the channel resolves, so a bad channel reports its own
    // failure first.
    if (NT_SUCCESS(status) && Value == NULL) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN tone = IsToneControl(Selector);
    UCHAR bytes[2] = {};
    // wValue carries the selector in the high byte and the channel in the low; tone controls read
    // one byte, the volume two.
    status = SendRequest(UAC1_GET_CUR, TRUE, UCHAR(Selector), USHORT(Selector << 8 | channel),
                         bytes, tone ? 1 : 2);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (tone) {
        *Value = LONG(static_cast<signed char>(bytes[0])) * 16384;
        return STATUS_SUCCESS;
    }
    // Little-endian word; the minus-infinity word skips the table, any other goes through
    // DeviceToDb and × 256.
    USHORT word = static_cast<USHORT>(bytes[0] | bytes[1] << 8);
    *Value = word == UAC1_LEVEL_MINUS_INFINITY_WORD ? UAC1_LEVEL_MINUS_INFINITY
                                                    : DeviceToDb(static_cast<SHORT>(word)) * 256;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureA::SetLevel(ULONG Selector, ULONG Index, LONG Value) {
    PAGED_CODE();
    if (Selector != UAC1_FU_VOLUME && !IsToneControl(Selector)) {
        return CUnitUac1Feature::SetLevel(Selector, Index, Value);
    }
    UCHAR channel = 0;
    NTSTATUS status = ResolveChannel(Selector, Index, &channel);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR bytes[2] = {};
    USHORT length = 2;
    if (IsToneControl(Selector)) {
        // Inverse of the read: −65536 / 16384 gives −4, sent as 0xFC.
        bytes[0] = static_cast<UCHAR>(Value / 16384);
        length = 1;
    } else {
        // Minus infinity keeps its own word; other levels snap to a nominal step through
        // DbToDevice and are written low byte first.
        USHORT word = Value == UAC1_LEVEL_MINUS_INFINITY ? USHORT(UAC1_LEVEL_MINUS_INFINITY_WORD)
                                                         : static_cast<USHORT>(DbToDevice(Value));
        bytes[0] = static_cast<UCHAR>(word);
        bytes[1] = static_cast<UCHAR>(word >> 8);
    }
    return SendRequest(UAC1_SET_CUR, FALSE, UCHAR(Selector), USHORT(Selector << 8 | channel), bytes,
                       length);
}

STDMETHODIMP_(BOOLEAN) CUnit2914FeatureA::LevelOnDevice(ULONG Selector, LONG Sent, PLONG Level) {
    if (Level == NULL || Selector != UAC1_FU_VOLUME) {
        return FALSE;
    }
    *Level = Sent == UAC1_LEVEL_MINUS_INFINITY ? Sent : DeviceToDb(DbToDevice(Sent)) * 256;
    return TRUE;
}

STDMETHODIMP_(NTSTATUS)
CUnit2914FeatureA::GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) {
    PAGED_CODE();
    if (Selector != UAC1_FU_VOLUME) {
        return CUnitUac1Feature::GetRange(Selector, Maximum, Minimum, Resolution);
    }
    const UCHAR* descriptor = Descriptor();
    ULONG count = 0;
    // descriptor[2] is the descriptor subtype; the range is refused unless it is a feature unit.
    if (Maximum == NULL || Minimum == NULL || Resolution == NULL || descriptor == NULL ||
        descriptor[2] != UAC1_AC_FEATURE_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static const UCHAR requests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
    SHORT words[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR bytes[2] = {};
        // All three bounds come from channel 1, the low byte of wValue, as little-endian signed
        // words.
        status =
            SendRequest(requests[i], TRUE, UCHAR(Selector), USHORT(Selector << 8 | 1), bytes, 2);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        words[i] = static_cast<SHORT>(bytes[0] | bytes[1] << 8);
    }
    // The maximum takes the entry above the first step below it, the minimum that step.
    LONG maximum = DeviceToDb(words[0]);
    // The minimum defaults to the raw word; results are scaled × 256 to 1/65536 dB, where the
    // fixed resolution 0x4000 is 0.25 dB.
    LONG minimum = words[1];
    for (ULONG index = 1; index < CHIP2914_DB_TABLE_ENTRIES; ++index) {
        // This keeps the entry of the first step below, not the one before it: a minimum word of
        // −9216 (step 36) yields entry 37, −8832.
        if (DeviceStep(index) < words[1]) {
            minimum = g_DbTable[index];
            break;
        }
    }
    *Maximum = maximum * 256;
    *Minimum = minimum * 256;
    *Resolution = 0x4000;
    return STATUS_SUCCESS;
}
