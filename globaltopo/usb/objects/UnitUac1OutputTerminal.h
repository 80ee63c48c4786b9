// CUnitUac1OutputTerminal: a UAC1 output terminal entity. A terminal on the maker's
// chip may offer several output types on one jack (headset, headphones, speakers...):
// the entity reads the list and each type's jacks with the maker's vendor requests,
// keeps the selected type as its current kind ("UACUnit%02d" in "Settings" keeps the
// choice across starts), selects types on the device, and follows the device when it
// switches on its own. It creates one output-terminal object per type and, with more
// than one type, the connector object through which the user chooses.
#pragma once
#include "UnitUac1Terminal.h"
#include "framework/RegMutex.h"
#include "usb/IUsbDevice.h"

// Output terminal descriptor: wTerminalType at 4, as every terminal has it.
#define UAC1_OUTPUT_TERMINAL_TYPE_OFFSET UAC1_TERMINAL_TYPE_OFFSET

// The TERMINAL_KIND of an output type. A status change maps USB streaming to speakers,
// since it is not in the table the device then reports from. Any IRQL.
ULONG Uac1OutputTypeKind(USHORT TerminalType, BOOLEAN StatusChange);

class CUnitUac1OutputTerminal : public CUnitUac1Terminal {
public:
    CUnitUac1OutputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                            PCUAC_TERMINAL_PROTOCOL Protocol = &g_Uac1TerminalProtocol);
    ~CUnitUac1OutputTerminal() override;

    // Descriptor, id, type and source, then output types, jacks and objects, then the
    // source chaining. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for anything but an output
    // terminal descriptor; CreateObjects' failure otherwise.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // Reads the output types with their jacks, settles the current kind, leaves the
    // device on it, and creates the objects in the HAL. PASSIVE_LEVEL. The failure of
    // the type list, of a jack list or of an object.
    virtual NTSTATUS CreateObjects(IAudioHal* Hal);

    // A status interrupt from the terminal: the device's output type becomes the current
    // kind, the connector re-reads it and every output-terminal object its jacks.
    // PASSIVE_LEVEL. Success when any of these objects exists; the current-type
    // request's failure otherwise.
    STDMETHODIMP_(NTSTATUS)
    GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) override;

    // IUacTerminal
    STDMETHODIMP_(NTSTATUS) GetKind(PULONG Kind) override;
    STDMETHODIMP_(NTSTATUS) GetKindCount(PULONG Count) override;
    STDMETHODIMP_(NTSTATUS) GetKinds(PULONG Kinds) override;
    // Selects the first output type of that kind on the device and stores the choice.
    // PASSIVE_LEVEL. STATUS_UNSUCCESSFUL for a kind no type has.
    STDMETHODIMP_(NTSTATUS) SetKind(ULONG Kind) override;
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG Count, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS)
    GetJackDescriptions(ULONG Size, PJACK_RECORD Jacks, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetPinCapabilities(PAUDIO_FEATURE_CAPS Capabilities) override;

protected:
    // The one kind of a terminal without jack controls: the stream's (a UAC1 terminal
    // without them is a USB streaming one). Any IRQL.
    virtual ULONG KindWithoutJackControls(USHORT TerminalType, ULONG SavedKind) const;
    // Reads the device's current output type and maps it as a status change does.
    // PASSIVE_LEVEL. The request's failure.
    NTSTATUS ReadCurrentKind(IUsbDevice* Device, PULONG Kind);
    // Takes Kind as the current kind when an output type of the list has it, and keeps it
    // in "UACUnit%02d" (Hal's settings); only a new kind unless Always. PASSIVE_LEVEL.
    void AdoptKind(IAudioHal* Hal, ULONG Kind, BOOLEAN Always);
    // Reads the device's type and adopts it as AdoptKind does, under the kind lock.
    NTSTATUS RefreshCurrentKind(IUsbDevice* Device, IAudioHal* Hal, BOOLEAN Always);
    // The connector re-reads the kind and every output-terminal object its jacks.
    // PASSIVE_LEVEL. How many of these objects there are.
    ULONG RefreshTerminalObjects();

    // The four per-type arrays, zeroed, for Count types. PASSIVE_LEVEL.
    // STATUS_INSUFFICIENT_RESOURCES with none kept.
    NTSTATUS AllocateTypes(ULONG Count);
    // The first list entry of that kind, or the count when none has it.
    ULONG FindKind(ULONG Kind) const;
    // One output-terminal object per type, then with several types the connector.
    NTSTATUS CreateTypeObjects(IAudioHal* Hal);
    // "UACUnit%02d" with the terminal id.
    NTSTATUS AccessCurrentKind(PDEVICE_OBJECT Device, ULONG Mode, PULONG Kind);
    // RefreshFromDevice on every linked object of one type; how many there were.
    ULONG RefreshObjects(ULONG Type, BOOLEAN FirstOnly);

    // The current kind: what the device plays to, as the status thread reads it back and
    // a KS output-type change selects it. Each read-and-select runs whole under the kind
    // lock (nothing is called under it that takes another lock, but for a family's own
    // register lock while the selection is written to the chip); single reads are
    // interlocked (CurrentKind).
    ULONG CurrentKind();
    void CopyJacks(PJACK_RECORD To, const JACK_RECORD* From, ULONG Count);
    CRegMutex m_KindLock{LOCK_LEVEL_TERMINAL_KIND};
    // Guards the stored jack records' presence, which KS requests and the status thread
    // both update.
    CRegMutex m_JackLock;
    ULONG m_ulCurrentKind;
    ULONG m_ulTypeCount;
    PULONG m_pulKinds;          // non-paged, the protocol's tag, m_ulTypeCount entries
    PUSHORT m_pusTerminalTypes; // the value that selects each type
    PULONG m_pulJackCounts;
    PJACK_RECORD* m_ppJacks; // per type: non-paged, the protocol's tag, or null

private:
    // Reads the output type list into the four per-type arrays. PASSIVE_LEVEL.
    NTSTATUS ReadOutputTypes(IUsbDevice* Device);
    void FreeTypes();
    NTSTATUS SelectType(IUsbDevice* Device, ULONG Index);
};
typedef CUnitUac1OutputTerminal* PCUNITUAC1OUTPUTTERMINAL;
