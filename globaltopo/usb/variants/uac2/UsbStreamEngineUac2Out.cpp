// CUsbStreamEngineUac2Out: the UAC2 render engine. Each submission sends a feedback
// transfer of one value per service interval of the feedback pipe (up to eight a frame at
// high speed) over the data transfer's frames on the feedback pipe beside it; the
// feedback completion averages what the device reports into the live rate, which the
// next data transfers are sized from (BuildTransfer of the UAC1 render engine, with a
// signed remainder around the opened whole frames per packet). Feedback transfers live
// in their own ten slots and count in the engine's outstanding transfers, so Stop and
// recovery wait for them too.
#include "UsbStreamEngineUac2Out.h"

#include <usbioctl.h>

// The feedback pipe index when the selected setting has none.
#define UAC2_NO_FEEDBACK_PIPE 0xFF

// The values a device reports with too few fractional bits for the 44.1 kHz family
// (nominal, half a sample below and above, at 44.1, 88.2 and 176.4 kHz), and the same
// rates to full precision; 3-byte values after their shift to 16.16.
typedef struct _UAC2_FEEDBACK_SNAP {
    ULONG Reported;
    ULONG Exact;
} UAC2_FEEDBACK_SNAP;

// clang-format off
static const UAC2_FEEDBACK_SNAP g_Snap3[] = {
    //  Reported   Exact        samples per frame
    {   0x2C1900,  0x2C199A },  // 44.1
    {   0x2B9900,  0x2B99A0 },  // 43.6
    {   0x2C9900,  0x2C99A0 },  // 44.6
    {   0x583300,  0x583338 },  // 88.2
    {   0x57B300,  0x57B338 },  // 87.7
    {   0x58B300,  0x58B338 },  // 88.7
    {   0xB06600,  0xB06668 },  // 176.4
    {   0xAFE600,  0xAFE668 },  // 175.9
    {   0xB0E600,  0xB0E668 },  // 176.9
};
static const UAC2_FEEDBACK_SNAP g_Snap4[] = {
    //  Reported   Exact        samples per microframe
    {   0x58380,   0x58334  },  // 44.1 / 8
    {   0x57380,   0x57334  },  // 43.6 / 8
    {   0x59380,   0x59334  },  // 44.6 / 8
    {   0xB0640,   0xB0667  },  // 88.2 / 8
    {   0xAF640,   0xAF667  },  // 87.7 / 8
    {   0xB1640,   0xB1667  },  // 88.7 / 8
    {   0x160C60,  0x160CCD },  // 176.4 / 8
    {   0x15FC60,  0x15FCCD },  // 175.9 / 8
    {   0x161C60,  0x161CCD },  // 176.9 / 8
};
// clang-format on

static ULONG SnapFeedback(ULONG Value, const UAC2_FEEDBACK_SNAP* Table, ULONG Count) {
    for (ULONG index = 0; index < Count; ++index) {
        if (Table[index].Reported == Value) {
            return Table[index].Exact;
        }
    }
    return Value;
}

static ULONG Distance(ULONG A, ULONG B) {
    return A > B ? A - B : B - A;
}

ULONG Uac2FeedbackRate(const UCHAR* Data, const USBD_ISO_PACKET_DESCRIPTOR* Packets, ULONG Count,
                       ULONG ValueSize, ULONG PacketsPerMs, ULONG Nominal, ULONG FramesPerUrb,
                       ULONG Current) {
    if (Data == NULL || Packets == NULL || PacketsPerMs == 0 || FramesPerUrb == 0 ||
        (ValueSize != UAC2_FEEDBACK_FULL_SPEED_BYTES &&
         ValueSize != UAC2_FEEDBACK_HIGH_SPEED_BYTES)) {
        return Current;
    }
    ULONG packetRate = PacketsPerMs * 1000;
    ULONGLONG sum = 0;
    ULONG kept = 0;
    for (ULONG index = 0; index < Count; ++index) {
        // A value that did not arrive whole is not a value.
        if (!USBD_SUCCESS(Packets[index].Status) || Packets[index].Length != ValueSize) {
            continue;
        }
        const UCHAR* bytes = Data + index * ValueSize;
        ULONG value = ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16;
        if (ValueSize == UAC2_FEEDBACK_FULL_SPEED_BYTES) {
            value = SnapFeedback(value << 2, g_Snap3, ARRAYSIZE(g_Snap3));
        } else {
            value = SnapFeedback(value | ULONG(bytes[3]) << 24, g_Snap4, ARRAYSIZE(g_Snap4));
        }
        ULONGLONG rate =
            ULONGLONG(value >> 16) * packetRate + ((ULONGLONG(value & 0xFFFF) * packetRate) >> 16);
        if (rate > Nominal + UAC2_FEEDBACK_MAX_DEVIATION ||
            rate + UAC2_FEEDBACK_MAX_DEVIATION < Nominal) {
            continue;
        }
        sum += rate;
        ++kept;
    }
    if (kept == 0) {
        return Current;
    }
    ULONG average = static_cast<ULONG>(sum / kept);
    // An average exactly one URB's half-sample step away is taken as twice that.
    ULONG step = 500 / FramesPerUrb;
    if (step != 0 && Distance(average, Nominal) == step) {
        average = average > Nominal ? average + step : average - step;
    }
    // The data buffers have room for no more than this.
    if (average > Nominal + UAC2_FEEDBACK_MAX_DEVIATION) {
        average = Nominal + UAC2_FEEDBACK_MAX_DEVIATION;
    } else if (average + UAC2_FEEDBACK_MAX_DEVIATION < Nominal) {
        average = Nominal - UAC2_FEEDBACK_MAX_DEVIATION;
    }
    return average;
}

ULONG Uac2FeedbackValuesPerMs(BOOLEAN HighSpeed, UCHAR Interval) {
    if (!HighSpeed || Interval < 1 || Interval > 3) {
        return 1;
    }
    return UAC2_FEEDBACK_MAX_VALUES_PER_MS >> (Interval - 1);
}

CUsbStreamEngineUac2Out::CUsbStreamEngineUac2Out(PUNKNOWN UnknownOuter, ULONG InterfaceNumber,
                                                 ULONG ClockObjectId)
    : CUac2StreamEngineOf(UnknownOuter, InterfaceNumber, ClockObjectId), m_lLiveRate(0),
      m_ucFeedbackPipeIndex(UAC2_NO_FEEDBACK_PIPE), m_ulFeedbackValuesPerMs(1) {
    KeInitializeSpinLock(&m_FeedbackSlotLock);
    RtlZeroMemory(m_FeedbackFree, sizeof(m_FeedbackFree));
    for (ULONG slot = 0; slot < USB_STREAM_TRANSFER_COUNT; ++slot) {
        m_FeedbackInUse[slot] = NULL;
    }
}

// The base's destructor frees the data contexts through its own FreeTransfers: the
// feedback contexts of an engine that was never closed go here. PASSIVE_LEVEL.
CUsbStreamEngineUac2Out::~CUsbStreamEngineUac2Out() {
    PAGED_CODE();
    if (m_bTransferListsReady) {
        CUsbStreamEngineUac2Out::FreeTransfers();
    }
}

USBD_PIPE_HANDLE CUsbStreamEngineUac2Out::GetFeedbackPipeHandle() {
    if (m_pInterfaceInfo == NULL || m_ucFeedbackPipeIndex >= m_pInterfaceInfo->NumberOfPipes) {
        return NULL;
    }
    return m_pInterfaceInfo->Pipes[m_ucFeedbackPipeIndex].PipeHandle;
}

STDMETHODIMP_(NTSTATUS)
CUsbStreamEngineUac2Out::SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) {
    PAGED_CODE();
    NTSTATUS status = CUac2StreamEngineOf::SelectAltSetting(AltSetting, Client);
    m_ucFeedbackPipeIndex = UAC2_NO_FEEDBACK_PIPE;
    m_ulFeedbackValuesPerMs = 1;
    for (ULONG pipe = 0; m_pInterfaceInfo != NULL && pipe < m_pInterfaceInfo->NumberOfPipes;
         ++pipe) {
        if (USB_ENDPOINT_DIRECTION_IN(m_pInterfaceInfo->Pipes[pipe].EndpointAddress)) {
            m_ucFeedbackPipeIndex = static_cast<UCHAR>(pipe);
        }
    }
    IUsbDevice* device = NULL;
    if (m_ucFeedbackPipeIndex == UAC2_NO_FEEDBACK_PIPE || !NT_SUCCESS(QueryUsbDevice(&device))) {
        return status;
    }
    // The host controller schedules one packet of an isochronous transfer per service
    // interval: the feedback transfer has that many packets, or the bus refuses it.
    BOOLEAN highSpeed = device->IsHighSpeed();
    device->Release();
    m_ulFeedbackValuesPerMs = Uac2FeedbackValuesPerMs(
        highSpeed, static_cast<UCHAR>(m_pInterfaceInfo->Pipes[m_ucFeedbackPipeIndex].Interval));
    ULONG valueSize = highSpeed ? UAC2_FEEDBACK_HIGH_SPEED_BYTES : UAC2_FEEDBACK_FULL_SPEED_BYTES;
    if (FeedbackValues() > m_ulPacketsPerTransfer ||
        FeedbackValues() * valueSize > m_ulDataBufferSize) {
        DbgPrint("%s interface %u: %u feedback values a transfer do not fit its %u packets of "
                 "%u bytes; no feedback is read, the stream runs at its nominal rate\n",
                 "CUsbStreamEngineUac2Out::SelectAltSetting", m_ulStreamNumber, FeedbackValues(),
                 m_ulPacketsPerTransfer, m_ulDataBufferSize);
    }
    return status;
}

// Data buffers for the highest rate feedback may give; then the ten feedback contexts
// from the same lists. Every context has room for a feedback transfer at the shortest
// interval the speed allows, which is known only once the setting is selected. The
// opened rate is the live rate until feedback moves it.
NTSTATUS CUsbStreamEngineUac2Out::PrepareRenderTransfers(ULONG Rate, ULONG PacketsPerMs,
                                                         ULONG BlockAlign, ULONG FramesPerUrb) {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG valuesPerMs = device->IsHighSpeed() ? UAC2_FEEDBACK_MAX_VALUES_PER_MS : 1;
    device->Release();
    InterlockedExchange(&m_lLiveRate, static_cast<LONG>(Rate));
    ULONG dataSize = Uac1RenderBufferSize(ULONGLONG(Rate) + UAC2_FEEDBACK_MAX_DEVIATION,
                                          PacketsPerMs, BlockAlign, FramesPerUrb);
    if (dataSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG feedbackSize = FramesPerUrb * valuesPerMs * UAC2_FEEDBACK_HIGH_SPEED_BYTES;
    if (dataSize < feedbackSize) {
        dataSize = feedbackSize;
    }
    ULONG packetsPerMs = PacketsPerMs > valuesPerMs ? PacketsPerMs : valuesPerMs;
    status = PrepareTransfers(FramesPerUrb * packetsPerMs, dataSize);
    for (ULONG slot = 0; NT_SUCCESS(status) && slot < USB_STREAM_TRANSFER_COUNT; ++slot) {
        PISO_TRANSFER transfer = NULL;
        status = AllocateTransfer(&transfer);
        if (NT_SUCCESS(status)) {
            transfer->Slot = slot;
            m_FeedbackFree[slot] = transfer;
        }
    }
    if (!NT_SUCCESS(status)) {
        DeleteTransfers();
    }
    return status;
}

ULONG CUsbStreamEngineUac2Out::GetPacketRate() {
    ULONG nominal = m_ulSampleRate;
    ULONG live = static_cast<ULONG>(ReadAcquire(&m_lLiveRate));
    if (live > nominal + UAC2_FEEDBACK_MAX_DEVIATION) {
        return nominal + UAC2_FEEDBACK_MAX_DEVIATION;
    }
    if (live + UAC2_FEEDBACK_MAX_DEVIATION < nominal) {
        return nominal - UAC2_FEEDBACK_MAX_DEVIATION;
    }
    return live;
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac2Out::FreeTransfers() {
    CUsbStreamEngineUac1Out::FreeTransfers();
    if (!m_bTransferListsReady) {
        return STATUS_SUCCESS;
    }
    for (ULONG slot = 0; slot < USB_STREAM_TRANSFER_COUNT; ++slot) {
        PISO_TRANSFER transfer = m_FeedbackFree[slot];
        m_FeedbackFree[slot] = NULL;
        RecycleTransfer(transfer);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- feedback

PISO_TRANSFER CUsbStreamEngineUac2Out::ClaimFeedbackSlot() {
    PISO_TRANSFER claimed = NULL;
    ULONG limit =
        m_ulUrbCount < USB_STREAM_TRANSFER_COUNT ? m_ulUrbCount : USB_STREAM_TRANSFER_COUNT;
    KIRQL irql;
    KeAcquireSpinLock(&m_FeedbackSlotLock, &irql);
    for (ULONG slot = 0; slot < limit; ++slot) {
        PISO_TRANSFER transfer = m_FeedbackFree[slot];
        if (transfer != NULL && m_FeedbackInUse[slot] == NULL) {
            m_FeedbackFree[slot] = NULL;
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_FeedbackInUse[slot]),
                                       transfer);
            claimed = transfer;
            break;
        }
    }
    KeReleaseSpinLock(&m_FeedbackSlotLock, irql);
    return claimed;
}

void CUsbStreamEngineUac2Out::ReleaseFeedbackSlot(PISO_TRANSFER Transfer) {
    KIRQL irql;
    KeAcquireSpinLock(&m_FeedbackSlotLock, &irql);
    m_FeedbackFree[Transfer->Slot] = Transfer;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_FeedbackInUse[Transfer->Slot]),
                               NULL);
    IoReuseIrp(Transfer->Irp, STATUS_NOT_SUPPORTED);
    KeReleaseSpinLock(&m_FeedbackSlotLock, irql);
}

NTSTATUS CUsbStreamEngineUac2Out::SubmitFeedback() {
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG valueSize =
        device->IsHighSpeed() ? UAC2_FEEDBACK_HIGH_SPEED_BYTES : UAC2_FEEDBACK_FULL_SPEED_BYTES;
    ULONG values = FeedbackValues();
    KIRQL irql;
    KeAcquireSpinLock(&m_SubmitLock, &irql);
    USBD_PIPE_HANDLE pipe = GetFeedbackPipeHandle();
    PISO_TRANSFER transfer = NULL;
    if (IsDeviceGone() || GetStreamState() != USB_STREAM_STATE_RUNNING || pipe == NULL ||
        values == 0 || values > m_ulPacketsPerTransfer || values * valueSize > m_ulDataBufferSize ||
        (transfer = ClaimFeedbackSlot()) == NULL) {
        status = STATUS_SUCCESS;
    } else {
        struct _URB_ISOCH_TRANSFER* urb = &transfer->Urb->UrbIsochronousTransfer;
        RtlZeroMemory(urb, USB_STREAM_ISO_URB_SIZE(values));
        urb->Hdr.Length = static_cast<USHORT>(USB_STREAM_ISO_URB_SIZE(values));
        urb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        urb->PipeHandle = pipe;
        urb->TransferFlags =
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
        urb->TransferBuffer = transfer->Data;
        urb->TransferBufferLength = values * valueSize;
        urb->NumberOfPackets = values;
        for (ULONG value = 0; value < values; ++value) {
            urb->IsoPacket[value].Offset = value * valueSize;
            urb->IsoPacket[value].Length = valueSize;
        }
        transfer->ByteCount = values * valueSize;
        PIRP irp = transfer->Irp;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = transfer->Urb;
        IoSetCompletionRoutine(irp, FeedbackCompletionRoutine, transfer, TRUE, TRUE, TRUE);
        if (InterlockedIncrement(&m_lOutstanding) == 1) {
            KeClearEvent(&m_DrainedEvent);
        }
        status = device->CallLowerDriver(irp);
    }
    KeReleaseSpinLock(&m_SubmitLock, irql);
    device->Release();
    return status;
}

NTSTATUS NTAPI CUsbStreamEngineUac2Out::FeedbackCompletionRoutine(PDEVICE_OBJECT DeviceObject,
                                                                  PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PISO_TRANSFER transfer = static_cast<PISO_TRANSFER>(Context);
    return static_cast<CUsbStreamEngineUac2Out*>(transfer->Engine)->FeedbackComplete(Irp, transfer);
}

// The slot goes back before the count drops: once nothing is outstanding, Close may
// free every context.
NTSTATUS CUsbStreamEngineUac2Out::FeedbackComplete(PIRP Irp, PISO_TRANSFER Transfer) {
    NTSTATUS irpStatus = Irp->IoStatus.Status;
    if (GetStreamState() == USB_STREAM_STATE_RUNNING && irpStatus != STATUS_CANCELLED) {
        if (NT_SUCCESS(irpStatus) && USBD_SUCCESS(Transfer->Urb->UrbHeader.Status)) {
            // The form is that of the transfer as built (the bus speed), never of the
            // bytes received: a short packet is no value of its own, and the other
            // values of its transfer still count.
            if (Transfer->ByteCount == FeedbackValues() * UAC2_FEEDBACK_HIGH_SPEED_BYTES) {
                ParseFeedback4(Transfer);
            } else {
                ParseFeedback3(Transfer);
            }
        } else if (InterlockedExchange(&m_lWorkFlag, USB_STREAM_WORK_RECOVER) !=
                   USB_STREAM_WORK_RECOVER) {
            KeSetEvent(&m_WorkEvent, IO_SOUND_INCREMENT, FALSE);
        }
    }
    ReleaseFeedbackSlot(Transfer);
    if (InterlockedDecrement(&m_lOutstanding) == 0) {
        KeSetEvent(&m_DrainedEvent, IO_SOUND_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The submission made the transfer fit its context: FeedbackValues() packets at most.
void CUsbStreamEngineUac2Out::ParseFeedback(PISO_TRANSFER Transfer, ULONG ValueSize) {
    struct _URB_ISOCH_TRANSFER* urb = &Transfer->Urb->UrbIsochronousTransfer;
    ULONG values = FeedbackValues();
    ULONG count = urb->NumberOfPackets < values ? urb->NumberOfPackets : values;
    // A value counts samples per frame at full speed and per microframe at high speed,
    // however often the pipe delivers it and however the data packets are spaced.
    ULONG periodsPerMs =
        ValueSize == UAC2_FEEDBACK_HIGH_SPEED_BYTES ? UAC2_MICROFRAMES_PER_FRAME : 1;
    ULONG current = static_cast<ULONG>(ReadAcquire(&m_lLiveRate));
    ULONG rate =
        Uac2FeedbackRate(static_cast<const UCHAR*>(Transfer->Data), urb->IsoPacket, count,
                         ValueSize, periodsPerMs, m_ulSampleRate, m_ulFramesPerUrb, current);
    InterlockedExchange(&m_lLiveRate, static_cast<LONG>(rate));
}

void CUsbStreamEngineUac2Out::ParseFeedback3(PISO_TRANSFER Transfer) {
    ParseFeedback(Transfer, UAC2_FEEDBACK_FULL_SPEED_BYTES);
}

void CUsbStreamEngineUac2Out::ParseFeedback4(PISO_TRANSFER Transfer) {
    ParseFeedback(Transfer, UAC2_FEEDBACK_HIGH_SPEED_BYTES);
}

// ---------------------------------------------------------------- data

STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac2Out::SubmitTransfer() {
    if (GetFeedbackPipeHandle() != NULL) {
        NTSTATUS status = SubmitFeedback();
        if (status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED) {
            return status;
        }
    }
    return SubmitIsoTransfer(USBD_TRANSFER_DIRECTION_OUT);
}

STDMETHODIMP_(NTSTATUS)
CUsbStreamEngineUac2Out::TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                          PISO_TRANSFER Transfer) {
    UNREFERENCED_PARAMETER(DeviceObject);
    return CompleteRenderTransfer(Irp, Transfer, FALSE);
}

NTSTATUS CUsbStreamEngineUac2Out::ResetPipe(IUsbDevice* Device, USBD_PIPE_HANDLE Pipe) {
    PAGED_CODE();
    struct _URB_PIPE_REQUEST request;
    RtlZeroMemory(&request, sizeof(request));
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    request.PipeHandle = Pipe;
    return Device->SubmitUrbSync(reinterpret_cast<PURB>(&request));
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac2Out::Recover() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeWaitForSingleObject(&m_DrainedEvent, Executive, KernelMode, FALSE, NULL);
    InterlockedExchange(&m_lWorkFlag, USB_STREAM_WORK_NONE);
    BOOLEAN gone = device->CheckPortStatus();
    SetDeviceGone(gone);
    if (gone) {
        device->Release();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    USBD_PIPE_HANDLE data = GetPipeHandle();
    USBD_PIPE_HANDLE feedback = GetFeedbackPipeHandle();
    status = data != NULL ? ResetPipe(device, data) : STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status) && feedback != NULL) {
        status = ResetPipe(device, feedback);
    }
    ULONG frame = 0;
    device->QueryBusTime(&frame);
    m_ulNextStartFrame = frame + USB_STREAM_START_FRAME_LEAD;
    for (ULONG count = 0; NT_SUCCESS(status) && count < UAC2_RECOVERY_TRANSFERS; ++count) {
        status = SubmitTransfer();
        if (status == STATUS_BUFFER_TOO_SMALL) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        // A transfer the stack holds answers STATUS_PENDING.
        status = STATUS_SUCCESS;
    }
    device->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac2Out::AbortPipe() {
    PAGED_CODE();
    if (m_pOpenedClient == NULL || !Uac2IsVendorSubformat(&m_pOpenedClient->Format)) {
        return STATUS_SUCCESS;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request =
        static_cast<struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(*request), UAC2_VENDOR_REQUEST_TAG));
    if (request == NULL) {
        device->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(request, sizeof(*request));
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = URB_FUNCTION_VENDOR_INTERFACE;
    request->Request = UAC2_VENDOR_ABORT_REQUEST;
    request->Index = static_cast<USHORT>(m_ulStreamNumber);
    status = device->SubmitUrbSync(reinterpret_cast<PURB>(request));
    ExFreePoolWithTag(request, UAC2_VENDOR_REQUEST_TAG);
    device->Release();
    return status;
}
