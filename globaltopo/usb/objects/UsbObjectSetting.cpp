// The stored value of selector, connector and vendor effect objects.
#include "UsbObjectSetting.h"

#include <ntstrsafe.h>

#include "framework/Settings.h"

// Forms "Unit%02d_" and reads or writes through the settings store. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER without a device or a buffer; the formatting's or the
// store's failure otherwise.
static NTSTATUS AccessObjectSetting(PDEVICE_OBJECT Device, ULONG Mode, ULONG ObjectId, PVOID Buffer,
                                    ULONG Length) {
    PAGED_CODE();
    if (Device == NULL || Buffer == NULL || Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR name[OBJECT_SETTING_NAME_CCH];
    NTSTATUS status = RtlStringCchPrintfW(name, ARRAYSIZE(name), L"%s%02d_", L"Unit", ObjectId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AccessSetting(Device, Mode, Buffer, Length, name);
}

NTSTATUS ReadObjectSetting(PDEVICE_OBJECT Device, ULONG ObjectId, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    return AccessObjectSetting(Device, SETTINGS_MODE_READ, ObjectId, Buffer, Length);
}

NTSTATUS WriteObjectSetting(PDEVICE_OBJECT Device, ULONG ObjectId, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    return AccessObjectSetting(Device, SETTINGS_MODE_WRITE, ObjectId, Buffer, Length);
}
