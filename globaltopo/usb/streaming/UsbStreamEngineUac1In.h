// CUsbStreamEngineUac1In: the UAC1 capture engine. It keeps enough transfers in flight
// to cover at least 10 ms, lays out fixed packet slots sized from the endpoint's maximum
// packet size, turns packets that arrive empty into silence, gathers everything in a
// 40 ms ring and hands its clients whole blocks only, after the engine's processing has
// run on them in place.
#pragma once
#include "Uac1AltSetting.h"
#include "UsbStreamEngine.h"

// Pool tag of the capture ring: "US10" in memory.
#define USB_CAPTURE_RING_TAG '01SU'
// The ring holds this many milliseconds of the client format (nAvgBytesPerSec / 25).
#define USB_CAPTURE_RING_DIVISOR 25
// Transfers in flight must cover at least this many milliseconds.
#define USB_CAPTURE_MIN_MS_IN_FLIGHT 10

// The URB count a capture client gets: its own, raised so that the transfers in flight
// cover USB_CAPTURE_MIN_MS_IN_FLIGHT milliseconds. Any IRQL. 0 for 0 ms per URB.
ULONG Uac1CaptureUrbCount(ULONG MsPerUrb, ULONG UrbCount);
// The ring size for a format: 40 ms, rounded up to whole blocks. Any IRQL. 0 for a
// format without a block size.
ULONG Uac1CaptureRingSize(const WAVEFORMATEX* Format);
// wMaxPacketSize decoded: bits 0-10 times (1 + bits 11-12). Any IRQL.
ULONG Uac1DecodeMaxPacketSize(USHORT MaxPacketSize);

class CUsbStreamEngineUac1In : public CUsbStreamEngine {
public:
    CUsbStreamEngineUac1In(PUNKNOWN UnknownOuter, ULONG InterfaceNumber);

    // Opens the alternate setting of the client's format at its rate, with enough
    // transfers for 10 ms (the raised URB count is written back into the client record),
    // packet slots of the endpoint's maximum packet size and the 40 ms ring.
    // PASSIVE_LEVEL, under the engine mutex. FindFormat's or FindAltSetting's failure;
    // STATUS_INVALID_PARAMETER for a transfer size outside 1 to 10 ms or a format without
    // blocks; STATUS_DEVICE_CONFIGURATION_ERROR for a setting without a data endpoint
    // that holds a block; STATUS_INSUFFICIENT_RESOURCES for an engine that is not closed
    // (left as it was) or without memory; the selection's or the rate request's failure.
    // A failed Open leaves the engine closed, the interface at setting 0, nothing kept.
    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT Client, PULONG StartFrame) override;
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) override;
    STDMETHODIMP_(NTSTATUS) SubmitTransfer() override;
    STDMETHODIMP_(NTSTATUS)
    TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PISO_TRANSFER Transfer) override;
    // Copies the packets of a completed transfer into the ring (an empty good packet as
    // silence, every length clamped to its slot and to the ring) and delivers every whole
    // block there: processed in place, then pushed to the clients, in at most two parts.
    // DISPATCH_LEVEL or below; takes the ring lock. Always STATUS_SUCCESS.
    STDMETHODIMP_(NTSTATUS) StorePackets(PISO_TRANSFER Transfer) override;

    // Frames in each packet slot for that alternate setting: the data endpoint's decoded
    // wMaxPacketSize over the format's block. PASSIVE_LEVEL. 0 without an endpoint.
    ULONG GetCaptureSamplesPerPacket(ULONG AltSetting, const WAVEFORMATEX* Format);

protected:
    // Fixed packet slots of samples-per-packet frames, each empty. DISPATCH_LEVEL, under
    // the submit lock. STATUS_BUFFER_OVERFLOW for slots that would not fit the buffer.
    NTSTATUS BuildTransfer(PISO_TRANSFER Transfer, struct _URB_ISOCH_TRANSFER* Urb,
                           ULONG Packets) override;
    // Pushes Bytes of the ring from Offset to the clients after processing them in place.
    // DISPATCH_LEVEL, under the ring lock.
    void DeliverRingPart(ULONG Offset, ULONG Bytes);
    // Delivers Bytes (at most the ring) from Offset in one or two parts as they pass the
    // ring's end, then the type-1 notification with the total. DISPATCH_LEVEL, under the
    // ring lock.
    void DeliverRing(ULONG Offset, ULONG Bytes);

    // Copies the packets of a completed transfer into the ring at the write position (an
    // empty good packet as silence, every length clamped to its slot and to the ring).
    // DISPATCH_LEVEL, under the ring lock, with a ring. The bytes stored.
    ULONG StoreRingPackets(PISO_TRANSFER Transfer);

    KSPIN_LOCK m_RingLock; // the ring, its positions and the packet lengths of a store
    ULONG m_ulRingTag;     // pool tag of the ring
};
typedef CUsbStreamEngineUac1In* PCUSBSTREAMENGINEUAC1IN;
