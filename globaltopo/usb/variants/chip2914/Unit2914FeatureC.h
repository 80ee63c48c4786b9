// CUnit2914FeatureC: the chip-2914 monitor units (units 9 and 11): the scaled levels of
// CUnit2914FeatureD with 3/2 dB per decibel of a negative word and the maximum word
// masked to 0xFFF0.
#pragma once
#include "Unit2914FeatureD.h"

class CUnit2914FeatureC : public CUnit2914FeatureD {
public:
    CUnit2914FeatureC(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnit2914FeatureD(UnknownOuter, ProvisionalId, 3, 2, 0xFFF0, FALSE) {}
};
typedef CUnit2914FeatureC* PCUNIT2914FEATUREC;
