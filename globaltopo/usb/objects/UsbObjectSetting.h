// The one "Settings" value of a selector, connector or vendor effect object: named
// "Unit", the object's id in two digits and an underscore ("Unit07_" for object 7); an
// effect's parameters follow that name with their index ("Unit07_0", "Unit07_1").
#pragma once
#include <wdm.h>

// Capacity of the value name in characters, with the terminator.
#define OBJECT_SETTING_NAME_CCH 51

// Reads the object's stored value into Buffer (Length bytes; a shorter stored value
// fills only its own bytes). PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a device or
// a buffer; the store's failure, with Buffer untouched, when no value is stored.
NTSTATUS ReadObjectSetting(PDEVICE_OBJECT Device, ULONG ObjectId, PVOID Buffer, ULONG Length);

// Writes Length bytes as the object's value (REG_BINARY). PASSIVE_LEVEL. The store's
// failure, which the objects do not report: a value that cannot be kept is only lost.
NTSTATUS WriteObjectSetting(PDEVICE_OBJECT Device, ULONG ObjectId, PVOID Buffer, ULONG Length);

// Reads (SETTINGS_MODE_READ) or writes (SETTINGS_MODE_WRITE) parameter Index of the
// object as a REG_BINARY value of Length bytes. PASSIVE_LEVEL. As ReadObjectSetting.
NTSTATUS AccessObjectParameter(PDEVICE_OBJECT Device, ULONG Mode, ULONG ObjectId, ULONG Index,
                               PVOID Buffer, ULONG Length);
