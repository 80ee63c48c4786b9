// The "Settings" names of the USB-bound switch and level controls: one value per
// channel, kept per output type, named "Unit" + the object id in two digits + "_" + the
// connector value padded to two characters + "_" + the channel ("Unit05_ 2_0").
#pragma once
#include <wdm.h>

// Capacity in characters of a name prefix "Unit%02d_%2d_" with the terminator.
#define USB_CONTROL_PREFIX_CCH 32

// Forms the prefix to which AccessSettingIndexed adds the channel. PASSIVE_LEVEL. The
// bounded string routine's failure.
NTSTATUS UsbControlSettingsPrefix(PWSTR Prefix, ULONG ObjectId, ULONG ConnectorValue);
