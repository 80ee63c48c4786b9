// The generic adapter: the USB device object itself, with its own configuration and HAL
// factory (UsbDeviceGeneric.cpp), for a device of the maker's family that is not the
// branded headset. The driver's default creator stays the branded adapter; a creator
// table that installs this one starts every device on the generic path.
#pragma once
#include "usb/UsbDevice.h"

// Creates the USB device object and hands out its IAudioHal face (its identity) with one
// reference, as CreateAdapterObject does for the branded adapter. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER without Unknown, STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS CreateGenericAdapterObject(PUNKNOWN* Unknown);
