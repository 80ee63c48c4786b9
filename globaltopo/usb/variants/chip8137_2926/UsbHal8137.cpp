// CUsbHal8137: creation, the capability record and the family's entity classes.
#include "UsbHal8137.h"

#include "Unit8137Feature.h"
#include "UnitSingleOutputTerminal.h"
#include "usb/Uac1Descriptors.h"

// The fixed record every chip-8137 device gets, whatever its vendor or product id;
// SetCapabilityRecord writes this mask and this value unchanged.
#define CHIP8137_CAPABILITY_MASK  0x3FE02F
#define CHIP8137_CAPABILITY_VALUE 12

NTSTATUS CreateUsbHal8137(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId) {
    PAGED_CODE();
    return CreateFixedUac1Hal<CUsbHal8137>(Unknown, Outer, VendorId, ProductId, USB_HAL_8137_TAG);
}

CUsbHal8137::CUsbHal8137(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId)
    : CUsbHalFixedUac1(UnknownOuter, VendorId, ProductId, USB_HAL_8137_TAG) {}

// Unlike the chip-2926 HAL, which writes only the feature mask, this HAL also writes the Value
// field.
void CUsbHal8137::SetCapabilityRecord() {
    PAGED_CODE();
    m_Capabilities.FeatureMask = CHIP8137_CAPABILITY_MASK;
    m_Capabilities.Value = CHIP8137_CAPABILITY_VALUE;
}

// Replaces the default, the HAL's own pool tag, so the UAC1 mixer that NewEntity builds tags its
// object with the object tag instead.
ULONG CUsbHal8137::ObjectTag() const {
    return USB_HAL_8137_OBJECT_TAG;
}

PCUNIT CUsbHal8137::NewOwnEntity(const UCHAR* Descriptor, ULONG ProvisionalId, PBOOLEAN Own) {
    PAGED_CODE();
    *Own = TRUE;
    switch (Descriptor[2]) {
    case UAC1_AC_INPUT_TERMINAL:
        return new (NonPagedPoolNx, USB_HAL_8137_TAG) CUnit8137InputTerminal(NULL, ProvisionalId);
    case UAC1_AC_OUTPUT_TERMINAL:
        return new (NonPagedPoolNx, USB_HAL_8137_TAG) CUnit8137OutputTerminal(NULL, ProvisionalId);
    case UAC1_AC_FEATURE_UNIT:
        // Units 10 to 12 share one mapping class and units 13 and 14 another, so the units within
        // each group map levels identically; other ids leave the switch.
        switch (Descriptor[UAC1_ENTITY_ID_OFFSET]) {
        case 9:
            return new (NonPagedPoolNx, USB_HAL_8137_TAG) CUnit8137Feature9(NULL, ProvisionalId);
        case 10:
        case 11:
        case 12:
            return new (NonPagedPoolNx, USB_HAL_8137_TAG) CUnit8137Feature10(NULL, ProvisionalId);
        case 13:
        case 14:
            return new (NonPagedPoolNx, USB_HAL_8137_TAG) CUnit8137Feature13(NULL, ProvisionalId);
        default:
            break;
        }
        break;
    default:
        break;
    }
    *Own = FALSE;
    // Other descriptor types and feature-unit ids outside 9 to 14 go on to NewEntity's UAC1
    // classes, or are marked unsupported there.
    return NULL;
}
