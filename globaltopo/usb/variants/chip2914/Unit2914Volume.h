// CUnit2914Volume: the output volume of the chip-2914 family (unit 13). The chip sets
// the level of its analog outputs; the S/PDIF output carries the stream as it is, so
// while the output type is S/PDIF the engine applies each channel's level in software
// as a linear gain.
#pragma once
#include "framework/IDspNode.h"
#include "usb/objects/UsbVolumeControl.h"

// The channels the gains cover: the engine's.
#define CHIP2914_VOLUME_GAINS 8

class CUnit2914Volume : public IDspNode, public CUsbVolumeControl {
public:
    DECLARE_STD_UNKNOWN();
    CUnit2914Volume(PUNKNOWN UnknownOuter, ULONG Id);

    // The volume's binding to its unit, then every channel's gain. PASSIVE_LEVEL. The
    // binding's failure.
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control,
                           PDEVICE_OBJECT SettingsDevice) override;
    // IUacLevel: the volume's set, then that channel's gain. PASSIVE_LEVEL. The set's
    // failure, with the gain as it was.
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Channel, LONG Level) override;
    // IConnectorListener: the reload, then every gain and the output type for the
    // transfer path. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) override;
    // IUacObject: the volume's refresh, then every gain. PASSIVE_LEVEL. The refresh's
    // failure, with the gains as they were.
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override;

    // IDspNode
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE*) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Flush() override { return STATUS_SUCCESS; }
    // While the output type is S/PDIF, multiplies PCM channel buffer i by gain i for the
    // format's channels, at most eight. DISPATCH_LEVEL, under the engine's list lock.
    // STATUS_INVALID_PARAMETER for a null format or buffer array; otherwise success.
    STDMETHODIMP_(NTSTATUS)
    Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(BOOLEAN) ChangesAudio() override { return TRUE; }

    // The linear gain of a channel; 1 beyond the control's channels. Any IRQL.
    float GetGain(ULONG Channel);

private:
    // 10 ^ (level / (20 x 65536)) of the channel's cached level. PASSIVE_LEVEL.
    void ComputeGain(ULONG Channel);
    void ComputeGains();

    volatile LONG m_lConnector;
    // Each gain's float bits, so the transfer path reads it whole.
    volatile LONG m_lGains[CHIP2914_VOLUME_GAINS];
};
typedef CUnit2914Volume* PCUNIT2914VOLUME;
