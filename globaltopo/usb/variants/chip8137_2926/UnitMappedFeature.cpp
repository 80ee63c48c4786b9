// The chip-8137 and chip-2926 feature units with fixed ids: master-channel switches,
// mapped levels and fixed ranges.
#include "UnitMappedFeature.h"

#include "usb/Uac1Descriptors.h"
#include "usb/variants/chip2914/Unit2914FeatureSupport.h"

NTSTATUS CUnitMappedFeature::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                              IAudioHal* Hal) {
    PAGED_CODE();
    return Unit2914InitializeFeature(this, Descriptor, Parent, Hal);
}

STDMETHODIMP_(NTSTATUS) CUnitMappedFeature::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL || Descriptor() == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!HasControl(UAC1_FU_MUTE)) {
        // The chip's units always have one: the device's descriptor is not the chip's.
        DbgPrint("%s feature unit %u has no mute control\n", "CUnitMappedFeature::CreateObjects",
                 GetId());
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CUnitUac1Feature::CreateObjects(Hal);
}

STDMETHODIMP_(NTSTATUS) CUnitMappedFeature::GetSwitch(ULONG Selector, ULONG Index, PUCHAR Value) {
    PAGED_CODE();
    if (Index != 0 || Selector > 0xFF || Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR byte = 0;
    NTSTATUS status =
        SendRequest(m_pProtocol->GetCur, TRUE, UCHAR(Selector), USHORT(Selector << 8), &byte, 1);
    if (NT_SUCCESS(status)) {
        *Value = byte;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitMappedFeature::SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) {
    PAGED_CODE();
    if (Index != 0 || Selector > 0xFF) {
        return STATUS_INVALID_PARAMETER;
    }
    return SendRequest(m_pProtocol->SetCur, FALSE, UCHAR(Selector), USHORT(Selector << 8), &Value,
                       1);
}

STDMETHODIMP_(NTSTATUS) CUnitMappedFeature::GetSwitchChannelCount(ULONG Selector, PULONG Count) {
    UNREFERENCED_PARAMETER(Selector);
    const UCHAR* descriptor = Descriptor();
    if (Count == NULL || descriptor == NULL || descriptor[2] != UAC1_AC_FEATURE_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = 1;
    return STATUS_SUCCESS;
}

// The chip-8137 output table's last step lies below the class's fixed range, and its
// word reads as itself (-37 dB): the bottom of the range goes there, and is reported as
// the bottom of the range the control states rather than as a level outside it.
STDMETHODIMP_(BOOLEAN) CUnitMappedFeature::LevelOnDevice(ULONG Selector, LONG Sent, PLONG Level) {
    if (Level == NULL || !m_pClass->Table || IsByteLevel(Selector)) {
        return FALSE;
    }
    LONG level = LevelFromWord(LevelToWord(Sent));
    if (level != UAC1_LEVEL_MINUS_INFINITY) {
        if (level < m_pClass->Minimum) {
            level = m_pClass->Minimum;
        } else if (level > m_pClass->Maximum) {
            level = m_pClass->Maximum;
        }
    }
    *Level = level;
    return TRUE;
}

BOOLEAN CUnitMappedFeature::IsByteLevel(ULONG Selector) const {
    return m_pClass->ToneBytes && IsToneControl(Selector);
}

LONG CUnitMappedFeature::LevelFromWord(USHORT Word) {
    return Word == UAC1_LEVEL_MINUS_INFINITY_WORD ? UAC1_LEVEL_MINUS_INFINITY
                                                  : m_pClass->FromDevice(static_cast<SHORT>(Word));
}

USHORT CUnitMappedFeature::LevelToWord(LONG Level) {
    return Level == UAC1_LEVEL_MINUS_INFINITY ? USHORT(UAC1_LEVEL_MINUS_INFINITY_WORD)
                                              : static_cast<USHORT>(m_pClass->ToDevice(Level));
}

// The requests still go out: a device that refuses them fails the range, and the level
// controls then do without one.
NTSTATUS CUnitMappedFeature::ReadControlRange(ULONG Selector, const FEATURE_CONTROL_BITS& Bits,
                                              ULONG Count, PLONG Maximum, PLONG Minimum,
                                              PLONG Resolution) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Count);
    BOOLEAN tone = IsByteLevel(Selector);
    LONG values[3] = {};
    NTSTATUS status = ReadRange(Selector, FirstChannelWith(Bits), tone, values);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (tone) {
        *Maximum = values[0];
        *Minimum = values[1];
        *Resolution = values[2];
    } else {
        *Maximum = m_pClass->Maximum;
        *Minimum = m_pClass->Minimum;
        *Resolution = m_pClass->Resolution;
    }
    return STATUS_SUCCESS;
}
