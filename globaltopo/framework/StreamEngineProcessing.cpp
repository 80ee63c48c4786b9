// CStreamEngine: in-place processing of transfer buffers through the engine's
// processing nodes. PCM is converted to planar float in chunks of at most 512 frames,
// the nodes run on the channel buffers, and the result is converted back (16- and
// 24-bit PCM that no node would change stays as it is: its trip would give it back bit
// for bit); other formats reach the effect nodes interleaved and unconverted. Nothing
// here allocates or blocks.
#include "StreamEngine.h"

#include "common/dsp/DspConvert.h"
#include "common/dsp/DspVector.h"

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define STREAM_ENGINE_SSE 1
#else
#define STREAM_ENGINE_SSE 0
#endif

// Format tags the processing tells apart.
#define STREAM_ENGINE_TAG_PCM 1

// MXCSR: flush-to-zero and the rounding-control field.
#define MXCSR_FLUSH_TO_ZERO 0x8000
#define MXCSR_ROUNDING_MASK 0x6000

// Sets the SSE control for the nodes (denormal results flushed to zero, round to
// nearest) and returns the value to restore. Any IRQL.
static ULONG EnterNodeFloatMode() {
#if STREAM_ENGINE_SSE
    ULONG saved = _mm_getcsr();
    _mm_setcsr((saved & ~MXCSR_ROUNDING_MASK) | MXCSR_FLUSH_TO_ZERO);
    return saved;
#else
    return 0;
#endif
}

static void LeaveNodeFloatMode(ULONG Saved) {
#if STREAM_ENGINE_SSE
    _mm_setcsr(Saved);
#else
    UNREFERENCED_PARAMETER(Saved);
#endif
}

// The tag that decides how the data is processed: wFormatTag, or for an extensible
// format the first 16 bits of its subformat.
static ULONG FormatTagOf(const WAVEFORMATEXTENSIBLE* Format) {
    if (Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        return static_cast<USHORT>(Format->SubFormat.Data1);
    }
    return Format->Format.wFormatTag;
}

static BOOLEAN IsConvertiblePcmSize(ULONG BitsPerSample) {
    return BitsPerSample == 16 || BitsPerSample == 24 || BitsPerSample == 32;
}

// Checks the engine format and the buffer length before anything touches the buffer.
// Any IRQL. STATUS_NOT_SUPPORTED for a format the processing cannot walk (no block
// alignment, no channels or more than eight, a PCM block alignment other than channels
// times bytes per sample); STATUS_INVALID_PARAMETER for a null buffer or a negative
// length; STATUS_UNSUCCESSFUL, with the message, for a length that is not whole frames.
NTSTATUS CStreamEngine::CheckBuffer(PVOID Buffer, LONG Length, PULONG Frames, PULONG FormatTag) {
    const WAVEFORMATEX& format = m_CurrentWaveFormat.Format;
    ULONG tag = FormatTagOf(&m_CurrentWaveFormat);
    if (format.nBlockAlign == 0 || format.nChannels == 0 ||
        format.nChannels > STREAM_ENGINE_MAX_CHANNELS) {
        DbgPrint("%s format of %u channels, block %u refused\n", "CStreamEngine::ProcessBuffer",
                 format.nChannels, format.nBlockAlign);
        return STATUS_NOT_SUPPORTED;
    }
    if (tag == STREAM_ENGINE_TAG_PCM &&
        format.nBlockAlign != format.nChannels * ((format.wBitsPerSample + 7) / 8)) {
        DbgPrint("%s PCM block %u is not %u channels of %u bits\n", "CStreamEngine::ProcessBuffer",
                 format.nBlockAlign, format.nChannels, format.wBitsPerSample);
        return STATUS_NOT_SUPPORTED;
    }
    if (Length < 0 || (Length > 0 && Buffer == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Length % static_cast<LONG>(format.nBlockAlign) != 0) {
        DbgPrint("0 != lBufSize(%d) Div m_CurrentWaveFormat.Format.nBlockAlign(%d) \n", Length,
                 static_cast<LONG>(format.nBlockAlign));
        return STATUS_UNSUCCESSFUL;
    }
    *Frames = static_cast<ULONG>(Length) / format.nBlockAlign;
    *FormatTag = tag;
    return STATUS_SUCCESS;
}

// Converts Frames frames of interleaved PCM to float (full scale ±1.0) and spreads them
// over the channel buffers. Any IRQL, under the list lock or on the caller's own.
// STATUS_NOT_SUPPORTED for a sample size without conversion; STATUS_UNSUCCESSFUL when a
// conversion refuses its arguments.
NTSTATUS CStreamEngine::PcmToFloat(PUCHAR Chunk, ULONG Frames) {
    int channels = m_CurrentWaveFormat.Format.nChannels;
    int samples = static_cast<int>(Frames) * channels;
    DSP_STATUS result = DSP_STS_NO_ERROR;
    switch (m_CurrentWaveFormat.Format.wBitsPerSample) {
    case 16:
        result = VectorInt16ToFloatScaled(reinterpret_cast<const SHORT*>(Chunk), m_pWorkBuffer,
                                          samples, 15);
        break;
    case 24:
        result = VectorInt24ToFloat(Chunk, m_pWorkBuffer, samples);
        if (result == DSP_STS_NO_ERROR) {
            result = VectorDivConstInPlace(8388608.0f, m_pWorkBuffer, samples);
        }
        break;
    case 32:
        result = VectorInt32ToFloatScaled(reinterpret_cast<const LONG*>(Chunk), m_pWorkBuffer,
                                          samples, 31);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    if (result == DSP_STS_NO_ERROR) {
        result = VectorDeinterleave(m_pWorkBuffer, channels, static_cast<int>(Frames),
                                    m_ppChannelBuffers);
    }
    return result == DSP_STS_NO_ERROR ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Gathers the channel buffers and writes them back into the chunk as PCM, saturating.
// Any IRQL. Status as PcmToFloat.
NTSTATUS CStreamEngine::FloatToPcm(PUCHAR Chunk, ULONG Frames) {
    int channels = m_CurrentWaveFormat.Format.nChannels;
    int samples = static_cast<int>(Frames) * channels;
    DSP_STATUS result =
        VectorInterleave(m_ppChannelBuffers, channels, static_cast<int>(Frames), m_pWorkBuffer);
    if (result != DSP_STS_NO_ERROR) {
        return STATUS_UNSUCCESSFUL;
    }
    switch (m_CurrentWaveFormat.Format.wBitsPerSample) {
    case 16:
        result = VectorFloatToInt16Scaled(m_pWorkBuffer, reinterpret_cast<SHORT*>(Chunk), samples,
                                          DSP_ROUND_TOWARD_ZERO, -15);
        break;
    case 24:
        result = VectorFloatToInt24Scaled(m_pWorkBuffer, Chunk, samples, -23);
        break;
    case 32:
        result = VectorFloatToInt32Scaled(m_pWorkBuffer, reinterpret_cast<LONG*>(Chunk), samples,
                                          DSP_ROUND_TOWARD_ZERO, -31);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    return result == DSP_STS_NO_ERROR ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Whether any node of List may change the audio of the next buffer. Any IRQL up to
// DISPATCH_LEVEL, under the list lock where the list can change.
static BOOLEAN AnyNodeChangesAudio(PCOBJECTLIST List) {
    CObjectList::POSITION position = List->GetHeadPosition();
    PVOID element = NULL;
    while (List->GetNext(&position, &element)) {
        if (static_cast<IDspNode*>(element)->ChangesAudio()) {
            return TRUE;
        }
    }
    return FALSE;
}

// Sample sizes whose trip to float and back gives every sample back bit for bit: 16 and
// 24 bits scale by a power of two into a float's 24-bit significand and back, within
// range and with nothing to round; 32-bit samples lose their low bits on the way.
static BOOLEAN RoundTripIsExact(ULONG BitsPerSample) {
    return BitsPerSample == 16 || BitsPerSample == 24;
}

// Runs the nodes over the buffer, one chunk of at most 512 frames at a time: PCM goes
// through the channel buffers (effect nodes, then with AllNodes the client and the tap
// nodes), other formats reach only the effect nodes, interleaved. PCM whose round trip
// is exact is left as it is when no node would change it and no tap node reads it.
// Any IRQL up to DISPATCH_LEVEL, with the float mode set. The first failure ends the
// run at once: its chunk keeps the PCM it held, earlier chunks stay processed.
NTSTATUS CStreamEngine::ProcessChunks(PUCHAR Buffer, ULONG Frames, ULONG FormatTag,
                                      BOOLEAN AllNodes) {
    BOOLEAN pcm = FormatTag == STREAM_ENGINE_TAG_PCM;
    BOOLEAN effects = !m_pEffectNodeList->IsEmpty();
    BOOLEAN clients = AllNodes && !m_pClientNodeList->IsEmpty();
    BOOLEAN taps = AllNodes && !m_pTapNodeList->IsEmpty();
    if (pcm && !IsConvertiblePcmSize(m_CurrentWaveFormat.Format.wBitsPerSample)) {
        // Nodes handed channel buffers that no conversion filled would work on stale data.
        return STATUS_NOT_SUPPORTED;
    }
    if (pcm && (m_pWorkBuffer == NULL || m_ppChannelBuffers == NULL)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (pcm && !taps && RoundTripIsExact(m_CurrentWaveFormat.Format.wBitsPerSample) &&
        !(effects && AnyNodeChangesAudio(m_pEffectNodeList)) &&
        !(clients && AnyNodeChangesAudio(m_pClientNodeList))) {
        return STATUS_SUCCESS;
    }
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG done = 0; done < Frames && NT_SUCCESS(status);) {
        ULONG chunkFrames = Frames - done;
        if (chunkFrames > STREAM_ENGINE_CHUNK_FRAMES) {
            chunkFrames = STREAM_ENGINE_CHUNK_FRAMES;
        }
        PUCHAR chunk = Buffer + static_cast<SIZE_T>(done) * blockAlign;
        if (!pcm) {
            status = RunEffectNodes(chunk, chunkFrames, FormatTag);
        } else {
            status = PcmToFloat(chunk, chunkFrames);
            if (NT_SUCCESS(status) && effects) {
                status = RunEffectNodes(chunk, chunkFrames, FormatTag);
            }
            if (NT_SUCCESS(status) && clients) {
                status = RunClientNodes(chunkFrames);
            }
            if (NT_SUCCESS(status) && taps) {
                status = RunTapNodes(chunkFrames);
            }
            if (NT_SUCCESS(status)) {
                status = FloatToPcm(chunk, chunkFrames);
            }
        }
        done += chunkFrames;
    }
    return status;
}

// Processes one transfer buffer in place through every node list, holding the list lock
// for the whole buffer so that no client operation changes a list mid-run.
// DISPATCH_LEVEL (lower levels are raised for the lock). Without nodes the buffer is
// untouched and the result success. Refusals as CheckBuffer, before the buffer is
// touched; otherwise the first failing node's status.
STDMETHODIMP_(NTSTATUS) CStreamEngine::ProcessBuffer(PVOID Buffer, LONG Length) {
    ULONG frames = 0;
    ULONG tag = 0;
    NTSTATUS status = CheckBuffer(Buffer, Length, &frames, &tag);
    if (!NT_SUCCESS(status) || frames == 0 || m_pEffectNodeList == NULL) {
        return status;
    }
    ULONG floatMode = EnterNodeFloatMode();
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    BOOLEAN anyNodes = !m_pEffectNodeList->IsEmpty() || !m_pClientNodeList->IsEmpty() ||
                       !m_pTapNodeList->IsEmpty();
    // Client and tap nodes take only planar float: other formats reach the effect nodes.
    if (anyNodes && (tag == STREAM_ENGINE_TAG_PCM || !m_pEffectNodeList->IsEmpty())) {
        status = ProcessChunks(static_cast<PUCHAR>(Buffer), frames, tag, TRUE);
    }
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    LeaveNodeFloatMode(floatMode);
    return status;
}

// The chunking of ProcessChunks with one filter in place of the node lists; the
// conversions fail only for arguments they refuse, which ends the run with the chunk
// left as it was.
NTSTATUS CStreamEngine::FilterPcmChunks(PVOID Buffer, ULONG Frames, PFN_CHANNEL_FILTER Filter,
                                        PVOID Context) {
    if (Filter == NULL || Frames == 0 ||
        FormatTagOf(&m_CurrentWaveFormat) != STREAM_ENGINE_TAG_PCM) {
        return STATUS_SUCCESS;
    }
    if (!IsConvertiblePcmSize(m_CurrentWaveFormat.Format.wBitsPerSample)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Buffer == NULL || m_pWorkBuffer == NULL || m_ppChannelBuffers == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    ULONG floatMode = EnterNodeFloatMode();
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG done = 0; done < Frames && NT_SUCCESS(status);) {
        ULONG chunkFrames = Frames - done;
        if (chunkFrames > STREAM_ENGINE_CHUNK_FRAMES) {
            chunkFrames = STREAM_ENGINE_CHUNK_FRAMES;
        }
        PUCHAR chunk = static_cast<PUCHAR>(Buffer) + static_cast<SIZE_T>(done) * blockAlign;
        status = PcmToFloat(chunk, chunkFrames);
        if (NT_SUCCESS(status)) {
            Filter(Context, m_ppChannelBuffers, chunkFrames);
            status = FloatToPcm(chunk, chunkFrames);
        }
        done += chunkFrames;
    }
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    LeaveNodeFloatMode(floatMode);
    return status;
}

// ProcessBuffer through the effect nodes only, without the list lock (the effect list
// changes only while the engine is built). Any IRQL up to DISPATCH_LEVEL. Refusals as
// CheckBuffer; otherwise the first failing node's status.
STDMETHODIMP_(NTSTATUS) CStreamEngine::ProcessEffectNodes(PVOID Buffer, LONG Length) {
    ULONG frames = 0;
    ULONG tag = 0;
    NTSTATUS status = CheckBuffer(Buffer, Length, &frames, &tag);
    if (!NT_SUCCESS(status) || frames == 0 || m_pEffectNodeList == NULL ||
        m_pEffectNodeList->IsEmpty()) {
        return status;
    }
    ULONG floatMode = EnterNodeFloatMode();
    status = ProcessChunks(static_cast<PUCHAR>(Buffer), frames, tag, FALSE);
    LeaveNodeFloatMode(floatMode);
    return status;
}

// Process of every effect node in order: PCM (tag 1) on the channel buffers, other
// formats on Data itself. Any IRQL up to DISPATCH_LEVEL, under the list lock when called
// from ProcessBuffer. Success without nodes; STATUS_INVALID_PARAMETER for PCM of more
// frames than the channel buffers hold; else the first failure, which ends the walk.
STDMETHODIMP_(NTSTATUS) CStreamEngine::RunEffectNodes(PVOID Data, ULONG Frames, ULONG FormatTag) {
    if (m_pEffectNodeList == NULL || m_pEffectNodeList->IsEmpty()) {
        return STATUS_SUCCESS;
    }
    PVOID data = Data;
    if (FormatTag == STREAM_ENGINE_TAG_PCM) {
        if (m_ppChannelBuffers == NULL || Frames > STREAM_ENGINE_CHUNK_FRAMES) {
            return STATUS_INVALID_PARAMETER;
        }
        data = m_ppChannelBuffers;
    }
    NTSTATUS status = STATUS_SUCCESS;
    CObjectList::POSITION position = m_pEffectNodeList->GetHeadPosition();
    PVOID element = NULL;
    while (NT_SUCCESS(status) && m_pEffectNodeList->GetNext(&position, &element)) {
        status = static_cast<IDspNode*>(element)->Process(&m_CurrentWaveFormat, data, Frames);
    }
    return status;
}

// Process (or Reset) of every node of List on the channel buffers. Caller holds the
// list lock. STATUS_INVALID_PARAMETER for more frames than a channel buffer holds; else
// the first failure, which ends the walk.
NTSTATUS CStreamEngine::RunNodesOnChannels(PCOBJECTLIST List, BOOLEAN Process, ULONG Frames) {
    if (List == NULL || List->IsEmpty()) {
        return STATUS_SUCCESS;
    }
    if (m_ppChannelBuffers == NULL || Frames > STREAM_ENGINE_CHUNK_FRAMES) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    CObjectList::POSITION position = List->GetHeadPosition();
    PVOID element = NULL;
    while (NT_SUCCESS(status) && List->GetNext(&position, &element)) {
        IDspNode* node = static_cast<IDspNode*>(element);
        status = Process ? node->Process(&m_CurrentWaveFormat, m_ppChannelBuffers, Frames)
                         : node->Reset(&m_CurrentWaveFormat, m_ppChannelBuffers, Frames);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::RunClientNodes(ULONG Frames) {
    return RunNodesOnChannels(m_pClientNodeList, TRUE, Frames);
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::RunTapNodes(ULONG Frames) {
    return RunNodesOnChannels(m_pTapNodeList, FALSE, Frames);
}

// Process (or Reset) of every node of List on the interleaved PCM buffer, under the list
// lock (callers must not hold it). Up to DISPATCH_LEVEL. Success at once for an empty
// list or a format that is not PCM; refusals as CheckBuffer; else the first failure.
NTSTATUS CStreamEngine::RunNodesOnInterleaved(PCOBJECTLIST List, BOOLEAN Process, PVOID Buffer,
                                              LONG Length) {
    ULONG frames = 0;
    ULONG tag = 0;
    NTSTATUS status = CheckBuffer(Buffer, Length, &frames, &tag);
    if (!NT_SUCCESS(status) || List == NULL || tag != STREAM_ENGINE_TAG_PCM) {
        return status;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    CObjectList::POSITION position = List->GetHeadPosition();
    PVOID element = NULL;
    while (NT_SUCCESS(status) && List->GetNext(&position, &element)) {
        IDspNode* node = static_cast<IDspNode*>(element);
        status = Process ? node->Process(&m_CurrentWaveFormat, Buffer, frames)
                         : node->Reset(&m_CurrentWaveFormat, Buffer, frames);
    }
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return status;
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::RunClientNodesPcm(PVOID Buffer, LONG Length) {
    return RunNodesOnInterleaved(m_pClientNodeList, TRUE, Buffer, Length);
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::RunTapNodesPcm(PVOID Buffer, LONG Length) {
    return RunNodesOnInterleaved(m_pTapNodeList, FALSE, Buffer, Length);
}
