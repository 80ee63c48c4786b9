// Where the source ids of a UAC2 entity descriptor lie.
#include "Uac2Descriptors.h"

#include "usb/DescriptorWalker.h"

// The pin list of a unit: Count ids from byte Offset, when the count byte and the list
// lie inside bLength. Any IRQL.
static BOOLEAN PinList(const UCHAR* Descriptor, ULONG CountOffset, PULONG Count,
                       const UCHAR** Sources) {
    // bLength bounds the list: the count byte must lie below it, and the count byte plus the ids
    // must end at or before it. For example, a selector of bLength 7 with bNrInPins 2 at offset 4
    // passes (4 + 1 + 2 = 7); with 3 pins it fails (8 > 7).
    ULONG length = Descriptor[0];
    if (length <= CountOffset || CountOffset + 1 + ULONG(Descriptor[CountOffset]) > length) {
        return FALSE;
    }
    *Count = Descriptor[CountOffset];
    *Sources = Descriptor + CountOffset + 1;
    return TRUE;
}

BOOLEAN Uac2EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources) {
    // bLength must be at least 3 so that the subtype at byte 2 can be read; the descriptor type
    // must be class-specific interface.
    if (Descriptor == NULL || Count == NULL || Sources == NULL || Descriptor[0] < 3 ||
        Descriptor[1] != USB_CLASS_INTERFACE_DESCRIPTOR_TYPE) {
        return FALSE;
    }
    ULONG length = Descriptor[0];
    *Count = 0;
    *Sources = NULL;
    // Input terminals and clock sources have no source: they return TRUE with Count 0 and Sources
    // NULL once they meet their minimum length. Output terminals and feature units point at their
    // single source byte.
    switch (Descriptor[2]) {
    case UAC2_AC_INPUT_TERMINAL:
        return length >= UAC2_INPUT_TERMINAL_MIN_LENGTH;
    case UAC2_AC_CLOCK_SOURCE:
        return length >= UAC2_CLOCK_SOURCE_MIN_LENGTH;
    case UAC2_AC_OUTPUT_TERMINAL:
        if (length < UAC2_OUTPUT_TERMINAL_MIN_LENGTH) {
            return FALSE;
        }
        *Count = 1;
        *Sources = Descriptor + UAC2_OUTPUT_TERMINAL_SOURCE_OFFSET;
        return TRUE;
    case UAC2_AC_FEATURE_UNIT:
        if (length < UAC2_FEATURE_UNIT_MIN_LENGTH) {
            return FALSE;
        }
        *Count = 1;
        *Sources = Descriptor + UAC2_FEATURE_SOURCE_OFFSET;
        return TRUE;
    case UAC2_AC_MIXER_UNIT:
    case UAC2_AC_SELECTOR_UNIT:
        return PinList(Descriptor, UAC2_UNIT_PIN_COUNT_OFFSET, Count, Sources);
    case UAC2_AC_EXTENSION_UNIT:
        return PinList(Descriptor, UAC2_EXTENSION_PIN_COUNT_OFFSET, Count, Sources);
    default:
        return FALSE;
    }
}
