// CDspSplit: the first stage of the conversion chain. It keeps the chain's formats in
// the caller's form, hands their float versions to its channel conversion, and holds
// in its channel buffers the converted input on its way to the resampler stages.
#pragma once
#include "DspSrcBase.h"
#include "ChannelConversion.h"

class CDspSplit : public CDspSrcBase {
public:
    CDspSplit();
    ~CDspSplit();

    // Creates and initialises the channel conversion, then allocates the channel
    // buffers. PASSIVE_LEVEL. FALSE on any failure (nothing stays allocated).
    BOOLEAN Init();

    // Keeps both formats, and passes their float versions to the channel conversion;
    // returns its answer. DISPATCH_LEVEL or below; no allocation.
    BOOLEAN SetFormat(WAVEFORMATEXTENSIBLE InFormat, WAVEFORMATEXTENSIBLE OutFormat);

    // Both state areas are 4 bytes: the split filters nothing.
    int GetUpStateSize() override { return 4; }
    int GetDownStateSize() override { return 4; }
    // The split takes its input through the chain's conversion, not here.
    BOOLEAN Process(int Channel, const float* Input, int* Count) override;
    void Reset() override { ZeroPositions(); }

    CChannelConversion* GetChannelConversion() const { return m_pChannelConversion; }

    // The float version of a format: tag (plain formats) or subformat (extensible)
    // IEEE float, 32 bits, block align and byte rate to match; float formats unchanged.
    static void MakeFloatFormat(WAVEFORMATEXTENSIBLE* Format);

private:
    WAVEFORMATEXTENSIBLE m_InFormat;
    WAVEFORMATEXTENSIBLE m_OutFormat;
    CChannelConversion* m_pChannelConversion;
};
