// IIR filters: transposed direct form II with double-precision coefficients and
// state, so that high orders and poles near the unit circle keep their accuracy.
#include "DspIir.h"
#include "DspMemory.h"

// One block from DspMemoryAllocate holds this header, rounded up to 16 bytes, then B, A and Z with
// Order + 1 doubles each. Only the first Order entries of Z are ever read.
typedef struct _DSP_IIR_STATE {
    ULONG Magic;
    int Order;
    double* B; // Order + 1 feed-forward coefficients, divided by a0
    double* A; // Order + 1 feedback coefficients, divided by a0 (A[0] is 1)
    double* Z; // Order state values
} DSP_IIR_STATE;

namespace {
// IirFilter and IirFree refuse a state that does not carry this value, and IirFree clears it
// before releasing the block.
const ULONG IIR_STATE_MAGIC = 'riiD';
const int IIR_MAX_ORDER = 64;
} // namespace

DSP_STATUS IirCreate(PDSP_IIR_STATE* State, const float* Taps, int Order, const float* Delay) {
    if (State == NULL || Taps == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Order < 0 || Order > IIR_MAX_ORDER) {
        return DSP_STS_SIZE_ERROR;
    }
    // Taps holds b0..bOrder and then a0..aOrder, so the feedback half starts at Order + 1. At
    // Order 0, Taps is {b0, a0} and the filter is the gain b0 / a0.
    const float* a = Taps + Order + 1;
    if (a[0] == 0.0f) {
        return DSP_STS_DIVIDE_BY_ZERO;
    }
    // B, A and Z each take Order + 1 doubles. Order 2, for example, gives 9 doubles after the
    // header.
    SIZE_T values = 3 * (SIZE_T)(Order + 1);
    // Rounds the header up to a multiple of 16 so the double arrays start aligned. A 20-byte
    // struct becomes 32.
    SIZE_T header = (sizeof(DSP_IIR_STATE) + 15) & ~(SIZE_T)15;
    UCHAR* block = (UCHAR*)DspMemoryAllocate(header + values * sizeof(double));
    if (block == NULL) {
        return DSP_STS_MEMORY_ERROR;
    }
    PDSP_IIR_STATE s = (PDSP_IIR_STATE)block;
    s->Magic = IIR_STATE_MAGIC;
    s->Order = Order;
    s->B = (double*)(block + header);
    s->A = s->B + Order + 1;
    s->Z = s->A + Order + 1;
    // Every coefficient is divided in double precision by the same a0, so A[0] comes out as
    // exactly 1.
    double a0 = a[0];
    for (int k = 0; k <= Order; k++) {
        s->B[k] = Taps[k] / a0;
        s->A[k] = a[k] / a0;
        // Delay is read only for k < Order. The extra slot Z[Order] is zeroed and never read.
        s->Z[k] = (Delay != NULL && k < Order) ? Delay[k] : 0.0;
    }
    *State = s;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS IirFilter(const float* Src, float* Dst, int N, PDSP_IIR_STATE State) {
    if (Src == NULL || Dst == NULL || State == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    if (State->Magic != IIR_STATE_MAGIC) {
        return DSP_STS_CONTEXT_ERROR;
    }
    const int order = State->Order;
    const double* b = State->B;
    const double* a = State->A;
    double* z = State->Z;
    for (int n = 0; n < N; n++) {
        double x = Src[n];
        // In transposed direct form II the output is b0 x plus the first state value. With no
        // state (Order 0) it is just b0 x.
        double y = b[0] * x + (order > 0 ? z[0] : 0.0);
        // Updating in ascending k reads z[k] before it is overwritten in the next step. A
        // descending loop would use the new values instead of the old ones.
        for (int k = 1; k < order; k++) {
            z[k - 1] = b[k] * x - a[k] * y + z[k];
        }
        if (order > 0) {
            // The last state value has no later term to add.
            z[order - 1] = b[order] * x - a[order] * y;
        }
        // Only the output is narrowed to float. The state keeps double precision from call to
        // call.
        Dst[n] = (float)y;
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS IirFree(PDSP_IIR_STATE State) {
    if (State == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (State->Magic != IIR_STATE_MAGIC) {
        return DSP_STS_CONTEXT_ERROR;
    }
    State->Magic = 0;
    DspMemoryFree(State);
    return DSP_STS_NO_ERROR;
}
