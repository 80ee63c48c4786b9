// CUnit4871Effect8C: the virtualiser unit's set-up, parameters, format and wet path.
#include "Unit4871Effect8C.h"

#include "common/QSH/HeadphoneEffect.h"
#include "framework/Settings.h"
#include "usb/objects/UsbObjectSetting.h"

#include <ksmedia.h>

#define WAVE_FORMAT_IEEE_FLOAT_TAG 3

// A WAVEFORMATEX of IEEE float: the record the headphone effect is formatted with.
static void FloatRecord(WAVEFORMATEX* Record, ULONG Channels, ULONG Rate, ULONG Bits) {
    RtlZeroMemory(Record, sizeof(*Record));
    Record->wFormatTag = WAVE_FORMAT_IEEE_FLOAT_TAG;
    Record->nChannels = static_cast<WORD>(Channels);
    Record->nSamplesPerSec = Rate;
    Record->wBitsPerSample = static_cast<WORD>(Bits);
    // The block size is bits times channels over 8. The set-up call (2 channels, 16 bits, 44100
    // Hz) gives 4 bytes and 176400 bytes a second.
    Record->nBlockAlign = static_cast<WORD>(Bits * Channels / 8);
    Record->nAvgBytesPerSec = Rate * Record->nBlockAlign;
}

CUnit4871Effect8C::CUnit4871Effect8C(PUNKNOWN UnknownOuter, ULONG Id)
    : CUnit4871Effect(UnknownOuter, Id), m_pHeadphone(NULL), m_HeadphoneFormat(), m_aulParameters(),
      m_FloatFormat() {}

CUnit4871Effect8C::~CUnit4871Effect8C() {
    PAGED_CODE();
    if (m_pHeadphone != NULL) {
        delete m_pHeadphone;
        m_pHeadphone = NULL;
    }
}

// Headphone mode keeps the room size in the headphone set, speaker mode in its own.
void CUnit4871Effect8C::ApplyRoomSize(ULONG RoomSize) {
    PAGED_CODE();
    LONG room = static_cast<LONG>(RoomSize);
    // A non-zero speaker mode routes the size to the speaker setting. In either mode the setter is
    // called only when the value differs.
    if (m_pHeadphone->GetSpeakerMode() != 0) {
        if (room != m_pHeadphone->GetSpeakerRoomSize()) {
            m_pHeadphone->SetSpeakerRoomSize(room);
        }
    } else if (room != m_pHeadphone->GetRoomSize()) {
        m_pHeadphone->SetRoomSize(room);
    }
}

NTSTATUS CUnit4871Effect8C::InitializeUsb(IUacObject* Entity, ULONG Control,
                                          PDEVICE_OBJECT SettingsDevice) {
    PAGED_CODE();
    // The node type and parameter count are set before the vendor object's binding runs.
    m_NodeType = NODETYPE_CHIP4871_HEADPHONE;
    m_ulParameterCount = CHIP4871_PARAMETER_COUNT;
    NTSTATUS status = CUsbVendorObject::InitializeUsb(Entity, Control, SettingsDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN paths = InitializePaths(2.0f, 1.0f);
    if (m_pHeadphone == NULL) {
        m_pHeadphone = new (NonPagedPoolNx, CHIP4871_DSP_TAG) CHeadphoneEffect();
    }
    // If the buffers, a limiter or the effect could not be allocated, the binding's success is
    // still returned. m_bReady then stays FALSE and Process passes audio through.
    if (!paths || m_pHeadphone == NULL) {
        return status;
    }
    FloatRecord(&m_HeadphoneFormat, 2, 44100, 16);
    WAVEFORMATEXTENSIBLE headphone;
    RtlZeroMemory(&headphone, sizeof(headphone));
    headphone.Format = m_HeadphoneFormat;
    m_pHeadphone->SetFormat(&headphone);
    m_pHeadphone->SetEnable(1);
    m_pHeadphone->SetSpeakerMode(0);
    m_pHeadphone->SetAngle(3);
    m_pHeadphone->SetSpeakerAngle(3);
    m_pHeadphone->SetCtcAngle(0);

    // The effect's own room size and alternate set are the defaults. Each is replaced only by a
    // stored value whose read succeeds.
    ULONG values[CHIP4871_PARAMETER_COUNT] = {
        static_cast<ULONG>(m_pHeadphone->GetRoomSize()),
        static_cast<ULONG>(m_pHeadphone->GetAlternateSet()),
    };
    for (ULONG index = 0; index < CHIP4871_PARAMETER_COUNT; ++index) {
        ULONG stored = 0;
        if (NT_SUCCESS(AccessObjectParameter(SettingsDevice, SETTINGS_MODE_READ, m_ulId, index,
                                             &stored, sizeof(stored)))) {
            values[index] = stored;
        }
    }
    // The effect gets 0 or 1, but the comparison uses the raw stored value. A stored 5 against a
    // current 1 still calls the setter, with 1.
    LONG alternate = values[CHIP4871_PARAMETER_ALTERNATE] != 0 ? 1 : 0;
    if (static_cast<LONG>(values[CHIP4871_PARAMETER_ALTERNATE]) !=
        m_pHeadphone->GetSpeakerAlternateSet()) {
        m_pHeadphone->SetSpeakerAlternateSet(alternate);
    }
    if (static_cast<LONG>(values[CHIP4871_PARAMETER_ALTERNATE]) !=
        m_pHeadphone->GetAlternateSet()) {
        m_pHeadphone->SetAlternateSet(alternate);
    }
    // A stored room size outside the effect's range is kept as the parameter but never
    // handed to the effect, as SetParameters does.
    if (values[CHIP4871_PARAMETER_ROOM_SIZE] <= CHIP4871_ROOM_SIZE_MAX) {
        ApplyRoomSize(values[CHIP4871_PARAMETER_ROOM_SIZE]);
    }
    RtlCopyMemory(m_aulParameters, values, sizeof(m_aulParameters));
    m_bReady = TRUE;
    return status;
}

// First <= n and Count <= n - First: neither sum nor difference can wrap.
static BOOLEAN RangeFits(ULONG First, ULONG Count, ULONG Total) {
    // With Total 2, First 1 and Count 1 fits, while First 3 fails. First 1 with Count 0xFFFFFFFF
    // fails against Total - First = 1 instead of wrapping.
    return First <= Total && Count <= Total - First;
}

STDMETHODIMP_(NTSTATUS) CUnit4871Effect8C::GetParameters(ULONG First, ULONG Count, PULONG Values) {
    PAGED_CODE();
    // A zero count with NULL Values passes, copies nothing and returns success.
    if (!RangeFits(First, Count, CHIP4871_PARAMETER_COUNT) || (Count != 0 && Values == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Lock.Lock()) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Values, m_aulParameters + First, Count * sizeof(ULONG));
    m_Lock.Unlock();
    return STATUS_SUCCESS;
}

// Runs beside Process: the headphone effect serialises its own setters and hands each
// change to its engine whole; the parameters and the store are this object's, under
// its mutex, and no spin lock is held while "Settings" is written.
STDMETHODIMP_(NTSTATUS)
CUnit4871Effect8C::SetParameters(ULONG First, ULONG Count, PCULONG Values) {
    PAGED_CODE();
    // Unlike GetParameters, a zero count is refused here, and so is a call before the effect
    // exists.
    if (Count == 0 || Values == NULL || !RangeFits(First, Count, CHIP4871_PARAMETER_COUNT) ||
        m_pHeadphone == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Lock.Lock()) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN accepted = FALSE;
    for (ULONG index = 0; index < Count; ++index) {
        ULONG parameter = First + index;
        ULONG value = Values[index];
        if (parameter == CHIP4871_PARAMETER_ROOM_SIZE) {
            // An unchanged room size is accepted without touching the effect. A new one above
            // CHIP4871_ROOM_SIZE_MAX is not accepted on its own.
            if (value == m_aulParameters[parameter]) {
                accepted = TRUE;
            } else if (value <= CHIP4871_ROOM_SIZE_MAX) {
                ApplyRoomSize(value);
                accepted = TRUE;
            }
        } else {
            // Any parameter other than the room size is always accepted. The effect's two
            // alternate sets change only when the raw value differs from the stored one.
            if (value != m_aulParameters[parameter]) {
                m_pHeadphone->SetSpeakerAlternateSet(value != 0 ? 1 : 0);
                m_pHeadphone->SetAlternateSet(value != 0 ? 1 : 0);
            }
            accepted = TRUE;
        }
    }
    // The statuses of the settings writes are not checked. The result depends only on whether some
    // value was accepted.
    if (accepted) {
        for (ULONG index = 0; index < Count; ++index) {
            ULONG value = Values[index];
            m_aulParameters[First + index] = value;
            AccessObjectParameter(m_pSettingsDevice, SETTINGS_MODE_WRITE, m_ulId, First + index,
                                  &value, sizeof(value));
        }
    }
    m_Lock.Unlock();
    return accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CUnit4871Effect8C::SetFormat(const WAVEFORMATEXTENSIBLE* Format) {
    NTSTATUS status = CUsbVendorObject::SetFormat(Format);
    if (!NT_SUCCESS(status)) {
        // A failed base SetFormat still reports success, and neither the effect nor the limiters
        // are reformatted.
        return STATUS_SUCCESS;
    }
    // The limiters get a 32-bit float copy of the stream format. For example, 6-channel 48000 Hz
    // 16-bit PCM becomes block size 24 and 1152000 bytes a second.
    m_FloatFormat = m_Format;
    WAVEFORMATEX& copy = m_FloatFormat.Format;
    if (copy.wFormatTag != WAVE_FORMAT_IEEE_FLOAT_TAG) {
        if (copy.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
            m_FloatFormat.Samples.wValidBitsPerSample = 32;
            m_FloatFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        } else {
            copy.wFormatTag = WAVE_FORMAT_IEEE_FLOAT_TAG;
        }
        copy.wBitsPerSample = 32;
        copy.nBlockAlign = static_cast<WORD>(4 * copy.nChannels);
        copy.nAvgBytesPerSec = copy.nSamplesPerSec * copy.nBlockAlign;
    }
    // The effect's record takes the stream's own bit depth, not the 32 bits of the limiters' copy.
    FloatRecord(&m_HeadphoneFormat, m_Format.Format.nChannels, m_Format.Format.nSamplesPerSec,
                m_Format.Format.wBitsPerSample);
    if (m_pHeadphone != NULL) {
        WAVEFORMATEXTENSIBLE headphone;
        RtlZeroMemory(&headphone, sizeof(headphone));
        headphone.Format = m_HeadphoneFormat;
        m_pHeadphone->SetFormat(&headphone);
    }
    SetLimiterFormat(&m_FloatFormat);
    return STATUS_SUCCESS;
}

void CUnit4871Effect8C::RunWet(float** Wet, ULONG Frames) {
    // Process reaches this only when m_bReady is set, which InitializeUsb does only after
    // m_pHeadphone was allocated.
    m_pHeadphone->Process(Wet, static_cast<LONG>(Frames));
}
