// CUsbStreamEngineUac1Out: the UAC1 render engine's packet sizing and its alternate
// settings.
#include "UsbStreamEngineUac1Out.h"

BOOLEAN Uac1PacketClockInit(PUAC1_PACKET_CLOCK Clock, ULONG SampleRate, ULONG PacketsPerMs) {
    RtlZeroMemory(Clock, sizeof(*Clock));
    if (SampleRate == 0 || PacketsPerMs == 0) {
        return FALSE;
    }
    Clock->SampleRate = SampleRate;
    Clock->PacketsPerMs = PacketsPerMs;
    Clock->SamplesPerPacket = SampleRate / (PacketsPerMs * 1000);
    return TRUE;
}

// Integer arithmetic only: the increment is below the divisor, so a packet carries at
// most one frame more than the whole frames per packet.
ULONG Uac1PacketClockNext(PUAC1_PACKET_CLOCK Clock) {
    LONG divisor = static_cast<LONG>(Clock->PacketsPerMs * 1000);
    LONG increment =
        static_cast<LONG>(Clock->SampleRate - Clock->SamplesPerPacket * Clock->PacketsPerMs * 1000);
    Clock->Remainder += increment;
    LONG carry = Clock->Remainder / divisor;
    Clock->Remainder %= divisor;
    return Clock->SamplesPerPacket + static_cast<ULONG>(carry);
}

ULONG Uac1RenderBufferSize(ULONGLONG Rate, ULONG PacketsPerMs, ULONG BlockAlign,
                           ULONG FramesPerUrb) {
    if (PacketsPerMs == 0) {
        return 0;
    }
    ULONGLONG size = (Rate / 1000 / PacketsPerMs + 1) * BlockAlign * FramesPerUrb * PacketsPerMs;
    return size <= MAXULONG ? static_cast<ULONG>(size) : 0;
}

CUsbStreamEngineUac1Out::CUsbStreamEngineUac1Out(PUNKNOWN UnknownOuter, ULONG InterfaceNumber)
    : CUsbStreamEngine(UnknownOuter, InterfaceNumber) {
    m_ulFramesPerUrb = CYCLIC_MAX_MS_PER_URB;
}

// Selects the alternate setting, takes the last OUT pipe as the data pipe and, with a
// client, sets the endpoint to the client's rate. PASSIVE_LEVEL. The selection's
// failure (Uac1SelectAltSetting); a refused rate is not one: the device keeps its own.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngineUac1Out::SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A refused rate is no failure here: the device keeps its own.
    NTSTATUS rateStatus = STATUS_SUCCESS;
    status = Uac1SelectEngineAltSetting(device, m_ulStreamNumber, AltSetting, FALSE,
                                        Client != NULL ? Client->Format.Format.nSamplesPerSec : 0,
                                        &m_pInterfaceInfo, &m_ucPipeIndex, &rateStatus);
    device->Release();
    return status;
}

// The packet sizing and the transfer contexts are set up before the alternate setting is
// selected, so that a selection that fails has nothing half-made to undo but them.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac1Out::Open(PCYCLIC_CLIENT Client, PULONG StartFrame) {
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
    ULONG framesPerUrb = Client->MsPerUrb;
    ULONG rate = Client->Format.Format.nSamplesPerSec;
    ULONG blockAlign = Client->Format.Format.nBlockAlign;
    UAC1_PACKET_CLOCK clock;
    if (framesPerUrb == 0 || framesPerUrb > CYCLIC_MAX_MS_PER_URB || blockAlign == 0 ||
        !Uac1PacketClockInit(&clock, rate, packetsPerMs)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (InterlockedCompareExchange(&m_lStreamState, USB_STREAM_STATE_OPEN,
                                   USB_STREAM_STATE_CLOSED) != USB_STREAM_STATE_CLOSED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ulFramesPerUrb = framesPerUrb;
    m_ulUrbCount =
        Client->UrbCount < CYCLIC_MAX_URB_COUNT ? Client->UrbCount : CYCLIC_MAX_URB_COUNT;
    m_ulPacketsPerMs = packetsPerMs;
    m_ulSampleRate = rate;
    m_ulSamplesPerPacket = clock.SamplesPerPacket;
    status = PrepareRenderTransfers(rate, packetsPerMs, blockAlign, framesPerUrb);
    if (NT_SUCCESS(status)) {
        status = SelectAltSetting(altSetting, Client);
        if (!NT_SUCCESS(status)) {
            DeleteTransfers();
        }
    }
    if (!NT_SUCCESS(status)) {
        SetStreamState(USB_STREAM_STATE_CLOSED);
        return status;
    }
    m_lPacketRemainder = 0;
    InterlockedExchange(&m_lOutstanding, 0);
    *StartFrame = GetCurrentFrame();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbStreamEngineUac1Out::PrepareRenderTransfers(ULONG Rate, ULONG PacketsPerMs,
                                                         ULONG BlockAlign, ULONG FramesPerUrb) {
    PAGED_CODE();
    return PrepareTransfers(FramesPerUrb * PacketsPerMs,
                            Uac1RenderBufferSize(Rate, PacketsPerMs, BlockAlign, FramesPerUrb));
}

// Up to DISPATCH_LEVEL. Success without a transfer when the device is gone or the engine
// does not run; STATUS_BUFFER_TOO_SMALL without a free slot; the lower driver's status.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac1Out::SubmitTransfer() {
    return SubmitIsoTransfer(USBD_TRANSFER_DIRECTION_OUT);
}

NTSTATUS CUsbStreamEngineUac1Out::BuildTransfer(PISO_TRANSFER Transfer,
                                                struct _URB_ISOCH_TRANSFER* Urb, ULONG Packets) {
    ULONG filled = 0;
    return BuildRenderTransfer(Transfer, Urb, Packets, &filled);
}

NTSTATUS CUsbStreamEngineUac1Out::BuildRenderTransfer(PISO_TRANSFER Transfer,
                                                      struct _URB_ISOCH_TRANSFER* Urb,
                                                      ULONG Packets, PULONG Filled) {
    *Filled = 0;
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    UAC1_PACKET_CLOCK clock;
    if (!Uac1PacketClockInit(&clock, GetPacketRate(), m_ulPacketsPerMs)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Whole frames as opened: a rate that moves carries its difference in the remainder.
    clock.SamplesPerPacket = m_ulSamplesPerPacket;
    clock.Remainder = m_lPacketRemainder;
    // In 64 bits: the packets of a rate no buffer was sized for must not wrap into one
    // that seems to fit.
    ULONGLONG offset = 0;
    for (ULONG packet = 0; packet < Packets; ++packet) {
        ULONGLONG length = ULONGLONG(Uac1PacketClockNext(&clock)) * blockAlign;
        if (offset + length > m_ulDataBufferSize) {
            return STATUS_BUFFER_OVERFLOW;
        }
        Urb->IsoPacket[packet].Offset = static_cast<ULONG>(offset);
        Urb->IsoPacket[packet].Length = static_cast<ULONG>(length);
        offset += length;
    }
    ULONG bytes = static_cast<ULONG>(offset);
    m_lPacketRemainder = clock.Remainder;
    Urb->TransferBufferLength = bytes;

    // Bytes a receiver leaves out go to the device as silence.
    RtlZeroMemory(Transfer->Data, bytes);
    CYCLIC_NOTIFY notify;
    RtlZeroMemory(&notify, sizeof(notify));
    notify.Client = m_pRunningClient;
    notify.Type = CYCLIC_NOTIFY_RENDER_PULL;
    notify.u.Data = Transfer->Data;
    notify.DataBytes = bytes;
    Broadcast(&notify);
    ULONG filled = notify.DataBytes < bytes ? notify.DataBytes : bytes;
    ProcessBuffer(Transfer->Data, static_cast<LONG>(filled));
    *Filled = filled;
    return STATUS_SUCCESS;
}

// Every completion is announced to the running client; a failed packet inside a
// transfer that otherwise succeeded fails the transfer, which leads to recovery.
// DISPATCH_LEVEL or below. Always STATUS_MORE_PROCESSING_REQUIRED.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngineUac1Out::TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                          PISO_TRANSFER Transfer) {
    UNREFERENCED_PARAMETER(DeviceObject);
    return CompleteRenderTransfer(Irp, Transfer, TRUE);
}

NTSTATUS CUsbStreamEngineUac1Out::CompleteRenderTransfer(PIRP Irp, PISO_TRANSFER Transfer,
                                                         BOOLEAN CheckPackets) {
    struct _URB_ISOCH_TRANSFER* urb = &Transfer->Urb->UrbIsochronousTransfer;
    NTSTATUS irpStatus = Irp->IoStatus.Status;
    BOOLEAN running = GetStreamState() == USB_STREAM_STATE_RUNNING;
    if (running &&
        (irpStatus == STATUS_DEVICE_NOT_CONNECTED || irpStatus == STATUS_NO_SUCH_DEVICE)) {
        SetDeviceGone(TRUE);
    }
    CYCLIC_NOTIFY notify;
    RtlZeroMemory(&notify, sizeof(notify));
    notify.Client = m_pRunningClient;
    notify.Type = CYCLIC_NOTIFY_TRANSFER_DONE;
    notify.u.ByteCount = ClientByteCount(Transfer);
    Broadcast(&notify);
    if (CheckPackets && running && irpStatus != STATUS_CANCELLED && USBD_SUCCESS(urb->Hdr.Status)) {
        ULONG packets = urb->NumberOfPackets < m_ulPacketsPerTransfer ? urb->NumberOfPackets
                                                                      : m_ulPacketsPerTransfer;
        for (ULONG packet = 0; packet < packets; ++packet) {
            if (!USBD_SUCCESS(urb->IsoPacket[packet].Status)) {
                urb->Hdr.Status = urb->IsoPacket[packet].Status;
                break;
            }
        }
    }
    return CompleteTransfer(Transfer, irpStatus, urb->Hdr.Status);
}

// A restart begins the packet pattern anew. PASSIVE_LEVEL, under the engine mutex.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac1Out::StartStreaming() {
    PAGED_CODE();
    m_lPacketRemainder = 0;
    return CUsbStreamEngine::StartStreaming();
}
