// The HAL factory's table. Wiring a family's HAL is one creator in its row.
#include "UsbHalFactory.h"

#include "usb/UsbHalUac1.h"
#include "usb/variants/chip2914/UsbHal2914.h"
#include "usb/variants/chip8137_2926/UsbHal2926.h"
#include "usb/variants/chip8137_2926/UsbHal8137.h"
#include "usb/variants/chip4871/UsbHal4871.h"
#include "usb/variants/uac2/UsbHalUac2.h"

// A USB Audio Class 2.0 function, whatever its strings say.
static const USB_HAL_FAMILY g_Uac2Family = {"UAC2", NULL, CreateUsbHalUac2};

// Tested in this order; the last row, without a prefix, takes every other device. The
// chip-2914 string starts with three code units that are no text.
// clang-format off
static const USB_HAL_FAMILY g_Uac1Families[] = {
    //  Name          Chip-string prefix   Creator
    {   "chip 2914",  "\x0B\x05\x50",      CreateUsbHal2914 },
    {   "chip 8137",  "8137",              CreateUsbHal8137 },
    {   "chip 2926",  "2926",              CreateUsbHal2926 },
    {   "chip 4871",  "OVK932",            CreateUsbHal4871 },
    {   "UAC1",       NULL,                CreateUsbHalUac1 },
};
// clang-format on

PCUSB_HAL_FAMILY UsbHalFamilyUac2() {
    return &g_Uac2Family;
}

PCUSB_HAL_FAMILY UsbHalFamilyByChipString(const USB_CHIP_STRING* ChipString) {
    ULONG last = ARRAYSIZE(g_Uac1Families) - 1;
    if (ChipString != NULL) {
        for (ULONG row = 0; row < last; ++row) {
            if (UsbChipStringStartsWith(ChipString, g_Uac1Families[row].ChipPrefix)) {
                return &g_Uac1Families[row];
            }
        }
    }
    return &g_Uac1Families[last];
}
