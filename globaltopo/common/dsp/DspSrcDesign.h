// CDspSrcDesign: the coefficient tables of the conversion chain's resampler stages,
// designed once and copied into each chain that an owner sets up afterwards. The
// designs depend only on the constants kept beside each stage, never on the stream, so
// an owner that opens many chains (a wave miniport opening a pin after another) keeps
// one of these instead of designing the same tables at every open.
#pragma once
#include "DspPoolObject.h"
#include "DspSrc147To160.h"
#include "DspSrcX2.h"
#include "DspSrcX4.h"

// Pool tag of the kept designs: "SRCD" in memory.
#define DSP_SRC_DESIGN_TAG 'DCRS'

class CDspSrcDesign : public CDspPoolObject {
public:
    // Designs every table. PASSIVE_LEVEL (a few milliseconds of arithmetic).
    CDspSrcDesign();

    CDspSrcDesign(const CDspSrcDesign&) = delete;
    CDspSrcDesign& operator=(const CDspSrcDesign&) = delete;

    // Read-only once constructed, so any number of chains may copy from it at once.
    const float* GetX2Taps() const { return m_afX2Taps; }
    const float* GetX4Taps() const { return m_afX4Taps; }
    const float* GetUpTable() const { return &m_afUpTable[0][0]; }
    const float* GetDownTable() const { return &m_afDownTable[0][0]; }

private:
    float m_afX2Taps[DSP_SRC_X2_TAPS];
    float m_afX4Taps[DSP_SRC_X4_TAPS];
    float m_afUpTable[DSP_SRC_147_UP_PHASES][DSP_SRC_147_UP_TAPS];
    float m_afDownTable[DSP_SRC_147_DOWN_PHASES][DSP_SRC_147_DOWN_TAPS];
};
