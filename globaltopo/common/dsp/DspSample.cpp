// Zero-stuffing and decimation: the plain building blocks of multi-rate processing.
#include "DspSample.h"

// Dst must hold Length * Factor floats. For example, with Factor 3, *Phase 1 and Src {a, b}, the
// output is {0, a, 0, 0, b, 0} and *DstLength is 6.
DSP_STATUS VectorSampleUp(const float* Src, int Length, float* Dst, int* DstLength, int Factor,
                          int* Phase) {
    if (Src == NULL || Dst == NULL || DstLength == NULL || Phase == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Length < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    if (Factor < 1) {
        return DSP_STS_FACTOR_ERROR;
    }
    int phase = *Phase;
    if (phase < 0 || phase >= Factor) {
        return DSP_STS_PHASE_ERROR;
    }
    for (int i = 0; i < Length; i++) {
        // The product is formed in SIZE_T, so the offset of a group does not overflow int
        // arithmetic.
        float* group = Dst + (SIZE_T)i * Factor;
        for (int k = 0; k < Factor; k++) {
            group[k] = 0.0f;
        }
        group[phase] = Src[i];
    }
    *DstLength = Length * Factor;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorSampleDown(const float* Src, int Length, float* Dst, int* DstLength, int Factor,
                            int* Phase) {
    if (Src == NULL || Dst == NULL || DstLength == NULL || Phase == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Length < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    if (Factor < 1) {
        return DSP_STS_FACTOR_ERROR;
    }
    int phase = *Phase;
    if (phase < 0 || phase >= Factor) {
        return DSP_STS_PHASE_ERROR;
    }
    int count = 0;
    // Dst needs room for every index phase, phase + Factor, and so on below Length.
    int i = phase;
    for (; i < Length; i += Factor) {
        Dst[count++] = Src[i];
    }
    *DstLength = count;
    // The next kept sample lies i - Length into the following block.
    *Phase = i - Length;
    return DSP_STS_NO_ERROR;
}
