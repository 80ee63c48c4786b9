// CUsbStreamEngineUac1Out: the UAC1 render engine. It streams the opened client's format
// to the isochronous OUT endpoint of one audio-streaming interface: it opens the
// alternate setting that carries the format, sets the sampling frequency on the
// endpoint, sizes packets so that fractional rates such as 44100 Hz come out exact over
// time, asks its clients for each transfer's data just before submitting it, and runs
// the engine's processing on that data in place.
#pragma once
#include "Uac1AltSetting.h"
#include "UsbStreamEngine.h"

// The packet sizing of a render transfer: frames per packet, carried so that a rate that
// is no whole number of frames per packet comes out exact over time.
typedef struct _UAC1_PACKET_CLOCK {
    ULONG SampleRate;
    ULONG PacketsPerMs;
    ULONG SamplesPerPacket; // rate / (packets per ms x 1000), rounded down
    LONG Remainder;         // fractional frames, carried from packet to packet
} UAC1_PACKET_CLOCK, *PUAC1_PACKET_CLOCK;

// Sets up the sizing for a rate and a packet rate, with nothing carried. Any IRQL.
// FALSE (the clock unusable) for a rate or packet rate of 0.
BOOLEAN Uac1PacketClockInit(PUAC1_PACKET_CLOCK Clock, ULONG SampleRate, ULONG PacketsPerMs);
// The frames of the next packet: the whole frames per packet plus one whenever the
// carried fraction makes a whole frame. Any IRQL.
ULONG Uac1PacketClockNext(PUAC1_PACKET_CLOCK Clock);
// Bytes of a render data buffer for a rate: room for one frame more in every packet
// than the rate's whole frames per packet (the most the carried fraction adds),
// reckoned in 64 bits. Any IRQL. 0 (no buffer) for a packet rate of 0 or a size beyond
// a ULONG.
ULONG Uac1RenderBufferSize(ULONGLONG Rate, ULONG PacketsPerMs, ULONG BlockAlign,
                           ULONG FramesPerUrb);

class CUsbStreamEngineUac1Out : public CUsbStreamEngine {
public:
    CUsbStreamEngineUac1Out(PUNKNOWN UnknownOuter, ULONG InterfaceNumber);

    // Opens the alternate setting of the client's format at its rate, with the packet
    // sizing and the ten transfer contexts for its transfer size. PASSIVE_LEVEL, under the
    // engine mutex. FindFormat's or FindAltSetting's failure for a format that is not the
    // engine's; STATUS_INVALID_PARAMETER for a transfer size outside 1 to 10 ms;
    // STATUS_INSUFFICIENT_RESOURCES for an engine that is not closed (left as it was) or
    // without memory; the selection's failure. A failed Open leaves the engine closed
    // with nothing allocated.
    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT Client, PULONG StartFrame) override;
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) override;
    STDMETHODIMP_(NTSTATUS) SubmitTransfer() override;
    STDMETHODIMP_(NTSTATUS)
    TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PISO_TRANSFER Transfer) override;
    STDMETHODIMP_(NTSTATUS) StartStreaming() override;

protected:
    // Open's transfer set-up for a client of that rate: the lists and contexts
    // (PrepareTransfers) with data buffers for the most a transfer carries. PASSIVE_LEVEL,
    // under the engine mutex. PrepareTransfers's failure, nothing kept.
    virtual NTSTATUS PrepareRenderTransfers(ULONG Rate, ULONG PacketsPerMs, ULONG BlockAlign,
                                            ULONG FramesPerUrb);
    // The rate the packets are sized from: the opened format's. DISPATCH_LEVEL, under the
    // submit lock.
    virtual ULONG GetPacketRate() { return m_ulSampleRate; }
    // TransferComplete's work: the device-gone flag, the type-1 notification and the
    // completion protocol; with CheckPackets a failed packet fails the transfer.
    // DISPATCH_LEVEL or below. Always STATUS_MORE_PROCESSING_REQUIRED.
    NTSTATUS CompleteRenderTransfer(PIRP Irp, PISO_TRANSFER Transfer, BOOLEAN CheckPackets);
    // Sizes the packets from GetPacketRate around the opened whole frames per packet
    // (carrying the signed fraction over from the last transfer), has the
    // clients fill the zeroed data through the render-pull notification and processes it
    // in place. DISPATCH_LEVEL, under the submit lock. STATUS_BUFFER_OVERFLOW for
    // packets that would not fit the data buffer.
    NTSTATUS BuildTransfer(PISO_TRANSFER Transfer, struct _URB_ISOCH_TRANSFER* Urb,
                           ULONG Packets) override;
    // BuildTransfer, which also gives the bytes the receivers filled (at most the
    // transfer length): what the processing ran on.
    NTSTATUS BuildRenderTransfer(PISO_TRANSFER Transfer, struct _URB_ISOCH_TRANSFER* Urb,
                                 ULONG Packets, PULONG Filled);
    // The byte count the transfer-done notification reports for a completed transfer, in
    // the clients' format: the transfer's own byte count here. Any IRQL.
    virtual ULONG ClientByteCount(PISO_TRANSFER Transfer) { return Transfer->ByteCount; }
};
typedef CUsbStreamEngineUac1Out* PCUSBSTREAMENGINEUAC1OUT;
