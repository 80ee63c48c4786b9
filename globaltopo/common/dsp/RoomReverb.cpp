// CRoomReverb: preset handling and the network, one block at a time.
#include "RoomReverb.h"
#include "DspSimd.h"

#include <math.h>

namespace {

const LONG kPresetOfSlot[REVERB_PRESET_SLOTS] = {0, 1, 2, 16, 17};

LONG SlotOf(LONG Preset) {
    for (LONG s = 0; s < REVERB_PRESET_SLOTS; s++) {
        if (kPresetOfSlot[s] == Preset) {
            return s;
        }
    }
    return -1;
}

// Indices of the source block and of the output windows.
enum {
    SRC_LEFT,
    SRC_RIGHT,
    SRC_CENTRE,
    SRC_SURROUND_LEFT,
    SRC_SURROUND_RIGHT,
    SRC_BACK_LEFT,
    SRC_BACK_RIGHT
};
enum { WIN_SUM_LEFT, WIN_SUM_RIGHT, WIN_C, WIN_V, WIN_W, WIN_BL, WIN_BR, WIN_X, WIN_Y };

// The five signals of each output, in the order of its fifteen weights.
const LONG kOutputSignals[2][5] = {
    {WIN_SUM_LEFT, WIN_C, WIN_V, WIN_BL, WIN_X},
    {WIN_SUM_RIGHT, WIN_C, WIN_W, WIN_BR, WIN_Y},
};

// Dst[i] = W * Src[i].
inline void Scale(float* Dst, const float* Src, float W, LONG N) {
    LONG i = 0;
#if DSP_SIMD_SSE
    const __m128 w = _mm_set1_ps(W);
    for (; i + 4 <= N; i += 4) {
        _mm_storeu_ps(Dst + i, _mm_mul_ps(w, _mm_loadu_ps(Src + i)));
    }
#endif
    for (; i < N; i++) {
        Dst[i] = W * Src[i];
    }
}

// Out[t] = sum over j = 1..Count of W[j - 1] * In[t - Step * j], t = 0..N-1: a sparse FIR
// whose taps lie Step frames apart. Sixteen outputs stay in registers across all taps
// and are stored once, so the loop runs on loads, multiplies and adds alone; taking the
// taps two at a time halves the chain of dependent adds into each sum. In reaches back
// Step * Count frames.
inline void SparseFir(float* Out, const float* In, const float* W, LONG Count, LONG Step, LONG N) {
    LONG t = 0;
#if DSP_SIMD_SSE
    for (; t + 16 <= N; t += 16) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
        __m128 s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
        const float* p = In + t - Step;
        LONG j = 0;
        for (; j + 2 <= Count; j += 2, p -= 2 * Step) {
            const __m128 wa = _mm_set1_ps(W[j]);
            const __m128 wb = _mm_set1_ps(W[j + 1]);
            const float* q = p - Step;
            s0 = _mm_add_ps(
                s0, _mm_add_ps(_mm_mul_ps(wa, _mm_loadu_ps(p)), _mm_mul_ps(wb, _mm_loadu_ps(q))));
            s1 = _mm_add_ps(s1, _mm_add_ps(_mm_mul_ps(wa, _mm_loadu_ps(p + 4)),
                                           _mm_mul_ps(wb, _mm_loadu_ps(q + 4))));
            s2 = _mm_add_ps(s2, _mm_add_ps(_mm_mul_ps(wa, _mm_loadu_ps(p + 8)),
                                           _mm_mul_ps(wb, _mm_loadu_ps(q + 8))));
            s3 = _mm_add_ps(s3, _mm_add_ps(_mm_mul_ps(wa, _mm_loadu_ps(p + 12)),
                                           _mm_mul_ps(wb, _mm_loadu_ps(q + 12))));
        }
        if (j < Count) {
            const __m128 w = _mm_set1_ps(W[j]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(w, _mm_loadu_ps(p)));
            s1 = _mm_add_ps(s1, _mm_mul_ps(w, _mm_loadu_ps(p + 4)));
            s2 = _mm_add_ps(s2, _mm_mul_ps(w, _mm_loadu_ps(p + 8)));
            s3 = _mm_add_ps(s3, _mm_mul_ps(w, _mm_loadu_ps(p + 12)));
        }
        _mm_storeu_ps(Out + t, s0);
        _mm_storeu_ps(Out + t + 4, s1);
        _mm_storeu_ps(Out + t + 8, s2);
        _mm_storeu_ps(Out + t + 12, s3);
    }
    for (; t + 4 <= N; t += 4) {
        __m128 s0 = _mm_setzero_ps();
        const float* p = In + t;
        for (LONG j = 0; j < Count; j++) {
            p -= Step;
            s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(W[j]), _mm_loadu_ps(p)));
        }
        _mm_storeu_ps(Out + t, s0);
    }
#endif
    for (; t < N; t++) {
        float sum = 0.0f;
        for (LONG j = 0; j < Count; j++) {
            sum += W[j] * In[t - Step * (j + 1)];
        }
        Out[t] = sum;
    }
}

// Out[t] = sum over k of W[k] * Src[k][t]: a weighted mix of Count arrays, written once.
inline void Mix(float* Out, const float* const* Src, const float* W, LONG Count, LONG N) {
    LONG t = 0;
#if DSP_SIMD_SSE
    for (; t + 8 <= N; t += 8) {
        __m128 s0 = _mm_setzero_ps();
        __m128 s1 = _mm_setzero_ps();
        for (LONG k = 0; k < Count; k++) {
            const __m128 w = _mm_set1_ps(W[k]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(w, _mm_loadu_ps(Src[k] + t)));
            s1 = _mm_add_ps(s1, _mm_mul_ps(w, _mm_loadu_ps(Src[k] + t + 4)));
        }
        _mm_storeu_ps(Out + t, s0);
        _mm_storeu_ps(Out + t + 4, s1);
    }
#endif
    for (; t < N; t++) {
        float sum = 0.0f;
        for (LONG k = 0; k < Count; k++) {
            sum += W[k] * Src[k][t];
        }
        Out[t] = sum;
    }
}

inline void Zero(float* Dst, LONG N) {
    RtlZeroMemory(Dst, (SIZE_T)N * sizeof(float));
}

// An input sample the network can take: a NaN or an infinity would ring in the
// feedback lines for good, so it enters as silence.
inline float Finite(float X) {
    return (X > -1.0e6f && X < 1.0e6f) ? X : 0.0f;
}

// Saturates to +-Range (the 16-bit range at 1.0) and rounds to the nearest step of
// 2^-15 (halves up); a NaN gives 0. Range is a power of two, so the bounds are the
// 16-bit ones scaled exactly.
inline float Quantise(float Y, float Range) {
    if (Y >= 0.99998474f * Range) {
        Y = 0.9999695f * Range;
    } else if (Y < -0.99998474f * Range) {
        Y = -Range;
    } else if (Y != Y) {
        Y = 0.0f;
    }
    return floorf(32768.0f * Y + 0.5f) * (1.0f / 32768.0f);
}

// Quantise over a block, four samples at a time where SSE2 is there. Its floor is the
// truncation less one where that rounded up, with the sign of the rounded value (so that
// a zero keeps floorf's sign); after the saturation every value lies within
// 2^15 x REVERB_MAX_OUTPUT_RANGE, far inside what the truncation takes.
inline void QuantiseBlock(float* Y, LONG N, float Range) {
    LONG t = 0;
#if DSP_SIMD_SSE
    const __m128 high = _mm_set1_ps(0.99998474f * Range);
    const __m128 highValue = _mm_set1_ps(0.9999695f * Range);
    const __m128 low = _mm_set1_ps(-0.99998474f * Range);
    const __m128 lowValue = _mm_set1_ps(-Range);
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 step = _mm_set1_ps(1.0f / 32768.0f);
    for (; t + 4 <= N; t += 4) {
        __m128 y = _mm_loadu_ps(Y + t);
        __m128 isHigh = _mm_cmpge_ps(y, high);
        __m128 isLow = _mm_cmplt_ps(y, low);
        y = _mm_and_ps(y, _mm_cmpord_ps(y, y)); // a NaN becomes 0
        y = _mm_or_ps(_mm_andnot_ps(isHigh, y), _mm_and_ps(isHigh, highValue));
        y = _mm_or_ps(_mm_andnot_ps(isLow, y), _mm_and_ps(isLow, lowValue));
        __m128 v = _mm_add_ps(_mm_mul_ps(scale, y), half);
        __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
        whole = _mm_sub_ps(whole, _mm_and_ps(_mm_cmpgt_ps(whole, v), one));
        whole = _mm_or_ps(whole, _mm_and_ps(v, sign));
        _mm_storeu_ps(Y + t, _mm_mul_ps(whole, step));
    }
#endif
    for (; t < N; t++) {
        Y[t] = Quantise(Y[t], Range);
    }
}

} // namespace

CRoomReverb::CRoomReverb() {
    for (LONG s = 0; s < REVERB_PRESET_SLOTS; s++) {
        m_alRecordLength[s] =
            ReverbBuildRecord(kPresetOfSlot[s], m_afRecord[s], REVERB_RECORD_CAPACITY);
    }
    m_lPreset = -1;
    m_lMode = 0;
    m_lMemoryLength = 0;
    m_fOutputRange = 1.0f;
    m_llRequest = PackRequest(0, 0);
    ApplyRequest(PackRequest(0, 0));
}

LONG64 CRoomReverb::PackRequest(LONG Preset, LONG Mode) {
    return (LONG64)(((ULONG64)(ULONG)Preset << 32) | (ULONG64)(ULONG)Mode);
}

LONG64 CRoomReverb::ReadRequest() {
    // An exchange that never changes the value: an atomic read of all 64 bits.
    return InterlockedCompareExchange64(&m_llRequest, 0, 0);
}

void CRoomReverb::SetOutputRange(float Range) {
    for (float allowed = 1.0f; allowed <= REVERB_MAX_OUTPUT_RANGE; allowed *= 2.0f) {
        if (Range == allowed) {
            m_fOutputRange = Range;
            return;
        }
    }
}

void CRoomReverb::SetFormat(LONG SampleRate, LONG ChannelMode) {
    InterlockedExchange64(&m_llRequest, PackRequest(ReverbPresetForRate(SampleRate), ChannelMode));
}

const float* CRoomReverb::GetRecord(LONG Preset, LONG* Length) const {
    LONG slot = SlotOf(Preset);
    LONG length = slot >= 0 ? m_alRecordLength[slot] : 0;
    if (Length != NULL) {
        *Length = length;
    }
    return length > 0 ? m_afRecord[slot] : NULL;
}

// Makes a request current: with a record and a mode of at most 7 the preset and mode
// take over and every line starts from silence; otherwise the request is put back to
// the current values (unless a newer one arrived meanwhile). DISPATCH_LEVEL or below.
void CRoomReverb::ApplyRequest(LONG64 Request) {
    const LONG preset = (LONG)(Request >> 32);
    const LONG mode = (LONG)(ULONG)Request;
    if (mode <= 7 && LoadNetwork(preset)) {
        m_lPreset = preset;
        m_lMode = mode;
        m_lMemoryLength = ReverbMemoryLength(preset);
        ZeroState();
        return;
    }
    InterlockedCompareExchange64(&m_llRequest, PackRequest(m_lPreset, m_lMode), Request);
}

void CRoomReverb::Clear() {
    LONG64 request = ReadRequest();
    if (request != PackRequest(m_lPreset, m_lMode)) {
        ApplyRequest(request);
    }
    ZeroState();
}

// Unpacks a preset's record into m_Network. Every count and delay is checked against the
// buffers before anything is written, so a record that does not fit leaves the current
// network as it was and returns FALSE. Any IRQL.
BOOLEAN CRoomReverb::LoadNetwork(LONG Preset) {
    const LONG slot = SlotOf(Preset);
    if (slot < 0 || m_alRecordLength[slot] <= 0) {
        return FALSE;
    }
    const float* r = m_afRecord[slot];
    const LONG length = m_alRecordLength[slot];

    // First pass: the shape.
    const LONG lineTaps = ReverbLineTaps(Preset);
    if (lineTaps < 1 || lineTaps > REVERB_MAX_LINE_TAPS) {
        return FALSE;
    }
    LONG at = 0;
    for (LONG k = 0; k < REVERB_LINES; k++) {
        if (at >= length) {
            return FALSE;
        }
        // A line must be longer than a block: its outputs for a block are read from what
        // earlier blocks wrote.
        LONG delay = (LONG)r[at];
        if (delay < REVERB_BLOCK || delay > REVERB_MAX_LINE_DELAY) {
            return FALSE;
        }
        at += 1 + lineTaps;
    }
    at += REVERB_INPUT_GAINS + REVERB_BIQUAD_VALUES + REVERB_FEED_GAINS + REVERB_MIX_GAINS;
    LONG tapHistory = 0;
    for (LONG k = 0; k < REVERB_TAPPED_LINES; k++) {
        if (at >= length) {
            return FALSE;
        }
        LONG count = (LONG)r[at];
        if (count < 1 || count > REVERB_MAX_TAPS) {
            return FALSE;
        }
        if (2 * count > tapHistory) {
            tapHistory = 2 * count;
        }
        at += 1 + count;
    }
    at += 2 * REVERB_TAPPED_LINES + 2 * REVERB_OUTPUT_TAPS + REVERB_LINES * (REVERB_LINES + 1);
    if (at != length) {
        return FALSE;
    }

    // Second pass: the values.
    NETWORK& n = m_Network;
    at = 0;
    n.LineTaps = lineTaps;
    n.LineHistory = 0;
    for (LONG k = 0; k < REVERB_LINES; k++) {
        n.LineDelay[k] = (LONG)r[at++];
        for (LONG j = 0; j < REVERB_MAX_LINE_TAPS; j++) {
            n.LineWeight[k][j] = j < lineTaps ? r[at + j] : 0.0f;
        }
        at += lineTaps;
        if (n.LineDelay[k] + lineTaps > n.LineHistory) {
            n.LineHistory = n.LineDelay[k] + lineTaps;
        }
    }
    for (LONG i = 0; i < REVERB_INPUT_GAINS; i++) {
        n.InputGain[i] = r[at++];
    }
    for (LONG i = 0; i < REVERB_BIQUAD_VALUES; i++) {
        n.Biquad[i] = r[at++];
    }
    for (LONG i = 0; i < REVERB_FEED_GAINS; i++) {
        n.FeedGain[i] = r[at++];
    }
    for (LONG i = 0; i < REVERB_MIX_GAINS; i++) {
        n.MixGain[i] = r[at++];
    }
    for (LONG k = 0; k < REVERB_TAPPED_LINES; k++) {
        n.TapCount[k] = (LONG)r[at++];
        for (LONG j = 0; j < REVERB_MAX_TAPS; j++) {
            n.TapWeight[k][j] = j < n.TapCount[k] ? r[at + j] : 0.0f;
        }
        at += n.TapCount[k];
    }
    n.TapHistory = tapHistory;
    for (LONG side = 0; side < 2; side++) {
        for (LONG k = 0; k < REVERB_TAPPED_LINES; k++) {
            n.SumWeight[side][k] = r[at++];
        }
    }
    for (LONG side = 0; side < 2; side++) {
        for (LONG i = 0; i < REVERB_OUTPUT_TAPS; i++) {
            n.OutputWeight[side][i] = r[at++];
        }
    }
    for (LONG k = 0; k < REVERB_LINES; k++) {
        for (LONG i = 0; i < REVERB_LINES; i++) {
            n.Feedback[k][i] = r[at++];
        }
        at++; // the spacing of the line's input in a shared ring: our lines are separate
    }
    return TRUE;
}

void CRoomReverb::ZeroState() {
    RtlZeroMemory(m_afLine, sizeof(m_afLine));
    RtlZeroMemory(m_afTapInput, sizeof(m_afTapInput));
    RtlZeroMemory(m_afWindow, sizeof(m_afWindow));
    RtlZeroMemory(m_afBiquadState, sizeof(m_afBiquadState));
    m_lLinePosition = m_Network.LineHistory;
    m_lTapPosition = m_Network.TapHistory;
    m_lWindowPosition = REVERB_WINDOW_HISTORY;
}

// Before a block: any group whose next block would run past its buffer has its history
// moved back to the start. Every read of the block then stays inside the buffer.
void CRoomReverb::MakeRoom() {
    if (m_lLinePosition + REVERB_BLOCK > REVERB_LINE_CAPACITY) {
        const LONG h = m_Network.LineHistory;
        for (LONG k = 0; k < REVERB_LINES; k++) {
            RtlMoveMemory(m_afLine[k], m_afLine[k] + m_lLinePosition - h, h * sizeof(float));
        }
        m_lLinePosition = h;
    }
    if (m_lTapPosition + REVERB_BLOCK > REVERB_TAP_CAPACITY) {
        const LONG h = m_Network.TapHistory;
        for (LONG k = 0; k < REVERB_TAPPED_LINES; k++) {
            RtlMoveMemory(m_afTapInput[k], m_afTapInput[k] + m_lTapPosition - h, h * sizeof(float));
        }
        m_lTapPosition = h;
    }
    if (m_lWindowPosition + REVERB_BLOCK > REVERB_WINDOW_CAPACITY) {
        const LONG h = REVERB_WINDOW_HISTORY;
        for (LONG k = 0; k < REVERB_WINDOWS; k++) {
            RtlMoveMemory(m_afWindow[k], m_afWindow[k] + m_lWindowPosition - h, h * sizeof(float));
        }
        m_lWindowPosition = h;
    }
}

void CRoomReverb::Process(float** Inputs, float** Outputs, LONG Frames) {
    if (Outputs == NULL || Outputs[0] == NULL || Outputs[1] == NULL || Frames < 1) {
        return;
    }
    LONG64 request = ReadRequest();
    if (request != PackRequest(m_lPreset, m_lMode)) {
        ApplyRequest(request);
    }
    LONG channels = m_lMode == 5 ? 6 : (m_lMode == 7 ? 8 : 0);
    for (LONG c = 0; c < channels; c++) {
        if (Inputs == NULL || Inputs[c] == NULL) {
            channels = 0;
        }
    }
    for (LONG done = 0; done < Frames;) {
        LONG n = Frames - done;
        if (n > REVERB_BLOCK) {
            n = REVERB_BLOCK;
        }
        // The whole block is read before any output is written: the outputs may be inputs.
        GatherInputs(Inputs, channels, done, n);
        RunBlock(n);
        RtlCopyMemory(Outputs[0] + done, m_afOutput[0], n * sizeof(float));
        RtlCopyMemory(Outputs[1] + done, m_afOutput[1], n * sizeof(float));
        done += n;
    }
}

// The seven sources of a block: left and right with the LFE added, centre, surrounds,
// and the backs in mode 7 (silent otherwise). Channels 0 gives silence throughout.
void CRoomReverb::GatherInputs(float** Inputs, LONG Channels, LONG Offset, LONG Frames) {
    if (Channels == 0) {
        RtlZeroMemory(m_afSource, sizeof(m_afSource));
        return;
    }
    const float* ch[8];
    for (LONG c = 0; c < 8; c++) {
        ch[c] = c < Channels ? Inputs[c] + Offset : NULL;
    }
    // Channel c feeds source kSourceOf[c] (the LFE, channel 3, feeds two).
    static const LONG kSourceOf[8] = {
        SRC_LEFT,          SRC_RIGHT,          SRC_CENTRE,    -1,
        SRC_SURROUND_LEFT, SRC_SURROUND_RIGHT, SRC_BACK_LEFT, SRC_BACK_RIGHT};
    for (LONG c = 0; c < 8; c++) {
        if (c == 3) {
            continue;
        }
        float* dst = m_afSource[kSourceOf[c]];
        if (ch[c] == NULL) {
            Zero(dst, Frames);
            continue;
        }
        LONG t = 0;
#if DSP_SIMD_SSE
        const __m128 low = _mm_set1_ps(-1.0e6f);
        const __m128 high = _mm_set1_ps(1.0e6f);
        for (; t + 4 <= Frames; t += 4) {
            __m128 x = _mm_loadu_ps(ch[c] + t);
            __m128 finite = _mm_and_ps(_mm_cmpgt_ps(x, low), _mm_cmplt_ps(x, high));
            _mm_storeu_ps(dst + t, _mm_and_ps(x, finite));
        }
#endif
        for (; t < Frames; t++) {
            dst[t] = Finite(ch[c][t]);
        }
    }
    for (LONG t = 0; t < Frames; t++) {
        const float lfe = Finite(ch[3][t]);
        m_afSource[SRC_LEFT][t] += lfe;
        m_afSource[SRC_RIGHT][t] += lfe;
    }
}

// y = 2 (b0 x0 + b1 x1 + b2 x2 + a1 y1 + a2 y2) on the four feeds at once, one frame
// after the other. Any IRQL.
void CRoomReverb::FilterFeeds(float* Feeds, LONG Frames) {
    const float* c = m_Network.Biquad;
    float* s = m_afBiquadState;
#if DSP_SIMD_SSE
    const __m128 b0 = _mm_set1_ps(c[0]);
    const __m128 b1 = _mm_set1_ps(c[1]);
    const __m128 b2 = _mm_set1_ps(c[2]);
    const __m128 a1 = _mm_set1_ps(c[3]);
    const __m128 a2 = _mm_set1_ps(c[4]);
    const __m128 two = _mm_set1_ps(2.0f);
    __m128 x1 = _mm_loadu_ps(s);
    __m128 x2 = _mm_loadu_ps(s + 4);
    __m128 y1 = _mm_loadu_ps(s + 8);
    __m128 y2 = _mm_loadu_ps(s + 12);
    for (LONG t = 0; t < Frames; t++) {
        __m128 x = _mm_loadu_ps(Feeds + 4 * t);
        __m128 acc = _mm_mul_ps(b0, x);
        acc = _mm_add_ps(acc, _mm_mul_ps(b1, x1));
        acc = _mm_add_ps(acc, _mm_mul_ps(b2, x2));
        acc = _mm_add_ps(acc, _mm_mul_ps(a1, y1));
        acc = _mm_add_ps(acc, _mm_mul_ps(a2, y2));
        __m128 y = _mm_mul_ps(two, acc);
        _mm_storeu_ps(Feeds + 4 * t, y);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    _mm_storeu_ps(s, x1);
    _mm_storeu_ps(s + 4, x2);
    _mm_storeu_ps(s + 8, y1);
    _mm_storeu_ps(s + 12, y2);
#else
    for (LONG t = 0; t < Frames; t++) {
        for (LONG k = 0; k < 4; k++) {
            float x = Feeds[4 * t + k];
            float y = 2.0f * (c[0] * x + c[1] * s[k] + c[2] * s[4 + k] + c[3] * s[8 + k] +
                              c[4] * s[12 + k]);
            Feeds[4 * t + k] = y;
            s[4 + k] = s[k];
            s[k] = x;
            s[12 + k] = s[8 + k];
            s[8 + k] = y;
        }
    }
#endif
}

// One block of at most REVERB_BLOCK frames through the network, from m_afSource into
// m_afOutput. Reads come before writes throughout: the lines' outputs only reach back to
// what earlier blocks wrote (every line is longer than a block), and the tapped lines,
// windows and feedback rows take this block's values only after they are complete.
void CRoomReverb::RunBlock(LONG Frames) {
    const NETWORK& net = m_Network;
    const LONG n = Frames;
    MakeRoom();
    const LONG p = m_lLinePosition;
    const LONG q = m_lTapPosition;
    const LONG w = m_lWindowPosition;

    // Line k's output: its T taps at d + 1 ... d + T frames back.
    for (LONG k = 0; k < REVERB_LINES; k++) {
        SparseFir(m_afLineOutput[k], m_afLine[k] + p - net.LineDelay[k], net.LineWeight[k],
                  net.LineTaps, 1, n);
    }

    // The four input feeds, filtered together.
    const float* g = net.InputGain;
    const float* left = m_afSource[SRC_LEFT];
    const float* right = m_afSource[SRC_RIGHT];
    const float* centre = m_afSource[SRC_CENTRE];
    const float* sl = m_afSource[SRC_SURROUND_LEFT];
    const float* sr = m_afSource[SRC_SURROUND_RIGHT];
    const float* bl = m_afSource[SRC_BACK_LEFT];
    const float* br = m_afSource[SRC_BACK_RIGHT];
    for (LONG t = 0; t < n; t++) {
        m_afFeeds[4 * t + 0] = g[0] * right[t] + g[1] * sr[t];
        m_afFeeds[4 * t + 1] = g[2] * left[t] + g[3] * sl[t];
        m_afFeeds[4 * t + 2] = g[4] * bl[t] + g[5] * centre[t];
        m_afFeeds[4 * t + 3] = g[6] * br[t] + g[7] * centre[t];
    }
    FilterFeeds(m_afFeeds, n);

    // The seven feeds of the tapped lines and the outputs.
    const float* f = net.FeedGain;
    float* feedC = m_afWindow[WIN_C] + w;
    float* feedV = m_afWindow[WIN_V] + w;
    float* feedW = m_afWindow[WIN_W] + w;
    float* feedBL = m_afWindow[WIN_BL] + w;
    float* feedBR = m_afWindow[WIN_BR] + w;
    float* feedX = m_afWindow[WIN_X] + w;
    float* feedY = m_afWindow[WIN_Y] + w;
    {
        const float* v[2] = {left, m_afLineOutput[3]};
        const float* wv[2] = {right, m_afLineOutput[0]};
        const float* x[2] = {sl, m_afLineOutput[1]};
        const float* y[2] = {sr, m_afLineOutput[2]};
        Scale(feedC, centre, f[0], n);
        Mix(feedV, v, f + 1, 2, n);
        Mix(feedW, wv, f + 3, 2, n);
        Scale(feedBL, bl, f[5], n);
        Scale(feedBR, br, f[6], n);
        Mix(feedX, x, f + 7, 2, n);
        Mix(feedY, y, f + 9, 2, n);
    }

    // Tapped line 1 takes feed C; lines 2 to 7 mixes of (V, W), (BL, BR), (X, Y).
    RtlCopyMemory(m_afTapInput[0] + q, feedC, n * sizeof(float));
    const float* pairs[3][2] = {{feedV, feedW}, {feedBL, feedBR}, {feedX, feedY}};
    for (LONG k = 1; k < REVERB_TAPPED_LINES; k++) {
        Mix(m_afTapInput[k] + q, pairs[(k - 1) / 2], net.MixGain + 2 * (k - 1), 2, n);
    }

    // The tapped lines (taps 2, 4, ... 2N frames back), then each output's sum of them.
    const float* tapped[REVERB_TAPPED_LINES];
    for (LONG k = 0; k < REVERB_TAPPED_LINES; k++) {
        SparseFir(m_afTapOutput[k], m_afTapInput[k] + q, net.TapWeight[k], net.TapCount[k], 2, n);
        tapped[k] = m_afTapOutput[k];
    }
    Mix(m_afWindow[WIN_SUM_LEFT] + w, tapped, net.SumWeight[0], REVERB_TAPPED_LINES, n);
    Mix(m_afWindow[WIN_SUM_RIGHT] + w, tapped, net.SumWeight[1], REVERB_TAPPED_LINES, n);

    // The outputs: three taps of each of five signals, then 16-bit saturation.
    for (LONG side = 0; side < 2; side++) {
        const float* taps[REVERB_OUTPUT_TAPS];
        for (LONG sig = 0; sig < 5; sig++) {
            const float* signal = m_afWindow[kOutputSignals[side][sig]] + w;
            for (LONG m = 0; m < 3; m++) {
                taps[3 * sig + m] = signal - m;
            }
        }
        float* out = m_afOutput[side];
        Mix(out, taps, net.OutputWeight[side], REVERB_OUTPUT_TAPS, n);
        QuantiseBlock(out, n, m_fOutputRange);
    }

    // Feedback: s_k = filtered feed k + line k's output; row k writes line k.
    const float* sum[REVERB_LINES];
    LONG first = 0;
#if DSP_SIMD_SSE
    static_assert(REVERB_LINES == 4, "the feeds are added four lines by four frames");
    // Four frames of the four feeds, transposed into one group of four per line.
    for (; first + 4 <= n; first += 4) {
        __m128 f0 = _mm_loadu_ps(m_afFeeds + 4 * first);
        __m128 f1 = _mm_loadu_ps(m_afFeeds + 4 * first + 4);
        __m128 f2 = _mm_loadu_ps(m_afFeeds + 4 * first + 8);
        __m128 f3 = _mm_loadu_ps(m_afFeeds + 4 * first + 12);
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
        const __m128 feed[REVERB_LINES] = {f0, f1, f2, f3};
        for (LONG k = 0; k < REVERB_LINES; k++) {
            float* sk = m_afLineOutput[k] + first;
            _mm_storeu_ps(sk, _mm_add_ps(_mm_loadu_ps(sk), feed[k]));
        }
    }
#endif
    for (LONG k = 0; k < REVERB_LINES; k++) {
        float* sk = m_afLineOutput[k];
        for (LONG t = first; t < n; t++) {
            sk[t] += m_afFeeds[4 * t + k];
        }
        sum[k] = sk;
    }
    for (LONG k = 0; k < REVERB_LINES; k++) {
        Mix(m_afLine[k] + p, sum, net.Feedback[k], REVERB_LINES, n);
    }

    m_lLinePosition += n;
    m_lTapPosition += n;
    m_lWindowPosition += n;
}
