// Type codes of the control objects: what the topology filter turns into pins and
// nodes and what the HAL's binding looks for. USB entities store their descriptor
// subtype in the same field instead.
#pragma once

typedef enum _UAC_OBJECT_TYPE {
    UAC_OBJECT_TYPE_INPUT_TERMINAL = 0, // also a mixer object in terminal mode
    UAC_OBJECT_TYPE_OUTPUT_TERMINAL = 1,
    UAC_OBJECT_TYPE_MUTE = 2,
    UAC_OBJECT_TYPE_VOLUME = 3,
    UAC_OBJECT_TYPE_SELECTOR = 4,
    UAC_OBJECT_TYPE_MIXER = 5,
    UAC_OBJECT_TYPE_AGC = 6,
    UAC_OBJECT_TYPE_LOUDNESS = 7,
    UAC_OBJECT_TYPE_DEVICE_LEVEL = 8,
    UAC_OBJECT_TYPE_BASS = 9,
    UAC_OBJECT_TYPE_MID = 10,
    UAC_OBJECT_TYPE_TREBLE = 11,
    UAC_OBJECT_TYPE_CLOCK = 12,
    UAC_OBJECT_TYPE_CONNECTOR = 13, // output-type selection
    // 14 is not used.
    // 15, 16, 17, 19, 20 and 24 have no class of their own; the topology maps them to
    // nodes and reaches them through IUacType15, IUacType17, IUacType19, IUacType20
    // and IUacType24.
    UAC_OBJECT_TYPE_TYPE15 = 15,
    UAC_OBJECT_TYPE_TYPE16 = 16,
    UAC_OBJECT_TYPE_TYPE17 = 17,
    UAC_OBJECT_TYPE_DEVICE_SWITCH = 18,
    UAC_OBJECT_TYPE_TYPE19 = 19,
    UAC_OBJECT_TYPE_TYPE20 = 20,
    // 21 is not used.
    UAC_OBJECT_TYPE_SOFT_SWITCH = 22, // value kept in "Settings" only
    UAC_OBJECT_TYPE_EFFECT = 23,      // vendor effect
    UAC_OBJECT_TYPE_TYPE24 = 24,
} UAC_OBJECT_TYPE;
