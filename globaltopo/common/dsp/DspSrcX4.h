// CDspSrcX4: rate change by 4 (44.1 <-> 176.4 kHz, 48 <-> 192 kHz) with a 132-tap
// linear-phase low-pass at the higher rate: the by-2 design scaled to the factor 4.
#pragma once
#include "DspSrcIntegerRatio.h"

#define DSP_SRC_X4_TAPS 132

class CDspSrcX4 : public CDspSrcIntegerRatio {
public:
    CDspSrcX4();

private:
    float m_afTaps[DSP_SRC_X4_TAPS];
};
