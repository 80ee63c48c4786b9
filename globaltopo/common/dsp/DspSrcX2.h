// CDspSrcX2: rate change by 2 (44.1 <-> 88.2 kHz, 48 <-> 96 kHz, 88.2 <-> 176.4 kHz,
// 96 <-> 192 kHz) with a 66-tap linear-phase low-pass at the higher rate.
#pragma once
#include "DspSrcIntegerRatio.h"

#define DSP_SRC_X2_TAPS 66

class CDspSrcDesign;

class CDspSrcX2 : public CDspSrcIntegerRatio {
public:
    // Copies the table from Design, or designs it when Design is null. PASSIVE_LEVEL
    // (the chain's Init).
    explicit CDspSrcX2(const CDspSrcDesign* Design = NULL);

    // Designs the DSP_SRC_X2_TAPS taps into Taps. PASSIVE_LEVEL.
    static void DesignTable(float* Taps);

private:
    float m_afTaps[DSP_SRC_X2_TAPS];
};
