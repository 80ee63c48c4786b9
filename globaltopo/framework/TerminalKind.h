// TERMINAL_KIND: the endpoint kind of a stream engine or terminal, and the word that
// names it in subdevice names and pin-name setting keys.
#pragma once
#include <wdm.h>

typedef enum _TERMINAL_KIND {
    TERMINAL_KIND_STREAM = 0, // no endpoint kind (USB streaming terminal)
    TERMINAL_KIND_SPEAKERS = 1,
    TERMINAL_KIND_HEADPHONES = 2,
    TERMINAL_KIND_SPDIF = 3,
    TERMINAL_KIND_HDMI = 4,
    TERMINAL_KIND_DISPLAYPORT = 5,
    TERMINAL_KIND_LINE = 6,
    TERMINAL_KIND_MICROPHONE = 7,
    TERMINAL_KIND_AUX = 8,
    TERMINAL_KIND_CD = 9,
    TERMINAL_KIND_VIDEO = 10,
    TERMINAL_KIND_FRONT_MICROPHONE = 11,
    TERMINAL_KIND_TELEPHONE = 12,
    TERMINAL_KIND_HANDSET = 13,
    TERMINAL_KIND_HEADSET = 14,
    TERMINAL_KIND_SPEAKERPHONE = 15,
    TERMINAL_KIND_STEREO_MIX = 16,
    TERMINAL_KIND_FRONT_HEADPHONES = 17,
    TERMINAL_KIND_RECORD = 18, // a capture path with several inputs
    TERMINAL_KIND_COUNT = 19,
} TERMINAL_KIND;

// The word of a kind ("HeadSet" for TERMINAL_KIND_HEADSET), or NULL for a value that is
// not a kind: kinds can come from a device's connector values, so callers must not
// index anything with a value this refuses. Any IRQL.
PCWSTR TerminalKindWord(ULONG Kind);
