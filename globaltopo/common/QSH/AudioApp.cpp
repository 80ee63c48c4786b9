// CAudioApp: formats, buffers, and the stream-to-block framing.
#include "AudioApp.h"
#include "../dsp/DspVector.h"

namespace {

// Returns Count floats of non-paged, no-execute pool, zeroed so that a fresh buffer reads as
// silence; NULL when the pool has no room, which Prepare reports as a failed format.
float* AllocateFrames(LONG Count) {
    SIZE_T bytes = (SIZE_T)Count * sizeof(float);
    float* p = (float*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QSH_POOL_TAG);
    if (p != NULL) {
        RtlZeroMemory(p, bytes);
    }
    return p;
}

// Takes the slot's address so it can null it, which lets FreeBuffers run any number of times over
// the same slots.
void FreeFrames(float** Buffer) {
    if (*Buffer != NULL) {
        ExFreePoolWithTag(*Buffer, QSH_POOL_TAG);
        *Buffer = NULL;
    }
}

} // namespace

// Only nulls the slots and sets factor 1 and direction 0; buffers and converters come from
// SetFormat, and the nulled slots let the destructor's FreeBuffers run on a frame that was never
// formatted.
CAudioApp::CAudioApp(LONG DataLen, LONG InChannels, LONG OutChannels, float Gain)
    : m_lStreamRate(0), m_nRealDataLen(0), m_lInternalRate(QSH_INTERNAL_RATE), m_nDataLen(DataLen),
      m_lInChannels(InChannels), m_lOutChannels(OutChannels), m_fGain(Gain), m_lStreamOffset(0),
      m_lFill(0), m_lDirection(0), m_nSrcFactor(1), m_lLinearPhase(1), m_bReady(FALSE) {
    for (LONG c = 0; c < QSH_MAX_CHANNELS; c++) {
        m_apInFrame[c] = NULL;
        m_apOutFrame[c] = NULL;
        m_apInInternal[c] = NULL;
        m_apOutInternal[c] = NULL;
        m_apSrc[c] = NULL;
    }
}

CAudioApp::~CAudioApp() {
    FreeBuffers();
}

void CAudioApp::Process(float** Out, LONG OutCount, float** In, LONG InCount, LONG Frames) {
    UNREFERENCED_PARAMETER(Out);
    UNREFERENCED_PARAMETER(OutCount);
    UNREFERENCED_PARAMETER(In);
    UNREFERENCED_PARAMETER(InCount);
    UNREFERENCED_PARAMETER(Frames);
}

void CAudioApp::Clear() {}

// NULL for a channel outside 0..7 and for a slot without a converter, as at direction 0, where
// Prepare creates none.
const CSrc* CAudioApp::GetConverter(LONG Channel) const {
    return Channel >= 0 && Channel < QSH_MAX_CHANNELS ? m_apSrc[Channel] : NULL;
}

void CAudioApp::FreeBuffers() {
    // Cleared first, so a frame whose rebuild fails stays refused by ProcessStream. All eight
    // slots are freed whatever the channel counts were, and freeing twice does nothing.
    m_bReady = FALSE;
    for (LONG c = 0; c < QSH_MAX_CHANNELS; c++) {
        FreeFrames(&m_apInFrame[c]);
        FreeFrames(&m_apOutFrame[c]);
        FreeFrames(&m_apInInternal[c]);
        FreeFrames(&m_apOutInternal[c]);
        if (m_apSrc[c] != NULL) {
            delete m_apSrc[c];
            m_apSrc[c] = NULL;
        }
    }
}

LONG CAudioApp::SetFormat(LONG SampleRate, LONG InChannels, LONG OutChannels, LONG Unused) {
    UNREFERENCED_PARAMETER(Unused);
    m_nDataLen = HEADPHONEFIR_N;
    m_lInternalRate = QSH_INTERNAL_RATE;
    FreeBuffers();
    if (SampleRate < 1 || InChannels < 1 || InChannels > QSH_MAX_CHANNELS || OutChannels < 1 ||
        OutChannels > InChannels) {
        return 0;
    }
    LONG direction;
    LONG factor;
    LONG realLength;
    if (SampleRate > m_lInternalRate) {
        direction = 1;
        // Integer division: 96000 gives factor 2 and a 1024-frame stream block; 48000 gives factor
        // 1 and a 512-frame block.
        factor = SampleRate / m_lInternalRate;
        // With the 1024-frame limit the factor may be at most 2: 176400 gives 4 and is refused.
        if (factor > EachChannelSampleCntMax / m_nDataLen) {
            return 0; // the block at the stream rate would pass 1024 frames
        }
        realLength = factor * m_nDataLen;
    } else if (SampleRate < m_lInternalRate) {
        direction = -1;
        factor = m_lInternalRate / SampleRate;
        // The stream block must be a whole number of frames: 22050 gives factor 2 and 256 frames,
        // 11025 gives 4 and 128, while 8000 gives 5, leaves 512 % 5 = 2, and is refused.
        if (m_nDataLen % factor != 0) {
            return 0;
        }
        realLength = m_nDataLen / factor;
    } else {
        direction = 0;
        factor = 1;
        realLength = m_nDataLen;
    }
    m_lStreamRate = SampleRate;
    m_lInChannels = InChannels;
    m_lOutChannels = OutChannels;
    m_lDirection = direction;
    m_nSrcFactor = factor;
    m_nRealDataLen = realLength;
    if (!Prepare()) {
        FreeBuffers();
        return 0;
    }
    Clear();
    return 1;
}

// The buffers and converters of the current format, all silent, and the framing at the
// start of a block. FALSE when an allocation fails.
BOOLEAN CAudioApp::Prepare() {
    // On a FALSE return the slots filled so far stay allocated; SetFormat frees them.
    FreeBuffers();
    for (LONG c = 0; c < m_lInChannels; c++) {
        m_apInFrame[c] = AllocateFrames(m_nRealDataLen);
        m_apInInternal[c] = AllocateFrames(m_nDataLen);
        m_apOutInternal[c] = AllocateFrames(m_nDataLen);
        if (m_apInFrame[c] == NULL || m_apInInternal[c] == NULL || m_apOutInternal[c] == NULL) {
            return FALSE;
        }
        // One converter per input channel, built from the internal and stream rates; at direction
        // 0 the slots stay NULL and the blocks are copied instead.
        if (m_lDirection != 0) {
            m_apSrc[c] = new (NonPagedPoolNx, QSH_POOL_TAG)
                CSrc(m_lInternalRate, m_lStreamRate, m_lLinearPhase);
            if (m_apSrc[c] == NULL || !m_apSrc[c]->Init()) {
                return FALSE;
            }
        }
    }
    // Output frames exist only for the first m_lOutChannels channels, which are all that
    // ConvertOutput writes and ProcessStream reads.
    for (LONG c = 0; c < m_lOutChannels; c++) {
        m_apOutFrame[c] = AllocateFrames(m_nRealDataLen);
        if (m_apOutFrame[c] == NULL) {
            return FALSE;
        }
    }
    m_lStreamOffset = 0;
    m_lFill = 0;
    m_bReady = TRUE;
    return TRUE;
}

void CAudioApp::ProcessStream(float** Out, LONG OutCount, float** In, LONG InCount, LONG Frames) {
    if (!m_bReady || Out == NULL || Frames < 1) {
        return;
    }
    const float offset = m_fGain * 1e-10f;
    for (LONG done = 0; done < Frames;) {
        LONG n = Frames - done;
        // A chunk never runs past the end of the block: with a 1024-frame block filled to 1000 and
        // 100 frames offered, 24 are taken now and the rest after the block has run.
        if (n > m_nRealDataLen - m_lFill) {
            n = m_nRealDataLen - m_lFill;
        }
        // The whole chunk is read before any of it is written: the outputs may be inputs.
        for (LONG c = 0; c < m_lInChannels; c++) {
            float* dst = m_apInFrame[c] + m_lFill;
            if (In != NULL && c < InCount && In[c] != NULL) {
                VectorAddConst(In[c] + done, offset, dst, n);
            } else {
                VectorZero(dst, n);
            }
        }
        // The output frame at m_lFill still holds what the previous ProcessBlock produced, which
        // is the one-block lag; before the first block it holds the zeroes from AllocateFrames.
        for (LONG c = 0; c < OutCount; c++) {
            if (Out[c] == NULL) {
                continue;
            }
            if (c < m_lOutChannels) {
                VectorCopy(m_apOutFrame[c] + m_lFill, Out[c] + done, n);
            } else {
                VectorZero(Out[c] + done, n);
            }
        }
        m_lFill += n;
        done += n;
        // The block runs in the same call that fills it, so the frames that arrive next read its
        // result.
        if (m_lFill == m_nRealDataLen) {
            ProcessBlock();
            m_lFill = 0;
        }
    }
    // Widened to LONG64 before the addition so that a large Frames cannot overflow; the offset
    // stays in 0..m_nRealDataLen - 1.
    m_lStreamOffset = (LONG)(((LONG64)m_lStreamOffset + Frames) % m_nRealDataLen);
}

void CAudioApp::ProcessBlock() {
    ConvertInput();
    Process(m_apOutInternal, m_lOutChannels, m_apInInternal, m_lInChannels, m_nDataLen);
    ConvertOutput();
}

// Every input channel to the internal rate, the channels' filters side by side.
void CAudioApp::ConvertInput() {
    // A negative direction means the stream is slower than the internal rate, so its
    // m_nRealDataLen frames are raised to m_nDataLen; a positive one lowers them. At direction 0
    // both lengths are equal and the frames are copied.
    if (m_lDirection < 0) {
        CSrc::UpChannels(m_apSrc, m_apInInternal, m_apInFrame, m_lInChannels, m_nRealDataLen);
    } else if (m_lDirection > 0) {
        CSrc::DownChannels(m_apSrc, m_apInInternal, m_apInFrame, m_lInChannels, m_nRealDataLen);
    } else {
        for (LONG c = 0; c < m_lInChannels; c++) {
            VectorCopy(m_apInFrame[c], m_apInInternal[c], m_nDataLen);
        }
    }
}

// Every output channel back to the stream rate; output i uses converter i.
void CAudioApp::ConvertOutput() {
    // The reverse of ConvertInput, from m_nDataLen internal frames back to m_nRealDataLen stream
    // frames, using only the first m_lOutChannels converters.
    if (m_lDirection < 0) {
        CSrc::DownChannels(m_apSrc, m_apOutFrame, m_apOutInternal, m_lOutChannels, m_nDataLen);
    } else if (m_lDirection > 0) {
        CSrc::UpChannels(m_apSrc, m_apOutFrame, m_apOutInternal, m_lOutChannels, m_nDataLen);
    } else {
        for (LONG c = 0; c < m_lOutChannels; c++) {
            VectorCopy(m_apOutInternal[c], m_apOutFrame[c], m_nDataLen);
        }
    }
}
