// The INI import: seeds "Settings" from the settings file in the system root when the
// file's version is newer than the one imported last. The adapter's initialisation
// runs it once, before any HAL exists.
#pragma once
#include <wdm.h>

// Reads the file's version and, when it is above "IniVersion" in "Settings" (unsigned)
// and the file names a module for the device's first hardware ID, writes that module's
// keys and then "IniVersion". FunctionalDevice owns "Settings"; PhysicalDevice answers
// the hardware-ID property. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES when the reader
// cannot be allocated; success otherwise, whatever the file held: an import that finds
// no file, no version or no module changes nothing and is tried again at the next start.
NTSTATUS IniImportSettings(PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT PhysicalDevice);
