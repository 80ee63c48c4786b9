// CUnit2914OutputTerminal: the chip-2914 output terminal (id 3). Its output kinds are
// not read from the device: speakers always, headphones and S/PDIF as the HAL's flags
// allow. Selecting a kind switches three chip registers; the jacks are fixed records
// per kind (four speaker jacks with multichannel output, else three).
#pragma once
#include "usb/objects/UnitUac1OutputTerminal.h"

class CUsbHal2914;

class CUnit2914OutputTerminal : public CUnitUac1OutputTerminal {
public:
    CUnit2914OutputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId, CUsbHal2914* Hal,
                            BOOLEAN SupportSpdifOut, BOOLEAN SupportHpOut, BOOLEAN Multichannel);

    // The UAC1 terminal's initialisation (with this class's objects), then the current
    // kind's registers. PASSIVE_LEVEL. The UAC1 initialisation's status.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // The kinds list, the current kind (speakers, or the one stored under "UACUnit%02d"
    // when the list has it), one output-terminal object per kind and with several kinds
    // the connector.
    // PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES or an object's failure.
    NTSTATUS CreateObjects(IAudioHal* Hal) override;
    // Every linked output-terminal object refreshes; the last one's id is reported.
    // PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without such an object.
    STDMETHODIMP_(NTSTATUS)
    GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) override;

    // IUacTerminal
    // A kind of the list becomes current, its registers are written and it is stored.
    // PASSIVE_LEVEL. STATUS_UNSUCCESSFUL for a kind the list lacks.
    STDMETHODIMP_(NTSTATUS) SetKind(ULONG Kind) override;
    // Speakers 4 jacks with multichannel output, else 3; headphones and S/PDIF 1.
    // STATUS_INVALID_PARAMETER for a null Count or an index past the kinds.
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG Count, ULONG Index) override;
    // The fixed records of the kind at Index, connected when it is the current kind or
    // "SetJackConnect" is non-zero. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for null
    // records, an index past the kinds or a size below the records needed (nothing
    // written then).
    STDMETHODIMP_(NTSTATUS)
    GetJackDescriptions(ULONG Size, PJACK_RECORD Jacks, ULONG Index) override;

private:
    // Registers 2, 1 and 0 for a kind of 1 to 3; their statuses are not used.
    void WriteKindRegisters(ULONG Kind);

    CUsbHal2914* m_pHal; // borrowed: the HAL owns its entities
    BOOLEAN m_bSupportSpdifOut;
    BOOLEAN m_bSupportHpOut;
    BOOLEAN m_bMultichannel;
};
typedef CUnit2914OutputTerminal* PCUNIT2914OUTPUTTERMINAL;
