// The models behind the headphone filter's tables.
//
// Head: a rigid sphere of radius a (8.75 cm; 9.25 cm for the alternate set, the codes
// ending in 5 and 0) with the ears at either side, after the structural model of a
// spherical head: for a sound arriving at angle theta from an ear's axis the ear hears
// it through the head-shadow filter
//     S(w) = (1 + j alpha w / 2w0) / (1 + j w / 2w0),  w0 = c / a,
//     alpha(theta) = (1 + alphaMin / 2) + (1 - alphaMin / 2) cos(pi theta / thetaMin),
// with alphaMin = 0.1 and thetaMin = 150 degrees (a 6 dB lift of high frequencies facing
// the ear, 20 dB of shadow opposite it), delayed by the path round the sphere,
//     T(theta) = -(a / c) cos theta below 90 degrees, (a / c)(theta - pi / 2) above.
// Loudspeakers stand at ear height, at the room's listening distance: inputs 0 and 1 at
// plus and minus the angle code in degrees (left positive), the centre straight ahead,
// the surrounds at plus and minus 110 degrees. Each one is heard directly and through
// its six first-order reflections off the walls, floor and ceiling of a rectangular
// room (image sources), each reflection scaled by the walls' reflection coefficient and
// by distance. The sum is evaluated on a 4096-point frequency grid at 44100 Hz, turned
// into an impulse response, and its first 1024 taps kept (32 taps of lead, the last
// 64 faded out).
//
// Tail: what the head tables leave out, from 1024 taps on: noise, independent for each
// ear and table (a fixed generator), gently low-passed at 6 kHz (air), under an
// envelope falling by 60 dB in the room's reverberation time, at a level that puts the
// room's direct-to-reverberant ratio between the direct sound and the tail; faded in
// over 64 taps and out over the last 256. Code 31's tail is 20 % shorter-lived.
//
// Crosstalk canceller: for loudspeakers at plus and minus phi, the crosstalk R(w) is the
// far ear's path over the near ear's (the shadow filters' ratio and the extra delay round
// the head). Cancelling it takes the inverse of [[1, R], [R, 1]], whose recursive form
// 1 / (1 - R^2) [[1, -R], [-R, 1]] is a sum of ever weaker, ever later echoes. R is
// scaled by 0.75 first, which bounds the low-frequency lift of the difference signal at
// 12 dB and makes the echoes die out within the 256 taps: A = 1 / (1 - (bR)^2) and
// B = -bR / (1 - (bR)^2), 8 taps of lead, the last 32 faded out.
#include "HeadphoneModels.h"
#include "../dsp/DspSimd.h"
#include "../dsp/DspVector.h"

#include <math.h>

const LONG g_QshHeadCodes[QSH_HEAD_CODES] = {24, 25, 29, 30, 31, 34, 35, 39, 40};
const LONG g_QshCtcAngles[QSH_CTC_ANGLES] = {5, 10, 15, 20, 30};

namespace {

const double kPi = 3.14159265358979323846;
const double kRate = QSH_INTERNAL_RATE;
const double kSpeedOfSound = 343.0;
const double kAlphaMin = 0.1;
const double kThetaMin = 150.0 * kPi / 180.0;
const double kSmallHead = 0.0875;
const double kLargeHead = 0.0925;
const double kHeadLead = 32.0;  // taps before the earliest arrival
const LONG kHeadFade = 64;      // taps faded out at the end of a head filter
const double kHeadScale = 0.25; // the five loudspeakers and two ears sum to about unity
const LONG kTailFadeIn = 64;
const LONG kTailFadeOut = 256;
const double kTailLowPassHz = 6000.0;
const double kCtcRegularisation = 0.75;
const double kCtcLead = 8.0;
const LONG kCtcFade = 32;

struct ROOM_MODEL {
    double Size[3];     // length (ahead of the listener), width, height, metres
    double Listener[3]; // the centre of the head
    double Distance;    // listener to each loudspeaker
    double Reflection;  // of every wall, floor and ceiling
    double Rt60;        // seconds
    double DirectToReverberantDb;
};

const ROOM_MODEL kRooms[QSH_ROOMS] = {
    //  size              listener            distance reflection  RT60  DRR
    {{4.0, 3.5, 2.5}, {1.6, 1.75, 1.2}, 1.2, 0.60, 0.25, 6.0}, // room 1: small
    {{6.0, 5.0, 2.8}, {2.4, 2.50, 1.2}, 1.8, 0.70, 0.40, 3.0}, // room 2: medium
    {{9.0, 7.0, 3.2}, {3.6, 3.50, 1.2}, 2.5, 0.75, 0.60, 0.0}, // room 3: large
};

//                                                 kind:  0     1     2
const LONG kTailLengths[QSH_ROOMS][QSH_TAIL_KINDS] = {
    {3072, 3072, 6144}, {3072, 5120, 6144}, {7168, 7168, 6144}};

struct COMPLEX {
    double Re;
    double Im;
};

inline COMPLEX Mul(COMPLEX A, COMPLEX B) {
    return {A.Re * B.Re - A.Im * B.Im, A.Re * B.Im + A.Im * B.Re};
}

inline COMPLEX Div(COMPLEX A, COMPLEX B) {
    double d = B.Re * B.Re + B.Im * B.Im;
    return {(A.Re * B.Re + A.Im * B.Im) / d, (A.Im * B.Re - A.Re * B.Im) / d};
}

// The head-shadow filter at normalised frequency x = w / 2w0.
inline COMPLEX Shadow(double Alpha, double X) {
    return Div({1.0, Alpha * X}, {1.0, X});
}

double Alpha(double Theta) {
    return (1.0 + 0.5 * kAlphaMin) + (1.0 - 0.5 * kAlphaMin) * cos(kPi * Theta / kThetaMin);
}

// The extra path round a sphere of radius A to an ear at Theta from the sound, in
// seconds, counted from the nearest point of the sphere (so 0 facing the ear).
double EarDelay(double Theta, double A) {
    double t = Theta < 0.5 * kPi ? -A / kSpeedOfSound * cos(Theta)
                                 : A / kSpeedOfSound * (Theta - 0.5 * kPi);
    return t + A / kSpeedOfSound;
}

// Half a Hann window falling from 1 to 0 over Count taps ending at Taps[Count - 1].
void FadeOut(float* Taps, LONG Count) {
    for (LONG i = 0; i < Count; i++) {
        double w = 0.5 * (1.0 + cos(kPi * (double)(i + 1) / (double)Count));
        Taps[i] = (float)(Taps[i] * w);
    }
}

void FadeIn(float* Taps, LONG Count) {
    for (LONG i = 0; i < Count; i++) {
        double w = 0.5 * (1.0 - cos(kPi * (double)i / (double)Count));
        Taps[i] = (float)(Taps[i] * w);
    }
}

// One path from a source to an ear: Gain * S(w) * exp(-j w Delay), Delay in taps.
struct EAR_PATH {
    double Gain;
    double Alpha;
    COMPLEX Turn;  // exp(-j w Delay) from one bin to the next
    COMPLEX Phase; // at the current bin
};

// Adds the paths to the half spectrum in Spectrum (packed order, 4096 points at
// 44100 Hz). The paths are summed bin by bin: each path's phasor is its own recurrence,
// so the paths' chains run side by side instead of one after the other, and every bin
// still adds the paths in their order, as adding them one whole spectrum at a time would.
void AddPaths(float* Spectrum, EAR_PATH* Paths, LONG Count, double HeadRadius) {
    const LONG n = QSH_DESIGN_LENGTH;
    const double w0 = kSpeedOfSound / HeadRadius;
    for (LONG k = 0; k <= n / 2; k++) {
        const double x = 2.0 * kPi * (double)k * kRate / (double)n / (2.0 * w0);
        float* re = k == n / 2 ? &Spectrum[1] : &Spectrum[2 * k];
        float* im = k == 0 || k == n / 2 ? NULL : &Spectrum[2 * k + 1];
        // Summed in registers, not through the spectrum's memory.
        float sumRe = *re;
        float sumIm = im != NULL ? *im : 0.0f;
        for (LONG p = 0; p < Count; p++) {
            EAR_PATH& path = Paths[p];
            COMPLEX h = Mul(Shadow(path.Alpha, x), path.Phase);
            sumRe += (float)(path.Gain * h.Re);
            sumIm += (float)(path.Gain * h.Im);
            path.Phase = Mul(path.Phase, path.Turn);
            if ((k & 63) == 63) {
                // Keep the rotating phasor on the unit circle.
                double m = sqrt(path.Phase.Re * path.Phase.Re + path.Phase.Im * path.Phase.Im);
                path.Phase.Re /= m;
                path.Phase.Im /= m;
            }
        }
        *re = sumRe;
        if (im != NULL) {
            *im = sumIm;
        }
    }
}

// One ear's response to one loudspeaker in a room: the direct sound and the six
// first-order image sources, into Work as 4096 taps.
void DesignEar(const ROOM_MODEL& Room, double AzimuthDegrees, LONG Ear, double HeadRadius,
               PDSP_FFT_PLAN Plan, float* Work) {
    VectorZero(Work, QSH_DESIGN_LENGTH);
    const double az = AzimuthDegrees * kPi / 180.0;
    const double* l = Room.Listener;
    const double speaker[3] = {l[0] + Room.Distance * cos(az), l[1] + Room.Distance * sin(az),
                               l[2]};
    const double earSide = Ear == 0 ? 1.0 : -1.0; // the left ear looks along +y
    const double latest = (double)(QSH_HEAD_LENGTH - kHeadFade);
    EAR_PATH paths[7];
    LONG count = 0;
    for (LONG p = 0; p < 7; p++) {
        double source[3] = {speaker[0], speaker[1], speaker[2]};
        double gain = 1.0;
        if (p > 0) {
            LONG axis = (p - 1) / 2;
            source[axis] = (p & 1) ? -speaker[axis] : 2.0 * Room.Size[axis] - speaker[axis];
        }
        double v[3] = {source[0] - l[0], source[1] - l[1], source[2] - l[2]};
        double r = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (p > 0) {
            gain = Room.Reflection * Room.Distance / r;
        }
        double cosTheta = earSide * v[1] / r;
        cosTheta = cosTheta > 1.0 ? 1.0 : (cosTheta < -1.0 ? -1.0 : cosTheta);
        double theta = acos(cosTheta);
        double delay =
            kHeadLead + ((r - Room.Distance) / kSpeedOfSound + EarDelay(theta, HeadRadius)) * kRate;
        if (delay < latest) {
            const double step = -2.0 * kPi * delay / (double)QSH_DESIGN_LENGTH;
            paths[count++] = {gain, Alpha(theta), {cos(step), sin(step)}, {1.0, 0.0}};
        }
    }
    AddPaths(Work, paths, count, HeadRadius);
    RealFftInverseInPlace(Work, Plan, NULL);
}

// A fixed pseudo-random sequence (xorshift32) and roughly normal values from it.
ULONG NextRandom(ULONG* State) {
    ULONG x = *State;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *State = x;
    return x;
}

double NextNormal(ULONG* State) {
    double s = 0.0;
    for (int i = 0; i < 4; i++) {
        s += (double)(NextRandom(State) >> 8) / 16777216.0;
    }
    return (s - 2.0) * 1.7320508075688772; // unit variance
}

// A canceller spectrum (which = 0: A, 1: B) on the design grid.
void CancellerSpectrum(double Phi, LONG Which, float* Spectrum) {
    const LONG n = QSH_DESIGN_LENGTH;
    const double a = kSmallHead;
    const double w0 = kSpeedOfSound / a;
    const double nearAngle = 0.5 * kPi - Phi;
    const double farAngle = 0.5 * kPi + Phi;
    const double alphaNear = Alpha(nearAngle);
    const double alphaFar = Alpha(farAngle);
    const double extra = (EarDelay(farAngle, a) - EarDelay(nearAngle, a)) * kRate;
    const double b = kCtcRegularisation;
    for (LONG k = 0; k <= n / 2; k++) {
        double x = 2.0 * kPi * (double)k * kRate / (double)n / (2.0 * w0);
        double w = 2.0 * kPi * (double)k / (double)n;
        COMPLEX ratio = Div({1.0, alphaFar * x}, {1.0, alphaNear * x});
        COMPLEX r = Mul(ratio, {b * cos(w * extra), -b * sin(w * extra)});
        COMPLEX r2 = Mul(r, r);
        COMPLEX d = {1.0 - r2.Re, -r2.Im};
        COMPLEX h = Which == 0 ? Div({1.0, 0.0}, d) : Div({-r.Re, -r.Im}, d);
        h = Mul(h, {cos(w * kCtcLead), -sin(w * kCtcLead)});
        if (k == 0) {
            Spectrum[0] = (float)h.Re;
        } else if (k == n / 2) {
            Spectrum[1] = (float)h.Re;
        } else {
            Spectrum[2 * k] = (float)h.Re;
            Spectrum[2 * k + 1] = (float)h.Im;
        }
    }
}

} // namespace

LONG QshHeadCodeIndex(LONG Code) {
    for (LONG i = 0; i < QSH_HEAD_CODES; i++) {
        if (g_QshHeadCodes[i] == Code) {
            return i;
        }
    }
    return -1;
}

LONG QshTailKind(LONG Code) {
    switch (Code) {
    case 24:
    case 29:
    case 34:
    case 39:
        return 0;
    case 25:
    case 30:
    case 35:
    case 40:
        return 1;
    case 31:
        return 2;
    default:
        return -1;
    }
}

LONG QshTailLength(LONG Room, LONG Kind) {
    if (Room < 1 || Room > QSH_ROOMS || Kind < 0 || Kind >= QSH_TAIL_KINDS) {
        return 0;
    }
    return kTailLengths[Room - 1][Kind];
}

LONG QshCtcAngleIndex(LONG Degrees) {
    for (LONG i = 0; i < QSH_CTC_ANGLES; i++) {
        if (g_QshCtcAngles[i] == Degrees) {
            return i;
        }
    }
    return -1;
}

// Ten filters, one ear of one loudspeaker each, from the spherical head in the room.
BOOLEAN QshDesignHeadTable(LONG Room, LONG Code, PDSP_FFT_PLAN DesignPlan, float* Work,
                           float* Table) {
    if (Room < 1 || Room > QSH_ROOMS || QshHeadCodeIndex(Code) < 0 || DesignPlan == NULL ||
        Work == NULL || Table == NULL) {
        return FALSE;
    }
    const ROOM_MODEL& room = kRooms[Room - 1];
    const double head = QshTailKind(Code) == 1 ? kLargeHead : kSmallHead;
    const double azimuth[5] = {(double)Code, -(double)Code, 0.0, 110.0, -110.0};
    for (LONG k = 0; k < 5; k++) {
        for (LONG ear = 0; ear < 2; ear++) {
            DesignEar(room, azimuth[k], ear, head, DesignPlan, Work);
            float* filter = Table + (2 * k + ear) * QSH_HEAD_LENGTH;
            VectorMulConst(Work, (float)kHeadScale, filter, QSH_HEAD_LENGTH);
            FadeOut(filter + QSH_HEAD_LENGTH - kHeadFade, kHeadFade);
        }
    }
    return TRUE;
}

// Two decorrelated noise tails under the room's decay, after the head's 1024 taps.
BOOLEAN QshDesignTailTable(LONG Room, LONG Kind, float* Table) {
    const LONG length = QshTailLength(Room, Kind);
    if (length == 0 || Table == NULL) {
        return FALSE;
    }
    const ROOM_MODEL& room = kRooms[Room - 1];
    const double rt60 = room.Rt60 * (Kind == 2 ? 0.8 : 1.0);
    const double decayPerTap = pow(10.0, -3.0 / (kRate * rt60));
    const double start = pow(decayPerTap, (double)QSH_HEAD_LENGTH);
    // Energy of the envelope over the tail, for the level.
    double envelopeEnergy = 0.0;
    double e = start;
    for (LONG n = 0; n < length; n++) {
        envelopeEnergy += e * e;
        e *= decayPerTap;
    }
    const double level =
        kHeadScale * sqrt(pow(10.0, -room.DirectToReverberantDb / 10.0) / envelopeEnergy);
    const double smoothing = 1.0 - exp(-2.0 * kPi * kTailLowPassHz / kRate);
    for (LONG ear = 0; ear < QSH_TAIL_FILTERS; ear++) {
        float* filter = Table + ear * length;
        ULONG state = 0x2545F491u ^ (ULONG)(Room * 7919 + Kind * 104729 + ear * 1299709 + 1);
        // The low-pass takes the noise's power down; measure it to restore unit power.
        double y = 0.0;
        double power = 0.0;
        for (LONG n = 0; n < length; n++) {
            y += smoothing * (NextNormal(&state) - y);
            filter[n] = (float)y;
            power += y * y;
        }
        const double norm = level / sqrt(power / (double)length);
        e = start;
        for (LONG n = 0; n < length; n++) {
            filter[n] = (float)(filter[n] * norm * e);
            e *= decayPerTap;
        }
        FadeIn(filter, kTailFadeIn);
        FadeOut(filter + length - kTailFadeOut, kTailFadeOut);
    }
    return TRUE;
}

BOOLEAN QshDesignCanceller(LONG Degrees, PDSP_FFT_PLAN DesignPlan, float* Work, float* A,
                           float* B) {
    if (QshCtcAngleIndex(Degrees) < 0 || DesignPlan == NULL || Work == NULL || A == NULL ||
        B == NULL) {
        return FALSE;
    }
    const double phi = (double)Degrees * kPi / 180.0;
    float* tables[2] = {A, B};
    for (LONG which = 0; which < 2; which++) {
        CancellerSpectrum(phi, which, Work);
        RealFftInverseInPlace(Work, DesignPlan, NULL);
        VectorCopy(Work, tables[which], QSH_CTC_TAPS);
        FadeOut(tables[which] + QSH_CTC_TAPS - kCtcFade, kCtcFade);
    }
    return TRUE;
}

void QshTransformPartitions(PDSP_FFT_PLAN Plan, const float* Taps, LONG Length, float* Spectra) {
    for (LONG p = 0; p < Length / QSH_PARTITION; p++) {
        float* s = Spectra + p * QSH_SPECTRUM;
        VectorCopy(Taps + p * QSH_PARTITION, s, QSH_PARTITION);
        VectorZero(s + QSH_PARTITION, QSH_SPECTRUM - QSH_PARTITION);
        RealFftForwardInPlace(s, Plan, NULL);
        QshPackedToSplit(s);
    }
}

void QshPackedToSplit(float* Spectrum) {
    for (LONG g = 0; g < QSH_SPECTRUM; g += 8) {
        float* v = Spectrum + g;
#if DSP_SIMD_SSE
        __m128 a = _mm_loadu_ps(v);
        __m128 b = _mm_loadu_ps(v + 4);
        _mm_storeu_ps(v, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(v + 4, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
#else
        float t[8];
        for (int k = 0; k < 4; k++) {
            t[k] = v[2 * k];
            t[4 + k] = v[2 * k + 1];
        }
        for (int k = 0; k < 8; k++) {
            v[k] = t[k];
        }
#endif
    }
}

void QshSplitToPacked(float* Spectrum) {
    for (LONG g = 0; g < QSH_SPECTRUM; g += 8) {
        float* v = Spectrum + g;
#if DSP_SIMD_SSE
        __m128 re = _mm_loadu_ps(v);
        __m128 im = _mm_loadu_ps(v + 4);
        _mm_storeu_ps(v, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(v + 4, _mm_unpackhi_ps(re, im));
#else
        float t[8];
        for (int k = 0; k < 4; k++) {
            t[2 * k] = v[k];
            t[2 * k + 1] = v[4 + k];
        }
        for (int k = 0; k < 8; k++) {
            v[k] = t[k];
        }
#endif
    }
}
