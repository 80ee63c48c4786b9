// The chip-2926 feature units with classes of their own: unit 9 (the output level in
// whole decibels), unit 10 (v << 8, 0 to 22.5 dB) and unit 13 (1.5 dB steps from an
// offset), each with the chip's fixed range. Every level, bass, mid and treble included,
// is a word on this chip.
#pragma once
#include "UnitMappedFeature.h"

// Pool tag of the family's HAL, entities and objects: "2926" in memory.
#define USB_HAL_2926_TAG '6292'

extern const UAC_FEATURE_PROTOCOL g_2926FeatureProtocol;
extern const MAPPED_FEATURE_CLASS g_2926Feature9;
extern const MAPPED_FEATURE_CLASS g_2926Feature10;
extern const MAPPED_FEATURE_CLASS g_2926Feature13;

class CUnit2926Feature9 : public CUnitMappedFeature {
public:
    CUnit2926Feature9(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitMappedFeature(UnknownOuter, ProvisionalId, &g_2926FeatureProtocol, &g_2926Feature9) {
    }
};

class CUnit2926Feature10 : public CUnitMappedFeature {
public:
    CUnit2926Feature10(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitMappedFeature(UnknownOuter, ProvisionalId, &g_2926FeatureProtocol,
                             &g_2926Feature10) {}
};

class CUnit2926Feature13 : public CUnitMappedFeature {
public:
    CUnit2926Feature13(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitMappedFeature(UnknownOuter, ProvisionalId, &g_2926FeatureProtocol,
                             &g_2926Feature13) {}
};
