// CDspSrcX4: rate change by 4 (44.1 <-> 176.4 kHz, 48 <-> 192 kHz) with a 132-tap
// linear-phase low-pass at the higher rate: the by-2 design scaled to the factor 4.
#pragma once
#include "DspSrcIntegerRatio.h"

#define DSP_SRC_X4_TAPS 132

class CDspSrcDesign;

class CDspSrcX4 : public CDspSrcIntegerRatio {
public:
    // Copies the table from Design, or designs it when Design is null. PASSIVE_LEVEL
    // (the chain's Init).
    explicit CDspSrcX4(const CDspSrcDesign* Design = NULL);

    // Designs the DSP_SRC_X4_TAPS taps into Taps. PASSIVE_LEVEL.
    static void DesignTable(float* Taps);

private:
    float m_afTaps[DSP_SRC_X4_TAPS];
};
