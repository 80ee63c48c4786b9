// The chip-2914 output terminal: kinds from the flags, their registers, fixed jacks.
#include "Unit2914OutputTerminal.h"

#include <ksmedia.h>

#include "UsbHal2914.h"
#include "framework/Settings.h"
#include "framework/TerminalKind.h"
#include "framework/UacObjectType.h"

// The output-kind registers: register 2 whole, bit 1 of register 1, bit 15 of register 0.
typedef struct _CHIP2914_KIND_REGISTERS {
    USHORT Register2;
    USHORT Register1;
    USHORT Register0;
} CHIP2914_KIND_REGISTERS;

// clang-format off
static const CHIP2914_KIND_REGISTERS g_KindRegisters[] = {
    //  Register2 Register1 (0x0002) Register0 (0x8000)
    {   0xE000,   0x0002,            0x0000 }, // speakers
    {   0xFFE0,   0x0002,            0x0000 }, // headphones
    {   0xE7F8,   0x0000,            0x8000 }, // S/PDIF
};
// clang-format on

// One jack of a kind: channel mapping, colour and connection type.
typedef struct _CHIP2914_JACK {
    ULONG ChannelMapping;
    ULONG Color;
    ULONG ConnectionType;
} CHIP2914_JACK;

// clang-format off
static const CHIP2914_JACK g_SpeakerJacks[] = {
    //  Mapping Colour     Connection
    {   0x003,  0x00FF00,  eConnType3Point5mm }, // front, green
    {   0x00C,  0xFF8000,  eConnType3Point5mm }, // centre and LFE, orange
    {   0x030,  0x000000,  eConnType3Point5mm }, // back, black
    {   0x600,  0x000000,  eConnType3Point5mm }, // side, black: multichannel only
};
static const CHIP2914_JACK g_HeadphoneJack = {0x003, 0x00FF00, eConnType3Point5mm};
static const CHIP2914_JACK g_SpdifJack = {0x003, 0x000000, eConnTypeOptical};
// clang-format on

CUnit2914OutputTerminal::CUnit2914OutputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                                                 CUsbHal2914* Hal, BOOLEAN SupportSpdifOut,
                                                 BOOLEAN SupportHpOut, BOOLEAN Multichannel)
    : CUnitUac1OutputTerminal(UnknownOuter, ProvisionalId), m_pHal(Hal),
      m_bSupportSpdifOut(SupportSpdifOut), m_bSupportHpOut(SupportHpOut),
      m_bMultichannel(Multichannel) {
    m_ulCurrentKind = TERMINAL_KIND_SPEAKERS;
}

void CUnit2914OutputTerminal::WriteKindRegisters(ULONG Kind) {
    PAGED_CODE();
    if (m_pHal == NULL || Kind < TERMINAL_KIND_SPEAKERS || Kind > TERMINAL_KIND_SPDIF) {
        return;
    }
    const CHIP2914_KIND_REGISTERS& values = g_KindRegisters[Kind - TERMINAL_KIND_SPEAKERS];
    m_pHal->SetUnitControl(2, values.Register2, 0xFFFF);
    m_pHal->SetUnitControl(1, values.Register1, 0x0002);
    m_pHal->SetUnitControl(0, values.Register0, 0x8000);
}

NTSTATUS CUnit2914OutputTerminal::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                                   IAudioHal* Hal) {
    PAGED_CODE();
    NTSTATUS status = CUnitUac1OutputTerminal::InitializeEntity(Descriptor, Parent, Hal);
    WriteKindRegisters(CurrentKind());
    return status;
}

// A stored kind the list lacks (S/PDIF chosen before its output was switched off, or a
// value no kind has) is ignored as the UAC1 terminal ignores it: no output-terminal
// object would carry it, and the render engine would get no wave filter.
NTSTATUS CUnit2914OutputTerminal::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 1 + (m_bSupportHpOut ? 1 : 0) + (m_bSupportSpdifOut ? 1 : 0);
    NTSTATUS status = AllocateTypes(count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG index = 0;
    m_pulKinds[index++] = TERMINAL_KIND_SPEAKERS;
    if (m_bSupportHpOut) {
        m_pulKinds[index++] = TERMINAL_KIND_HEADPHONES;
    }
    if (m_bSupportSpdifOut) {
        m_pulKinds[index++] = TERMINAL_KIND_SPDIF;
    }
    m_ulCurrentKind = TERMINAL_KIND_SPEAKERS;
    ULONG stored = 0;
    if (NT_SUCCESS(AccessCurrentKind(Hal->GetDeviceObject(), SETTINGS_MODE_READ, &stored)) &&
        FindKind(stored) < m_ulTypeCount) {
        m_ulCurrentKind = stored;
    }
    return CreateTypeObjects(Hal);
}

STDMETHODIMP_(NTSTATUS)
CUnit2914OutputTerminal::GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Channel);
    ULONG count = 0;
    if (!NT_SUCCESS(GetObjectCount(&count))) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (NT_SUCCESS(GetObjectAt(index, &object)) &&
            object->GetType() == UAC_OBJECT_TYPE_OUTPUT_TERMINAL) {
            if (ObjectId != NULL) {
                *ObjectId = object->GetId();
            }
            object->RefreshFromDevice();
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit2914OutputTerminal::SetKind(ULONG Kind) {
    PAGED_CODE();
    if (FindKind(Kind) == m_ulTypeCount) {
        return STATUS_UNSUCCESSFUL;
    }
    // The kind, its registers and its stored copy change as one, so that two selections
    // cannot leave the chip on one kind and the terminal on the other.
    m_KindLock.Lock();
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&m_ulCurrentKind),
                        static_cast<LONG>(Kind));
    WriteKindRegisters(Kind);
    if (m_pParent != NULL) {
        AccessCurrentKind(m_pParent->GetDeviceObject(), SETTINGS_MODE_WRITE, &Kind);
    }
    m_KindLock.Unlock();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnit2914OutputTerminal::GetJackCount(PULONG Count, ULONG Index) {
    if (Count == NULL || Index >= m_ulTypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pulKinds[Index] == TERMINAL_KIND_SPEAKERS) {
        *Count = m_bMultichannel ? ARRAYSIZE(g_SpeakerJacks) : ARRAYSIZE(g_SpeakerJacks) - 1;
    } else {
        *Count = 1;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUnit2914OutputTerminal::GetJackDescriptions(ULONG Size, PJACK_RECORD Jacks, ULONG Index) {
    PAGED_CODE();
    ULONG count = 0;
    if (Jacks == NULL || Size == 0 || !NT_SUCCESS(GetJackCount(&count, Index)) ||
        Size / sizeof(JACK_RECORD) < count) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG kind = m_pulKinds[Index];
    const CHIP2914_JACK* jacks = kind == TERMINAL_KIND_SPEAKERS     ? g_SpeakerJacks
                                 : kind == TERMINAL_KIND_HEADPHONES ? &g_HeadphoneJack
                                                                    : &g_SpdifJack;
    ULONG connect = 0;
    PDEVICE_OBJECT settings = m_pParent != NULL ? m_pParent->GetDeviceObject() : NULL;
    if (settings == NULL || !NT_SUCCESS(AccessSetting(settings, SETTINGS_MODE_READ, &connect,
                                                      sizeof(connect), L"SetJackConnect"))) {
        connect = 0;
    }
    ULONG connected = kind == CurrentKind() || connect != 0 ? 1 : 0;
    RtlZeroMemory(Jacks, count * sizeof(JACK_RECORD));
    for (ULONG jack = 0; jack < count; ++jack) {
        Jacks[jack].ChannelMapping = jacks[jack].ChannelMapping;
        Jacks[jack].Color = jacks[jack].Color;
        Jacks[jack].ConnectionType = jacks[jack].ConnectionType;
        Jacks[jack].GeoLocation = eGeoLocRear;
        Jacks[jack].GenLocation = eGenLocPrimaryBox;
        Jacks[jack].PortConnection = ePortConnJack;
        Jacks[jack].IsConnected = connected;
    }
    return STATUS_SUCCESS;
}
