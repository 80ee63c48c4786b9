// The chip-2914 render engine: the chip's rate and format bits, the kind's formats.
#include "UsbStreamEngine2914Out.h"

#include <ksmedia.h>

#include "UsbHal2914.h"
#include "framework/TerminalKind.h"
#include "usb/objects/UacDspSwitch.h"

// Register 0's rate field and non-PCM bit.
#define CHIP2914_FORMAT_REGISTER 0
// The three rate values Open writes (0x0000, 0x2000 and 0x6000) all lie inside this mask.
#define CHIP2914_RATE_MASK       0x7000
#define CHIP2914_NON_PCM_BIT     0x0002
#define CHIP2914_HIGH_RATE       96000
// The IEC 61937 AC-3 subformat's tag.
#define CHIP2914_TAG_AC3 0x0092

// For an extensible record the tag is the low 16 bits of SubFormat.Data1. An AC-3 record built by
// StereoFormat has Data1 0x0092, so this returns 0x0092 just as a plain record with wFormatTag
// 0x0092 would.
static USHORT FormatTag(const WAVEFORMATEXTENSIBLE* Format) {
    return Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
               ? static_cast<USHORT>(Format->SubFormat.Data1)
               : Format->Format.wFormatTag;
}

static BOOLEAN IsCompressed(const WAVEFORMATEXTENSIBLE* Format) {
    return FormatTag(Format) == CHIP2914_TAG_AC3;
}

// Only exactly 96000 Hz counts; any other rate, such as 88200, is never removed as high-rate PCM.
static BOOLEAN IsHighRatePcm(const WAVEFORMATEXTENSIBLE* Format) {
    return UacFormatIsPcm(Format) && Format->Format.nSamplesPerSec == CHIP2914_HIGH_RATE;
}

// A 16-bit stereo extensible record of the added formats.
static WAVEFORMATEXTENSIBLE StereoFormat(ULONG Rate, ULONG Subtype, ULONG ChannelMask) {
    WAVEFORMATEXTENSIBLE format;
    RtlZeroMemory(&format, sizeof(format));
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = Rate;
    // Two channels of 16-bit samples make 4 bytes a frame, so 48000 Hz gives 192000 bytes a
    // second.
    format.Format.nAvgBytesPerSec = Rate * 4;
    format.Format.nBlockAlign = 4;
    format.Format.wBitsPerSample = 16;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 16;
    format.dwChannelMask = ChannelMask;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // Data1 is replaced and the rest of the PCM subtype GUID is kept. WAVE_FORMAT_PCM leaves it
    // the PCM subtype, and CHIP2914_TAG_AC3 gives the tag FormatTag and IsCompressed read back.
    format.SubFormat.Data1 = Subtype;
    return format;
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngine2914Out::Open(PCYCLIC_CLIENT Client, PULONG StartFrame) {
    PAGED_CODE();
    NTSTATUS status = CUsbStreamEngineUac1Out::Open(Client, StartFrame);
    // Without a HAL the base result is returned as it is: no register is written and StartFrame
    // keeps the base's value.
    if (!NT_SUCCESS(status) || m_pHal == NULL) {
        return status;
    }
    const WAVEFORMATEXTENSIBLE* format = &Client->Format;
    // 0xFFFF marks a rate with no known bits. A 32000 Hz stream, for example, leaves the rate
    // field unchanged while the non-PCM bit is still written.
    USHORT rateBits = 0xFFFF;
    switch (format->Format.nSamplesPerSec) {
    case 44100:
        rateBits = 0x0000;
        break;
    case 48000:
        rateBits = 0x2000;
        break;
    case CHIP2914_HIGH_RATE:
        rateBits = 0x6000;
        break;
    default:
        break;
    }
    if (rateBits != 0xFFFF) {
        m_pHal->SetUnitControl(CHIP2914_FORMAT_REGISTER, rateBits, CHIP2914_RATE_MASK);
    }
    // This write runs on every successful open: PCM clears the bit and AC-3 sets it.
    m_pHal->SetUnitControl(CHIP2914_FORMAT_REGISTER,
                           UacFormatIsPcm(format) ? 0 : CHIP2914_NON_PCM_BIT, CHIP2914_NON_PCM_BIT);
    // The register writes take bus time: the stream starts from the frame after them.
    *StartFrame = GetCurrentFrame();
    // Success is returned whatever the two SetUnitControl calls returned.
    return STATUS_SUCCESS;
}

void CUsbStreamEngine2914Out::RemoveCompressedFormats() {
    PAGED_CODE();
    RemoveFormats(IsCompressed);
}

void CUsbStreamEngine2914Out::RemoveHighRatePcmFormats() {
    PAGED_CODE();
    RemoveFormats(IsHighRatePcm);
}

void CUsbStreamEngine2914Out::AddHighRatePcmFormat() {
    PAGED_CODE();
    WAVEFORMATEXTENSIBLE format =
        StereoFormat(CHIP2914_HIGH_RATE, WAVE_FORMAT_PCM, KSAUDIO_SPEAKER_STEREO);
    AddFormat(&format, CHIP2914_HIGH_RATE_ALT_SETTING);
}

void CUsbStreamEngine2914Out::AddCompressedFormats() {
    PAGED_CODE();
    static const ULONG rates[] = {44100, 48000, CHIP2914_HIGH_RATE};
    for (ULONG index = 0; index < ARRAYSIZE(rates); ++index) {
        WAVEFORMATEXTENSIBLE format = StereoFormat(rates[index], CHIP2914_TAG_AC3, 0);
        // 96 kHz AC-3 uses the high-rate alternate setting (5) and 44.1 and 48 kHz use the stereo
        // one (2). The channel mask is 0 for these compressed records.
        AddFormat(&format, rates[index] == CHIP2914_HIGH_RATE ? CHIP2914_HIGH_RATE_ALT_SETTING
                                                              : CHIP2914_STEREO_ALT_SETTING);
    }
}

NTSTATUS CUsbStreamEngine2914Out::SetNameLocked(PCWSTR Name) {
    PAGED_CODE();
    NTSTATUS status = CUsbStreamEngineUac1Out::SetNameLocked(Name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Speakers end with neither added format, headphones with 96 kHz PCM, and S/PDIF with 96 kHz
    // PCM plus the three AC-3 rates. Any other kind keeps the base's formats. Both removals run
    // before any add, so the records added here are not taken away again.
    ULONG kind = GetTerminalKind();
    if (kind == TERMINAL_KIND_SPEAKERS || kind == TERMINAL_KIND_HEADPHONES ||
        kind == TERMINAL_KIND_SPDIF) {
        RemoveCompressedFormats();
        RemoveHighRatePcmFormats();
        if (kind == TERMINAL_KIND_SPDIF) {
            AddCompressedFormats();
        }
        if (kind != TERMINAL_KIND_SPEAKERS) {
            AddHighRatePcmFormat();
        }
    }
    return status;
}
