// The HAL families that the generic configuration chooses among, one row each with the
// routine that creates its HAL: the audio-control protocol picks USB Audio Class 2.0 or
// 1.0, and for 1.0 the maker's chip string picks the chip family, or the plain UAC1 HAL.
#pragma once
#include <wdm.h>
#include <stdunk.h>

#include "usb/UsbChipString.h"

// The audio-control interface protocols.
#define USB_AUDIO_PROTOCOL_UAC1 0x00
#define USB_AUDIO_PROTOCOL_UAC2 0x20

// Creates a HAL aggregated with Outer for the device with those IDs and hands out its
// non-delegating unknown with one reference (the form of CreateUsbHalUac1).
typedef NTSTATUS (*PFNCREATEUSBHAL)(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                                    USHORT ProductId);

typedef struct _USB_HAL_FAMILY {
    const char* Name;       // for the debugger: "UAC2", "chip 2914", ...
    const char* ChipPrefix; // the chip string's first characters that select it, or NULL
    PFNCREATEUSBHAL Create; // every row has one
} USB_HAL_FAMILY, *PUSB_HAL_FAMILY;
typedef const USB_HAL_FAMILY* PCUSB_HAL_FAMILY;

// The family of a USB Audio Class 2.0 function. Any IRQL.
PCUSB_HAL_FAMILY UsbHalFamilyUac2();

// The family of a USB Audio Class 1.0 function by its chip string (null when neither
// string descriptor could be read): the first family whose prefix the string starts
// with, else the plain UAC1 HAL. Any IRQL. Never null.
PCUSB_HAL_FAMILY UsbHalFamilyByChipString(const USB_CHIP_STRING* ChipString);
