// CChannelConversion: format checks and channel mapping of the split stage.
#include "ChannelConversion.h"
#include "DspFormat.h"

// Prefix of every diagnostic SetFormat prints.
static const char CHANNEL_CONVERSION_NAME[] = "CChannelConversion::SetFormat";

// With both formats zeroed the channel counts read 0, so Map does nothing until SetFormat
// succeeds.
CChannelConversion::CChannelConversion() : m_bInitialized(FALSE) {
    RtlZeroMemory(&m_InFormat, sizeof(m_InFormat));
    RtlZeroMemory(&m_OutFormat, sizeof(m_OutFormat));
}

// A second call returns FALSE and changes nothing.
BOOLEAN CChannelConversion::Init() {
    if (m_bInitialized) {
        return FALSE;
    }
    m_bInitialized = TRUE;
    return TRUE;
}

BOOLEAN CChannelConversion::SetFormat(const WAVEFORMATEXTENSIBLE* InFormat,
                                      const WAVEFORMATEXTENSIBLE* OutFormat) {
    if (InFormat == NULL || OutFormat == NULL) {
        return FALSE;
    }
    if (DspFormatTag(InFormat) != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Tag not WAVE_FORMAT_IEEE_FLOAT\n", CHANNEL_CONVERSION_NAME);
        return FALSE;
    }
    if (DspFormatTag(OutFormat) != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Output Tag not WAVE_FORMAT_IEEE_FLOAT\n", CHANNEL_CONVERSION_NAME);
        return FALSE;
    }
    // One message covers either count being over the limit.
    if (InFormat->Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS ||
        OutFormat->Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n",
                 CHANNEL_CONVERSION_NAME);
        return FALSE;
    }
    RtlCopyMemory(&m_InFormat, InFormat, sizeof(m_InFormat));
    RtlCopyMemory(&m_OutFormat, OutFormat, sizeof(m_OutFormat));
    return TRUE;
}

void CChannelConversion::Map(float* const* Planes, int Frames) const {
    const int in = m_InFormat.Format.nChannels;
    const int out = m_OutFormat.Format.nChannels;
    // Equal counts leave every output already in its own plane.
    if (Planes == NULL || Frames <= 0 || in == 0 || out == 0 || in == out) {
        return;
    }
    // Here the input has at least two channels, since in == 1 would equal out. Plane 0 is
    // overwritten in place: 0.2 and 0.6 give 0.4.
    if (out == 1) {
        float* mono = Planes[0];
        const float* right = Planes[1];
        for (int j = 0; j < Frames; j++) {
            mono[j] = 0.5f * (mono[j] + right[j]);
        }
        return;
    }
    // Only planes in to out - 1 are written; when in exceeds out the loop does not run. Example:
    // in 2 and out 6 zero planes 2 to 5, while in 1 and out 2 copy plane 0 into plane 1.
    for (int c = in; c < out; c++) {
        float* dst = Planes[c];
        if (in == 1) {
            RtlCopyMemory(dst, Planes[0], (SIZE_T)Frames * sizeof(float));
        } else {
            RtlZeroMemory(dst, (SIZE_T)Frames * sizeof(float));
        }
    }
}
