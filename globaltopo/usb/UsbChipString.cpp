// The maker's chip string, read as untrusted device data.
#include "UsbChipString.h"

#include <usb.h>
#include <usbspec.h>

NTSTATUS UsbReadStringDescriptor(IUsbDevice* Device, PURB Urb, UCHAR Index, PUCHAR Buffer,
                                 ULONG Length, PULONG Characters) {
    PAGED_CODE();
    *Characters = 0;
    RtlZeroMemory(Buffer, Length);
    // The same URB is reused when the alternate index is tried, so it is cleared before each
    // request is built.
    RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_STRING_DESCRIPTOR_TYPE, Index, USB_CHIP_STRING_LANGUAGE,
                                 Buffer, NULL, Length, NULL);
    NTSTATUS status = Device->SubmitUrbSync(Urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The bus reports how many bytes actually arrived; capping that at Length keeps every check
    // below inside Buffer.
    ULONG arrived = Urb->UrbControlDescriptorRequest.TransferBufferLength;
    if (arrived > Length) {
        arrived = Length;
    }
    // A reply of another type, or one whose length claims more than arrived, is no
    // string descriptor at all.
    if (arrived < 2 || Buffer[1] != USB_STRING_DESCRIPTOR_TYPE || Buffer[0] < 2 ||
        Buffer[0] > arrived) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // For example, bLength 16 gives (16 - 2) / 2 = 7 characters, and an odd bLength such as 17
    // drops its half character.
    ULONG characters = (Buffer[0] - 2) / sizeof(WCHAR);
    // A NUL ends the text: what follows it is no part of the string, and would end every
    // copy of it early anyway.
    ULONG count = 0;
    // Each character is the byte pair starting at offset 2; the count stops at the first pair that
    // is all zero.
    while (count < characters &&
           (Buffer[2 + count * sizeof(WCHAR)] | Buffer[3 + count * sizeof(WCHAR)]) != 0) {
        ++count;
    }
    *Characters = count;
    return STATUS_SUCCESS;
}

NTSTATUS UsbReadChipString(IUsbDevice* Device, PUSB_CHIP_STRING ChipString) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG characters = 0;
    RtlZeroMemory(ChipString, sizeof(*ChipString));
    PUCHAR buffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, USB_CHIP_STRING_BYTES, USB_CHIP_STRING_TAG));
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CHIP_STRING_TAG));
    if (buffer == NULL || urb == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = UsbReadStringDescriptor(Device, urb, USB_CHIP_STRING_INDEX, buffer,
                                     USB_CHIP_STRING_BYTES, &characters);
    // Any failure at the first index, a data error included, falls through to the alternate index,
    // and the second read's status is the one returned.
    if (!NT_SUCCESS(status)) {
        status = UsbReadStringDescriptor(Device, urb, USB_CHIP_STRING_INDEX_ALT, buffer,
                                         USB_CHIP_STRING_BYTES, &characters);
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // The count is at most (104 - 2) / 2 = 51, which is exactly the size of Text, and the earlier
    // zeroing leaves the rest of it zero.
    RtlCopyMemory(ChipString->Text, buffer + 2, characters * sizeof(WCHAR));
    ChipString->Length = characters;

Exit:
    if (urb != NULL) {
        ExFreePoolWithTag(urb, USB_CHIP_STRING_TAG);
    }
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, USB_CHIP_STRING_TAG);
    }
    return status;
}

BOOLEAN UsbChipStringStartsWith(const USB_CHIP_STRING* ChipString, const char* Prefix) {
    ULONG index = 0;
    // An empty Prefix gives TRUE; a Prefix longer than Length gives FALSE at the first index past
    // it.
    for (; Prefix[index] != '\0'; ++index) {
        if (index >= ChipString->Length ||
            ChipString->Text[index] != static_cast<WCHAR>(static_cast<UCHAR>(Prefix[index]))) {
            return FALSE;
        }
    }
    return TRUE;
}
