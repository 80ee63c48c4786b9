// The UAC1 input terminal entity: kind, jacks with live presence, its terminal object.
#include "UnitUac1InputTerminal.h"
#include "JackDescriptions.h"
#include "UnitSourceChain.h"
#include "TerminalTypeMap.h"
#include "UsbInputTerminalObject.h"
#include "framework/AudioHal.h"
#include "framework/TerminalKind.h"
#include "usb/Uac1Descriptors.h"

// Maps a terminal type to the kind reported through GetKind and SetKind. Any type not named here
// becomes aux: for example, 0x0204 falls inside 0x0201..0x0206 and is a microphone, while 0x0601
// reaches the default.
ULONG Uac1InputTerminalKind(USHORT TerminalType) {
    if (TerminalType == UAC1_TERMINAL_USB_STREAMING) {
        return TERMINAL_KIND_STREAM;
    }
    if (TerminalType >= 0x0201 && TerminalType <= 0x0206) {
        return TERMINAL_KIND_MICROPHONE;
    }
    switch (TerminalType) {
    case 0x0401:
        return TERMINAL_KIND_HANDSET;
    case 0x0402:
        return TERMINAL_KIND_HEADSET;
    case 0x0403:
    case 0x0404:
    case 0x0405:
        return TERMINAL_KIND_SPEAKERPHONE;
    case 0x0603:
        return TERMINAL_KIND_LINE;
    case 0x0605:
        return TERMINAL_KIND_SPDIF;
    default:
        return TERMINAL_KIND_AUX;
    }
}

CUnitUac1InputTerminal::CUnitUac1InputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                                               PCUAC_TERMINAL_PROTOCOL Protocol)
    : CUnitUac1Terminal(UnknownOuter, ProvisionalId, Protocol), m_ulJackCount(0), m_pJacks(NULL) {}

// Frees the jack list that CreateObjects read, using the protocol's pool tag. It clears the
// pointer so the list is freed once.
CUnitUac1InputTerminal::~CUnitUac1InputTerminal() {
    PAGED_CODE();
    if (m_pJacks != NULL) {
        ExFreePoolWithTag(m_pJacks, m_pProtocol->Tag);
        m_pJacks = NULL;
    }
}

// Jacks are reported only for the listed terminal types; any other type reports 0 even when a list
// was read. 0x0601 reports its jacks here, although its kind is aux.
ULONG CUnitUac1InputTerminal::ReportedJackCount() const {
    USHORT type = TerminalType();
    if ((type >= 0x0201 && type <= 0x0206) || (type >= 0x0401 && type <= 0x0405) ||
        type == 0x0601 || type == 0x0603 || type == 0x0605) {
        return m_ulJackCount;
    }
    return 0;
}

NTSTATUS CUnitUac1InputTerminal::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                                  IAudioHal* Hal) {
    PAGED_CODE();
    // Id, type 2 and no sources come with the descriptor.
    return UnitInitializeChained(this, Descriptor, Parent, Hal, UAC1_INPUT_TERMINAL_MIN_LENGTH,
                                 UAC1_AC_INPUT_TERMINAL, NULL);
}

// The jack list is read before the terminal object is made, and only when the terminal has jack
// controls. A failure while querying the device or reading the list returns before any object is
// created.
NTSTATUS CUnitUac1InputTerminal::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL || m_pParent == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (HasJackControls()) {
        IUsbDevice* device = NULL;
        status = QueryDevice(&device);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Fills m_pJacks and m_ulJackCount, which ReportedJackCount and GetJackDescriptions read
        // later. The device reference is released whether or not the read succeeded.
        status = UacReadJackList(device, m_pProtocol, static_cast<UCHAR>(GetId()), &m_pJacks,
                                 &m_ulJackCount);
        device->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return CreateTerminalObject(Hal);
}

NTSTATUS CUnitUac1InputTerminal::CreateTerminalObject(IAudioHal* Hal) {
    PAGED_CODE();
    // The object's id is the HAL's object count taken before this object is handed over. For
    // example, with 5 objects already listed, this object gets id 5.
    ULONG nextId = Hal->GetObjectCount();
    USHORT type = TerminalType();
    CUsbInputTerminalObject* object =
        new (NonPagedPoolNx, m_pProtocol->Tag) CUsbInputTerminalObject(NULL, nextId);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The reference taken here goes to AdoptObject together with the initialisation status, so a
    // failed InitializeUsb is handled there too.
    object->AddRef();
    AUDIO_FEATURE_CAPS capabilities;
    RtlZeroMemory(&capabilities, sizeof(capabilities));
    // A kind the HAL has no record for keeps the zeroed one.
    Hal->GetCapabilities(AUDIO_HAL_DIRECTION_CAPTURE, MapInputTerminalType(type), &capabilities);
    NTSTATUS status = object->InitializeUsb(static_cast<IUacEntity*>(this), &capabilities);
    return AdoptObject(Hal, static_cast<IUacObject*>(object), status);
}

// Control and channel are ignored. The first of this entity's objects with the input-terminal type
// is refreshed from the device and its id written when ObjectId is given. It returns
// STATUS_UNSUCCESSFUL when the count cannot be read or no such object exists.
STDMETHODIMP_(NTSTATUS)
CUnitUac1InputTerminal::GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Channel);
    ULONG count = 0;
    if (!NT_SUCCESS(GetObjectCount(&count))) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (NT_SUCCESS(GetObjectAt(index, &object)) &&
            object->GetType() == UAC_OBJECT_TYPE_INPUT_TERMINAL) {
            if (ObjectId != NULL) {
                *ObjectId = object->GetId();
            }
            object->RefreshFromDevice();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

// The kind is worked out from the terminal type on each call; nothing is stored.
STDMETHODIMP_(NTSTATUS) CUnitUac1InputTerminal::GetKind(PULONG Kind) {
    if (Kind == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Kind = Uac1InputTerminalKind(TerminalType());
    return STATUS_SUCCESS;
}

// An input terminal has exactly one kind, so callers of GetKinds need room for one ULONG.
STDMETHODIMP_(NTSTATUS) CUnitUac1InputTerminal::GetKindCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = 1;
    return STATUS_SUCCESS;
}

// Since the count is 1, the array gets the single kind GetKind writes.
STDMETHODIMP_(NTSTATUS) CUnitUac1InputTerminal::GetKinds(PULONG Kinds) {
    return GetKind(Kinds);
}

// Only the kind the terminal type already maps to is accepted, and nothing changes.
STDMETHODIMP_(NTSTATUS) CUnitUac1InputTerminal::SetKind(ULONG Kind) {
    return Kind == Uac1InputTerminalKind(TerminalType()) ? STATUS_SUCCESS
                                                         : STATUS_INVALID_PARAMETER;
}

// Index is ignored; types that report no jacks give a count of 0 with success.
STDMETHODIMP_(NTSTATUS) CUnitUac1InputTerminal::GetJackCount(PULONG Count, ULONG Index) {
    UNREFERENCED_PARAMETER(Index);
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = ReportedJackCount();
    return STATUS_SUCCESS;
}

// Copies the jacks with their live presence into a buffer zeroed first. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a terminal without jack controls, no jacks or a buffer
// too small; the jack state's failure unless (UAC1) a jack without presence detection
// turns it into success.
STDMETHODIMP_(NTSTATUS)
CUnitUac1InputTerminal::GetJackDescriptions(ULONG Size, PJACK_RECORD Jacks, ULONG Index) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Index);
    ULONG count = ReportedJackCount();
    if (Jacks == NULL || Size == 0 || !HasJackControls() || count == 0 || m_pJacks == NULL ||
        Size / sizeof(JACK_RECORD) < count) {
        return STATUS_INVALID_PARAMETER;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Zeroes all Size bytes, including any past the records the presence report fills.
    RtlZeroMemory(Jacks, Size);
    status = UacReportJackPresence(device, m_pProtocol, static_cast<UCHAR>(GetId()), m_pJacks,
                                   count, Jacks);
    device->Release();
    return status;
}

// Pin capabilities are not supplied by this entity.
STDMETHODIMP_(NTSTATUS) CUnitUac1InputTerminal::GetPinCapabilities(PAUDIO_FEATURE_CAPS) {
    return STATUS_NOT_IMPLEMENTED;
}
