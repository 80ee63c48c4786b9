// Codes and offsets of the UAC1 audio-control descriptors that the driver reads: the
// validation table checks their lengths, the control-entity parser and the entities
// interpret them.
#pragma once

#define UAC_CLASS_AUDIO           0x01
#define UAC_SUBCLASS_AUDIOCONTROL 0x01
#define UAC_PROTOCOL_UAC1         0x00

// Class-specific audio-control descriptor subtypes (byte 2).
#define UAC1_AC_HEADER          0x01
#define UAC1_AC_INPUT_TERMINAL  0x02
#define UAC1_AC_OUTPUT_TERMINAL 0x03
#define UAC1_AC_MIXER_UNIT      0x04
#define UAC1_AC_SELECTOR_UNIT   0x05
#define UAC1_AC_FEATURE_UNIT    0x06

// Byte offsets shared by every entity descriptor.
#define UAC1_ENTITY_ID_OFFSET 3 // bTerminalID / bUnitID
// Output terminal: wTerminalType at 4, bSourceID at 7.
#define UAC1_OUTPUT_TERMINAL_SOURCE_OFFSET 7
// Mixer and selector units: bNrInPins at 4, the source ids from 5.
#define UAC1_UNIT_PIN_COUNT_OFFSET 4
#define UAC1_UNIT_PIN_LIST_OFFSET  5
// Feature unit: bSourceID at 4, bControlSize at 5, bmaControls from 6.
#define UAC1_FEATURE_SOURCE_OFFSET       4
#define UAC1_FEATURE_CONTROL_SIZE_OFFSET 5
#define UAC1_FEATURE_CONTROLS_OFFSET     6

// Minimum lengths: what the fixed fields need (the feature unit adds bControlSize bytes
// of master bitmap, mixer and selector units bNrInPins source ids).
#define UAC1_INPUT_TERMINAL_MIN_LENGTH  12
#define UAC1_OUTPUT_TERMINAL_MIN_LENGTH 9
#define UAC1_FEATURE_UNIT_MIN_LENGTH    7
#define UAC1_PIN_LIST_UNIT_MIN_LENGTH   5
