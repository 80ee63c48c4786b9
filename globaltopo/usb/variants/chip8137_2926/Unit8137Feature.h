// The chip-8137 feature units with classes of their own: unit 9 (the output level, a
// decibel table over the chip's 1 dB steps), units 10 to 12 and units 13 and 14 (1.5 dB
// steps from an offset), each with the chip's fixed range. Bass, mid and treble are one
// byte in 1/4 dB on this chip.
#pragma once
#include "UnitMappedFeature.h"

// Pool tags of the family's entities ("8137" in memory) and of their control and
// terminal objects ("7318" in memory).
#define USB_HAL_8137_TAG        '7318'
#define USB_HAL_8137_OBJECT_TAG '8137'

extern const UAC_FEATURE_PROTOCOL g_8137FeatureProtocol;
extern const MAPPED_FEATURE_CLASS g_8137Feature9;
extern const MAPPED_FEATURE_CLASS g_8137Feature10;
extern const MAPPED_FEATURE_CLASS g_8137Feature13;

class CUnit8137Feature9 : public CUnitMappedFeature {
public:
    CUnit8137Feature9(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitMappedFeature(UnknownOuter, ProvisionalId, &g_8137FeatureProtocol, &g_8137Feature9) {
    }
};

class CUnit8137Feature10 : public CUnitMappedFeature {
public:
    CUnit8137Feature10(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitMappedFeature(UnknownOuter, ProvisionalId, &g_8137FeatureProtocol,
                             &g_8137Feature10) {}
};

class CUnit8137Feature13 : public CUnitMappedFeature {
public:
    CUnit8137Feature13(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitMappedFeature(UnknownOuter, ProvisionalId, &g_8137FeatureProtocol,
                             &g_8137Feature13) {}
};
