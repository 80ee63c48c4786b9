// The settings store: the one way the driver reads and writes its persistent values,
// kept under the "Settings" subkey of the driver's software key.
#pragma once
#include <wdm.h>

// Access modes. Any other mode opens the keys and succeeds without doing anything.
enum : ULONG {
    SETTINGS_MODE_READ = 1,
    SETTINGS_MODE_WRITE = 2,
};

// Pool tag of the read buffer: "hlep" in memory.
#define SETTINGS_BUFFER_TAG 'pelh'

// Room that QueryValueKey needs beyond the caller's length for the partial-information
// header; the read buffer is the caller's length plus this.
#define SETTINGS_READ_SLACK 16

// Capacity, in characters with the terminator, of a name formed by AccessSettingIndexed.
#define SETTINGS_INDEXED_NAME_CCH 50

// Reads or writes one value under "Settings" (or under SubKeyName below it, when given)
// of the functional device object's driver key, creating the keys when missing.
// PASSIVE_LEVEL. ValueType must be REG_SZ, REG_BINARY or REG_DWORD. A read of REG_BINARY
// or REG_DWORD takes only a stored value of exactly Length bytes; a read of REG_SZ one
// of up to Length bytes. The stored value's own type is not compared.
NTSTATUS AccessSettingsValue(PDEVICE_OBJECT DeviceObject, ULONG Mode, PCWSTR SubKeyName,
                             PCWSTR ValueName, ULONG ValueType, PVOID Buffer, ULONG Length);

// AccessSettingsValue on a REG_BINARY value directly under "Settings". PASSIVE_LEVEL.
NTSTATUS AccessSetting(PDEVICE_OBJECT DeviceObject, ULONG Mode, PVOID Buffer, ULONG Length,
                       PCWSTR ValueName);

// AccessSetting on the value named BaseName followed by the decimal Index. PASSIVE_LEVEL.
NTSTATUS AccessSettingIndexed(PDEVICE_OBJECT DeviceObject, ULONG Mode, PVOID Buffer, ULONG Length,
                              PCWSTR BaseName, ULONG Index);
