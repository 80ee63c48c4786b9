// CUsbStreamEngine2914Out: the chip-2914 render engine: the UAC1 render engine, which
// also tells the chip the sample rate and whether the stream is PCM when it opens, and
// whose formats follow the output kind whenever it is named: speakers get no 96 kHz and
// no compressed formats, headphones the 96 kHz PCM format, S/PDIF that and IEC 61937
// AC-3 at 44.1, 48 and 96 kHz.
#pragma once
#include "usb/streaming/UsbStreamEngineUac1Out.h"

class CUsbHal2914;

// The alternate settings that carry the added formats.
#define CHIP2914_STEREO_ALT_SETTING    2
#define CHIP2914_HIGH_RATE_ALT_SETTING 5

class CUsbStreamEngine2914Out : public CUsbStreamEngineUac1Out {
public:
    CUsbStreamEngine2914Out(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, CUsbHal2914* Hal)
        : CUsbStreamEngineUac1Out(UnknownOuter, InterfaceNumber), m_pHal(Hal) {}

    // The UAC1 render Open; once the alternate setting is selected, the rate bits
    // (0x7000: 44.1 kHz 0, 48 kHz 0x2000, 96 kHz 0x6000; other rates untouched) and the
    // non-PCM bit (0x0002) of chip register 0, whose statuses are not used; the start
    // frame is read after them. PASSIVE_LEVEL, under the engine mutex. The UAC1 Open's
    // failure.
    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT Client, PULONG StartFrame) override;

    void RemoveCompressedFormats();
    void RemoveHighRatePcmFormats();
    void AddHighRatePcmFormat();
    void AddCompressedFormats();

protected:
    // The base's naming, then the formats reshaped for the engine's terminal kind; from
    // SetName and from the re-creation of the wave filter, under the wave-filter lock
    // with the filter removed. PASSIVE_LEVEL. The naming's failure.
    NTSTATUS SetNameLocked(PCWSTR Name) override;

private:
    CUsbHal2914* m_pHal; // borrowed: the HAL owns the engine
};
typedef CUsbStreamEngine2914Out* PCUSBSTREAMENGINE2914OUT;
