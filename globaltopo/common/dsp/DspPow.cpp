// DspPow: powers of 2 and 10 from table entries, computed in double and returned as float.
#include "DspPow.h"

#include <float.h>
#include <math.h>

namespace {

const double POW2_TABLE[16] = {
    1.0,   2.0,   4.0,    8.0,    16.0,   32.0,   64.0,    128.0,
    256.0, 512.0, 1024.0, 2048.0, 4096.0, 8192.0, 16384.0, 32768.0,
};

// Entry k of the table of 10^(k / 200), k = 0..200. Computed on demand from the C
// library's pow rather than kept in a shared table that would need filling once.
double Pow10Entry(LONG K) {
    return pow(10.0, (double)K / 200.0);
}

// Nearest integer, halves away from zero; the argument is finite and bounded.
LONG RoundHalfAway(double X) {
    return (LONG)(X < 0.0 ? -floor(-X + 0.5) : floor(X + 0.5));
}

// Beyond this many decades the result is 0 or infinite in float anyway; the loops stop
// there instead of running for as long as a hostile exponent asks.
const double MAX_DECADES = 64.0;
const double MAX_BINARY_EXPONENT = 1024.0;

float ToFloat(double Value) {
    if (Value > FLT_MAX) {
        return HUGE_VALF;
    }
    return (float)Value;
}

} // namespace

float DspPow(double Base, double Exponent) {
    if (!isfinite(Base) || !isfinite(Exponent)) {
        return 0.0f;
    }
    if (Base == 2.0) {
        if (Exponent > MAX_BINARY_EXPONENT) {
            Exponent = MAX_BINARY_EXPONENT;
        } else if (Exponent < -MAX_BINARY_EXPONENT) {
            Exponent = -MAX_BINARY_EXPONENT;
        }
        LONG n = RoundHalfAway(Exponent);
        if (n >= 0 && n <= 15) {
            return (float)POW2_TABLE[n];
        }
        return ToFloat(ldexp(1.0, n));
    }
    if (Base == 10.0) {
        if (Exponent > MAX_DECADES) {
            Exponent = MAX_DECADES;
        } else if (Exponent < -MAX_DECADES) {
            Exponent = -MAX_DECADES;
        }
        double whole = trunc(Exponent);
        LONG i = (LONG)whole;
        double result;
        if (Exponent >= 0.0) {
            result = Pow10Entry(RoundHalfAway((Exponent - whole) * 200.0));
            for (LONG k = 0; k < i; k++) {
                result *= 10.0;
            }
        } else {
            result = Pow10Entry(RoundHalfAway((Exponent - whole + 1.0) * 200.0));
            for (LONG k = 0; k < 1 - i; k++) {
                result /= 10.0;
            }
        }
        return ToFloat(result);
    }
    return 0.0f;
}
