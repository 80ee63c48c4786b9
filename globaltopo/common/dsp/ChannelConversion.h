// CChannelConversion: the channel side of the conversion chain's split stage. It
// keeps the float versions of the chain's input and output formats and maps the
// input channels onto the output channels of each block of per-channel samples.
#pragma once
#include "DspPoolObject.h"
#include "DspTypes.h"

#include <mmreg.h>

class CChannelConversion : public CDspPoolObject {
public:
    CChannelConversion();
    ~CChannelConversion() {}

    CChannelConversion(const CChannelConversion&) = delete;
    CChannelConversion& operator=(const CChannelConversion&) = delete;

    // FALSE when already initialised; otherwise marks the object initialised. Any IRQL.
    BOOLEAN Init();

    // Keeps both formats when both are IEEE float with at most 8 channels; otherwise
    // prints why and returns FALSE, keeping the previous ones. DISPATCH_LEVEL or below.
    BOOLEAN SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat);

    // Fills output channels from the input channels, in place, for Frames samples at
    // Planes[c]: output c takes input c; a mono input feeds every output; a mono output
    // from several inputs takes the mean of the first two; other missing outputs are
    // silent and extra inputs are dropped. Any IRQL; no allocation.
    void Map(float* const* Planes, int Frames) const;

    int GetInputChannels() const { return m_InFormat.Format.nChannels; }
    int GetOutputChannels() const { return m_OutFormat.Format.nChannels; }

private:
    WAVEFORMATEXTENSIBLE m_InFormat;
    WAVEFORMATEXTENSIBLE m_OutFormat;
    BOOLEAN m_bInitialized;
};
