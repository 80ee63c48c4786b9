// Reading the wave formats that reach the signal processing: the effective format
// tag (the subformat's first field for an extensible format) and the frame layout.
#pragma once
#include <wdm.h>
#include <mmreg.h>

// wFormatTag, or for WAVE_FORMAT_EXTENSIBLE the first field of SubFormat (1 for PCM,
// 3 for IEEE float).
inline ULONG DspFormatTag(const WAVEFORMATEXTENSIBLE* Format) {
    if (Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        return Format->SubFormat.Data1;
    }
    return Format->Format.wFormatTag;
}

// The sample rates the conversion chain converts between.
inline BOOLEAN DspIsChainRate(ULONG Rate) {
    return Rate == 44100 || Rate == 48000 || Rate == 88200 || Rate == 96000 || Rate == 176400 ||
           Rate == 192000;
}

// The container sizes the conversion chain reads and writes.
inline BOOLEAN DspIsChainSampleSize(ULONG BitsPerSample) {
    return BitsPerSample == 16 || BitsPerSample == 24 || BitsPerSample == 32;
}
