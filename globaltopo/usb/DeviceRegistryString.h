// Writes a device string ("FriendlyName", "Mfg") into the device's instance key under
// every one of its hardware IDs, as the device configurations do once they know the
// device.
#pragma once
#include <wdm.h>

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
