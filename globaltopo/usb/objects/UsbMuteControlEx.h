// CUsbMuteControlEx: a mute that sits upstream of a selector and is told which selector
// input it feeds and which input the selector has chosen.
#pragma once
#include "UsbMuteControl.h"
#include "framework/ISelectorListener.h"

class CUsbMuteControlEx : public CUsbMuteControl, public ISelectorListener {
public:
    DECLARE_STD_UNKNOWN();
    CUsbMuteControlEx(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbMuteControl(UnknownOuter, Id), m_lSelectorInput(0), m_lSelection(0) {}

    // ISelectorListener
    STDMETHODIMP_(NTSTATUS) OnSelectionChanging(ULONG NewSelection, ULONG OldSelection) override;
    STDMETHODIMP_(NTSTATUS) OnSelectionChanged(ULONG NewSelection) override;
    STDMETHODIMP_(NTSTATUS) SetSelectorInput(ULONG Input) override;

    ULONG GetSelectorInput() { return static_cast<ULONG>(ReadAcquire(&m_lSelectorInput)); }
    ULONG GetSelection() { return static_cast<ULONG>(ReadAcquire(&m_lSelection)); }

protected:
    volatile LONG m_lSelectorInput; // 0 until the HAL binds the control to a selector
    volatile LONG m_lSelection;
};
typedef CUsbMuteControlEx* PCUSBMUTECONTROLEX;
