// Writes a device string ("FriendlyName", "Mfg") into the device's instance key under
// every one of its hardware IDs, as the device configurations do once they know the
// device.
#pragma once
#include <wdm.h>
#include <unknown.h>

#include "IUsbDevice.h"

// Kinds of UsbWriteDeviceRegistryString.
#define DEVICE_STRING_DEVICE_DESC   0 // "DeviceDesc"
#define DEVICE_STRING_MANUFACTURER  8 // "Mfg"
#define DEVICE_STRING_FRIENDLY_NAME 9 // "FriendlyName"

// Pool tag of the hardware-ID list, the key information and the paths: "USBd".
#define DEVICE_STRING_TAG 'dBSU'

// Writes Data (Length bytes, a REG_SZ with its terminator) as the value of that Kind
// under "\Registry\Machine\SYSTEM\CurrentControlSet\Enum\<hardware ID>\<instance>" (or,
// where that does not open, "\Registry\Machine\Enum\...") for each hardware ID of the
// physical device. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for another kind; the
// failure of reading the IDs or the instance name; otherwise the status of the last
// open or write (STATUS_NO_MEMORY for a path that could not be allocated).
NTSTATUS UsbWriteDeviceRegistryString(PDEVICE_OBJECT PhysicalDevice, ULONG Kind, ULONG Length,
                                      const VOID* Data);

// Bytes read of a device string's descriptor, and the buffer that holds them with a
// terminator to spare.
#define DEVICE_STRING_READ_BYTES   256
#define DEVICE_STRING_BUFFER_BYTES 260
// A device string is measured within this many bytes: at most 49 characters and the
// terminator are written.
#define DEVICE_STRING_MAX_BYTES 100

// Reads string descriptor Index of the device (US English, into a zeroed buffer from
// NonPagedPoolNx with Tag) and writes its text, without trailing blanks and cut to 49
// characters, as the value of that Kind. PASSIVE_LEVEL. Nothing is written for index 0,
// without memory, or when the read fails or answers no string descriptor.
void UsbWriteDeviceStringFromDescriptor(IUsbDevice* Device, UCHAR Index,
                                        PDEVICE_OBJECT PhysicalDevice, ULONG Kind, ULONG Tag);
