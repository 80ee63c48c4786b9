// CUsbDevice: the generic configuration, its HAL factory and its device strings. Every
// device that is not the branded headset starts here when the generic adapter is the
// adapter object: the audio-control interface's protocol and the maker's chip string
// choose the HAL family (UsbHalFactory.cpp), the device's own product and manufacturer
// strings go into its instance keys, and the ASIO set-up ends the configuration.
#include "GenericDevice.h"

#include "UsbHalFactory.h"
#include "usb/DeviceRegistryString.h"
#include "usb/UsbChipString.h"
#include "usb/UsbDeviceIds.h"

NTSTATUS CreateGenericAdapterObject(PUNKNOWN* Unknown) {
    PAGED_CODE();
    return CreateUsbAdapterObject<CUsbDevice>(Unknown);
}

// The device's first steps, the HAL's creation and initialisation, the device strings
// and the ASIO set-up. PASSIVE_LEVEL, from CAudioHal::Initialize. The first failure;
// the HAL stays created until the object is destroyed.
STDMETHODIMP_(NTSTATUS) CUsbDevice::ConfigureDevice() {
    PAGED_CODE();
    NTSTATUS status = ConfigureUsbAndHal();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WriteGenericDeviceStrings();
    return InitializeAsioSettings();
}

// Creates the HAL of the family that the audio-control interface's protocol and, for a
// USB Audio Class 1.0 function, the chip string select, aggregated with this object, and
// adopts it. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without an audio-control interface or
// for a protocol that is neither 1.0 nor 2.0; STATUS_INSUFFICIENT_RESOURCES; the
// creator's or the adoption's failure. A missing chip string is no error: the plain UAC1 HAL.
STDMETHODIMP_(NTSTATUS) CUsbDevice::UsbCreateUSBHal() {
    PAGED_CODE();
    if (m_pHalUnknown != NULL) {
        return STATUS_SUCCESS; // a second configuration keeps the HAL it has
    }
    PUSB_INTERFACE_DESCRIPTOR control = FindAudioControlInterface();
    if (control == NULL) {
        DbgPrint("%s no audio control interface\n", "CUsbDevice::UsbCreateUSBHal");
        return STATUS_UNSUCCESSFUL;
    }
    PCUSB_HAL_FAMILY family = NULL;
    if (control->bInterfaceProtocol == USB_AUDIO_PROTOCOL_UAC2) {
        family = UsbHalFamilyUac2();
    } else if (control->bInterfaceProtocol != USB_AUDIO_PROTOCOL_UAC1) {
        DbgPrint("%s audio control protocol 0x%02x is neither UAC1 nor UAC2\n",
                 "CUsbDevice::UsbCreateUSBHal", control->bInterfaceProtocol);
        return STATUS_UNSUCCESSFUL;
    } else {
        USB_CHIP_STRING chip;
        NTSTATUS read = UsbReadChipString(static_cast<IUsbDevice*>(this), &chip);
        if (read == STATUS_INSUFFICIENT_RESOURCES) {
            return read;
        }
        family = UsbHalFamilyByChipString(NT_SUCCESS(read) ? &chip : NULL);
    }
    PNONDELEGATINGUNKNOWN hal = NULL;
    NTSTATUS status =
        family->Create(&hal, static_cast<IAudioHal*>(this), m_usVendorId, m_usProductId);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s the %s HAL was not created 0x%x\n", "CUsbDevice::UsbCreateUSBHal",
                 family->Name, status);
        return status;
    }
    return AdoptHal(hal);
}

// TRUE for the maker's own products whose manufacturer string is written.
static BOOLEAN IsMakerStringProduct(USHORT VendorId, USHORT ProductId) {
    return VendorId == USB_VID_MAKER && ProductId >= USB_PID_MAKER_STRING_FIRST &&
           ProductId < USB_PID_MAKER_STRING_FIRST + USB_PID_MAKER_STRING_COUNT;
}

NTSTATUS CUsbDevice::WriteGenericDeviceStrings() {
    PAGED_CODE();
    IUsbDevice* device = static_cast<IUsbDevice*>(this);
    UsbWriteDeviceStringFromDescriptor(device, m_ucProductIndex, m_pPhysicalDevice,
                                       DEVICE_STRING_FRIENDLY_NAME, USB_DEVICE_TAG);
    if ((m_ucManufacturerIndex != 0 && m_usVendorId != USB_VID_MAKER) ||
        IsMakerStringProduct(m_usVendorId, m_usProductId)) {
        UsbWriteDeviceStringFromDescriptor(device, m_ucManufacturerIndex, m_pPhysicalDevice,
                                           DEVICE_STRING_MANUFACTURER, ADAPTER_STRING_TAG);
    }
    return STATUS_SUCCESS;
}
