// CDspSrcX4: the by-4 stage and its filter design.
#include "DspSrcX4.h"
#include "DspSrcDesign.h"

// The by-2 design at half the frequencies and twice the length: 0.68 at an eighth of
// the rate, flat to 0.11, 80 dB down from 0.15.
static const double X4_CUTOFF = 0.2565 / 2.0;
static const double X4_ATTENUATION_DB = 80.0;

void CDspSrcX4::DesignTable(float* Taps) {
    DesignTaps(Taps, DSP_SRC_X4_TAPS, X4_CUTOFF, X4_ATTENUATION_DB);
}

CDspSrcX4::CDspSrcX4(const CDspSrcDesign* Design)
    : CDspSrcIntegerRatio(4, m_afTaps, DSP_SRC_X4_TAPS) {
    TakeTaps(Design != NULL ? Design->GetX4Taps() : NULL, DesignTable);
}
