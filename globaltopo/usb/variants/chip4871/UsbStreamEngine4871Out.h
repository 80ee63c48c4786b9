// CUsbStreamEngine4871Out: the chip-4871 render engine. The clients play 7.1; after the
// UAC1 render engine's pull and processing (where the chip's effect units run) each
// transfer passes through the engine's own limiter and is then reduced in place to the
// first two channels of every frame, which is what the device's stereo endpoint takes.
#pragma once
#include "usb/streaming/UsbStreamEngineUac1Out.h"

// The channel layout every render format is announced with: 7.1 surround.
#define CHIP4871_RENDER_CHANNELS     8
#define CHIP4871_RENDER_CHANNEL_MASK 0x63F

class CUsbStreamEngine4871Out : public CUsbStreamEngineUac1Out {
public:
    CUsbStreamEngine4871Out(PUNKNOWN UnknownOuter, ULONG InterfaceNumber)
        : CUsbStreamEngineUac1Out(UnknownOuter, InterfaceNumber) {}

    // The descriptor's format announced as 7.1 (8 channels, mask 0x63F, block align 8
    // sample containers) whatever its channel count. PASSIVE_LEVEL, by the stream parser.
    // Success without adding a format whose sample size is not 16, 24 or 32 bits (the
    // reduction could not move its samples), with a debugger message; otherwise the
    // base's result.
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* Format, ULONG AltSetting) override;

    // Moves the first two samples of each of Frames frames of Format to the front of
    // Data, in place and in order. Any IRQL. FALSE, with nothing moved, for an odd or
    // single channel count or a sample size other than 16, 24 or 32 bits.
    static BOOLEAN ReduceToStereo(PUCHAR Data, ULONG Frames, const WAVEFORMATEX* Format);
    // nChannels / 2 of the format, or 1 where that would not divide whole frames (fewer
    // than two channels, an odd count, a sample size ReduceToStereo does not move).
    static ULONG ReductionFactor(const WAVEFORMATEX* Format);

protected:
    // The UAC1 render transfer, then the limiter over the bytes the receivers filled and
    // the reduction over the whole transfer, with its length, every packet's offset and
    // length divided by the reduction factor. DISPATCH_LEVEL, under the submit lock.
    // The UAC1 build's failure.
    NTSTATUS BuildTransfer(PISO_TRANSFER Transfer, struct _URB_ISOCH_TRANSFER* Urb,
                           ULONG Packets) override;
    // The device's byte count counted again in the clients' format.
    ULONG ClientByteCount(PISO_TRANSFER Transfer) override;
    // Every format the engine reduces to stereo does, so its 7.1 formats are offered on
    // headphone and headset terminals too, where a headphone virtualiser is wanted.
    BOOLEAN ReachesStereoEndpoint(const WAVEFORMATEXTENSIBLE* Format) override;

private:
    static void LimitChannels(PVOID Context, FLOAT** Channels, ULONG Frames);
};
typedef CUsbStreamEngine4871Out* PCUSBSTREAMENGINE4871OUT;
