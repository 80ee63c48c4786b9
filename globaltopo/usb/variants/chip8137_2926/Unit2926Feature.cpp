// The chip-2926 feature units' level maps and ranges.
#include "Unit2926Feature.h"

const UAC_FEATURE_PROTOCOL g_2926FeatureProtocol = MAPPED_FEATURE_PROTOCOL(USB_HAL_2926_TAG);

// Unit 9: 192 chip units (3/4 dB) per decibel from -16. A read rounds toward zero to the
// whole decibel; a write of a positive level goes as the step above 0 dB, +1 dB as 176.
static LONG Unit9FromDevice(LONG Value) {
    return ((Value + 16) / 192) * 65536;
}

static LONG Unit9ToDevice(LONG Level) {
    return LONG(-16 - 192 * ((-LONGLONG(Level)) >> 16));
}

// Unit 13: 384 chip units per 1.5 dB step, 0 dB at 3456. The write divides with its
// sign, so that a level below the range stays below it instead of wrapping.
static LONG Unit13FromDevice(LONG Value) {
    return ((Value - 3456) / 384) * 0x18000;
}

static LONG Unit13ToDevice(LONG Level) {
    return LONG(((LONGLONG(Level) + 0xD8000) / 0x18000) * 384);
}

// Unit 10: the word is 1/256 dB, as UAC1 has it.
static LONG Unit10FromDevice(LONG Value) {
    return Value * 256;
}

static LONG Unit10ToDevice(LONG Level) {
    return Level >> 8;
}

// clang-format off
//                                              FromDevice        ToDevice        Maximum   Minimum           Resolution ToneBytes Table
const MAPPED_FEATURE_CLASS g_2926Feature9  = {  Unit9FromDevice,  Unit9ToDevice,  0,        LONG(0xFFDB0000), 0x10000,   FALSE,    TRUE };
const MAPPED_FEATURE_CLASS g_2926Feature10 = {  Unit10FromDevice, Unit10ToDevice, 0x168000, 0,                0x18000,   FALSE,    FALSE };
const MAPPED_FEATURE_CLASS g_2926Feature13 = {  Unit13FromDevice, Unit13ToDevice, 0x90001,  -0xD8000,         0x18000,   FALSE,    FALSE };
// clang-format on
