// TAVORINDevice: the adapter object that StartDevice creates for every device: the USB
// device object with the branded headset's configuration. It accepts only the branded
// headset (its vendor and product ID and the maker's chip string), creates the UAC1 HAL
// for it, writes the device strings into the device's instance keys and sets up the
// ASIO defaults and stream table.
#pragma once
#include "UsbDevice.h"

// Pool tag of the adapter object: "PcCr" in memory.
#define ADAPTER_OBJECT_TAG 'rCcP'
// Pool tag of the manufacturer-string buffer: "str " in memory.
#define ADAPTER_STRING_TAG ' rts'

// Creates the adapter object and hands out its IAudioHal face (its identity) with one
// reference. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS CreateAdapterObject(PUNKNOWN* Unknown);

class TAVORINDevice : public CUsbDevice {
public:
    explicit TAVORINDevice(PUNKNOWN UnknownOuter);
    ~TAVORINDevice() override;

    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override;
    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal() override;

protected:
    // The device's first steps (IRP stack size, device descriptor, configuration, bus
    // interface), then UsbCreateUSBHal and the HAL's initialisation: what ConfigureDevice
    // runs before the device strings and the ASIO set-up. PASSIVE_LEVEL. The first failure.
    NTSTATUS ConfigureUsbAndHal();
    // Finds the audio control interface in the configuration and records its number.
    // PASSIVE_LEVEL. Null when the configuration has none.
    PUSB_INTERFACE_DESCRIPTOR FindAudioControlInterface();
    // Writes "FriendlyName" and "Mfg". PASSIVE_LEVEL. Always success.
    NTSTATUS WriteBrandedDeviceStrings();
};
typedef TAVORINDevice* PTAVORINDEVICE;
