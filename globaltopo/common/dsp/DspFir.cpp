// FIR states. Every rate combination runs the same kernel: the taps are regrouped at
// Init into one dense sub-filter per output of an iteration (polyphase form), stored
// reversed, so that each output is one forward dot product over a history window kept
// twice in a row (no wrap inside the window).
#include "DspFir.h"
#include "DspMemory.h"
#include "DspVector.h"

typedef struct _DSP_FIR_STATE {
    ULONG Magic;
    int Length;
    int Up;
    int UpPhase;
    int Down;
    int DownPhase;
    int Span;         // history samples that one output reads
    int HistoryIndex; // the oldest sample of the window, and the next slot to write
    void* Block;      // made by FirCreate: the block that FirFree gives back; else null
    float* Rows;      // Up rows of Span taps, each reversed (oldest sample first)
    float* History;   // 2 * Span floats: every sample at its slot and at slot + Span
} DSP_FIR_STATE;

namespace {

const ULONG FIR_STATE_MAGIC = 'rifD';
const SIZE_T FIR_ALIGNMENT = 16;

// Largest Length, Up and Down the library accepts: far beyond any filter of the
// driver, and small enough that no size computation can overflow.
const int FIR_MAX_LENGTH = 1 << 16;
const int FIR_MAX_FACTOR = 1 << 10;

int SpanOf(int Length, int Up, int Down) {
    return Down + (Length + Up - 2) / Up;
}

SIZE_T HeaderBytes() {
    return (sizeof(DSP_FIR_STATE) + FIR_ALIGNMENT - 1) & ~(FIR_ALIGNMENT - 1);
}

SIZE_T StateBytes(int Length, int Up, int Down) {
    SIZE_T span = (SIZE_T)SpanOf(Length, Up, Down);
    // Slack for aligning the caller's buffer.
    return FIR_ALIGNMENT + HeaderBytes() + ((SIZE_T)Up * span + 2 * span) * sizeof(float);
}

bool ValidShape(int Length, int Up, int Down) {
    return Length >= 1 && Length <= FIR_MAX_LENGTH && Up >= 1 && Up <= FIR_MAX_FACTOR &&
           Down >= 1 && Down <= FIR_MAX_FACTOR;
}

// Lays the state out in Buffer and regroups the taps: tap t contributes to output r of
// an iteration when its zero-stuffed input position falls on a real sample, which is
// then d samples before the newest input of the iteration.
PDSP_FIR_STATE Build(const float* Taps, int Length, int Up, int UpPhase, int Down, int DownPhase,
                     UCHAR* Buffer) {
    ULONG_PTR address = ((ULONG_PTR)Buffer + FIR_ALIGNMENT - 1) & ~(ULONG_PTR)(FIR_ALIGNMENT - 1);
    PDSP_FIR_STATE s = (PDSP_FIR_STATE)address;
    s->Magic = FIR_STATE_MAGIC;
    s->Length = Length;
    s->Up = Up;
    s->UpPhase = UpPhase;
    s->Down = Down;
    s->DownPhase = DownPhase;
    s->Span = SpanOf(Length, Up, Down);
    s->HistoryIndex = 0;
    s->Block = NULL;
    s->Rows = (float*)(address + HeaderBytes());
    s->History = s->Rows + (SIZE_T)Up * s->Span;
    RtlZeroMemory(s->Rows, (SIZE_T)Up * s->Span * sizeof(float));
    RtlZeroMemory(s->History, 2 * (SIZE_T)s->Span * sizeof(float));
    for (int r = 0; r < Up; r++) {
        float* row = s->Rows + (SIZE_T)r * s->Span;
        for (int t = 0; t < Length; t++) {
            int position = r * Down + DownPhase - UpPhase - t;
            if (((position % Up) + Up) % Up != 0) {
                continue;
            }
            int d = Down - 1 - position / Up;
            // Reversed: the window is read oldest first.
            row[s->Span - 1 - d] += Taps[t];
        }
    }
    return s;
}

bool IsState(PDSP_FIR_STATE State) {
    return State != NULL && State->Magic == FIR_STATE_MAGIC;
}

} // namespace

DSP_STATUS FirMultiRateGetStateSize(int Length, int Up, int Down, int* Bytes) {
    if (Bytes == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Length < 1 || Length > FIR_MAX_LENGTH) {
        return DSP_STS_SIZE_ERROR;
    }
    if (!ValidShape(Length, Up, Down)) {
        return DSP_STS_FACTOR_ERROR;
    }
    *Bytes = (int)StateBytes(Length, Up, Down);
    return DSP_STS_NO_ERROR;
}

DSP_STATUS FirGetStateSize(int Length, int* Bytes) {
    return FirMultiRateGetStateSize(Length, 1, 1, Bytes);
}

DSP_STATUS FirMultiRateInit(PDSP_FIR_STATE* State, const float* Taps, int Length, int Up,
                            int UpPhase, int Down, int DownPhase, const float* Delay,
                            UCHAR* Buffer) {
    if (State == NULL || Taps == NULL || Buffer == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Length < 1 || Length > FIR_MAX_LENGTH) {
        return DSP_STS_SIZE_ERROR;
    }
    if (!ValidShape(Length, Up, Down)) {
        return DSP_STS_FACTOR_ERROR;
    }
    if (UpPhase < 0 || UpPhase >= Up || DownPhase < 0 || DownPhase >= Down) {
        return DSP_STS_PHASE_ERROR;
    }
    if (Delay != NULL && (Up != 1 || Down != 1)) {
        return DSP_STS_CONTEXT_ERROR;
    }
    PDSP_FIR_STATE s = Build(Taps, Length, Up, UpPhase, Down, DownPhase, Buffer);
    if (Delay != NULL) {
        // Single rate: the span is the length, and slot j (1 <= j < Length) holds the
        // input j places from the oldest; the first push lands in slot 0.
        for (int j = 1; j < Length; j++) {
            s->History[j] = Delay[j];
            s->History[j + Length] = Delay[j];
        }
    }
    *State = s;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS FirInit(PDSP_FIR_STATE* State, const float* Taps, int Length, const float* Delay,
                   UCHAR* Buffer) {
    return FirMultiRateInit(State, Taps, Length, 1, 0, 1, 0, Delay, Buffer);
}

DSP_STATUS FirFilter(const float* Src, float* Dst, int Iterations, PDSP_FIR_STATE State) {
    if (Src == NULL || Dst == NULL || State == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Iterations < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    if (!IsState(State)) {
        return DSP_STS_CONTEXT_ERROR;
    }
    const int span = State->Span;
    const int up = State->Up;
    const int down = State->Down;
    float* history = State->History;
    int index = State->HistoryIndex;
    for (int i = 0; i < Iterations; i++) {
        const float* in = Src + (SIZE_T)i * down;
        float* out = Dst + (SIZE_T)i * up;
        for (int k = 0; k < down; k++) {
            float x = in[k];
            history[index] = x;
            history[index + span] = x;
            if (++index == span) {
                index = 0;
            }
        }
        const float* window = history + index;
        for (int r = 0; r < up; r++) {
            out[r] = DspDotProduct(State->Rows + (SIZE_T)r * span, window, span);
        }
    }
    State->HistoryIndex = index;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS FirCreate(PDSP_FIR_STATE* State, const float* Taps, int Length, const float* Delay) {
    if (State == NULL || Taps == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    int bytes = 0;
    DSP_STATUS status = FirGetStateSize(Length, &bytes);
    if (status != DSP_STS_NO_ERROR) {
        return status;
    }
    UCHAR* buffer = (UCHAR*)DspMemoryAllocate((SIZE_T)bytes);
    if (buffer == NULL) {
        return DSP_STS_MEMORY_ERROR;
    }
    PDSP_FIR_STATE s = NULL;
    status = FirInit(&s, Taps, Length, Delay, buffer);
    if (status != DSP_STS_NO_ERROR) {
        DspMemoryFree(buffer);
        return status;
    }
    // The state may sit a few bytes into the block: keep the block's own address.
    s->Block = buffer;
    *State = s;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS FirFree(PDSP_FIR_STATE State) {
    if (State == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (!IsState(State) || State->Block == NULL) {
        return DSP_STS_CONTEXT_ERROR;
    }
    void* block = State->Block;
    State->Magic = 0;
    DspMemoryFree(block);
    return DSP_STS_NO_ERROR;
}

DSP_STATUS FirFilterOneDirect(float X, float* Y, const float* Taps, int Length, float* Delay,
                              int* Index) {
    if (Y == NULL || Taps == NULL || Delay == NULL || Index == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Length < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    int index = *Index;
    if (index < 0 || index >= Length) {
        return DSP_STS_CONTEXT_ERROR;
    }
    Delay[index] = X;
    Delay[index + Length] = X;
    // x[n - k] sits at index + Length - k: one contiguous run, read backwards.
    const float* newest = Delay + index + Length;
    float y = 0.0f;
    for (int k = 0; k < Length; k++) {
        y += Taps[k] * newest[-k];
    }
    *Y = y;
    *Index = (index + 1 == Length) ? 0 : index + 1;
    return DSP_STS_NO_ERROR;
}
