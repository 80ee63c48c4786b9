// DspPow: the power function with which the software level controls turn decibels
// into gains (base 10, exponent dB / 20). Tables of 2^0..2^15 and of 10^(k/200) for
// k = 0..200 serve bases 2 and 10; any other base gives 0. Any IRQL; no allocation.
#pragma once
#include "DspTypes.h"

// base 2: 2 to the exponent rounded to an integer (halves away from zero), from the
// table for 0..15 and exact beyond it. base 10: 10^i (i the exponent's integer part)
// times the table entry for the fraction rounded to 1/200. A non-finite base or
// exponent gives 0, as does any other base.
float DspPow(double Base, double Exponent);
