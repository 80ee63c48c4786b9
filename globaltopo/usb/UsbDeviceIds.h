// The USB vendor and product IDs that the driver names by role: the branded headset, the
// chip maker and its own products, and the OEM devices that get quirks or fixed records.
// The simulated devices use this same table, so a change here moves both sides together.
#pragma once
#include <wdm.h>

// The branded headset: the only device the branded adapter accepts (with the maker's
// chip string "OVK930B" in string descriptor 0x50 or 0x32).
#define USB_VID_BRANDED         ((USHORT)0xF1B0)
#define USB_PID_BRANDED_HEADSET ((USHORT)0x0A01)

// The chip maker. Its vendor ID also forms the vendor-defined (DSD) format subtype.
#define USB_VID_MAKER ((USHORT)0xF1A0)
// The maker's product whose capture microphone pin gets the extra capability bit.
#define USB_PID_MAKER_MIC_PRODUCT ((USHORT)0x4801)
// The maker's "2928" chip product whose capability mask loses bit 12.
#define USB_PID_MAKER_2928_PRODUCT ((USHORT)0x2928)
// The maker's three products whose manufacturer string the generic configuration writes.
#define USB_PID_MAKER_STRING_FIRST ((USHORT)0x5001)
#define USB_PID_MAKER_STRING_COUNT 3

// OEM headset vendor A: its output terminal 16 of type Speaker is read as Headphones, and
// its one product without a chip string gets a fixed capability record.
#define USB_VID_OEM_HEADSET_A ((USHORT)0xF2A0)
#define USB_PID_OEM_HEADSET_A ((USHORT)0x0016)
// OEM headset B: a product without a chip string, with its own fixed capability record.
#define USB_VID_OEM_HEADSET_B ((USHORT)0xF2B0)
#define USB_PID_OEM_HEADSET_B ((USHORT)0x0264)
// OEM firm C: three consecutive products on the "2928" chip with their own capability mask.
#define USB_VID_OEM_FIRM_C       ((USHORT)0xF2C0)
#define USB_PID_OEM_FIRM_C_FIRST ((USHORT)0x0C01)
#define USB_PID_OEM_FIRM_C_COUNT 3
// OEM firm D: one product on the "2928" chip that is not offered to the ASIO interface.
#define USB_VID_OEM_FIRM_D ((USHORT)0xF2D0)
#define USB_PID_OEM_FIRM_D ((USHORT)0x0D01)

// The OEM headsets with their own ASIO sample-type defaults: vendor E's first product
// defaults to 24-bit packed, its second and third and vendor F's two to 24-in-32.
#define USB_VID_OEM_ASIO_E        ((USHORT)0xF2E0)
#define USB_PID_OEM_ASIO_E_FIRST  ((USHORT)0x0E01)
#define USB_PID_OEM_ASIO_E_SECOND ((USHORT)0x0E02)
#define USB_PID_OEM_ASIO_E_THIRD  ((USHORT)0x0E03)
#define USB_VID_OEM_ASIO_F        ((USHORT)0xF2F0)
#define USB_PID_OEM_ASIO_F_FIRST  ((USHORT)0x0F01)
#define USB_PID_OEM_ASIO_F_SECOND ((USHORT)0x0F02)
// Vendor E's three USB Audio Class 2.0 products that the UAC2 HAL knows: A and B get
// fixed capability records whatever the direction; the third's capture pins are not
// offered to the ASIO interface.
#define USB_PID_OEM_ASIO_E_UAC2_A     ((USHORT)0x0E21)
#define USB_PID_OEM_ASIO_E_UAC2_B     ((USHORT)0x0E22)
#define USB_PID_OEM_ASIO_E_UAC2_THIRD ((USHORT)0x0E23)

// The devices on the chip-2914 family with a quirk row of their own (the chip-2914 HAL's
// quirk table): OEM headsets 1 to 5 and the maker's products A to C.
#define USB_VID_OEM_2914_HEADSET_1   ((USHORT)0xF310)
#define USB_PID_OEM_2914_HEADSET_1   ((USHORT)0x2901)
#define USB_VID_OEM_2914_HEADSET_2   ((USHORT)0xF320)
#define USB_PID_OEM_2914_HEADSET_2   ((USHORT)0x2902)
#define USB_VID_OEM_2914_HEADSET_3   ((USHORT)0xF330)
#define USB_PID_OEM_2914_HEADSET_3   ((USHORT)0x2903)
#define USB_VID_OEM_2914_HEADSET_4   ((USHORT)0xF340)
#define USB_PID_OEM_2914_HEADSET_4   ((USHORT)0x2904)
#define USB_VID_OEM_2914_HEADSET_5   ((USHORT)0xF350)
#define USB_PID_OEM_2914_HEADSET_5   ((USHORT)0x2905)
#define USB_PID_MAKER_2914_PRODUCT_A ((USHORT)0x291A)
#define USB_PID_MAKER_2914_PRODUCT_B ((USHORT)0x291B)
#define USB_PID_MAKER_2914_PRODUCT_C ((USHORT)0x291C)
// A maker's chip-2914 product with no quirk row: the simulated chip-2914 device.
#define USB_PID_MAKER_2914_GENERIC ((USHORT)0x2914)

// OEM headset 6 on the chip-2926 family: its own capability record, and its vendor's
// output terminal 6 of type Speaker is read as Headphones.
#define USB_VID_OEM_2926_HEADSET_6 ((USHORT)0xF360)
#define USB_PID_OEM_2926_HEADSET_6 ((USHORT)0x2906)
// Maker's chip-8137 and chip-2926 products with nothing of their own: the simulated
// devices of the two families.
#define USB_PID_MAKER_8137_GENERIC ((USHORT)0x8137)
#define USB_PID_MAKER_2926_GENERIC ((USHORT)0x2926)
// The chip-4871 devices (model 6) with a capability record of their own (the chip-4871
// HAL's table): five headset firms' products and two of the maker's. Firm 3 has fourteen
// consecutive products and one more with a record of its own.
#define USB_VID_OEM_4871_FIRM_1       ((USHORT)0xF410)
#define USB_PID_OEM_4871_FIRM_1       ((USHORT)0x4801)
#define USB_VID_OEM_4871_FIRM_2       ((USHORT)0xF420)
#define USB_PID_OEM_4871_FIRM_2       ((USHORT)0x4802)
#define USB_VID_OEM_4871_FIRM_3       ((USHORT)0xF430)
#define USB_PID_OEM_4871_FIRM_3_FIRST ((USHORT)0x4810)
#define USB_PID_OEM_4871_FIRM_3_COUNT 14
#define USB_PID_OEM_4871_FIRM_3_OTHER ((USHORT)0x4830)
#define USB_VID_OEM_4871_FIRM_4       ((USHORT)0xF440)
#define USB_PID_OEM_4871_FIRM_4       ((USHORT)0x4804)
#define USB_VID_OEM_4871_FIRM_5       ((USHORT)0xF450)
#define USB_PID_OEM_4871_FIRM_5       ((USHORT)0x4805)
#define USB_PID_MAKER_4871_PRODUCT_A  ((USHORT)0x487A)
#define USB_PID_MAKER_4871_PRODUCT_B  ((USHORT)0x487B)
// A maker's chip-4871 product with no record of its own: the simulated chip-4871 device.
#define USB_PID_MAKER_4871_GENERIC ((USHORT)0x4871)

// TRUE for the branded headset. Any IRQL.
inline BOOLEAN UsbIsBrandedHeadset(USHORT VendorId, USHORT ProductId) {
    return VendorId == USB_VID_BRANDED && ProductId == USB_PID_BRANDED_HEADSET;
}
