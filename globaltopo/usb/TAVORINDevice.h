// TAVORINDevice: the adapter object that StartDevice creates for every device: the USB
// device object with the branded headset's configuration. It accepts only the branded
// headset (its vendor and product ID and the maker's chip string), creates the UAC1 HAL
// for it, writes the device strings into the device's instance keys and sets up the
// ASIO defaults and stream table.
#pragma once
#include "UsbDevice.h"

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
    // Writes "FriendlyName" and "Mfg". PASSIVE_LEVEL. Always success.
    NTSTATUS WriteBrandedDeviceStrings();
};
typedef TAVORINDevice* PTAVORINDEVICE;
