// CDspInterleaveSrc: chain set-up, format validation and the audio pass.
#include "DspInterleaveSrc.h"
#include "DspConvert.h"
#include "DspFormat.h"
#include "DspVector.h"

// Prefix of every debug message that SetFormat prints.
static const char INTERLEAVE_SRC_NAME[] = "CDspInterleaveSrc::SetFormat";

CDspInterleaveSrc::CDspInterleaveSrc()
    : m_pSplit(NULL), m_pSrcX2(NULL), m_pSrcX4(NULL), m_pSrc147To160(NULL), m_pfWork(NULL),
      m_bInitialized(FALSE), m_bFormatSet(FALSE) {
    // The formats read as zeros until the first successful SetFormat copies real ones in.
    RtlZeroMemory(&m_InFormat, sizeof(m_InFormat));
    RtlZeroMemory(&m_OutFormat, sizeof(m_OutFormat));
    m_apChain[0] = m_apChain[1] = m_apChain[2] = NULL;
}

CDspInterleaveSrc::~CDspInterleaveSrc() {
    FreeAll();
}

// Frees the work area and every stage, each pointer nulled once freed.
void CDspInterleaveSrc::FreeAll() {
    // The chain entries only alias the stage pointers and own nothing, so they are nulled before
    // the stages are deleted. Clearing both flags at the end lets a later Init start over.
    m_apChain[0] = m_apChain[1] = m_apChain[2] = NULL;
    if (m_pfWork != NULL) {
        ExFreePoolWithTag(m_pfWork, DSP_STAGE_TAG);
        m_pfWork = NULL;
    }
    if (m_pSplit != NULL) {
        delete m_pSplit;
        m_pSplit = NULL;
    }
    if (m_pSrc147To160 != NULL) {
        delete m_pSrc147To160;
        m_pSrc147To160 = NULL;
    }
    if (m_pSrcX4 != NULL) {
        delete m_pSrcX4;
        m_pSrcX4 = NULL;
    }
    if (m_pSrcX2 != NULL) {
        delete m_pSrcX2;
        m_pSrcX2 = NULL;
    }
    m_bInitialized = FALSE;
    m_bFormatSet = FALSE;
}

BOOLEAN CDspInterleaveSrc::Init(const CDspSrcDesign* Design) {
    PAGED_CODE();
    if (m_bInitialized) {
        return FALSE;
    }
    BOOLEAN ok = FALSE;
    // Each failure jumps to Done, where FreeAll deletes whatever was created so far. This works
    // because every pointer starts null in the constructor or was nulled by an earlier FreeAll.
    m_pSplit = new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSplit();
    if (m_pSplit == NULL || !m_pSplit->Init()) {
        goto Done;
    }
    m_pSrcX2 = new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrcX2(Design);
    if (m_pSrcX2 == NULL || !m_pSrcX2->AllocateBuffers()) {
        goto Done;
    }
    m_pSrcX4 = new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrcX4(Design);
    if (m_pSrcX4 == NULL || !m_pSrcX4->AllocateBuffers()) {
        goto Done;
    }
    m_pSrc147To160 = new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrc147To160(Design);
    if (m_pSrc147To160 == NULL || !m_pSrc147To160->AllocateBuffers()) {
        goto Done;
    }
    m_pfWork = (float*)ExAllocatePoolWithTag(NonPagedPoolNx, DSP_CHAIN_WORK_FLOATS * sizeof(float),
                                             DSP_STAGE_TAG);
    if (m_pfWork == NULL) {
        goto Done;
    }
    // Until SetFormat builds a chain, the chain holds only the split.
    m_apChain[0] = m_pSplit;
    m_bInitialized = TRUE;
    ok = TRUE;
Done:
    if (!ok) {
        FreeAll();
    }
    return ok;
}

CDspSrcBase* CDspInterleaveSrc::GetStage(int Index) const {
    // Any index outside 0..2 gives null rather than reading past the array.
    return (Index >= 0 && Index < 3) ? m_apChain[Index] : NULL;
}

BOOLEAN CDspInterleaveSrc::Reset() {
    if (!m_bInitialized) {
        return FALSE;
    }
    // Only the stages' contents are reset. The chain and the formats stay as they are.
    m_pSrcX2->Reset();
    m_pSrcX4->Reset();
    m_pSrc147To160->Reset();
    m_pSplit->Reset();
    return TRUE;
}

// Validates in the documented order; the first failure prints its message and leaves
// everything as it was.
BOOLEAN CDspInterleaveSrc::SetFormat(const WAVEFORMATEXTENSIBLE* InFormat,
                                     const WAVEFORMATEXTENSIBLE* OutFormat) {
    if (!m_bInitialized || InFormat == NULL || OutFormat == NULL) {
        return FALSE;
    }
    ULONG inTag = DspFormatTag(InFormat);
    if (inTag != WAVE_FORMAT_PCM && inTag != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Tag not PCM\n", INTERLEAVE_SRC_NAME);
        return FALSE;
    }
    if (InFormat->Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n",
                 INTERLEAVE_SRC_NAME);
        return FALSE;
    }
    if (!DspIsChainRate(InFormat->Format.nSamplesPerSec)) {
        DbgPrint("%s InFormat.Format.nSamplesPerSec not in List\n", INTERLEAVE_SRC_NAME);
        return FALSE;
    }
    if (!DspIsChainSampleSize(InFormat->Format.wBitsPerSample)) {
        DbgPrint("%s InFormat.Format.wBitsPerSample not in List\n", INTERLEAVE_SRC_NAME);
        return FALSE;
    }
    ULONG outTag = DspFormatTag(OutFormat);
    if (outTag != WAVE_FORMAT_PCM && outTag != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Output Tag not PCM\n", INTERLEAVE_SRC_NAME);
        return FALSE;
    }
    if (OutFormat->Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        DbgPrint("%s Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n",
                 INTERLEAVE_SRC_NAME);
        return FALSE;
    }
    if (!DspIsChainRate(OutFormat->Format.nSamplesPerSec)) {
        DbgPrint("%s OutFormat.Format.nSamplesPerSec not in List\n", INTERLEAVE_SRC_NAME);
        return FALSE;
    }
    // An unsupported output sample size is the one check that fails without printing.
    if (!DspIsChainSampleSize(OutFormat->Format.wBitsPerSample)) {
        return FALSE;
    }

    // The split's check comes last. The formats are copied, the stages reset and the chain rebuilt
    // only after every check has passed, so any failure leaves the previous configuration in
    // force.
    if (!m_pSplit->SetFormat(*InFormat, *OutFormat)) {
        DbgPrint("%s m_pSplit->SetFormat False\n", INTERLEAVE_SRC_NAME);
        return FALSE;
    }
    RtlCopyMemory(&m_InFormat, InFormat, sizeof(m_InFormat));
    RtlCopyMemory(&m_OutFormat, OutFormat, sizeof(m_OutFormat));
    Reset();
    m_apChain[0] = m_pSplit;
    // AppendStage fills the first empty slot, so slots 1 and 2 must be cleared before BuildChain
    // runs.
    m_apChain[1] = m_apChain[2] = NULL;
    BuildChain(InFormat->Format.nSamplesPerSec, OutFormat->Format.nSamplesPerSec);
    m_bFormatSet = TRUE;
    return TRUE;
}

void CDspInterleaveSrc::AppendStage(CDspSrcBase* Stage, BOOLEAN Upward) {
    // BuildChain appends at most two stages: the 147:160 stage and at most one integer stage,
    // since only one of the two multiples can exceed the lower one. Slot 2 is therefore never
    // overrun.
    int i = (m_apChain[1] == NULL) ? 1 : 2;
    m_apChain[i] = Stage;
    // The direction is set before the reset so the stage starts clean in its new role.
    Stage->SetDirection(Upward);
    Stage->Reset();
}

// Each rate is a family (44.1 or 48 kHz) times 1, 2 or 4. The 147:160 stage always
// works at the lower of the two multiples, so an integer stage going down runs before
// it and one going up after it.
void CDspInterleaveSrc::BuildChain(ULONG InRate, ULONG OutRate) {
    // 44100, 88200 and 176400 divide by 11025, while 48000, 96000 and 192000 do not. The remainder
    // therefore tells the two families apart.
    const bool inFamily441 = (InRate % 11025) == 0;
    const bool outFamily441 = (OutRate % 11025) == 0;
    // The multiple is 1, 2 or 4, for example 176400 / 44100 = 4.
    const ULONG inMultiple = InRate / (inFamily441 ? 44100 : 48000);
    const ULONG outMultiple = OutRate / (outFamily441 ? 44100 : 48000);
    const ULONG low = inMultiple < outMultiple ? inMultiple : outMultiple;
    if (inMultiple > low) {
        // A ratio of 2 picks the by-2 stage and anything else (4) the by-4 stage. For 192000 to
        // 44100: in 4, out 1, low 1, so X4 downward, then 147:160 downward because the input is in
        // the 48 kHz family. Equal rates append nothing, and the split alone is the chain.
        CDspSrcBase* stage = (inMultiple / low == 2) ? (CDspSrcBase*)m_pSrcX2 : m_pSrcX4;
        AppendStage(stage, FALSE);
    }
    if (inFamily441 != outFamily441) {
        AppendStage(m_pSrc147To160, inFamily441 ? TRUE : FALSE);
    }
    if (outMultiple > low) {
        CDspSrcBase* stage = (outMultiple / low == 2) ? (CDspSrcBase*)m_pSrcX2 : m_pSrcX4;
        AppendStage(stage, TRUE);
    }
}

CDspSrcBase* CDspInterleaveSrc::LastStage() const {
    // The last non-null entry is where finished output collects; with no resamplers it is the
    // split.
    if (m_apChain[2] != NULL) {
        return m_apChain[2];
    }
    if (m_apChain[1] != NULL) {
        return m_apChain[1];
    }
    return m_apChain[0];
}

namespace {

// What the pass can read or write: PCM of 16, 24 or 32 bits or 32-bit float, at
// least one channel, frames laid out back to back. Returns the sample size in bytes,
// or 0 for a format the pass refuses.
ULONG PassSampleBytes(const WAVEFORMATEXTENSIBLE* Format) {
    const WAVEFORMATEX* f = &Format->Format;
    ULONG tag = DspFormatTag(Format);
    if (f->nChannels == 0 || f->nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        return 0;
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        if (f->wBitsPerSample != 32) {
            return 0;
        }
    } else if (tag != WAVE_FORMAT_PCM || !DspIsChainSampleSize(f->wBitsPerSample)) {
        return 0;
    }
    ULONG bytes = f->wBitsPerSample / 8;
    // Frames must be packed with no padding: 24-bit stereo, for example, must have a block align
    // of 6.
    if (f->nBlockAlign != bytes * f->nChannels) {
        return 0;
    }
    return bytes;
}

} // namespace

BOOLEAN CDspInterleaveSrc::Process(const void* Input, ULONG InputFrames, ULONG* InputFramesUsed,
                                   void* Output, ULONG OutputFrames, ULONG* OutputFramesWritten) {
    // Without both count pointers there is nowhere to report progress, so the call fails at once.
    if (InputFramesUsed == NULL || OutputFramesWritten == NULL) {
        return FALSE;
    }
    *InputFramesUsed = 0;
    *OutputFramesWritten = 0;
    // A null buffer is accepted only when its frame count is 0.
    if (!m_bInitialized || !m_bFormatSet || (Input == NULL && InputFrames > 0) ||
        (Output == NULL && OutputFrames > 0)) {
        return FALSE;
    }
    ULONG inBytes = PassSampleBytes(&m_InFormat);
    ULONG outBytes = PassSampleBytes(&m_OutFormat);
    if (inBytes == 0 || outBytes == 0) {
        return FALSE;
    }
    // 16- and 32-bit samples are read and written as such; 24-bit ones byte by byte.
    if ((inBytes != 3 && ((ULONG_PTR)Input % inBytes) != 0) ||
        (outBytes != 3 && ((ULONG_PTR)Output % outBytes) != 0)) {
        return FALSE;
    }
    // PassSampleBytes has already checked this equals sample bytes times channels.
    const ULONG inAlign = m_InFormat.Format.nBlockAlign;
    const CDspSrcBase* last = LastStage();
    ULONG used = 0;
    ULONG written = 0;
    for (;;) {
        // Output held from earlier rounds is drained before any new input is taken, so it leaves
        // in order.
        written += Drain(Output, written, OutputFrames - written);
        // Frames still left in the last stage after a drain mean the caller's output is full, so
        // no more input is taken. The loop also stops once all input has been used.
        if (last->GetPosition(0) > 0 || used == InputFrames) {
            break;
        }
        ULONG frames = InputFrames - used;
        // Caps one round at 1024 frames so that every stage's buffer can take the round's output.
        if (frames > DSP_CHAIN_CHUNK_FRAMES) {
            frames = DSP_CHAIN_CHUNK_FRAMES;
        }
        // The split holds at most a downward stage's remainder here; never more than
        // its room is taken in.
        ULONG room = (ULONG)(m_pSplit->GetCapacity() - m_pSplit->GetPosition(0));
        if (frames > room) {
            frames = room;
        }
        // With no room in the split nothing can be taken in, and looping again would only spin.
        if (frames == 0) {
            break;
        }
        // The byte offset of the next unused frame is frames used times the block align.
        TakeInput((const UCHAR*)Input + (SIZE_T)used * inAlign, frames);
        used += frames;
        // The new input is pushed through the chain; the next round's Drain collects the result.
        RunStages();
    }
    *InputFramesUsed = used;
    *OutputFramesWritten = written;
    return TRUE;
}

// Converts interleaved input to float in the work area and spreads it over the
// split's channel buffers behind what they hold, then maps the channels.
void CDspInterleaveSrc::TakeInput(const void* Input, ULONG Frames) {
    const int channels = m_InFormat.Format.nChannels;
    const int samples = (int)Frames * channels;
    // Float input takes case 0 and falls to the plain copy. PCM is switched on its sample size.
    switch (DspFormatTag(&m_InFormat) == WAVE_FORMAT_IEEE_FLOAT
                ? 0
                : m_InFormat.Format.wBitsPerSample) {
    case 16:
        VectorInt16ToFloatScaled((const SHORT*)Input, m_pfWork, samples, 15);
        break;
    case 24:
        VectorInt24ToFloat((const UCHAR*)Input, m_pfWork, samples);
        // The 24-bit path converts first and then divides by 2^23.
        VectorDivConstInPlace(8388608.0f, m_pfWork, samples);
        break;
    case 32:
        VectorInt32ToFloatScaled((const LONG*)Input, m_pfWork, samples, 31);
        break;
    default:
        RtlCopyMemory(m_pfWork, Input, (SIZE_T)samples * sizeof(float));
        break;
    }
    const int outChannels = m_OutFormat.Format.nChannels;
    // The split's buffers are filled for the larger of the two channel counts. Deinterleave writes
    // the input's channels, and Map rewrites them in place as the output's channels.
    const int planes = channels > outChannels ? channels : outChannels;
    float* at[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    for (int c = 0; c < planes; c++) {
        at[c] = m_pSplit->GetBuffer(c) + m_pSplit->GetPosition(c);
    }
    VectorDeinterleave(m_pfWork, channels, (int)Frames, at);
    m_pSplit->GetChannelConversion()->Map(at, (int)Frames);
    // The split's channels from here on are the output's.
    for (int c = 0; c < outChannels; c++) {
        // Only the output's channel count advances, because later stages read only those channels.
        m_pSplit->Advance(c, (int)Frames);
    }
}

// Offers each stage everything its predecessor holds, channel by channel, and drops
// what it consumed from the predecessor; a downward remainder stays for next time.
void CDspInterleaveSrc::RunStages() {
    const int channels = m_OutFormat.Format.nChannels;
    // Stage s reads from stage s - 1, and the loop stops at the first empty slot.
    for (int s = 1; s < 3 && m_apChain[s] != NULL; s++) {
        CDspSrcBase* previous = m_apChain[s - 1];
        for (int c = 0; c < channels; c++) {
            // Process is offered everything the predecessor holds. When it succeeds, count holds
            // what the predecessor drops. When it fails, nothing is dropped and the frames wait
            // for the next round.
            int count = previous->GetPosition(c);
            if (m_apChain[s]->Process(c, previous->GetBuffer(c), &count)) {
                previous->Consume(c, count);
            }
        }
    }
}

// Moves up to Frames frames from the last stage into the caller's output at frame
// Offset, converting through the work area. Returns the frames written.
ULONG CDspInterleaveSrc::Drain(void* Output, ULONG Offset, ULONG Frames) {
    CDspSrcBase* last = LastStage();
    const int channels = m_OutFormat.Format.nChannels;
    const ULONG align = m_OutFormat.Format.nBlockAlign;
    // Channel 0's count stands for every channel, since each stage is run on all channels alike.
    ULONG available = (ULONG)last->GetPosition(0);
    ULONG total = available < Frames ? available : Frames;
    // Each slice must fit in the work area once interleaved: 8 channels give 3840 frames, 2 give
    // 15360. Process has already ruled out 0 channels.
    const ULONG slice = DSP_CHAIN_WORK_FLOATS / channels;
    const int bits = DspFormatTag(&m_OutFormat) == WAVE_FORMAT_IEEE_FLOAT
                         ? 0
                         : m_OutFormat.Format.wBitsPerSample;
    ULONG done = 0;
    while (done < total) {
        ULONG n = total - done < slice ? total - done : slice;
        const float* planes[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
        for (int c = 0; c < channels; c++) {
            // Every slice reads from the start of each buffer, because the Consume below drops the
            // frames just written.
            planes[c] = last->GetBuffer(c);
        }
        VectorInterleave(planes, channels, (int)n, m_pfWork);
        // Frame Offset + done of the caller's buffer, one block align per frame.
        UCHAR* dst = (UCHAR*)Output + (SIZE_T)(Offset + done) * align;
        const int samples = (int)n * channels;
        switch (bits) {
        case 16:
            VectorFloatToInt16Scaled(m_pfWork, (SHORT*)dst, samples, DSP_ROUND_TOWARD_ZERO, -15);
            break;
        case 24:
            VectorFloatToInt24Scaled(m_pfWork, dst, samples, -23);
            break;
        case 32:
            VectorFloatToInt32Scaled(m_pfWork, (LONG*)dst, samples, DSP_ROUND_TOWARD_ZERO, -31);
            break;
        default:
            RtlCopyMemory(dst, m_pfWork, (SIZE_T)samples * sizeof(float));
            break;
        }
        for (int c = 0; c < channels; c++) {
            last->Consume(c, (int)n);
        }
        done += n;
    }
    // Returns min(available, Frames), so a full output or an empty last stage gives 0.
    return total;
}
