// TAVORINDevice: creation, the branded configuration, the HAL it accepts and the device
// strings.
#include "TAVORINDevice.h"

#include "DeviceRegistryString.h"
#include "UsbChipString.h"
#include "UsbDeviceIds.h"
#include "UsbHalUac1.h"

// The friendly name of the branded headset.
static const WCHAR g_BrandedFriendlyName[] = L"TAVORIN GAMING HEADSET";

NTSTATUS CreateAdapterObject(PUNKNOWN* Unknown) {
    PAGED_CODE();
    return CreateUsbAdapterObject<TAVORINDevice>(Unknown);
}

TAVORINDevice::TAVORINDevice(PUNKNOWN UnknownOuter) : CUsbDevice(UnknownOuter) {}

// The base frees the HAL and the ASIO stream table.
TAVORINDevice::~TAVORINDevice() {}

// The device's first steps, the HAL's creation and initialisation, the device strings
// and the ASIO set-up. PASSIVE_LEVEL, from CAudioHal::Initialize. The first failure;
// the HAL stays created until the adapter is destroyed.
STDMETHODIMP_(NTSTATUS) TAVORINDevice::ConfigureDevice() {
    PAGED_CODE();
    NTSTATUS status = ConfigureUsbAndHal();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WriteBrandedDeviceStrings();
    return InitializeAsioSettings();
}

// Creates the UAC1 HAL for the branded headset only: a UAC1 audio function with the
// maker's "OVK930B" chip string and the branded vendor and product ID. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL, with a debugger message saying why, for any other device,
// STATUS_INSUFFICIENT_RESOURCES without memory, or the HAL's creation or adoption failure.
STDMETHODIMP_(NTSTATUS) TAVORINDevice::UsbCreateUSBHal() {
    PAGED_CODE();
    if (m_pHalUnknown != NULL) {
        return STATUS_SUCCESS; // a second configuration keeps the HAL it has
    }
    // Each refusal says why: the user of a device that does not start reads only this.
    PUSB_INTERFACE_DESCRIPTOR control = FindAudioControlInterface();
    if (control == NULL) {
        DbgPrint("%s the device has no audio control interface: not the branded headset\n",
                 "TAVORINDevice::UsbCreateUSBHal");
        return STATUS_UNSUCCESSFUL;
    }
    if (control->bInterfaceProtocol != 0) {
        DbgPrint("%s the audio function is USB Audio Class 2.0 (protocol 0x%02x): not the "
                 "branded headset\n",
                 "TAVORINDevice::UsbCreateUSBHal", control->bInterfaceProtocol);
        return STATUS_UNSUCCESSFUL;
    }
    USB_CHIP_STRING chip;
    NTSTATUS status = UsbReadChipString(static_cast<IUsbDevice*>(this), &chip);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return status;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s the device has no chip string (string 50): not the branded headset\n",
                 "TAVORINDevice::UsbCreateUSBHal");
        return STATUS_UNSUCCESSFUL;
    }
    if (!UsbChipStringStartsWith(&chip, "OVK930B")) {
        DbgPrint("%s the chip string does not start with OVK930B: not the branded headset\n",
                 "TAVORINDevice::UsbCreateUSBHal");
        return STATUS_UNSUCCESSFUL;
    }
    if (!UsbIsBrandedHeadset(m_usVendorId, m_usProductId)) {
        DbgPrint("%s device %04X:%04X: not the branded headset's vendor and product ID\n",
                 "TAVORINDevice::UsbCreateUSBHal", m_usVendorId, m_usProductId);
        return STATUS_UNSUCCESSFUL;
    }
    PNONDELEGATINGUNKNOWN hal = NULL;
    status = CreateUsbHalUac1(&hal, static_cast<IAudioHal*>(this), USB_VID_BRANDED,
                              USB_PID_BRANDED_HEADSET);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AdoptHal(hal);
}

NTSTATUS TAVORINDevice::WriteBrandedDeviceStrings() {
    PAGED_CODE();
    if (m_ucProductIndex != 0) {
        UsbWriteDeviceRegistryString(m_pPhysicalDevice, DEVICE_STRING_FRIENDLY_NAME,
                                     sizeof(g_BrandedFriendlyName), g_BrandedFriendlyName);
    }
    BOOLEAN branded = UsbIsBrandedHeadset(m_usVendorId, m_usProductId);
    if ((m_ucManufacturerIndex != 0 && m_usVendorId != USB_VID_MAKER) || branded) {
        UsbWriteDeviceStringFromDescriptor(static_cast<IUsbDevice*>(this), m_ucManufacturerIndex,
                                           m_pPhysicalDevice, DEVICE_STRING_MANUFACTURER,
                                           ADAPTER_STRING_TAG);
    }
    return STATUS_SUCCESS;
}
