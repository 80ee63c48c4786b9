// The device strings in the instance keys of every hardware ID.
#include "DeviceRegistryString.h"

#include <ntstrsafe.h>

#include "UsbChipString.h"

// Room that a path needs beyond the hardware ID and the instance name, in bytes.
#define DEVICE_STRING_PATH_SLACK 128

// The physical device's hardware IDs, a multi-string in PagedPool that ends with two
// terminators whatever the device reported. PASSIVE_LEVEL. The property's failure
// (any answer to the size query but "too small"), or STATUS_NO_MEMORY.
static NTSTATUS ReadHardwareIds(PDEVICE_OBJECT PhysicalDevice, PWSTR* Ids) {
    PAGED_CODE();
    *Ids = NULL;
    ULONG length = 0;
    NTSTATUS status =
        IoGetDeviceProperty(PhysicalDevice, DevicePropertyHardwareID, 0, NULL, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    ULONG bytes = length + 2 * sizeof(WCHAR);
    if (bytes < length) {
        return STATUS_NO_MEMORY;
    }
    PWSTR ids = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, DEVICE_STRING_TAG));
    if (ids == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(ids, bytes);
    status = IoGetDeviceProperty(PhysicalDevice, DevicePropertyHardwareID, length, ids, &length);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(ids, DEVICE_STRING_TAG);
        return status;
    }
    *Ids = ids;
    return STATUS_SUCCESS;
}

// The instance name: the name of the current hardware profile's key of the device,
// zero-terminated in PagedPool. PASSIVE_LEVEL. The failure of opening or querying it,
// or STATUS_NO_MEMORY.
static NTSTATUS ReadInstanceName(PDEVICE_OBJECT PhysicalDevice, PWSTR* Name) {
    PAGED_CODE();
    *Name = NULL;
    HANDLE key = NULL;
    PKEY_BASIC_INFORMATION info = NULL;
    ULONG length = 0;
    NTSTATUS status = IoOpenDeviceRegistryKey(
        PhysicalDevice, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ZwQueryKey(key, KeyBasicInformation, NULL, 0, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        goto Exit;
    }
    info = static_cast<PKEY_BASIC_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, length, DEVICE_STRING_TAG));
    if (info == NULL) {
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    status = ZwQueryKey(key, KeyBasicInformation, info, length, &length);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (info->NameLength > length - FIELD_OFFSET(KEY_BASIC_INFORMATION, Name)) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    *Name = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, info->NameLength + sizeof(WCHAR), DEVICE_STRING_TAG));
    if (*Name == NULL) {
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    RtlCopyMemory(*Name, info->Name, info->NameLength);
    (*Name)[info->NameLength / sizeof(WCHAR)] = L'\0';

Exit:
    if (info != NULL) {
        ExFreePoolWithTag(info, DEVICE_STRING_TAG);
    }
    ZwClose(key);
    return status;
}

// Writes the value into the instance key of one hardware ID, trying the current control
// set first. PASSIVE_LEVEL. STATUS_NO_MEMORY, or the status of the last open or write.
static NTSTATUS WriteUnderHardwareId(PCWSTR HardwareId, PCWSTR Instance, PUNICODE_STRING ValueName,
                                     ULONG Length, const VOID* Data) {
    PAGED_CODE();
    static const PCWSTR formats[] = {
        L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s",
        L"\\Registry\\Machine\\Enum\\%s\\%s",
    };
    size_t idBytes = 0;
    size_t instanceBytes = 0;
    NTSTATUS status = RtlStringCbLengthW(HardwareId, UNICODE_STRING_MAX_BYTES, &idBytes);
    if (NT_SUCCESS(status)) {
        status = RtlStringCbLengthW(Instance, UNICODE_STRING_MAX_BYTES, &instanceBytes);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t bytes = 2 * (idBytes + instanceBytes) + DEVICE_STRING_PATH_SLACK;
    if (bytes > UNICODE_STRING_MAX_BYTES) {
        return STATUS_NO_MEMORY;
    }
    PWSTR path = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, DEVICE_STRING_TAG));
    if (path == NULL) {
        return STATUS_NO_MEMORY;
    }
    for (ULONG form = 0; form < ARRAYSIZE(formats); ++form) {
        status = RtlStringCbPrintfW(path, bytes, formats[form], HardwareId, Instance);
        if (!NT_SUCCESS(status)) {
            continue;
        }
        UNICODE_STRING keyName;
        OBJECT_ATTRIBUTES attributes;
        HANDLE key = NULL;
        RtlInitUnicodeString(&keyName, path);
        InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   NULL, NULL);
        status = ZwOpenKey(&key, KEY_SET_VALUE, &attributes);
        if (NT_SUCCESS(status)) {
            status = ZwSetValueKey(key, ValueName, 0, REG_SZ, const_cast<PVOID>(Data), Length);
            ZwClose(key);
            break;
        }
    }
    ExFreePoolWithTag(path, DEVICE_STRING_TAG);
    return status;
}

NTSTATUS UsbWriteDeviceRegistryString(PDEVICE_OBJECT PhysicalDevice, ULONG Kind, ULONG Length,
                                      const VOID* Data) {
    PAGED_CODE();
    PCWSTR valueName = NULL;
    switch (Kind) {
    case DEVICE_STRING_DEVICE_DESC:
        valueName = L"DeviceDesc";
        break;
    case DEVICE_STRING_MANUFACTURER:
        valueName = L"Mfg";
        break;
    case DEVICE_STRING_FRIENDLY_NAME:
        valueName = L"FriendlyName";
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    PWSTR ids = NULL;
    PWSTR instance = NULL;
    NTSTATUS status = ReadHardwareIds(PhysicalDevice, &ids);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadInstanceName(PhysicalDevice, &instance);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        // The buffer ends with two terminators, so the walk stops inside it.
        for (PWSTR id = ids; *id != L'\0';) {
            PWSTR next = id;
            while (*next != L'\0') {
                ++next;
            }
            ++next;
            // The first ID may carry a comment after a comma.
            if (id == ids) {
                for (PWSTR c = id; *c != L'\0'; ++c) {
                    if (*c == L',') {
                        *c = L'\0';
                        break;
                    }
                }
            }
            status = WriteUnderHardwareId(id, instance, &name, Length, Data);
            id = next;
        }
    }
    if (instance != NULL) {
        ExFreePoolWithTag(instance, DEVICE_STRING_TAG);
    }
    ExFreePoolWithTag(ids, DEVICE_STRING_TAG);
    return status;
}

void UsbWriteDeviceStringFromDescriptor(IUsbDevice* Device, UCHAR Index,
                                        PDEVICE_OBJECT PhysicalDevice, ULONG Kind, ULONG Tag) {
    PAGED_CODE();
    if (Index == 0) {
        return; // string 0 is the language list, no text
    }
    PUCHAR buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, DEVICE_STRING_BUFFER_BYTES, Tag));
    PURB urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Tag));
    ULONG characters = 0;
    if (buffer != NULL && urb != NULL) {
        RtlZeroMemory(buffer, DEVICE_STRING_BUFFER_BYTES);
        if (NT_SUCCESS(UsbReadStringDescriptor(Device, urb, Index, buffer, DEVICE_STRING_READ_BYTES,
                                               &characters))) {
            // The text starts after the header; the buffer's spare bytes keep it terminated.
            PWCHAR text = reinterpret_cast<PWCHAR>(buffer + 2);
            text[characters] = L'\0';
            while (characters > 0 && text[characters - 1] == L' ') {
                text[--characters] = L'\0';
            }
            // A longer string is cut so that it ends within the bound.
            if (characters >= DEVICE_STRING_MAX_BYTES / sizeof(WCHAR)) {
                characters = DEVICE_STRING_MAX_BYTES / sizeof(WCHAR) - 1;
                text[characters] = L'\0';
            }
            size_t bytes = 0;
            if (!NT_SUCCESS(RtlStringCbLengthW(text, DEVICE_STRING_MAX_BYTES, &bytes))) {
                bytes = 0;
                text[0] = L'\0';
            }
            UsbWriteDeviceRegistryString(PhysicalDevice, Kind,
                                         static_cast<ULONG>(bytes + sizeof(WCHAR)), text);
        }
    }
    if (urb != NULL) {
        ExFreePoolWithTag(urb, Tag);
    }
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, Tag);
    }
}
