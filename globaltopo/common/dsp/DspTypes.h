// Status codes, rounding modes and limits shared by the signal-processing library.
// Every primitive returns a DSP_STATUS: 0 on success, negative on a null pointer,
// a count below 1 or another argument it cannot use (the output is then untouched).
#pragma once
#include <wdm.h>

typedef int DSP_STATUS;

enum : DSP_STATUS {
    DSP_STS_NO_ERROR = 0,
    DSP_STS_SIZE_ERROR = -6,       // a count or length below 1
    DSP_STS_NULL_POINTER = -8,     // a required pointer is null
    DSP_STS_MEMORY_ERROR = -9,     // the pool could not supply the state
    DSP_STS_DIVIDE_BY_ZERO = -10,  // a divisor of zero
    DSP_STS_CONTEXT_ERROR = -13,   // a state or plan that was not built by its Init/Create
    DSP_STS_FACTOR_ERROR = -14,    // a sampling factor below 1
    DSP_STS_PHASE_ERROR = -15,     // a sampling phase outside 0..factor-1
    DSP_STS_FFT_ORDER_ERROR = -16, // an FFT order the library does not build
    DSP_STS_FFT_FLAG_ERROR = -17,  // an unknown FFT scaling flag
    DSP_STS_ROUND_MODE_ERROR = -18,
    DSP_STS_FFT_PATH_ERROR = -19, // FFT kernels this processor or plan cannot run
};

// Rounding of the float-to-integer conversions.
enum : int {
    DSP_ROUND_TOWARD_ZERO = 0,
    DSP_ROUND_NEAREST_EVEN = 1, // halves go to the even neighbour
    DSP_ROUND_NEAREST_AWAY = 2, // halves go away from zero
};

// The software processing handles at most this many channels on either side.
#define MAX_SOFTWARE_DSP_PROCESS_CHANNELS 8
