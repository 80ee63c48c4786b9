// CUac2StreamEngineOf: a UAC1 stream engine class (render or capture) made a UAC2 one.
// Both directions take the rate to their terminal's clock source instead of the
// endpoint, hold that clock at their rate from the open to the close, so that no other
// stream of the function changes it under them, and ask the device which alternate
// settings are valid.
#pragma once
#include "Uac2StreamClock.h"
#include "usb/streaming/Uac1AltSetting.h"
#include "usb/streaming/UsbStreamEngine.h"

// Selects AltSetting of the interface for an engine: with a client, the clock first
// takes the client's rate for the engine whose claim is Hold (Uac2ClaimEngineClockRate);
// then the UAC1 selection without a
// rate request, the last pipe of the direction the data pipe. PASSIVE_LEVEL. The clock's
// failure, else the selection's; Info and PipeIndex as Uac1SelectEngineAltSetting.
NTSTATUS Uac2SelectEngineAltSetting(IAudioHal* Hal, PUAC2_CLOCK_HOLD Hold, ULONG ClockObjectId,
                                    ULONG InterfaceNumber, ULONG AltSetting, BOOLEAN InPipe,
                                    PCYCLIC_CLIENT Client, PUSBD_INTERFACE_INFORMATION* Info,
                                    PUCHAR PipeIndex);

template <class TBase> class CUac2StreamEngineOf : public TBase {
public:
    // ClockObjectId: the audio object of the clock source the stream's terminal runs from.
    CUac2StreamEngineOf(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ClockObjectId)
        : TBase(UnknownOuter, InterfaceNumber), m_ulClockObjectId(ClockObjectId) {
        RtlZeroMemory(&m_ClockHold, sizeof(m_ClockHold));
    }

    // The base's Open; one that fails gives the clock back. PASSIVE_LEVEL, under the
    // engine mutex. As the base's.
    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT Client, PULONG StartFrame) override {
        PAGED_CODE();
        NTSTATUS status = TBase::Open(Client, StartFrame);
        if (!NT_SUCCESS(status) && this->GetStreamState() == USB_STREAM_STATE_CLOSED) {
            Uac2ReleaseEngineClockRate(this->m_pHal, &m_ClockHold, m_ulClockObjectId);
        }
        return status;
    }
    // The base's Close; a closed engine gives the clock back. PASSIVE_LEVEL. As the
    // base's.
    STDMETHODIMP_(NTSTATUS) Close() override {
        PAGED_CODE();
        NTSTATUS status = TBase::Close();
        if (this->GetStreamState() == USB_STREAM_STATE_CLOSED) {
            Uac2ReleaseEngineClockRate(this->m_pHal, &m_ClockHold, m_ulClockObjectId);
        }
        return status;
    }

    // Uac2SelectEngineAltSetting for this engine's direction. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) override {
        PAGED_CODE();
        return Uac2SelectEngineAltSetting(
            this->m_pHal, &m_ClockHold, m_ulClockObjectId, this->m_ulStreamNumber, AltSetting,
            this->IsCapture() != 0, Client, &this->m_pInterfaceInfo, &this->m_ucPipeIndex);
    }
    // Uac2IsAltSettingUsable; the rate is not used. PASSIVE_LEVEL.
    STDMETHODIMP_(BOOLEAN) IsAltSettingUsable(ULONG AltSetting, ULONG SampleRate) override {
        PAGED_CODE();
        UNREFERENCED_PARAMETER(SampleRate);
        return Uac2IsAltSettingUsable(this->m_pHal, this->m_ulStreamNumber, AltSetting);
    }

protected:
    ULONG m_ulClockObjectId;
    UAC2_CLOCK_HOLD m_ClockHold; // the engine's claim on its clock, from Open to Close
};
