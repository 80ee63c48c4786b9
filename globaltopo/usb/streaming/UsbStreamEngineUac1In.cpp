// CUsbStreamEngineUac1In: the UAC1 capture engine's sizing and its alternate settings.
#include "UsbStreamEngineUac1In.h"

#include "usb/DescriptorWalker.h"

// With 0 ms per URB this returns 0 before the division on the last line, and Open rejects that
// transfer size anyway.
ULONG Uac1CaptureUrbCount(ULONG MsPerUrb, ULONG UrbCount) {
    if (MsPerUrb == 0) {
        return 0;
    }
    if (MsPerUrb * UrbCount >= USB_CAPTURE_MIN_MS_IN_FLIGHT) {
        return UrbCount;
    }
    // When the client's count covers too little time, the count is rounded up. For example, 3 ms ×
    // 2 URBs = 6 ms, which is short of 10, so the result is (10 + 2) / 3 = 4 URBs, covering 12 ms.
    return (USB_CAPTURE_MIN_MS_IN_FLIGHT + MsPerUrb - 1) / MsPerUrb;
}

ULONG Uac1CaptureRingSize(const WAVEFORMATEX* Format) {
    ULONG block = Format->nBlockAlign;
    if (block == 0) {
        return 0;
    }
    ULONG bytes = Format->nAvgBytesPerSec / USB_CAPTURE_RING_DIVISOR;
    // The result is rounded up to whole blocks so that ring positions always fall on block
    // boundaries. For example, 7682 bytes with a 4-byte block becomes 7685 / 4 × 4 = 7684.
    return (bytes + block - 1) / block * block;
}

ULONG Uac1DecodeMaxPacketSize(USHORT MaxPacketSize) {
    // For example, 0x13FC has 0x3FC = 1020 in bits 0-10 and 2 in bits 11-12, giving 1020 × 3 =
    // 3060 bytes.
    return (MaxPacketSize & 0x7FF) * (1 + ((MaxPacketSize >> 11) & 0x3));
}

CUsbStreamEngineUac1In::CUsbStreamEngineUac1In(PUNKNOWN UnknownOuter, ULONG InterfaceNumber)
    : CUsbStreamEngine(UnknownOuter, InterfaceNumber), m_ulRingTag(USB_CAPTURE_RING_TAG) {
    // This value stands until an Open succeeds.
    m_ulFramesPerUrb = CYCLIC_MAX_MS_PER_URB;
    // StorePackets acquires this lock on every completion, so it must be initialized before any
    // transfer can run.
    KeInitializeSpinLock(&m_RingLock);
}

// The first endpoint after the interface setting's descriptor sizes the packet slots.
ULONG CUsbStreamEngineUac1In::GetCaptureSamplesPerPacket(ULONG AltSetting,
                                                         const WAVEFORMATEX* Format) {
    // Runs at PASSIVE_LEVEL. The result is the number of frames that fit in one packet slot,
    // rounded down. The endpoint search walks device descriptors, so it needs a device interface
    // from QueryUsbDevice.
    PAGED_CODE();
    // This guard stops the division by the block size further down from dividing by zero. A format
    // without a block gives 0, and Open turns that into STATUS_DEVICE_CONFIGURATION_ERROR.
    if (Format->nBlockAlign == 0) {
        return 0;
    }
    IUsbDevice* device = NULL;
    if (!NT_SUCCESS(QueryUsbDevice(&device))) {
        // Without a device, the result is estimated from the rate as rate / (packets per second) +
        // 6. For example, 48000 Hz at 1 packet per ms gives 48 + 6 = 54.
        ULONG packetsPerMs = m_ulPacketsPerMs != 0 ? m_ulPacketsPerMs : 1;
        return Format->nSamplesPerSec / (packetsPerMs * 1000) + 6;
    }
    ULONG remaining = 0;
    PUSB_INTERFACE_DESCRIPTOR setting =
        Uac1FindStreamingInterface(device, m_ulStreamNumber, AltSetting, &remaining);
    ULONG frames = 0;
    if (setting != NULL) {
        DESCRIPTOR_WALKER walker;
        DescriptorWalkerInit(&walker, setting, remaining);
        // The walker's first descriptor is the interface descriptor itself. Taking it here means
        // the loop starts with the descriptors that follow it.
        const USB_COMMON_DESCRIPTOR* descriptor = DescriptorWalkerNext(&walker); // the setting
        // The loop stops at the next interface descriptor, so an endpoint belonging to a later
        // setting is never taken.
        while ((descriptor = DescriptorWalkerNext(&walker)) != NULL &&
               descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) {
                const USB_ENDPOINT_DESCRIPTOR* endpoint =
                    reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor);
                // Only the first endpoint counts. For example, wMaxPacketSize 0x13FC decodes to
                // 1020 × 3 = 3060 bytes, which over a 6-byte block gives 510 frames.
                frames = Uac1DecodeMaxPacketSize(endpoint->wMaxPacketSize) / Format->nBlockAlign;
                break;
            }
        }
    }
    // The reference is released whether or not an endpoint was found. The fallback path above
    // never obtained one.
    device->Release();
    return frames;
}

// Selects the alternate setting, takes the last IN pipe as the data pipe and, with a
// client, sets the endpoint to the client's rate. PASSIVE_LEVEL. The selection's
// failure (Uac1SelectAltSetting), else the rate request's: capture cannot run at a rate
// the device refused.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngineUac1In::SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    NTSTATUS rateStatus = STATUS_SUCCESS;
    // Without a client the rate passed is 0. Open uses that form to return the interface to
    // setting 0.
    status = Uac1SelectEngineAltSetting(device, m_ulStreamNumber, AltSetting, TRUE,
                                        Client != NULL ? Client->Format.Format.nSamplesPerSec : 0,
                                        &m_pInterfaceInfo, &m_ucPipeIndex, &rateStatus);
    device->Release();
    // The rate status is reported only when the selection itself succeeded. In that case
    // m_pInterfaceInfo is already filled, which is how Open tells a refused rate apart from a
    // failed selection.
    return NT_SUCCESS(status) ? rateStatus : status;
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac1In::Open(PCYCLIC_CLIENT Client, PULONG StartFrame) {
    PAGED_CODE();
    if (Client == NULL || StartFrame == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG altSetting = 0;
    ULONG packetsPerMs = 0;
    NTSTATUS status = Uac1FindOpenSetting(this, &Client->Format, &altSetting, &packetsPerMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // From here on, the client's milliseconds per URB are used as frames per URB.
    ULONG framesPerUrb = Client->MsPerUrb;
    ULONG urbCount = Uac1CaptureUrbCount(framesPerUrb, Client->UrbCount);
    ULONG blockAlign = Client->Format.Format.nBlockAlign;
    ULONG ringSize = Uac1CaptureRingSize(&Client->Format.Format);
    // These checks come before the state change, so a rejected request leaves the engine exactly
    // as it was.
    if (framesPerUrb == 0 || framesPerUrb > CYCLIC_MAX_MS_PER_URB || ringSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulPacketsPerMs = packetsPerMs;
    ULONG samplesPerPacket = GetCaptureSamplesPerPacket(altSetting, &Client->Format.Format);
    if (samplesPerPacket == 0) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // The product is computed in 64 bits. For example, a 4-byte block × 10 frames × 8 packets per
    // ms × 50 samples = 16000 bytes per transfer buffer.
    ULONGLONG dataBytes = ULONGLONG(blockAlign) * framesPerUrb * packetsPerMs * samplesPerPacket;
    if (dataBytes > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG dataSize = static_cast<ULONG>(dataBytes);

    // This claims the engine atomically. Only a closed engine moves to open; any other state
    // returns without touching it.
    if (InterlockedCompareExchange(&m_lStreamState, USB_STREAM_STATE_OPEN,
                                   USB_STREAM_STATE_CLOSED) != USB_STREAM_STATE_CLOSED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The upper limit is applied after the raise from Uac1CaptureUrbCount, so the limit wins when
    // the two conflict.
    if (urbCount > CYCLIC_MAX_URB_COUNT) {
        urbCount = CYCLIC_MAX_URB_COUNT;
    }
    // The client learns the raised count from the next type-2 notification.
    Client->UrbCount = urbCount;
    m_ulFramesPerUrb = framesPerUrb;
    m_ulUrbCount = urbCount;
    m_ulSampleRate = Client->Format.Format.nSamplesPerSec;
    m_ulSamplesPerPacket = samplesPerPacket;
    // Each transfer carries frames × packets per ms packets. For example, 10 × 8 = 80 packets in a
    // buffer of dataSize bytes.
    status = PrepareTransfers(framesPerUrb * packetsPerMs, dataSize);
    if (NT_SUCCESS(status)) {
        m_pRingBuffer =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, ringSize, m_ulRingTag));
        status = m_pRingBuffer != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(m_pRingBuffer, ringSize);
        // The ring size is set only once the buffer exists. StoreRingPackets stores nothing while
        // the size is 0.
        m_ulRingSize = ringSize;
        status = SelectAltSetting(altSetting, Client);
        if (!NT_SUCCESS(status) && m_pInterfaceInfo != NULL) {
            // Selected, but at a rate the device refused: the device stops streaming
            // again and the active-stream count goes back down.
            SelectAltSetting(0, NULL);
        }
    }
    // Everything allocated so far is undone. The state goes back to closed last, so a later Open
    // can claim the engine again.
    if (!NT_SUCCESS(status)) {
        if (m_pInterfaceInfo != NULL) {
            ExFreePoolWithTag(m_pInterfaceInfo, UAC1_URB_TAG);
            m_pInterfaceInfo = NULL;
        }
        if (m_pRingBuffer != NULL) {
            ExFreePoolWithTag(m_pRingBuffer, m_ulRingTag);
            m_pRingBuffer = NULL;
        }
        m_ulRingSize = 0;
        DeleteTransfers();
        SetStreamState(USB_STREAM_STATE_CLOSED);
        return status;
    }
    // The read and write positions start together, so the ring begins empty.
    m_ulReadPosition = 0;
    m_ulWritePosition = 0;
    InterlockedExchange(&m_lOutstanding, 0);
    *StartFrame = GetCurrentFrame();
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL. As the render engine's, on the IN pipe with short packets
// accepted.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac1In::SubmitTransfer() {
    // Short packets are accepted because a device may send fewer bytes than a slot holds.
    return SubmitIsoTransfer(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
}

NTSTATUS CUsbStreamEngineUac1In::BuildTransfer(PISO_TRANSFER Transfer,
                                               struct _URB_ISOCH_TRANSFER* Urb, ULONG Packets) {
    UNREFERENCED_PARAMETER(Transfer);
    // Each slot holds samples-per-packet frames. For example, 50 × 4 = 200 bytes.
    ULONG slot = m_ulSamplesPerPacket * m_CurrentWaveFormat.Format.nBlockAlign;
    // StoreRingPackets relies on every slot lying inside the data buffer.
    if (slot == 0 || Packets * slot > m_ulDataBufferSize) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (ULONG packet = 0; packet < Packets; ++packet) {
        Urb->IsoPacket[packet].Offset = packet * slot;
        // An IN packet starts with length 0; the host fills in the received length when the
        // transfer completes.
        Urb->IsoPacket[packet].Length = 0;
    }
    Urb->TransferBufferLength = Packets * slot;
    return STATUS_SUCCESS;
}

// Only the IRP's and the URB's statuses decide between success and error; what arrived
// is kept whether the engine runs or not. DISPATCH_LEVEL or below. Always
// STATUS_MORE_PROCESSING_REQUIRED.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngineUac1In::TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                         PISO_TRANSFER Transfer) {
    UNREFERENCED_PARAMETER(DeviceObject);
    NTSTATUS irpStatus = Irp->IoStatus.Status;
    // Data is stored only when the IRP succeeded. Every other status goes straight to the
    // completion protocol.
    if (NT_SUCCESS(irpStatus)) {
        StorePackets(Transfer);
    }
    return CompleteTransfer(Transfer, irpStatus, Transfer->Urb->UrbHeader.Status);
}

void CUsbStreamEngineUac1In::DeliverRingPart(ULONG Offset, ULONG Bytes) {
    PUCHAR data = m_pRingBuffer + Offset;
    // Processing runs in place before the broadcast, so clients receive the processed bytes and
    // the ring keeps them.
    ProcessBuffer(data, static_cast<LONG>(Bytes));
    CYCLIC_NOTIFY notify;
    RtlZeroMemory(&notify, sizeof(notify));
    notify.Client = m_pRunningClient;
    notify.Type = CYCLIC_NOTIFY_CAPTURE_PUSH;
    notify.u.Data = data;
    notify.DataBytes = Bytes;
    Broadcast(&notify);
}

void CUsbStreamEngineUac1In::DeliverRing(ULONG Offset, ULONG Bytes) {
    // The first part runs up to the ring's end. For example, with a 7680-byte ring, offset 7000
    // and 1000 bytes, the parts are 680 bytes and then 320 bytes from offset 0.
    ULONG first = m_ulRingSize - Offset;
    if (first > Bytes) {
        first = Bytes;
    }
    DeliverRingPart(Offset, first);
    if (Bytes > first) {
        DeliverRingPart(0, Bytes - first);
    }
    // A single transfer-done notification follows both parts and carries the total byte count.
    CYCLIC_NOTIFY notify;
    RtlZeroMemory(&notify, sizeof(notify));
    notify.Client = m_pRunningClient;
    notify.Type = CYCLIC_NOTIFY_TRANSFER_DONE;
    notify.u.ByteCount = Bytes;
    Broadcast(&notify);
}

ULONG CUsbStreamEngineUac1In::StoreRingPackets(PISO_TRANSFER Transfer) {
    struct _URB_ISOCH_TRANSFER* urb = &Transfer->Urb->UrbIsochronousTransfer;
    PUCHAR data = static_cast<PUCHAR>(Transfer->Data);
    ULONG ringSize = m_ulRingSize;
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    ULONG slot = m_ulSamplesPerPacket * blockAlign;
    if (m_pRingBuffer == NULL || ringSize == 0 || blockAlign == 0 || slot == 0) {
        return 0;
    }
    ULONG packetsPerMs = m_ulPacketsPerMs != 0 ? m_ulPacketsPerMs : 1;
    // Silence is one frame more than the whole frames per packet, but never more than a slot. For
    // example, 44100 Hz at 1 packet per ms with a 4-byte block gives (44 + 1) × 4 = 180 bytes.
    ULONG silence =
        (m_CurrentWaveFormat.Format.nSamplesPerSec / (packetsPerMs * 1000) + 1) * blockAlign;
    if (silence > slot) {
        silence = slot;
    }
    // Packets beyond those BuildTransfer laid out are not read.
    ULONG packets = urb->NumberOfPackets < m_ulPacketsPerTransfer ? urb->NumberOfPackets
                                                                  : m_ulPacketsPerTransfer;
    ULONG stored = 0;
    for (ULONG packet = 0; packet < packets; ++packet) {
        PUSBD_ISO_PACKET_DESCRIPTOR descriptor = &urb->IsoPacket[packet];
        ULONG offset = descriptor->Offset;
        if (offset > m_ulDataBufferSize - slot) {
            continue; // not one of the slots this engine laid out
        }
        // What the device claims never reaches past its slot or laps the ring.
        ULONG length = descriptor->Length < slot ? descriptor->Length : slot;
        if (length > ringSize) {
            length = ringSize;
        }
        // A failed packet with length 0 adds nothing to the ring; only a good empty packet becomes
        // silence.
        if (length == 0 && USBD_SUCCESS(descriptor->Status)) {
            // A lost packet: one packet's worth of silence keeps the stream in time.
            length = silence;
            RtlZeroMemory(data + offset, length);
        }
        // The clamped length is written back, so the descriptor matches what the ring received.
        descriptor->Length = length;
        // The copy splits at the ring's end. For example, in a 7680-byte ring at write position
        // 7600 with 180 bytes, 80 bytes go to the end and 100 bytes to the start, and the new
        // write position is 100.
        ULONG first = ringSize - m_ulWritePosition;
        if (first > length) {
            first = length;
        }
        RtlCopyMemory(m_pRingBuffer + m_ulWritePosition, data + offset, first);
        RtlCopyMemory(m_pRingBuffer, data + offset + first, length - first);
        m_ulWritePosition = (m_ulWritePosition + length) % ringSize;
        stored += length;
    }
    return stored;
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac1In::StorePackets(PISO_TRANSFER Transfer) {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    ULONG ringSize = m_ulRingSize;
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    // When nothing was stored, nothing new can be delivered.
    if (StoreRingPackets(Transfer) == 0) {
        KeReleaseSpinLock(&m_RingLock, irql);
        return STATUS_SUCCESS;
    }

    // This is the distance from the read position to the write position. For example, with a ring
    // of 7680, read 7000 and write 300, the result is (300 + 7680 − 7000) % 7680 = 980.
    ULONG available = (m_ulWritePosition + ringSize - m_ulReadPosition) % ringSize;
    // With a 6-byte block, 980 becomes 978. The 2 bytes left over wait in the ring for the next
    // completion.
    available -= available % blockAlign;
    if (available != 0) {
        DeliverRing(m_ulReadPosition, available);
        // The read position advances only by the bytes that were delivered.
        m_ulReadPosition = (m_ulReadPosition + available) % ringSize;
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return STATUS_SUCCESS;
}
