// The stored value of selector, connector and vendor effect objects.
#include "UsbObjectSetting.h"

#include <ntstrsafe.h>

#include "framework/Settings.h"

// Forms "Unit%02d_" and reads or writes through the settings store, followed by Index
// when Indexed. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a device or a buffer;
// the formatting's or the store's failure otherwise.
static NTSTATUS AccessObjectValue(PDEVICE_OBJECT Device, ULONG Mode, ULONG ObjectId,
                                  BOOLEAN Indexed, ULONG Index, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    if (Device == NULL || Buffer == NULL || Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR name[OBJECT_SETTING_NAME_CCH];
    NTSTATUS status = RtlStringCchPrintfW(name, ARRAYSIZE(name), L"%s%02d_", L"Unit", ObjectId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return Indexed ? AccessSettingIndexed(Device, Mode, Buffer, Length, name, Index)
                   : AccessSetting(Device, Mode, Buffer, Length, name);
}

static NTSTATUS AccessObjectSetting(PDEVICE_OBJECT Device, ULONG Mode, ULONG ObjectId, PVOID Buffer,
                                    ULONG Length) {
    PAGED_CODE();
    return AccessObjectValue(Device, Mode, ObjectId, FALSE, 0, Buffer, Length);
}

NTSTATUS AccessObjectParameter(PDEVICE_OBJECT Device, ULONG Mode, ULONG ObjectId, ULONG Index,
                               PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    return AccessObjectValue(Device, Mode, ObjectId, TRUE, Index, Buffer, Length);
}

NTSTATUS ReadObjectSetting(PDEVICE_OBJECT Device, ULONG ObjectId, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    return AccessObjectSetting(Device, SETTINGS_MODE_READ, ObjectId, Buffer, Length);
}

NTSTATUS WriteObjectSetting(PDEVICE_OBJECT Device, ULONG ObjectId, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    return AccessObjectSetting(Device, SETTINGS_MODE_WRITE, ObjectId, Buffer, Length);
}
