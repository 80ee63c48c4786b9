// TAVORINDevice: creation, the branded configuration, the HAL it accepts and the device
// strings.
#include "TAVORINDevice.h"

#include <ntstrsafe.h>

#include "DescriptorWalker.h"
#include "DeviceRegistryString.h"
#include "UsbChipString.h"
#include "UsbDeviceIds.h"
#include "UsbHalUac1.h"

// The friendly name of the branded headset.
static const WCHAR g_BrandedFriendlyName[] = L"TAVORIN GAMING HEADSET";
// Bytes read of the manufacturer string, and the buffer that holds them with a
// terminator to spare.
#define MANUFACTURER_READ_BYTES   256
#define MANUFACTURER_BUFFER_BYTES 260
// The manufacturer string is measured within this many bytes.
#define MANUFACTURER_MAX_BYTES 100

NTSTATUS CreateAdapterObject(PUNKNOWN* Unknown) {
    PAGED_CODE();
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    TAVORINDevice* device = new (NonPagedPoolNx, ADAPTER_OBJECT_TAG) TAVORINDevice(NULL);
    if (device == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IAudioHal* face = device;
    face->AddRef();
    *Unknown = face;
    return STATUS_SUCCESS;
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

NTSTATUS TAVORINDevice::ConfigureUsbAndHal() {
    PAGED_CODE();
    m_cIrpStackSize = static_cast<CCHAR>(m_pDeviceObject->StackSize + 1);
    NTSTATUS status = GetDeviceDescriptor();
    if (NT_SUCCESS(status)) {
        status = SelectConfiguration();
    }
    if (NT_SUCCESS(status)) {
        status = QueryUsbdiInterface();
    }
    if (NT_SUCCESS(status)) {
        status = UsbCreateUSBHal();
    }
    if (NT_SUCCESS(status)) {
        status = m_pHalAudio->Initialize(NULL, m_pDeviceObject, m_pLowerDevice, m_pPhysicalDevice);
    }
    return status;
}

PUSB_INTERFACE_DESCRIPTOR TAVORINDevice::FindAudioControlInterface() {
    PAGED_CODE();
    PUSB_INTERFACE_DESCRIPTOR control =
        m_pConfigurationDescriptor == NULL
            ? NULL
            : UsbFindInterfaceDescriptor(m_pConfigurationDescriptor, m_ulConfigurationLength, -1,
                                         -1, USB_DEVICE_CLASS_AUDIO, 1, -1);
    if (control != NULL) {
        m_ucControlInterface = control->bInterfaceNumber;
    }
    return control;
}

// Creates the UAC1 HAL for the branded headset only: a UAC1 audio function with the
// maker's "OVK930B" chip string and the branded vendor and product ID. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL for any other device, STATUS_INSUFFICIENT_RESOURCES without
// memory, or the HAL's creation or adoption failure.
STDMETHODIMP_(NTSTATUS) TAVORINDevice::UsbCreateUSBHal() {
    PAGED_CODE();
    if (m_pHalUnknown != NULL) {
        return STATUS_SUCCESS; // a second configuration keeps the HAL it has
    }
    PUSB_INTERFACE_DESCRIPTOR control = FindAudioControlInterface();
    if (control == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // A USB Audio Class 2.0 function is not the branded headset.
    if (control->bInterfaceProtocol != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    USB_CHIP_STRING chip;
    NTSTATUS status = UsbReadChipString(static_cast<IUsbDevice*>(this), &chip);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return status;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s do not has String 50\n", "TAVORINDevice::UsbCreateUSBHal");
        return STATUS_UNSUCCESSFUL;
    }
    if (!UsbChipStringStartsWith(&chip, "OVK930B") ||
        !UsbIsBrandedHeadset(m_usVendorId, m_usProductId)) {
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

// Reads the manufacturer string and writes it as "Mfg" without its trailing blanks.
// PASSIVE_LEVEL. Nothing is written when it cannot be read (or the device names none);
// a string that does not end within the bound is cut to 49 characters.
static void WriteManufacturer(IUsbDevice* Device, UCHAR Index, PDEVICE_OBJECT PhysicalDevice) {
    PAGED_CODE();
    if (Index == 0) {
        return;
    }
    PUCHAR buffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, MANUFACTURER_BUFFER_BYTES, ADAPTER_STRING_TAG));
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), ADAPTER_STRING_TAG));
    ULONG characters = 0;
    if (buffer != NULL && urb != NULL) {
        RtlZeroMemory(buffer, MANUFACTURER_BUFFER_BYTES);
        if (NT_SUCCESS(UsbReadStringDescriptor(Device, urb, Index, buffer, MANUFACTURER_READ_BYTES,
                                               &characters))) {
            // The text starts after the header; the buffer's spare bytes keep it terminated.
            PWCHAR text = reinterpret_cast<PWCHAR>(buffer + 2);
            text[characters] = L'\0';
            while (characters > 0 && text[characters - 1] == L' ') {
                text[--characters] = L'\0';
            }
            // A longer string is cut so that it ends within the bound.
            if (characters >= MANUFACTURER_MAX_BYTES / sizeof(WCHAR)) {
                characters = MANUFACTURER_MAX_BYTES / sizeof(WCHAR) - 1;
                text[characters] = L'\0';
            }
            size_t bytes = 0;
            if (!NT_SUCCESS(RtlStringCbLengthW(text, MANUFACTURER_MAX_BYTES, &bytes))) {
                bytes = 0;
                text[0] = L'\0';
            }
            UsbWriteDeviceRegistryString(PhysicalDevice, DEVICE_STRING_MANUFACTURER,
                                         static_cast<ULONG>(bytes + sizeof(WCHAR)), text);
        }
    }
    if (urb != NULL) {
        ExFreePoolWithTag(urb, ADAPTER_STRING_TAG);
    }
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, ADAPTER_STRING_TAG);
    }
}

NTSTATUS TAVORINDevice::WriteBrandedDeviceStrings() {
    PAGED_CODE();
    if (m_ucProductIndex != 0) {
        UsbWriteDeviceRegistryString(m_pPhysicalDevice, DEVICE_STRING_FRIENDLY_NAME,
                                     sizeof(g_BrandedFriendlyName), g_BrandedFriendlyName);
    }
    BOOLEAN branded = UsbIsBrandedHeadset(m_usVendorId, m_usProductId);
    if ((m_ucManufacturerIndex != 0 && m_usVendorId != USB_VID_MAKER) || branded) {
        WriteManufacturer(static_cast<IUsbDevice*>(this), m_ucManufacturerIndex, m_pPhysicalDevice);
    }
    return STATUS_SUCCESS;
}
