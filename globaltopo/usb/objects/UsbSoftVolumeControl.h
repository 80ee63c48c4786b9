// CUsbSoftVolumeControl: a vendor volume that the device applies and the stream engine
// applies again in software: each channel's level becomes a linear gain that Process
// multiplies into the engine's PCM channel buffers, while the selector input it feeds
// is the selected one.
#pragma once
#include "UsbVolumeControl.h"
#include "framework/IDspNode.h"
#include "framework/ISelectorListener.h"

class CUsbSoftVolumeControl : public IDspNode, public CUsbVolumeControl, public ISelectorListener {
public:
    DECLARE_STD_UNKNOWN();
    CUsbSoftVolumeControl(PUNKNOWN UnknownOuter, ULONG Id);
    ~CUsbSoftVolumeControl() override;

    // Level init, then one gain per channel from the levels the device is at and a unity
    // spare. PASSIVE_LEVEL. The level init's failure; STATUS_INSUFFICIENT_RESOURCES without
    // memory for the gains.
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control,
                           PDEVICE_OBJECT SettingsDevice) override;

    // IConnectorListener: the reload, then every channel again (the callback object, when
    // given, hears twice).
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) override;
    // IUacObject: each device level goes back through the soft-volume set.
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override;

    // IDspNode
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE* Format) override;
    STDMETHODIMP_(NTSTATUS) Flush() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS)
    Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS)
    Reset(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    // While Process would scale (its selector input is the selected one) by a gain other
    // than 1: a product with 1 is the converted sample itself.
    STDMETHODIMP_(BOOLEAN) ChangesAudio() override;

    // ISelectorListener
    STDMETHODIMP_(NTSTATUS) OnSelectionChanging(ULONG NewSelection, ULONG OldSelection) override;
    STDMETHODIMP_(NTSTATUS) OnSelectionChanged(ULONG NewSelection) override;
    STDMETHODIMP_(NTSTATUS) SetSelectorInput(ULONG Input) override;

    // The linear gain of a channel (the spare slot included). Any IRQL. 0 past it.
    float GetGain(ULONG Channel);

protected:
    NTSTATUS SetChannel(ULONG Channel, LONG Level, BOOLEAN Strict) override;

private:
    // The gain of a level, clamped into the range first; minus infinity gives 0.
    float GainOf(LONG Level);
    void SetGain(ULONG Channel, float Gain);

    volatile LONG m_lSelectorInput; // 0 when no selector is bound
    volatile LONG m_lSelection;
    // m_ulChannelCount + 1 float gains as their bits, so the transfer path reads each
    // one whole; non-paged.
    volatile LONG* m_plGains;
};
typedef CUsbSoftVolumeControl* PCUSBSOFTVOLUMECONTROL;
