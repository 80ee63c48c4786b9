// CDspSrcX2: the by-2 stage and its filter design.
#include "DspSrcX2.h"
#include "DspSrcDesign.h"

// The design, at the higher rate: half magnitude at 0.2565 of the rate puts 0.68 at a
// quarter (the lower rate's Nyquist frequency); a window for 80 dB keeps the pass band
// flat to 0.003 dB up to 0.22 and the stop band 80 dB down from 0.3.
static const double X2_CUTOFF = 0.2565;
static const double X2_ATTENUATION_DB = 80.0;

void CDspSrcX2::DesignTable(float* Taps) {
    DesignTaps(Taps, DSP_SRC_X2_TAPS, X2_CUTOFF, X2_ATTENUATION_DB);
}

CDspSrcX2::CDspSrcX2(const CDspSrcDesign* Design)
    : CDspSrcIntegerRatio(2, m_afTaps, DSP_SRC_X2_TAPS) {
    TakeTaps(Design != NULL ? Design->GetX2Taps() : NULL, DesignTable);
}
