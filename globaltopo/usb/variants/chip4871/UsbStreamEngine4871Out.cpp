// CUsbStreamEngine4871Out: the 7.1 formats, the limiter pass and the stereo reduction.
#include "UsbStreamEngine4871Out.h"

#include "common/dsp/DspSimd.h"

// These are the only sizes ReduceToStereo moves and AddFormat offers. Any other size gives a
// reduction factor of 1.
static BOOLEAN IsReducibleSampleSize(ULONG BitsPerSample) {
    return BitsPerSample == 16 || BitsPerSample == 24 || BitsPerSample == 32;
}

NTSTATUS CUsbStreamEngine4871Out::AddFormat(const WAVEFORMATEXTENSIBLE* Format, ULONG AltSetting) {
    PAGED_CODE();
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A format of another size is skipped rather than refused, so the parser goes on to the
    // descriptor's remaining formats.
    if (!IsReducibleSampleSize(Format->Format.wBitsPerSample)) {
        DbgPrint("%s %u-bit format of alternate setting %u is not offered\n",
                 "CUsbStreamEngine4871Out::AddFormat", Format->Format.wBitsPerSample, AltSetting);
        return STATUS_SUCCESS;
    }
    WAVEFORMATEXTENSIBLE format = *Format;
    // The descriptor's channel count is replaced. For example, a stereo 16-bit format at 48000 Hz
    // becomes 8 channels, a block align of 8*16/8 = 16 bytes and 48000*16 = 768000 bytes per
    // second.
    format.Format.nChannels = CHIP4871_RENDER_CHANNELS;
    format.Format.nBlockAlign =
        static_cast<WORD>(CHIP4871_RENDER_CHANNELS * format.Format.wBitsPerSample / 8);
    format.Format.nAvgBytesPerSec = format.Format.nSamplesPerSec * format.Format.nBlockAlign;
    // Only the extensible form has a channel mask field to set.
    if (format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        format.dwChannelMask = CHIP4871_RENDER_CHANNEL_MASK;
    }
    return CUsbStreamEngineUac1Out::AddFormat(&format, AltSetting);
}

ULONG CUsbStreamEngine4871Out::ReductionFactor(const WAVEFORMATEX* Format) {
    ULONG channels = Format->nChannels;
    // Single or odd channel counts give 1, so nothing is divided; 8 channels give 4.
    if (channels < 2 || (channels % 2) != 0 || !IsReducibleSampleSize(Format->wBitsPerSample)) {
        return 1;
    }
    return channels / 2;
}

BOOLEAN CUsbStreamEngine4871Out::ReachesStereoEndpoint(const WAVEFORMATEXTENSIBLE* Format) {
    // With 8 channels the factor is 4, and 4*2 == 8, so this is TRUE. A 3-channel format gets
    // factor 1 and FALSE.
    return Format->Format.nChannels >= 2 &&
           ReductionFactor(&Format->Format) * 2 == Format->Format.nChannels;
}

// Every destination lies at or before its source, so a forward walk never overwrites a
// sample it has still to move.
BOOLEAN CUsbStreamEngine4871Out::ReduceToStereo(PUCHAR Data, ULONG Frames,
                                                const WAVEFORMATEX* Format) {
    if (Format->nChannels < 2 || (Format->nChannels % 2) != 0 ||
        !IsReducibleSampleSize(Format->wBitsPerSample)) {
        return FALSE;
    }
    // For 24-bit audio in 8 channels the pair is 6 bytes and the stride 24. Frame 2 then moves
    // bytes 48 to 53 down to 12 to 17.
    ULONG pair = 2 * (Format->wBitsPerSample / 8);
    ULONG stride = Format->nBlockAlign;
    for (ULONG frame = 0; frame < Frames; ++frame) {
        RtlMoveMemory(Data + static_cast<SIZE_T>(frame) * pair,
                      Data + static_cast<SIZE_T>(frame) * stride, pair);
    }
    return TRUE;
}

// The effect units hand on silence in the channels they folded into the first two: the
// limiter leaves out the channels found to hold +0.0 only.
void CUsbStreamEngine4871Out::LimitChannels(PVOID Context, FLOAT** Channels, ULONG Frames) {
    CUsbStreamEngine4871Out* engine = static_cast<CUsbStreamEngine4871Out*>(Context);
    // Silent channels are marked by their index in a bit mask. Only the first DSP_LIMITER_CHANNELS
    // channels can be marked.
    ULONG count = engine->m_CurrentWaveFormat.Format.nChannels;
    ULONG silent = 0;
    for (ULONG channel = 0; channel < count && channel < DSP_LIMITER_CHANNELS; ++channel) {
        if (Channels[channel] != NULL &&
            DspIsPositiveZero(Channels[channel], static_cast<int>(Frames))) {
            silent |= 1u << channel;
        }
    }
    engine->m_pLimiter->Process(Channels, static_cast<LONG>(Frames), silent);
}

NTSTATUS CUsbStreamEngine4871Out::BuildTransfer(PISO_TRANSFER Transfer,
                                                struct _URB_ISOCH_TRANSFER* Urb, ULONG Packets) {
    ULONG filled = 0;
    // filled counts the bytes the receivers wrote, which may be fewer than the whole transfer;
    // only those are limited.
    NTSTATUS status = BuildRenderTransfer(Transfer, Urb, Packets, &filled);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const WAVEFORMATEX& format = m_CurrentWaveFormat.Format;
    ULONG blockAlign = format.nBlockAlign;
    // This returns before any division when no block align is set.
    if (blockAlign == 0) {
        return STATUS_SUCCESS;
    }
    if (m_pLimiter != NULL) {
        // A conversion the format does not allow leaves the data as the nodes gave it.
        FilterPcmChunks(Transfer->Data, filled / blockAlign, LimitChannels, this);
    }
    // The reduction covers the whole URB length, and the URB's length, offsets and lengths shrink
    // by the same factor. For example, a 384-byte packet of 8-channel 16-bit audio at offset 768
    // becomes 96 bytes at offset 192.
    ULONG factor = ReductionFactor(&format);
    if (factor <= 1 || !ReduceToStereo(static_cast<PUCHAR>(Transfer->Data),
                                       Urb->TransferBufferLength / blockAlign, &format)) {
        return STATUS_SUCCESS;
    }
    Urb->TransferBufferLength /= factor;
    for (ULONG packet = 0; packet < Packets; ++packet) {
        Urb->IsoPacket[packet].Offset /= factor;
        Urb->IsoPacket[packet].Length /= factor;
    }
    return STATUS_SUCCESS;
}

ULONG CUsbStreamEngine4871Out::ClientByteCount(PISO_TRANSFER Transfer) {
    // This undoes the division in BuildTransfer: 96 device bytes at factor 4 count as 384 client
    // bytes.
    return Transfer->ByteCount * ReductionFactor(&m_CurrentWaveFormat.Format);
}
