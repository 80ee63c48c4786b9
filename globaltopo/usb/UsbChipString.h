// The maker's chip string: string descriptor 0x50, or 0x32 where a chip lacks it, whose
// first characters name the chip ("OVK930B" on the branded headset). The branded adapter
// recognises its device by it and the UAC1 HAL chooses the capability record by it.
#pragma once
#include <wdm.h>
#include <unknown.h>
#include <usb.h>

#include "IUsbDevice.h"

// The string descriptor indexes, in the order they are tried.
#define USB_CHIP_STRING_INDEX     0x50
#define USB_CHIP_STRING_INDEX_ALT 0x32
// Bytes read of the descriptor: the header and 51 characters.
#define USB_CHIP_STRING_BYTES 104
// Pool tag of the buffer and the request: "pmet" in memory.
#define USB_CHIP_STRING_TAG 'temp'
// Language of the request: US English.
#define USB_CHIP_STRING_LANGUAGE 0x0409

typedef struct _USB_CHIP_STRING {
    // The descriptor's characters without its header, zero after the last one.
    WCHAR Text[(USB_CHIP_STRING_BYTES - 2) / sizeof(WCHAR)];
    ULONG Length; // characters, within bLength and what arrived, before any NUL
} USB_CHIP_STRING, *PUSB_CHIP_STRING;

// Reads the chip string of the device below Device into *ChipString. PASSIVE_LEVEL.
// A reply that is not a string descriptor, or whose bLength is below 2 or beyond what
// arrived, counts as no answer: the second index is asked. STATUS_INSUFFICIENT_RESOURCES
// without memory; the second read's failure when neither index answers with a string
// descriptor. Nothing stays allocated.
NTSTATUS UsbReadChipString(IUsbDevice* Device, PUSB_CHIP_STRING ChipString);

// TRUE when the string's first characters are the ASCII Prefix. Any IRQL.
BOOLEAN UsbChipStringStartsWith(const USB_CHIP_STRING* ChipString, const char* Prefix);

// Reads one string descriptor with Urb into Buffer (Length bytes, zeroed first).
// PASSIVE_LEVEL. On success *Characters is the character count within bLength and what
// arrived, up to the first NUL character. The request's failure, or
// STATUS_DEVICE_DATA_ERROR for a reply that is no string descriptor (as above).
NTSTATUS UsbReadStringDescriptor(IUsbDevice* Device, PURB Urb, UCHAR Index, PUCHAR Buffer,
                                 ULONG Length, PULONG Characters);
