// CUnitUac1InputTerminal: a UAC1 input terminal entity. Its kind comes from the
// descriptor's wTerminalType; its jacks from the maker's jack list, with presence read
// live from the device whenever they are asked for. It creates one input-terminal
// object, the pin of the topology filter.
#pragma once
#include "UnitUac1Terminal.h"

// The TERMINAL_KIND of an input terminal's wTerminalType. Any IRQL.
ULONG Uac1InputTerminalKind(USHORT TerminalType);

class CUnitUac1InputTerminal : public CUnitUac1Terminal {
public:
    CUnitUac1InputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                           PCUAC_TERMINAL_PROTOCOL Protocol = &g_Uac1TerminalProtocol);
    ~CUnitUac1InputTerminal() override;

    // Descriptor, id and type, then the jack list and the input-terminal object, then
    // the source chaining. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for anything but an
    // input terminal descriptor; CreateObjects' failure otherwise.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // Reads the jack list (when the terminal has jack controls) and creates the
    // input-terminal object in the HAL. PASSIVE_LEVEL. The jack list's or the object's
    // failure.
    virtual NTSTATUS CreateObjects(IAudioHal* Hal);

    // A status interrupt from the terminal: the input-terminal object re-reads kind and
    // jacks and its id is written. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without the object.
    STDMETHODIMP_(NTSTATUS)
    GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) override;

    // IUacTerminal
    STDMETHODIMP_(NTSTATUS) GetKind(PULONG Kind) override;
    STDMETHODIMP_(NTSTATUS) GetKindCount(PULONG Count) override;
    STDMETHODIMP_(NTSTATUS) GetKinds(PULONG Kinds) override;
    // Only its own kind can be set.
    STDMETHODIMP_(NTSTATUS) SetKind(ULONG Kind) override;
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG Count, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS)
    GetJackDescriptions(ULONG Size, PJACK_RECORD Jacks, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetPinCapabilities(PAUDIO_FEATURE_CAPS Capabilities) override;

protected:
    // Creates the input-terminal object in the HAL, with the capture capability record of
    // the kind the terminal type maps to, and links it. PASSIVE_LEVEL.
    // STATUS_INSUFFICIENT_RESOURCES, or the object's initialisation or listing failure.
    NTSTATUS CreateTerminalObject(IAudioHal* Hal);

private:
    // The jacks a pin may offer: only terminal types with physical connectors.
    ULONG ReportedJackCount() const;

    ULONG m_ulJackCount;
    PJACK_RECORD m_pJacks; // non-paged, the protocol's tag, or null
};
typedef CUnitUac1InputTerminal* PCUNITUAC1INPUTTERMINAL;
