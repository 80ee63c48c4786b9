// The part the UAC2 terminal entities share.
#include "Uac2Terminal.h"

#include "Uac2Descriptors.h"
#include "usb/DescriptorWalker.h"

const UAC_TERMINAL_PROTOCOL g_Uac2TerminalProtocol = {
    URB_FUNCTION_CLASS_INTERFACE, // Function
    UAC2_REQUEST_CUR,             // GetRequest
    UAC2_REQUEST_CUR,             // SelectRequest
    UAC2_REQUEST_RANGE,           // ListRequest
    UAC2_OBJECT_TAG,              // Tag
    TRUE,                         // JackListRequired
    TRUE,                         // CountsFromReply
    TRUE,                         // LivePresenceOnly
};

BOOLEAN Uac2TerminalHasConnector(const UCHAR* Descriptor) {
    // Descriptor[0] is bLength, [1] bDescriptorType and [2] the subtype, so the caller must supply
    // at least those three bytes. A subtype that is neither terminal, or a terminal shorter than
    // its minimum length, gives FALSE before bmControls is read.
    if (Descriptor == NULL || Descriptor[1] != USB_CLASS_INTERFACE_DESCRIPTOR_TYPE) {
        return FALSE;
    }
    ULONG offset = 0;
    if (Descriptor[2] == UAC2_AC_INPUT_TERMINAL &&
        Descriptor[0] >= UAC2_INPUT_TERMINAL_MIN_LENGTH) {
        offset = UAC2_INPUT_TERMINAL_CONTROLS_OFFSET;
    } else if (Descriptor[2] == UAC2_AC_OUTPUT_TERMINAL &&
               Descriptor[0] >= UAC2_OUTPUT_TERMINAL_MIN_LENGTH) {
        offset = UAC2_OUTPUT_TERMINAL_CONTROLS_OFFSET;
    } else {
        return FALSE;
    }
    // bmControls is little-endian: bytes 0x00 0x02 at the offset give 0x0200.
    USHORT controls = static_cast<USHORT>(Descriptor[offset] | Descriptor[offset + 1] << 8);
    return (controls & UAC2_TERMINAL_CONNECTOR_READABLE) != 0;
}

NTSTATUS Uac2TerminalClockSource(const UCHAR* Descriptor, UCHAR Subtype, PULONG Id) {
    if (Id == NULL || Descriptor == NULL || Descriptor[1] != USB_CLASS_INTERFACE_DESCRIPTOR_TYPE ||
        Descriptor[2] != Subtype) {
        return STATUS_INVALID_PARAMETER;
    }
    // Subtype must equal the descriptor's own subtype, and it picks the layout. The length check
    // keeps the bCSourceID byte inside bLength; a descriptor that matches but is too short falls
    // through to STATUS_INVALID_PARAMETER with *Id untouched.
    if (Subtype == UAC2_AC_INPUT_TERMINAL && Descriptor[0] >= UAC2_INPUT_TERMINAL_MIN_LENGTH) {
        *Id = Descriptor[UAC2_INPUT_TERMINAL_CLOCK_OFFSET];
        return STATUS_SUCCESS;
    }
    if (Subtype == UAC2_AC_OUTPUT_TERMINAL && Descriptor[0] >= UAC2_OUTPUT_TERMINAL_MIN_LENGTH) {
        *Id = Descriptor[UAC2_OUTPUT_TERMINAL_CLOCK_OFFSET];
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}
