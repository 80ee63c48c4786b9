// The settings store. Registry access is paged code: every routine here runs at
// PASSIVE_LEVEL and takes no lock; the registry serialises writers of one value.
#include "Settings.h"

#include <portcls.h>
#include <ntstrsafe.h>

static BOOLEAN IsAcceptedValueType(ULONG ValueType) {
    return (ValueType == REG_SZ || ValueType == REG_BINARY || ValueType == REG_DWORD) ? TRUE
                                                                                      : FALSE;
}

// Opens the driver key, "Settings" and the optional further subkey, then reads into or
// writes from Buffer. PASSIVE_LEVEL. Returns the first failing registry call's status,
// STATUS_UNSUCCESSFUL for a refused value type or a stored value that does not fit the
// field (Buffer is then left as it was); every key is released and the read buffer
// freed on every path.
NTSTATUS AccessSettingsValue(PDEVICE_OBJECT DeviceObject, ULONG Mode, PCWSTR SubKeyName,
                             PCWSTR ValueName, ULONG ValueType, PVOID Buffer, ULONG Length) {
    PAGED_CODE();

    // Refused before the registry is touched, so a bad caller leaves no key behind.
    if (!IsAcceptedValueType(ValueType)) {
        DbgPrint("%s refuses value type %u\n", "AccessSettingsValue", ValueType);
        return STATUS_UNSUCCESSFUL;
    }
    if (Mode == SETTINGS_MODE_READ || Mode == SETTINGS_MODE_WRITE) {
        if (Buffer == NULL && Length != 0) {
            DbgPrint("%s has no buffer for %u bytes\n", "AccessSettingsValue", Length);
            return STATUS_INVALID_PARAMETER;
        }
        // The read buffer is Length plus the header slack; that sum must fit a ULONG.
        if (Length > MAXULONG - SETTINGS_READ_SLACK) {
            DbgPrint("%s refuses length %u\n", "AccessSettingsValue", Length);
            return STATUS_INVALID_PARAMETER;
        }
    }

    NTSTATUS status;
    PREGISTRYKEY pDriverKey = NULL;
    PREGISTRYKEY pSettingsKey = NULL;
    PREGISTRYKEY pSubKey = NULL;
    PREGISTRYKEY pValueKey = NULL;
    PKEY_VALUE_PARTIAL_INFORMATION pInfo = NULL;
    UNICODE_STRING keyName;
    UNICODE_STRING valueName;
    ULONG disposition = 0;

    status = PcNewRegistryKey(&pDriverKey, NULL, DriverRegistryKey, KEY_ALL_ACCESS, DeviceObject,
                              NULL, NULL, 0, NULL);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed to open the driver key 0x%x\n", "AccessSettingsValue", status);
        pDriverKey = NULL;
        goto Cleanup;
    }

    RtlInitUnicodeString(&keyName, L"Settings");
    status = pDriverKey->NewSubKey(&pSettingsKey, NULL, KEY_ALL_ACCESS, &keyName,
                                   REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed to open the Settings key 0x%x\n", "AccessSettingsValue", status);
        pSettingsKey = NULL;
        goto Cleanup;
    }
    pValueKey = pSettingsKey;

    if (SubKeyName != NULL) {
        RtlInitUnicodeString(&keyName, SubKeyName);
        status = pSettingsKey->NewSubKey(&pSubKey, NULL, KEY_ALL_ACCESS, &keyName,
                                         REG_OPTION_NON_VOLATILE, &disposition);
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s failed to open a subkey of Settings 0x%x\n", "AccessSettingsValue",
                     status);
            pSubKey = NULL;
            goto Cleanup;
        }
        pValueKey = pSubKey;
    }

    RtlInitUnicodeString(&valueName, ValueName);

    if (Mode == SETTINGS_MODE_READ) {
        ULONG infoLength = Length + SETTINGS_READ_SLACK;
        pInfo = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
            ExAllocatePoolWithTag(PagedPool, infoLength, SETTINGS_BUFFER_TAG));
        if (pInfo == NULL) {
            DbgPrint("%s failed to allocate %u bytes\n", "AccessSettingsValue", infoLength);
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Cleanup;
        }
        ULONG resultLength = 0;
        status = pValueKey->QueryValueKey(&valueName, KeyValuePartialInformation, pInfo, infoLength,
                                          &resultLength);
        if (!NT_SUCCESS(status)) {
            goto Cleanup;
        }
        // A binary or DWORD field takes a value of exactly its length: a shorter one copied
        // over its first bytes would leave a different number made of both. Text fills a
        // buffer up to its capacity. Also keeps the copy inside the read buffer whatever
        // length the registry reports.
        if (pInfo->DataLength > Length || (ValueType != REG_SZ && pInfo->DataLength != Length)) {
            DbgPrint("%s ignores a stored value of %u bytes for a field of %u\n",
                     "AccessSettingsValue", pInfo->DataLength, Length);
            status = STATUS_UNSUCCESSFUL;
            goto Cleanup;
        }
        if (pInfo->DataLength != 0) {
            RtlCopyMemory(Buffer, pInfo->Data, pInfo->DataLength);
        }
        status = STATUS_SUCCESS;
    } else if (Mode == SETTINGS_MODE_WRITE) {
        status = pValueKey->SetValueKey(&valueName, ValueType, Buffer, Length);
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s failed to write a value 0x%x\n", "AccessSettingsValue", status);
        }
    } else {
        status = STATUS_SUCCESS;
    }

Cleanup:
    if (pInfo != NULL) {
        ExFreePoolWithTag(pInfo, SETTINGS_BUFFER_TAG);
    }
    if (pSubKey != NULL) {
        pSubKey->Release();
    }
    if (pSettingsKey != NULL) {
        pSettingsKey->Release();
    }
    if (pDriverKey != NULL) {
        pDriverKey->Release();
    }
    return status;
}

NTSTATUS AccessSetting(PDEVICE_OBJECT DeviceObject, ULONG Mode, PVOID Buffer, ULONG Length,
                       PCWSTR ValueName) {
    PAGED_CODE();
    return AccessSettingsValue(DeviceObject, Mode, NULL, ValueName, REG_BINARY, Buffer, Length);
}

// Forms "<BaseName><Index>" and accesses that binary value. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER without a base name; a name that does not fit the
// 50-character buffer fails with the formatting status and touches no key.
NTSTATUS AccessSettingIndexed(PDEVICE_OBJECT DeviceObject, ULONG Mode, PVOID Buffer, ULONG Length,
                              PCWSTR BaseName, ULONG Index) {
    PAGED_CODE();

    if (BaseName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR name[SETTINGS_INDEXED_NAME_CCH];
    NTSTATUS status = RtlStringCchPrintfW(name, ARRAYSIZE(name), L"%s%d", BaseName, Index);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed to form a value name 0x%x\n", "AccessSettingIndexed", status);
        return status;
    }
    return AccessSetting(DeviceObject, Mode, Buffer, Length, name);
}
