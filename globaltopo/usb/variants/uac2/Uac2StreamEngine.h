// CUac2StreamEngineOf: a UAC1 stream engine class (render or capture) made a UAC2 one.
// Both directions take the rate to their terminal's clock source instead of the
// endpoint, ask the device which alternate settings are valid, and tell the other engines
// of the function, through IUac2ClockUser, which clock they hold at which rate.
#pragma once
#include "Uac2StreamClock.h"
#include "usb/streaming/Uac1AltSetting.h"
#include "usb/streaming/UsbStreamEngine.h"

// Selects AltSetting of the interface for an engine: with a client, the clock first
// takes the client's rate (Uac2SetEngineClockRate); then the UAC1 selection without a
// rate request, the last pipe of the direction the data pipe. PASSIVE_LEVEL. The clock's
// failure, else the selection's; Info and PipeIndex as Uac1SelectEngineAltSetting.
NTSTATUS Uac2SelectEngineAltSetting(IAudioHal* Hal, IUac2ClockUser* Self, ULONG ClockObjectId,
                                    ULONG InterfaceNumber, ULONG AltSetting, BOOLEAN InPipe,
                                    PCYCLIC_CLIENT Client, PUSBD_INTERFACE_INFORMATION* Info,
                                    PUCHAR PipeIndex);

template <class TBase> class CUac2StreamEngineOf : public TBase, public IUac2ClockUser {
public:
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return this->GetOuterUnknown()->QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return this->GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return this->GetOuterUnknown()->Release(); }

    // ClockObjectId: the audio object of the clock source the stream's terminal runs from.
    CUac2StreamEngineOf(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ClockObjectId)
        : TBase(UnknownOuter, InterfaceNumber), m_ulClockObjectId(ClockObjectId) {}

    // Uac2SelectEngineAltSetting for this engine's direction. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) override {
        PAGED_CODE();
        return Uac2SelectEngineAltSetting(
            this->m_pHal, this, m_ulClockObjectId, this->m_ulStreamNumber, AltSetting,
            this->IsCapture() != 0, Client, &this->m_pInterfaceInfo, &this->m_ucPipeIndex);
    }
    // Uac2IsAltSettingUsable; the rate is not used. PASSIVE_LEVEL.
    STDMETHODIMP_(BOOLEAN) IsAltSettingUsable(ULONG AltSetting, ULONG SampleRate) override {
        PAGED_CODE();
        UNREFERENCED_PARAMETER(SampleRate);
        return Uac2IsAltSettingUsable(this->m_pHal, this->m_ulStreamNumber, AltSetting);
    }

    // IUac2ClockUser
    STDMETHODIMP_(ULONG) GetClockObjectId() override { return m_ulClockObjectId; }
    STDMETHODIMP_(ULONG) GetClockRateInUse() override {
        return this->GetStreamState() != USB_STREAM_STATE_CLOSED
                   ? this->m_CurrentWaveFormat.Format.nSamplesPerSec
                   : 0;
    }

protected:
    ULONG m_ulClockObjectId;
};

// IUac2ClockUser beside the base's faces, on the same outer unknown. Any IRQL.
template <class TBase>
STDMETHODIMP_(NTSTATUS)
CUac2StreamEngineOf<TBase>::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object != NULL && IsEqualGUID(Interface, IID_IUac2ClockUser)) {
        *Object = static_cast<IUac2ClockUser*>(this);
        static_cast<IUac2ClockUser*>(this)->AddRef();
        return STATUS_SUCCESS;
    }
    return TBase::NonDelegatingQueryInterface(Interface, Object);
}
