// The chip-8137 feature units' level maps and ranges.
#include "Unit8137Feature.h"

const UAC_FEATURE_PROTOCOL g_8137FeatureProtocol = MAPPED_FEATURE_PROTOCOL(USB_HAL_8137_OBJECT_TAG);

// Unit 9: the decibel value (1/256 dB) of each of the chip's steps; step i is the chip
// value -256 * i.
#define UNIT9_STEPS 38
static const SHORT g_Unit9Decibels[UNIT9_STEPS] = {
    0,     -192,  -256,  -320,  -386,  -455,  -527,  -599,  -676,  -752,  -835,  -916,   -1006,
    -1096, -1193, -1290, -1395, -1503, -1618, -1736, -1866, -1999, -2145, -2296, -2465,  -2637,
    -2816, -3046, -3277, -3533, -3840, -4198, -4582, -5120, -5767, -6707, -8294, -32768,
};

static LONG Unit9Step(ULONG Index) {
    return -256 * LONG(Index);
}

// A chip value between two steps reads as the upper one; a value at or below the
// lowest step reads as itself.
static LONG Unit9FromDevice(LONG Value) {
    for (ULONG index = 1; index < UNIT9_STEPS; ++index) {
        if (Unit9Step(index) < Value) {
            return LONG(g_Unit9Decibels[index - 1]) * 256;
        }
    }
    return Value * 256;
}

// A level takes the first step at or below it; a level below every step goes as itself.
static LONG Unit9ToDevice(LONG Level) {
    LONG decibels = Level >> 8;
    for (ULONG index = 0; index < UNIT9_STEPS; ++index) {
        if (g_Unit9Decibels[index] <= decibels) {
            return Unit9Step(index);
        }
    }
    return decibels;
}

// Units 13 and 14: 1.5 dB per step of the chip's high byte, +6 dB at 0.
static LONG Unit13FromDevice(LONG Value) {
    return ((Value >> 8) * 384 + 1536) * 256;
}

// In 64 bits, so that no level overflows on the way.
static LONG Unit13ToDevice(LONG Level) {
    return LONG(((LONGLONG(Level) + 0x240000) / 0x18000 - 28) * 256);
}

// Units 10 to 12: 1.5 dB per step, +6.5 dB at 0. The write keeps the chip's own
// formula, which is not the read's inverse.
static LONG Unit10FromDevice(LONG Value) {
    return ((Value >> 8) * 384 + 1664) * 256;
}

static LONG Unit10ToDevice(LONG Level) {
    return LONG(((LONGLONG(Level) - 0x60000) / 0x18000 - 15) * 256);
}

// clang-format off
//                                              FromDevice        ToDevice        Maximum   Minimum           Resolution ToneBytes Table
const MAPPED_FEATURE_CLASS g_8137Feature9  = {  Unit9FromDevice,  Unit9ToDevice,  0,        LONG(0xFFDF0000), 0x2000,    TRUE,     TRUE };
const MAPPED_FEATURE_CLASS g_8137Feature10 = {  Unit10FromDevice, Unit10ToDevice, 0x210000, -0x60000,         0x18000,   TRUE,     FALSE };
const MAPPED_FEATURE_CLASS g_8137Feature13 = {  Unit13FromDevice, Unit13ToDevice, 0x168000, LONG(0xFFDC0000), 0x18000,   TRUE,     FALSE };
// clang-format on
