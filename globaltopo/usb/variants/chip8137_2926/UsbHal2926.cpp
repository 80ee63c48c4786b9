// CUsbHal2926: creation, the capability record, the family's entity classes and OEM
// headset 6's output terminal.
#include "UsbHal2926.h"

#include "Unit2926Feature.h"
#include "UnitSingleOutputTerminal.h"
#include "usb/Uac1ControlParser.h"
#include "usb/Uac1Descriptors.h"
#include "usb/UsbDeviceIds.h"

// The feature mask SetCapabilityRecord gives every chip-2926 device except OEM headset 6; only the
// mask is chosen per device, and nothing else in the record is written here.
#define CHIP2926_CAPABILITY_MASK      0x0F
// Chosen only when both the vendor id and the product id match OEM headset 6; another product of
// that vendor still gets 0x0F.
#define CHIP2926_OEM6_CAPABILITY_MASK 0x24
// OEM headset 6's vendor labels its headphone output terminal Speaker.
#define CHIP2926_OEM6_HEADPHONE_TERMINAL_ID 6

NTSTATUS CreateUsbHal2926(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId) {
    PAGED_CODE();
    return CreateFixedUac1Hal<CUsbHal2926>(Unknown, Outer, VendorId, ProductId, USB_HAL_2926_TAG);
}

CUsbHal2926::CUsbHal2926(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId)
    : CUsbHalFixedUac1(UnknownOuter, VendorId, ProductId, USB_HAL_2926_TAG) {}

// The 64-bit value stays as it is.
void CUsbHal2926::SetCapabilityRecord() {
    PAGED_CODE();
    m_Capabilities.FeatureMask =
        m_usVendorId == USB_VID_OEM_2926_HEADSET_6 && m_usProductId == USB_PID_OEM_2926_HEADSET_6
            ? CHIP2926_OEM6_CAPABILITY_MASK
            : CHIP2926_CAPABILITY_MASK;
}

void CUsbHal2926::CorrectDescriptor(PUCHAR Descriptor) {
    PAGED_CODE();
    // Keyed on the vendor id alone, unlike the capability mask: every product of that vendor has
    // terminal 6 rewritten before its entity is created.
    if (m_usVendorId == USB_VID_OEM_2926_HEADSET_6) {
        Uac1RewriteSpeakerTerminal(Descriptor, CHIP2926_OEM6_HEADPHONE_TERMINAL_ID);
    }
}

// Feature units 11, 12 and 14 are plain UAC1 units on this chip.
PCUNIT CUsbHal2926::NewOwnEntity(const UCHAR* Descriptor, ULONG ProvisionalId, PBOOLEAN Own) {
    PAGED_CODE();
    *Own = TRUE;
    // *Own is already TRUE here, so a failed allocation below returns NULL with *Own TRUE, and
    // NewEntity returns that NULL rather than falling back to a UAC1 class.
    switch (Descriptor[2]) {
    case UAC1_AC_INPUT_TERMINAL:
        return new (NonPagedPoolNx, USB_HAL_2926_TAG) CUnit2926InputTerminal(NULL, ProvisionalId);
    case UAC1_AC_OUTPUT_TERMINAL:
        return new (NonPagedPoolNx, USB_HAL_2926_TAG) CUnit2926OutputTerminal(NULL, ProvisionalId);
    case UAC1_AC_FEATURE_UNIT:
        // The byte at UAC1_ENTITY_ID_OFFSET is the unit's id; only 9, 10 and 13 get family
        // classes, and any other id leaves the switch.
        switch (Descriptor[UAC1_ENTITY_ID_OFFSET]) {
        case 9:
            return new (NonPagedPoolNx, USB_HAL_2926_TAG) CUnit2926Feature9(NULL, ProvisionalId);
        case 10:
            return new (NonPagedPoolNx, USB_HAL_2926_TAG) CUnit2926Feature10(NULL, ProvisionalId);
        case 13:
            return new (NonPagedPoolNx, USB_HAL_2926_TAG) CUnit2926Feature13(NULL, ProvisionalId);
        default:
            break;
        }
        break;
    default:
        break;
    }
    *Own = FALSE;
    // With *Own FALSE, NewEntity builds its shared mixer, selector or plain feature unit, or marks
    // any other descriptor unsupported.
    return NULL;
}
