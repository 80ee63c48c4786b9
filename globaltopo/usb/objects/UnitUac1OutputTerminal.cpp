// The UAC1 output terminal entity: output types, their jacks, the selection among them.
#include "UnitUac1OutputTerminal.h"
#include "JackDescriptions.h"
#include "UnitSourceChain.h"
#include "UsbConnectorObject.h"
#include "UsbOutputTerminalObject.h"
#include "framework/AudioHal.h"
#include "framework/Settings.h"
#include "framework/TerminalKind.h"
#include "usb/Uac1Descriptors.h"

#include <ntstrsafe.h>

// Capacity of "UACUnit%02d" in characters, with the terminator.
#define UAC1_CURRENT_KIND_NAME_CCH 16

// Maps one output type value to its TERMINAL_KIND; only the listed type values have their own
// kind, and any other value, unknown ones included, falls to speakers. USB streaming is the one
// value whose result depends on StatusChange: stream when the type list or descriptor is read,
// speakers when the device's current type is read back.
ULONG Uac1OutputTypeKind(USHORT TerminalType, BOOLEAN StatusChange) {
    switch (TerminalType) {
    case UAC1_TERMINAL_USB_STREAMING:
        return StatusChange ? TERMINAL_KIND_SPEAKERS : TERMINAL_KIND_STREAM;
    case 0x0302:
        return TERMINAL_KIND_HEADPHONES;
    case 0x0401:
        return TERMINAL_KIND_HANDSET;
    case 0x0402:
        return TERMINAL_KIND_HEADSET;
    case 0x0601:
    case 0x0603:
        return TERMINAL_KIND_LINE;
    case 0x0605:
        return TERMINAL_KIND_SPDIF;
    default:
        return TERMINAL_KIND_SPEAKERS;
    }
}

// Every per-type array starts null and the type count zero, so FreeTypes (and with it the
// destructor) is harmless before any types are read.
CUnitUac1OutputTerminal::CUnitUac1OutputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                                                 PCUAC_TERMINAL_PROTOCOL Protocol)
    : CUnitUac1Terminal(UnknownOuter, ProvisionalId, Protocol), m_ulCurrentKind(0),
      m_ulTypeCount(0), m_pulKinds(NULL), m_pusTerminalTypes(NULL), m_pulJackCounts(NULL),
      m_ppJacks(NULL) {}

CUnitUac1OutputTerminal::~CUnitUac1OutputTerminal() {
    PAGED_CODE();
    FreeTypes();
}

// Releases the four per-type arrays and resets the count, so it can run any number of times. The
// jack lists are freed before the pointer array that holds them, and the loop depends on
// m_ulTypeCount, which is cleared only at the end.
void CUnitUac1OutputTerminal::FreeTypes() {
    if (m_ppJacks != NULL) {
        for (ULONG type = 0; type < m_ulTypeCount; ++type) {
            // Entries stay null for types whose jack list was never read, for example after a
            // failed read partway through the list in CreateObjects.
            if (m_ppJacks[type] != NULL) {
                ExFreePoolWithTag(m_ppJacks[type], m_pProtocol->Tag);
            }
        }
        ExFreePoolWithTag(m_ppJacks, m_pProtocol->Tag);
        m_ppJacks = NULL;
    }
    if (m_pulJackCounts != NULL) {
        ExFreePoolWithTag(m_pulJackCounts, m_pProtocol->Tag);
        m_pulJackCounts = NULL;
    }
    if (m_pusTerminalTypes != NULL) {
        ExFreePoolWithTag(m_pusTerminalTypes, m_pProtocol->Tag);
        m_pusTerminalTypes = NULL;
    }
    if (m_pulKinds != NULL) {
        ExFreePoolWithTag(m_pulKinds, m_pProtocol->Tag);
        m_pulKinds = NULL;
    }
    m_ulTypeCount = 0;
}

// The four per-type arrays together, zeroed. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES
// with none kept.
NTSTATUS CUnitUac1OutputTerminal::AllocateTypes(ULONG Count) {
    // Freeing first lets ReadOutputTypes run again without leaking the previous arrays.
    FreeTypes();
    m_pulKinds = static_cast<PULONG>(
        ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(ULONG), m_pProtocol->Tag));
    m_pusTerminalTypes = static_cast<PUSHORT>(
        ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(USHORT), m_pProtocol->Tag));
    m_pulJackCounts = static_cast<PULONG>(
        ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(ULONG), m_pProtocol->Tag));
    m_ppJacks = static_cast<PJACK_RECORD*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(PJACK_RECORD), m_pProtocol->Tag));
    // One combined check: if any allocation failed, FreeTypes releases whichever ones succeeded,
    // which leaves the object as it was after a plain FreeTypes.
    if (m_pulKinds == NULL || m_pusTerminalTypes == NULL || m_pulJackCounts == NULL ||
        m_ppJacks == NULL) {
        FreeTypes();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pulKinds, Count * sizeof(ULONG));
    RtlZeroMemory(m_pusTerminalTypes, Count * sizeof(USHORT));
    RtlZeroMemory(m_pulJackCounts, Count * sizeof(ULONG));
    // Zeroed jack pointers are what FreeTypes and GetJackDescriptions test for "no jack list".
    RtlZeroMemory(m_ppJacks, Count * sizeof(PJACK_RECORD));
    // The count is set only once all four arrays exist, so no loop ever indexes a missing array.
    m_ulTypeCount = Count;
    return STATUS_SUCCESS;
}

// Linear search for the first match. With kinds {headset, headphones, headset}, FindKind(headset)
// is 0 and FindKind(line) is 3, the count, which callers read as "not listed".
ULONG CUnitUac1OutputTerminal::FindKind(ULONG Kind) const {
    ULONG index = 0;
    while (index < m_ulTypeCount && m_pulKinds[index] != Kind) {
        ++index;
    }
    return index;
}

NTSTATUS CUnitUac1OutputTerminal::AccessCurrentKind(PDEVICE_OBJECT Device, ULONG Mode,
                                                    PULONG Kind) {
    PAGED_CODE();
    if (Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // %02d pads to at least two digits: id 7 gives "UACUnit07", id 123 gives "UACUnit123", well
    // inside 16 characters.
    WCHAR name[UAC1_CURRENT_KIND_NAME_CCH];
    NTSTATUS status = RtlStringCchPrintfW(name, UAC1_CURRENT_KIND_NAME_CCH, L"UACUnit%02d",
                                          static_cast<int>(GetId()));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The same value name is read in CreateObjects and written by AdoptKind and SetKind, which is
    // what keeps a selection across starts.
    return AccessSetting(Device, Mode, Kind, sizeof(*Kind), name);
}

// The select request's own status is never reported: the caller goes on either way.
NTSTATUS CUnitUac1OutputTerminal::SelectType(IUsbDevice* Device, ULONG Index) {
    PAGED_CODE();
    // Also rejects every index when no types are allocated, since the count is then zero.
    if (Index >= m_ulTypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // The request carries the type value little-endian: 0x1234 is sent as {0x34, 0x12}.
    UCHAR bytes[2] = {static_cast<UCHAR>(m_pusTerminalTypes[Index]),
                      static_cast<UCHAR>(m_pusTerminalTypes[Index] >> 8)};
    return UacTerminalRequest(Device, m_pProtocol, static_cast<UCHAR>(GetId()), FALSE,
                              m_pProtocol->SelectRequest, UAC1_OUTPUT_TYPE_VALUE, bytes,
                              sizeof(bytes));
}

// A device that does not answer the count, or reports fewer than two types, has the
// single type of its descriptor. More than UAC_TERMINAL_MAX_KINDS are not taken. The
// list must arrive whole, or, where the protocol bounds counts by the reply, only the
// entries that arrived are taken. PASSIVE_LEVEL. The list request's failure,
// STATUS_DEVICE_DATA_ERROR for a list shorter than its count, or
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CUnitUac1OutputTerminal::ReadOutputTypes(IUsbDevice* Device) {
    PAGED_CODE();
    UCHAR countBytes[2];
    NTSTATUS status = UacTerminalRequest(Device, m_pProtocol, static_cast<UCHAR>(GetId()), TRUE,
                                         m_pProtocol->ListRequest, UAC1_OUTPUT_TYPE_VALUE,
                                         countBytes, sizeof(countBytes));
    // A failed count request counts as zero, which leads to the single-type path below, not to an
    // error.
    ULONG count = NT_SUCCESS(status) ? ULONG(countBytes[0] | countBytes[1] << 8) : 0;
    if (count > UAC_TERMINAL_MAX_KINDS) {
        count = UAC_TERMINAL_MAX_KINDS;
    }
    // Sized for the clamped maximum, so no clamped count can make the request overrun it.
    UCHAR list[2 + UAC1_OUTPUT_TYPE_SIZE * UAC_TERMINAL_MAX_KINDS];
    if (count >= 2) {
        ULONG received = 0;
        status = UacTerminalRequest(Device, m_pProtocol, static_cast<UCHAR>(GetId()), TRUE,
                                    m_pProtocol->ListRequest, UAC1_OUTPUT_TYPE_VALUE, list,
                                    static_cast<USHORT>(2 + UAC1_OUTPUT_TYPE_SIZE * count),
                                    m_pProtocol->CountsFromReply ? 2 : 0, &received);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG listed = ULONG(list[0] | list[1] << 8);
        if (m_pProtocol->CountsFromReply) {
            // Never more types than arrived whole, nor than the reply announces.
            ULONG whole = (received - 2) / UAC1_OUTPUT_TYPE_SIZE;
            count = listed < count ? listed : count;
            count = whole < count ? whole : count;
        } else if (listed < count) {
            // Without CountsFromReply, a list that announces fewer entries than the count reply is
            // refused, not trimmed.
            return STATUS_DEVICE_DATA_ERROR;
        }
    }
    // Reached both when the device answered fewer than two types and when CountsFromReply trimmed
    // the list below two; either way the descriptor's own type is the only one.
    if (count < 2) {
        status = AllocateTypes(1);
        if (NT_SUCCESS(status)) {
            m_pusTerminalTypes[0] = TerminalType();
            m_pulKinds[0] = Uac1OutputTypeKind(m_pusTerminalTypes[0], FALSE);
        }
        return status;
    }
    status = AllocateTypes(count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG index = 0; index < count; ++index) {
        const UCHAR* entry = list + 2 + UAC1_OUTPUT_TYPE_SIZE * index;
        // Each entry starts with the selecting value, little-endian; any further bytes of the
        // entry are not read.
        m_pusTerminalTypes[index] = static_cast<USHORT>(entry[0] | entry[1] << 8);
        m_pulKinds[index] = Uac1OutputTypeKind(m_pusTerminalTypes[index], FALSE);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUnitUac1OutputTerminal::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                                   IAudioHal* Hal) {
    PAGED_CODE();
    // Id, type 3 and the single source bSourceID come with the descriptor.
    return UnitInitializeChained(this, Descriptor, Parent, Hal, UAC1_OUTPUT_TERMINAL_MIN_LENGTH,
                                 UAC1_AC_OUTPUT_TERMINAL, NULL);
}

// The saved kind ("UACUnit%02d", else the descriptor's type) is current unless
// "INITOTTYPEBYSEL" lets the device's type win; a kind no type has is ignored in favour
// of the device's, then the first type's. Reading each type's jacks selects it on the
// device, so the device is always switched back to the current type afterwards.
NTSTATUS CUnitUac1OutputTerminal::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    // m_pParent is checked here because QueryDevice and the later kind and jack paths all go
    // through the parent.
    if (Hal == NULL || m_pParent == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT terminalType = TerminalType();
    PDEVICE_OBJECT settings = Hal->GetDeviceObject();
    ULONG savedKind = Uac1OutputTypeKind(terminalType, FALSE);
    ULONG stored = 0;
    // A setting that is missing or unreadable leaves the descriptor type's kind.
    if (NT_SUCCESS(AccessCurrentKind(settings, SETTINGS_MODE_READ, &stored))) {
        savedKind = stored;
    }
    ULONG bySelection = 0;
    // Anything but a stored nonzero value means the saved kind wins over the device's current
    // type.
    if (settings == NULL || !NT_SUCCESS(AccessSetting(settings, SETTINGS_MODE_READ, &bySelection,
                                                      sizeof(bySelection), L"INITOTTYPEBYSEL"))) {
        bySelection = 0;
    }

    NTSTATUS status = STATUS_SUCCESS;
    // Without jack controls no vendor request is sent; the single type's kind comes from
    // KindWithoutJackControls, which subclasses can override.
    if (!HasJackControls()) {
        status = AllocateTypes(1);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_pusTerminalTypes[0] = terminalType;
        m_pulKinds[0] = KindWithoutJackControls(terminalType, savedKind);
        m_ulCurrentKind = m_pulKinds[0];
    } else {
        IUsbDevice* device = NULL;
        status = QueryDevice(&device);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        UCHAR currentBytes[2];
        BOOLEAN deviceKnown = NT_SUCCESS(UacTerminalRequest(
            device, m_pProtocol, static_cast<UCHAR>(GetId()), TRUE, m_pProtocol->GetRequest,
            UAC1_OUTPUT_TYPE_VALUE, currentBytes, sizeof(currentBytes)));
        // Zero marks "device did not answer"; it is only ever used together with deviceKnown.
        ULONG deviceKind =
            deviceKnown ? Uac1OutputTypeKind(USHORT(currentBytes[0] | currentBytes[1] << 8), FALSE)
                        : 0;
        m_ulCurrentKind = deviceKnown && bySelection != 0 ? deviceKind : savedKind;

        status = ReadOutputTypes(device);
        if (NT_SUCCESS(status)) {
            // Example: types {headphones, speakers}, saved kind line, device reports speakers.
            // Line is not listed, speakers is, so speakers becomes current; had the device not
            // answered, headphones (the first type) would be.
            if (FindKind(m_ulCurrentKind) == m_ulTypeCount) {
                m_ulCurrentKind = deviceKnown && FindKind(deviceKind) < m_ulTypeCount
                                      ? deviceKind
                                      : m_pulKinds[0];
            }
            for (ULONG type = 0; type < m_ulTypeCount; ++type) {
                // Selecting is needed only to switch the device between types; with one type the
                // jack list already belongs to it.
                if (m_ulTypeCount > 1) {
                    SelectType(device, type);
                }
                status = UacReadJackList(device, m_pProtocol, static_cast<UCHAR>(GetId()),
                                         &m_ppJacks[type], &m_pulJackCounts[type]);
                if (!NT_SUCCESS(status)) {
                    // A failed jack read stops the loop, but the device is still switched back and
                    // released before the failure is returned.
                    break;
                }
            }
            // FindKind cannot return the count here, since the current kind was just forced onto a
            // listed type.
            if (m_ulTypeCount > 1) {
                SelectType(device, FindKind(m_ulCurrentKind));
            }
        }
        device->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return CreateTypeObjects(Hal);
}

// One output-terminal object per type, in list order, then with several types the
// connector. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES or the failure of an object's
// initialisation or listing; the objects created before it stay.
NTSTATUS CUnitUac1OutputTerminal::CreateTypeObjects(IAudioHal* Hal) {
    PAGED_CODE();
    // Object ids follow on from the HAL's current count: with 10 objects and 3 types the objects
    // get 10, 11, 12 and the connector 13.
    ULONG nextId = Hal->GetObjectCount();
    IUacObject* entity = static_cast<IUacEntity*>(this);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG type = 0; type < m_ulTypeCount && NT_SUCCESS(status); ++type) {
        CUsbOutputTerminalObject* object =
            new (NonPagedPoolNx, m_pProtocol->Tag) CUsbOutputTerminalObject(NULL, nextId, type);
        if (object == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        object->AddRef();
        AUDIO_FEATURE_CAPS capabilities;
        RtlZeroMemory(&capabilities, sizeof(capabilities));
        // A kind the HAL has no record for keeps the zeroed one.
        Hal->GetCapabilities(AUDIO_HAL_DIRECTION_RENDER, m_pulKinds[type], &capabilities);
        status = object->InitializeUsb(entity, &capabilities);
        // AdoptObject is given the initialisation status together with the object, so a failed
        // initialisation is passed on through it.
        status = AdoptObject(Hal, static_cast<IUacObject*>(object), status);
        ++nextId;
    }
    // A failure stops the loop and is returned; a single type needs no connector, since there is
    // nothing to choose between.
    if (!NT_SUCCESS(status) || m_ulTypeCount < 2) {
        return status;
    }
    CUsbConnectorObject* connector =
        new (NonPagedPoolNx, m_pProtocol->Tag) CUsbConnectorObject(NULL, nextId);
    if (connector == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    connector->AddRef();
    status = connector->InitializeUsb(entity, Hal->GetDeviceObject(), Hal);
    return AdoptObject(Hal, static_cast<IUacObject*>(connector), status);
}

ULONG CUnitUac1OutputTerminal::RefreshObjects(ULONG Type, BOOLEAN FirstOnly) {
    PAGED_CODE();
    ULONG count = 0, found = 0;
    // Works on this entity's linked objects, not the HAL's whole list.
    if (!NT_SUCCESS(GetObjectCount(&count))) {
        return 0;
    }
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (NT_SUCCESS(GetObjectAt(index, &object)) && object->GetType() == Type) {
            object->RefreshFromDevice();
            ++found;
            // FirstOnly lets a caller refresh just the first object of a type, as is done for the
            // connector.
            if (FirstOnly) {
                break;
            }
        }
    }
    return found;
}

ULONG CUnitUac1OutputTerminal::KindWithoutJackControls(USHORT TerminalType, ULONG SavedKind) const {
    // The saved kind is ignored here; overrides receive it in case they can use it.
    UNREFERENCED_PARAMETER(SavedKind);
    // The stream's one type: a stored kind would name a type it does not have.
    return Uac1OutputTypeKind(TerminalType, FALSE);
}

NTSTATUS CUnitUac1OutputTerminal::ReadCurrentKind(IUsbDevice* Device, PULONG Kind) {
    PAGED_CODE();
    UCHAR bytes[2];
    NTSTATUS status =
        UacTerminalRequest(Device, m_pProtocol, static_cast<UCHAR>(GetId()), TRUE,
                           m_pProtocol->GetRequest, UAC1_OUTPUT_TYPE_VALUE, bytes, sizeof(bytes));
    if (NT_SUCCESS(status)) {
        *Kind = Uac1OutputTypeKind(USHORT(bytes[0] | bytes[1] << 8), TRUE);
    }
    return status;
}

// A type outside the list is not taken: nothing could select it again.
void CUnitUac1OutputTerminal::AdoptKind(IAudioHal* Hal, ULONG Kind, BOOLEAN Always) {
    PAGED_CODE();
    // Without Always, a read that matches the current kind writes neither the field nor the
    // setting.
    if ((Always || Kind != CurrentKind()) && FindKind(Kind) < m_ulTypeCount) {
        // Interlocked so that CurrentKind readers outside the lock never see a torn value.
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&m_ulCurrentKind),
                            static_cast<LONG>(Kind));
        AccessCurrentKind(Hal->GetDeviceObject(), SETTINGS_MODE_WRITE, &Kind);
    }
}

// Under the kind lock, so that a selection cannot fall between the read and its use.
NTSTATUS CUnitUac1OutputTerminal::RefreshCurrentKind(IUsbDevice* Device, IAudioHal* Hal,
                                                     BOOLEAN Always) {
    PAGED_CODE();
    ULONG kind = 0;
    // SetKind takes the same lock around its select, so a status read cannot overwrite a selection
    // in flight.
    m_KindLock.Lock();
    NTSTATUS status = ReadCurrentKind(Device, &kind);
    if (NT_SUCCESS(status)) {
        AdoptKind(Hal, kind, Always);
    }
    m_KindLock.Unlock();
    return status;
}

// The connector's refresh does nothing when its value is the kind already.
ULONG CUnitUac1OutputTerminal::RefreshTerminalObjects() {
    PAGED_CODE();
    // The connector goes first, so it holds the new kind before the output-terminal objects
    // re-read their jacks.
    ULONG found = RefreshObjects(UAC_OBJECT_TYPE_CONNECTOR, TRUE);
    return found + RefreshObjects(UAC_OBJECT_TYPE_OUTPUT_TERMINAL, FALSE);
}

STDMETHODIMP_(NTSTATUS)
CUnitUac1OutputTerminal::GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) {
    PAGED_CODE();
    // Every status change gets the same handling whatever control or channel raised it, and
    // ObjectId is never written.
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(ObjectId);
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IAudioHal* hal = NULL;
    status = m_pParent->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        device->Release();
        return status;
    }
    // Always is FALSE, so an unchanged device type is not written back to the setting.
    status = RefreshCurrentKind(device, hal, FALSE);
    device->Release();
    // A plug going in or out changes no type, yet the objects' jacks must follow it: the
    // refreshes run on every status change.
    if (RefreshTerminalObjects() != 0) {
        status = STATUS_SUCCESS;
    }
    hal->Release();
    return status;
}

// Any IRQL.
ULONG CUnitUac1OutputTerminal::CurrentKind() {
    // Compare-exchange with 0 for both values writes only when the field already holds 0, so it
    // acts as an atomic read.
    return static_cast<ULONG>(
        InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&m_ulCurrentKind), 0, 0));
}

STDMETHODIMP_(NTSTATUS) CUnitUac1OutputTerminal::GetKind(PULONG Kind) {
    if (Kind == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Kind = CurrentKind();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1OutputTerminal::GetKindCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_ulTypeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1OutputTerminal::GetKinds(PULONG Kinds) {
    if (Kinds == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG type = 0; type < m_ulTypeCount; ++type) {
        Kinds[type] = m_pulKinds[type];
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1OutputTerminal::SetKind(ULONG Kind) {
    PAGED_CODE();
    // An unchanged kind returns at once without touching the device or the setting.
    if (Kind == CurrentKind()) {
        return STATUS_SUCCESS;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IAudioHal* hal = NULL;
    status = m_pParent->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        device->Release();
        return status;
    }
    ULONG index = FindKind(Kind);
    if (index == m_ulTypeCount) {
        // A kind not listed leaves the device, the field and the setting unchanged.
        status = STATUS_UNSUCCESSFUL;
    } else {
        m_KindLock.Lock();
        // Field, device selection and stored setting change together under the kind lock, matching
        // RefreshCurrentKind.
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&m_ulCurrentKind),
                            static_cast<LONG>(Kind));
        SelectType(device, index);
        AccessCurrentKind(hal->GetDeviceObject(), SETTINGS_MODE_WRITE, &Kind);
        m_KindLock.Unlock();
        // Run after the lock is released; only output-terminal objects are refreshed, not the
        // connector.
        RefreshObjects(UAC_OBJECT_TYPE_OUTPUT_TERMINAL, FALSE);
        status = STATUS_SUCCESS;
    }
    hal->Release();
    device->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1OutputTerminal::GetJackCount(PULONG Count, ULONG Index) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without jack controls every index reports zero jacks, even one past the types.
    if (!HasJackControls()) {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    if (Index >= m_ulTypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_pulJackCounts[Index];
    return STATUS_SUCCESS;
}

// The current type's jacks with live presence; another type's as "SetJackConnect" says
// (not connected when absent), its stored records untouched. The buffer is zeroed
// first. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a terminal without jack controls,
// an index past the types, no jacks or a buffer too small.
STDMETHODIMP_(NTSTATUS)
CUnitUac1OutputTerminal::GetJackDescriptions(ULONG Size, PJACK_RECORD Jacks, ULONG Index) {
    PAGED_CODE();
    if (Jacks == NULL || Size == 0 || Index >= m_ulTypeCount || !HasJackControls() ||
        m_pulJackCounts[Index] == 0 || m_ppJacks[Index] == NULL ||
        Size / sizeof(JACK_RECORD) < m_pulJackCounts[Index]) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pParent == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG count = m_pulJackCounts[Index];
    PJACK_RECORD stored = m_ppJacks[Index];
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlZeroMemory(Jacks, Size);
    // Only the type the device is playing to has its presence read from the hardware.
    if (m_pulKinds[Index] == CurrentKind()) {
        status = UacReportJackPresence(device, m_pProtocol, static_cast<UCHAR>(GetId()), stored,
                                       count, Jacks);
        device->Release();
        return status;
    }
    device->Release();
    IAudioHal* hal = NULL;
    status = m_pParent->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG connect = 0;
    PDEVICE_OBJECT settings = hal->GetDeviceObject();
    if (settings == NULL || !NT_SUCCESS(AccessSetting(settings, SETTINGS_MODE_READ, &connect,
                                                      sizeof(connect), L"SetJackConnect"))) {
        // A missing or unreadable setting reports every jack of a non-current type as not
        // connected.
        connect = 0;
    }
    hal->Release();
    for (ULONG jack = 0; jack < count; ++jack) {
        // The records are copied into the caller's buffer, so forcing IsConnected leaves the
        // stored records as they were.
        Jacks[jack] = stored[jack];
        Jacks[jack].IsConnected = connect != 0 ? 1 : 0;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1OutputTerminal::GetPinCapabilities(PAUDIO_FEATURE_CAPS) {
    // Returns STATUS_NOT_IMPLEMENTED for every call, whatever buffer is passed.
    return STATUS_NOT_IMPLEMENTED;
}
