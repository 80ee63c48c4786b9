// Codes and offsets of the USB Audio Class 2.0 audio-control descriptors that the driver
// reads: the validation table checks their lengths, the UAC2 control-entity parser and
// the UAC2 entities interpret them.
#pragma once
#include <wdm.h>

#include "usb/Uac1Descriptors.h"

#define UAC_PROTOCOL_UAC2 0x20

// Class-specific audio-control descriptor subtypes (byte 2) of a UAC2 function.
#define UAC2_AC_HEADER          0x01
#define UAC2_AC_INPUT_TERMINAL  0x02
#define UAC2_AC_OUTPUT_TERMINAL 0x03
#define UAC2_AC_MIXER_UNIT      0x04
#define UAC2_AC_SELECTOR_UNIT   0x05
#define UAC2_AC_FEATURE_UNIT    0x06
#define UAC2_AC_EXTENSION_UNIT  0x09
#define UAC2_AC_CLOCK_SOURCE    0x0A

// Byte offsets. Every entity has its id at 3 (bTerminalID, bUnitID, bClockID).
#define UAC2_ENTITY_ID_OFFSET 3
// Terminals: wTerminalType at 4. Input terminal: bCSourceID at 7, bmControls at 14.
// Output terminal: bSourceID at 7, bCSourceID at 8, bmControls at 9.
#define UAC2_TERMINAL_TYPE_OFFSET            4
#define UAC2_INPUT_TERMINAL_CLOCK_OFFSET     7
#define UAC2_INPUT_TERMINAL_CONTROLS_OFFSET  14
#define UAC2_OUTPUT_TERMINAL_SOURCE_OFFSET   7
#define UAC2_OUTPUT_TERMINAL_CLOCK_OFFSET    8
#define UAC2_OUTPUT_TERMINAL_CONTROLS_OFFSET 9
// Mixer and selector units: bNrInPins at 4, the source ids from 5. Extension unit:
// wExtensionCode at 4, bNrInPins at 6, the source ids from 7.
#define UAC2_UNIT_PIN_COUNT_OFFSET      4
#define UAC2_UNIT_PIN_LIST_OFFSET       5
#define UAC2_EXTENSION_PIN_COUNT_OFFSET 6
#define UAC2_EXTENSION_PIN_LIST_OFFSET  7
// Feature unit: bSourceID at 4, then one 4-byte bmaControls per channel, master first,
// then iFeature.
#define UAC2_FEATURE_SOURCE_OFFSET   4
#define UAC2_FEATURE_CONTROLS_OFFSET 5
#define UAC2_FEATURE_BITMAP_WIDTH    4
// The bytes of a feature unit besides its bitmaps: the header, bUnitID, bSourceID and
// iFeature.
#define UAC2_FEATURE_UNIT_FIXED_BYTES 6

// A terminal's connector control (selector 2) is readable when bit 2 of its bmControls
// is set.
#define UAC2_TERMINAL_CONNECTOR_READABLE 0x0004

// Minimum lengths: the fixed fields each parser reads. A feature unit needs the master's
// bitmap and iFeature: below 10 bytes its channel count (bLength - 6) / 4 - 1 underflows.
// Mixer, selector and extension units add bNrInPins source ids to theirs.
#define UAC2_HEADER_MIN_LENGTH          9
#define UAC2_INPUT_TERMINAL_MIN_LENGTH  17
#define UAC2_OUTPUT_TERMINAL_MIN_LENGTH 12
#define UAC2_PIN_LIST_UNIT_MIN_LENGTH   5
#define UAC2_EXTENSION_UNIT_MIN_LENGTH  7
#define UAC2_FEATURE_UNIT_MIN_LENGTH    10
#define UAC2_CLOCK_SOURCE_MIN_LENGTH    8

// Where the source ids of a UAC2 entity descriptor lie, by its subtype; the descriptor
// must hold its subtype's minimum and, for units with input pins, the whole pin list.
// Any IRQL. FALSE for any other descriptor.
BOOLEAN Uac2EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources);

// Audio-streaming descriptors of a UAC2 function. AS_GENERAL (subtype 1): bTerminalLink
// at 3, bFormatType at 5, bmFormats at 6, bNrChannels at 10, bmChannelConfig at 11.
// FORMAT_TYPE I and III (subtype 2): bFormatType at 3, bSubslotSize at 4,
// bBitResolution at 5.
#define UAC2_AS_GENERAL_MIN_LENGTH      16
#define UAC2_AS_GENERAL_TERMINAL_OFFSET 3
#define UAC2_AS_GENERAL_TYPE_OFFSET     5
#define UAC2_AS_GENERAL_FORMATS_OFFSET  6
#define UAC2_AS_GENERAL_CHANNELS_OFFSET 10
#define UAC2_AS_GENERAL_CONFIG_OFFSET   11
#define UAC2_FORMAT_TYPE_MIN_LENGTH     6
#define UAC2_FORMAT_TYPE_OFFSET         3
#define UAC2_FORMAT_SUBSLOT_OFFSET      4
#define UAC2_FORMAT_BITS_OFFSET         5
#define UAC2_FORMAT_MAX_CHANNELS        8
#define UAC2_FORMAT_MAX_SUBSLOT         4
// bmFormats bits: type I PCM, the vendor-defined formats (bits 15 and 31, without PCM);
// type III IEC 61937 AC-3 and WMA Pro.
#define UAC2_FORMATS_PCM        0x00000001UL
#define UAC2_FORMATS_VENDOR     0x80008000UL
#define UAC2_FORMATS_III_AC3    0x00000001UL
#define UAC2_FORMATS_III_WMAPRO 0x00001000UL
// The rates a stream may run at. A clock's RANGE may name any 32-bit number, and the
// engines' transfer buffers grow with the rate: PCM and IEC 61937 from 1 kHz to 768 kHz;
// the maker's vendor-defined (DSD) format, whose clock runs at the DSD bit rate over the
// word width, up to 3.072 MHz (DSD512 of the 48 kHz family in 8-bit words).
#define UAC2_MIN_STREAM_RATE        1000
#define UAC2_MAX_PCM_STREAM_RATE    768000
#define UAC2_MAX_VENDOR_STREAM_RATE 3072000
