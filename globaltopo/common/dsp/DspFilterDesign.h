// Filter design by the window method: Kaiser-windowed sinc low-pass filters and
// polyphase interpolation tables. The resampler stages compute their coefficient
// tables with these when their buffers are allocated (PASSIVE_LEVEL), so every
// coefficient traces back to a few design parameters kept beside each stage.
#pragma once
#include "DspTypes.h"

// The zeroth-order modified Bessel function of the first kind, by its power series.
double DspBesselI0(double X);

// The Kaiser window at Position in [-1, 1] (0 outside), normalised to 1 at the centre.
double DspKaiserWindow(double Position, double Beta);

// Kaiser's estimate of the window parameter for a stop band Attenuation dB down.
double DspKaiserBeta(double AttenuationDb);

// A linear-phase low-pass filter of Length taps: sinc with cut-off Cutoff (a fraction
// of the sampling rate, below 0.5) under a Kaiser window, centred at (Length - 1) / 2
// and scaled so that its taps sum to DcGain.
void DspDesignLowPass(float* Taps, int Length, double Cutoff, double Beta, double DcGain);

// A polyphase interpolation table: Phases rows of Taps taps; row p, tap k holds the
// windowed-sinc kernel at k - Delay + p / Phases input samples (the kernel spans
// HalfWidth input samples each side, its cut-off is Cutoff of the input rate), so
// that sum over k of row[k] * x[n - k] estimates x at n - Delay + p / Phases. Each row
// is scaled to sum to 1.0.
void DspDesignPolyphase(float* Table, int Phases, int Taps, int Delay, double HalfWidth,
                        double Cutoff, double Beta);

// Filters and tables designed so far by the two routines above, since the driver
// loaded: what a kept design saves shows here. Any IRQL.
LONG DspFilterDesignCount();

// |H(f)| of a filter of Length taps at Frequency (a fraction of its sampling rate).
double DspMagnitudeResponse(const float* Taps, int Length, double Frequency);
