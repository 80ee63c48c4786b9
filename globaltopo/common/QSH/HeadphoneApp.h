// CHeadphoneApp: the virtualiser's engine, the block frame (CAudioApp) joined with the
// headphone filter (CHeadphoneFir), which renders each internal block into the first two
// outputs.
#pragma once
#include "AudioApp.h"
#include "HeadphoneFir.h"

class CHeadphoneApp : public CAudioApp {
public:
    // Allocates the engine (non-paged, no-execute, "QSHP", zeroed), initialises its filter
    // (room 1, angle code 29, crosstalk cancellation off) and formats it for 44100 Hz, six
    // inputs and two outputs. PASSIVE_LEVEL. Null when any of it fails.
    static CHeadphoneApp* Create();

    ~CHeadphoneApp();

    // The filter's work on one block: the two ears into the first two outputs, silence in
    // any others. DISPATCH_LEVEL or below.
    void Process(float** Out, LONG OutCount, float** In, LONG InCount, LONG Frames) override;
    void Clear() override;

    CHeadphoneFir& GetFir() { return m_Fir; }

private:
    CHeadphoneApp();

    CHeadphoneFir m_Fir;
};
