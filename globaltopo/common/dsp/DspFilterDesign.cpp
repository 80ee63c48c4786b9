// Window-method filter design. Double precision throughout; the results are rounded
// to float only when they are stored.
#include "DspFilterDesign.h"

#include <math.h>

namespace {
const double DESIGN_PI = 3.14159265358979323846;

volatile LONG g_lDesigns = 0;

// sin(pi x) / (pi x).
double Sinc(double X) {
    if (fabs(X) < 1e-12) {
        return 1.0;
    }
    // Exact zeros at the other integers, so that a Nyquist-band kernel sampled on the
    // input grid is exactly a unit impulse.
    if (X == floor(X)) {
        return 0.0;
    }
    return sin(DESIGN_PI * X) / (DESIGN_PI * X);
}
} // namespace

double DspBesselI0(double X) {
    // sum over k of ((x/2)^k / k!)^2; the terms fall fast for the betas of audio filters.
    double sum = 1.0;
    double term = 1.0;
    double half = X / 2.0;
    for (int k = 1; k < 200; k++) {
        term *= half / k;
        double t2 = term * term;
        sum += t2;
        if (t2 < sum * 1e-17) {
            break;
        }
    }
    return sum;
}

double DspKaiserWindow(double Position, double Beta) {
    if (Position < -1.0 || Position > 1.0) {
        return 0.0;
    }
    return DspBesselI0(Beta * sqrt(1.0 - Position * Position)) / DspBesselI0(Beta);
}

double DspKaiserBeta(double AttenuationDb) {
    if (AttenuationDb > 50.0) {
        return 0.1102 * (AttenuationDb - 8.7);
    }
    if (AttenuationDb >= 21.0) {
        return 0.5842 * pow(AttenuationDb - 21.0, 0.4) + 0.07886 * (AttenuationDb - 21.0);
    }
    return 0.0;
}

LONG DspFilterDesignCount() {
    return InterlockedCompareExchange(&g_lDesigns, 0, 0);
}

void DspDesignLowPass(float* Taps, int Length, double Cutoff, double Beta, double DcGain) {
    InterlockedIncrement(&g_lDesigns);
    double centre = (Length - 1) / 2.0;
    double halfSpan = (Length + 1) / 2.0; // the window reaches zero one step past the ends
    double sum = 0.0;
    for (int k = 0; k < Length; k++) {
        double t = k - centre;
        double h = 2.0 * Cutoff * Sinc(2.0 * Cutoff * t) * DspKaiserWindow(t / halfSpan, Beta);
        Taps[k] = (float)h;
        sum += h;
    }
    double scale = DcGain / sum;
    for (int k = 0; k < Length; k++) {
        Taps[k] = (float)(Taps[k] * scale);
    }
}

void DspDesignPolyphase(float* Table, int Phases, int Taps, int Delay, double HalfWidth,
                        double Cutoff, double Beta) {
    InterlockedIncrement(&g_lDesigns);
    for (int p = 0; p < Phases; p++) {
        float* row = Table + (SIZE_T)p * Taps;
        double sum = 0.0;
        for (int pass = 0; pass < 2; pass++) {
            for (int k = 0; k < Taps; k++) {
                double t = k - Delay + (double)p / Phases;
                double h =
                    2.0 * Cutoff * Sinc(2.0 * Cutoff * t) * DspKaiserWindow(t / HalfWidth, Beta);
                if (pass == 0) {
                    sum += h;
                } else {
                    row[k] = (float)(h / sum);
                }
            }
        }
    }
}

double DspMagnitudeResponse(const float* Taps, int Length, double Frequency) {
    double re = 0.0;
    double im = 0.0;
    for (int k = 0; k < Length; k++) {
        double angle = -2.0 * DESIGN_PI * Frequency * k;
        re += Taps[k] * cos(angle);
        im += Taps[k] * sin(angle);
    }
    return sqrt(re * re + im * im);
}
