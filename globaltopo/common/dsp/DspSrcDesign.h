// CDspSrcDesign: the coefficient tables of the conversion chain's resampler stages,
// designed once and copied into each chain that is set up afterwards. The designs
// depend only on the constants kept beside each stage, never on the stream or the
// device, so the driver keeps a single one, shared by everyone who holds a reference
// (Acquire/Release): the wave miniports that copy it into their pins' chains, and the
// stream engines, whose reference keeps it through a wave filter's re-creation (an
// output-type change, a jack unplugged and plugged again) instead of designing the
// same tables again for the new miniport.
#pragma once
#include "DspPoolObject.h"
#include "DspSrc147To160.h"
#include "DspSrcX2.h"
#include "DspSrcX4.h"

// Pool tag of the kept designs: "SRCD" in memory.
#define DSP_SRC_DESIGN_TAG 'DCRS'

class CDspSrcDesign : public CDspPoolObject {
public:
    // The driver's design with a reference added, designed here when nobody holds it.
    // PASSIVE_LEVEL (a design is a few milliseconds of arithmetic). Null when the pool
    // has no room; the chains then design their own tables.
    static const CDspSrcDesign* Acquire();
    // Drops a reference Acquire gave (null is ignored); the last one frees the design.
    // PASSIVE_LEVEL.
    static void Release(const CDspSrcDesign* Design);

    // Designs every table. PASSIVE_LEVEL. Acquire is how the driver gets one; a test
    // may make its own.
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
