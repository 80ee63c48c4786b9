// The streaming suites' USB engines: CUsbStreamEngine with a journal for a device, and
// an engine that streams to the simulated device's isochronous OUT endpoint through
// the host USB stack.
#pragma once
#include "StreamingTestSupport.h"

#include "usb/DescriptorWalker.h"
#include "usb/streaming/Uac1AltSetting.h"
#include "usb/streaming/UsbStreamEngine.h"

#include <usbdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace streaming_test {

// The frame every Open of the test engine returns.
constexpr ULONG kOpenFrame = 100;

// A USB engine whose device side is a journal: Open, Close, Run, Stop and the alternate
// settings are written down, and transfers are refused for want of a slot (or fail when
// the test says so).
class CTestUsbEngine : public CUsbStreamEngine {
public:
    CTestUsbEngine() : CUsbStreamEngine(nullptr, 1) {}

    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT client, PULONG startFrame) override {
        journal.push_back("open " + std::to_string(client->Format.Format.nSamplesPerSec / 1000));
        if (!NT_SUCCESS(openStatus)) {
            return openStatus;
        }
        if (failingOpens > 0) {
            --failingOpens;
            return STATUS_DEVICE_NOT_READY;
        }
        SetStreamState(USB_STREAM_STATE_OPEN);
        m_ulUrbCount = client->UrbCount;
        *startFrame = kOpenFrame;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG altSetting, PCYCLIC_CLIENT) override {
        journal.push_back("alt " + std::to_string(altSetting));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SubmitTransfer() override {
        if (failingSubmits > 0) {
            --failingSubmits;
            return STATUS_DEVICE_DATA_ERROR;
        }
        if (submitsSucceed) {
            ++submitted;
            return STATUS_SUCCESS;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    STDMETHODIMP_(NTSTATUS) Recover() override {
        ++recoveries;
        return recoverStatus;
    }
    STDMETHODIMP_(NTSTATUS) Run(ULONG startFrame, BOOLEAN explicitStart) override {
        NTSTATUS status = CUsbStreamEngine::Run(startFrame, explicitStart);
        journal.push_back("run " + std::to_string(startFrame) +
                          (NT_SUCCESS(status) ? "" : " failed"));
        return status;
    }
    STDMETHODIMP_(NTSTATUS) Stop() override {
        NTSTATUS status = CUsbStreamEngine::Stop();
        if (NT_SUCCESS(status)) {
            journal.push_back("stop");
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) Close() override {
        NTSTATUS status = CUsbStreamEngine::Close();
        if (NT_SUCCESS(status)) {
            journal.push_back("close");
        }
        return status;
    }

    LONG State() { return GetStreamState(); }
    // What a completion does: leaves work for the streaming thread and wakes it.
    void Wake(LONG work) {
        InterlockedExchange(&m_lWorkFlag, work);
        KeSetEvent(&m_WorkEvent, IO_SOUND_INCREMENT, FALSE);
    }
    const WAVEFORMATEXTENSIBLE& EngineFormat() const { return m_CurrentWaveFormat; }

    std::vector<std::string> journal;
    NTSTATUS openStatus = STATUS_SUCCESS;
    int failingOpens = 0;        // the next ones fail with STATUS_DEVICE_NOT_READY
    int failingSubmits = 0;      // the next ones fail; then there is no free slot
    bool submitsSucceed = false; // succeed without a transfer, as for a device that is gone
    int submitted = 0;
    NTSTATUS recoverStatus = STATUS_SUCCESS;
    int recoveries = 0;
};

// One completed transfer as the isochronous test engine saw it.
struct CompletedTransfer {
    ULONG startFrame = 0;
    ULONG slot = 0;
    NTSTATUS irpStatus = STATUS_SUCCESS;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS; // after the first failed packet's promotion
};

// A render engine as the UAC1 render engine builds its transfers, on the isochronous
// OUT endpoint of its streaming interface: Open selects the alternate setting of the
// client's format and sets the sampling frequency, packets carry whole frames with the
// fractional remainder carried over, a failed packet fails its transfer, and a device
// that has left marks the engine's device gone. It writes down what it did.
class CIsoTestEngine : public CUsbStreamEngine {
public:
    explicit CIsoTestEngine(ULONG interfaceNumber) : CUsbStreamEngine(nullptr, interfaceNumber) {}

    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT client, PULONG startFrame) override {
        ULONG altSetting = 0;
        ULONG packetsPerMs = 0;
        NTSTATUS status = Uac1FindOpenSetting(this, &client->Format, &altSetting, &packetsPerMs);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const ULONG rate = client->Format.Format.nSamplesPerSec;
        const ULONG blockAlign = client->Format.Format.nBlockAlign;
        m_ulFramesPerUrb = client->MsPerUrb;
        m_ulUrbCount = client->UrbCount;
        m_ulPacketsPerMs = packetsPerMs;
        m_ulSampleRate = rate;
        m_ulSamplesPerPacket = rate / (packetsPerMs * 1000);
        const ULONG dataSize =
            (rate / 1000 / packetsPerMs + 1) * blockAlign * m_ulFramesPerUrb * packetsPerMs;
        if (InterlockedCompareExchange(&m_lStreamState, USB_STREAM_STATE_OPEN,
                                       USB_STREAM_STATE_CLOSED) != USB_STREAM_STATE_CLOSED) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = PrepareTransfers(m_ulFramesPerUrb * packetsPerMs, dataSize);
        if (NT_SUCCESS(status)) {
            status = SelectAltSetting(altSetting, client);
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
        *startFrame = GetCurrentFrame();
        ++opens;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG altSetting, PCYCLIC_CLIENT client) override {
        IUsbDevice* device = nullptr;
        NTSTATUS status = QueryUsbDevice(&device);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = SelectInterface(device, altSetting, client);
        device->Release();
        if (m_bRestarting) {
            // StartStreaming reads the bus frame next, before the clock can move.
            restartFrames.push_back(GetCurrentFrame());
        }
        std::lock_guard<std::mutex> guard(m_record);
        selections.push_back(altSetting);
        return status;
    }

    STDMETHODIMP_(NTSTATUS) SubmitTransfer() override {
        return SubmitIsoTransfer(USBD_TRANSFER_DIRECTION_OUT);
    }

    NTSTATUS BuildTransfer(PISO_TRANSFER transfer, struct _URB_ISOCH_TRANSFER* urb,
                           ULONG packets) override {
        const ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
        const LONG divisor = static_cast<LONG>(m_ulPacketsPerMs * 1000);
        const LONG increment =
            static_cast<LONG>(m_ulSampleRate) - static_cast<LONG>(m_ulSamplesPerPacket) * divisor;
        ULONG offset = 0;
        for (ULONG k = 0; k < packets; ++k) {
            m_lPacketRemainder += increment;
            const LONG carry = m_lPacketRemainder / divisor;
            m_lPacketRemainder %= divisor;
            const ULONG length = (m_ulSamplesPerPacket + carry) * blockAlign;
            urb->IsoPacket[k].Offset = offset;
            urb->IsoPacket[k].Length = length;
            offset += length;
        }
        if (offset > m_ulDataBufferSize) {
            return STATUS_BUFFER_OVERFLOW;
        }
        RtlZeroMemory(transfer->Data, offset);
        urb->TransferBufferLength = offset;
        slotsClaimed |= 1u << transfer->Slot;
        // Claimed slots: the transfers in flight with this one (a completion resubmits
        // before its own transfer leaves the outstanding count).
        LONG inFlight = 0;
        for (PISO_TRANSFER volatile& inUse : m_InUseSlots) {
            PVOID entry = InterlockedCompareExchangePointer(
                reinterpret_cast<PVOID volatile*>(&inUse), NULL, NULL);
            inFlight += entry != NULL ? 1 : 0;
        }
        LONG seen = mostInFlight.load();
        while (inFlight > seen && !mostInFlight.compare_exchange_weak(seen, inFlight)) {
        }
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS)
    TransferComplete(PDEVICE_OBJECT, PIRP irp, PISO_TRANSFER transfer) override {
        struct _URB_ISOCH_TRANSFER* urb = &transfer->Urb->UrbIsochronousTransfer;
        const NTSTATUS irpStatus = irp->IoStatus.Status;
        const bool running = GetStreamState() == USB_STREAM_STATE_RUNNING;
        if (running &&
            (irpStatus == STATUS_DEVICE_NOT_CONNECTED || irpStatus == STATUS_NO_SUCH_DEVICE)) {
            SetDeviceGone(TRUE);
        }
        CYCLIC_NOTIFY notify;
        RtlZeroMemory(&notify, sizeof(notify));
        notify.Client = m_pRunningClient;
        notify.Type = CYCLIC_NOTIFY_TRANSFER_DONE;
        notify.u.ByteCount = transfer->ByteCount;
        Broadcast(&notify);
        if (running && irpStatus != STATUS_CANCELLED && USBD_SUCCESS(urb->Hdr.Status)) {
            for (ULONG k = 0; k < urb->NumberOfPackets; ++k) {
                if (!USBD_SUCCESS(urb->IsoPacket[k].Status)) {
                    urb->Hdr.Status = urb->IsoPacket[k].Status;
                    break;
                }
            }
        }
        {
            std::lock_guard<std::mutex> guard(m_record);
            completed.push_back({urb->StartFrame, transfer->Slot, irpStatus, urb->Hdr.Status});
        }
        if (baseCompletion) {
            return CUsbStreamEngine::TransferComplete(nullptr, irp, transfer);
        }
        return CompleteTransfer(transfer, irpStatus, urb->Hdr.Status);
    }

    STDMETHODIMP_(NTSTATUS) StartStreaming() override {
        m_lPacketRemainder = 0;
        m_bRestarting = true;
        NTSTATUS status = CUsbStreamEngine::StartStreaming();
        m_bRestarting = false;
        return status;
    }

    STDMETHODIMP_(NTSTATUS) Recover() override {
        ++recoveries;
        return CUsbStreamEngine::Recover();
    }

    // What the tests read; the record is written from completions.
    std::vector<CompletedTransfer> Completed() {
        std::lock_guard<std::mutex> guard(m_record);
        return completed;
    }
    std::vector<ULONG> Selections() {
        std::lock_guard<std::mutex> guard(m_record);
        return selections;
    }
    void ClearRecord() {
        std::lock_guard<std::mutex> guard(m_record);
        completed.clear();
        selections.clear();
        slotsClaimed = 0;
        mostInFlight = 0;
    }
    LONG State() { return GetStreamState(); }
    bool DeviceGone() { return IsDeviceGone(); }
    LONG Outstanding() { return ReadAcquire(&m_lOutstanding); }
    bool ThreadEnded() {
        LARGE_INTEGER now;
        now.QuadPart = 0;
        return KeWaitForSingleObject(&m_ExitedEvent, Executive, KernelMode, FALSE, &now) ==
               STATUS_SUCCESS;
    }
    using CUsbStreamEngine::GetPacketsPerMs;
    // Takes the slot lock, then the submit lock: the order no engine path may use.
    void TakeSlotLockThenSubmitLock() {
        KIRQL irql;
        KeAcquireSpinLock(&m_SlotLock, &irql);
        KeAcquireSpinLockAtDpcLevel(&m_SubmitLock);
        KeReleaseSpinLockFromDpcLevel(&m_SubmitLock);
        KeReleaseSpinLock(&m_SlotLock, irql);
    }

    // Completions go through the base class's own TransferComplete, which leaves the
    // resubmission to the streaming thread.
    bool baseCompletion = false;
    std::atomic<int> opens{0};
    std::atomic<int> recoveries{0};
    std::atomic<uint32_t> slotsClaimed{0};
    std::atomic<LONG> mostInFlight{0};
    // The bus frame from which StartStreaming restarted the stream, per recovery (the
    // streaming thread only).
    std::vector<ULONG> restartFrames;

private:
    // SELECT_INTERFACE for the engine's interface, the copy of its pipes, the last OUT
    // pipe as the data pipe and, with a client, the sampling frequency.
    NTSTATUS SelectInterface(IUsbDevice* device, ULONG altSetting, PCYCLIC_CLIENT client) {
        if (m_pInterfaceInfo != NULL) {
            ExFreePool(m_pInterfaceInfo);
            m_pInterfaceInfo = NULL;
        }
        PUSB_INTERFACE_DESCRIPTOR found = UsbFindInterfaceDescriptor(
            device->GetConfigurationDescriptor(), device->GetConfigurationDescriptorLength(),
            static_cast<LONG>(m_ulStreamNumber), static_cast<LONG>(altSetting), 1, 2, -1);
        if (found == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG pipes = std::max<ULONG>(found->bNumEndpoints, 1);
        const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
        PURB urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPoolNx, size, USB_STREAM_URB_TAG));
        if (urb == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(size),
                                       device->GetConfigurationHandle(), m_ulStreamNumber,
                                       altSetting);
        urb->UrbSelectInterface.Interface.Length =
            static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(found->bNumEndpoints));
        NTSTATUS status = device->SubmitUrbSync(urb);
        if (NT_SUCCESS(status)) {
            const ULONG length = urb->UrbSelectInterface.Interface.Length;
            m_pInterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION>(
                ExAllocatePoolZero(NonPagedPoolNx, length, USB_STREAM_URB_TAG));
            if (m_pInterfaceInfo == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlCopyMemory(m_pInterfaceInfo, &urb->UrbSelectInterface.Interface, length);
                for (ULONG pipe = 0; pipe < m_pInterfaceInfo->NumberOfPipes; ++pipe) {
                    if ((m_pInterfaceInfo->Pipes[pipe].EndpointAddress & 0x80) == 0) {
                        m_ucPipeIndex = static_cast<UCHAR>(pipe);
                    }
                }
            }
        }
        ExFreePoolWithTag(urb, USB_STREAM_URB_TAG);
        if (NT_SUCCESS(status) && client != nullptr && m_pInterfaceInfo->NumberOfPipes != 0) {
            SetSamplingFrequency(device, client->Format.Format.nSamplesPerSec);
        }
        if (NT_SUCCESS(status) && (altSetting != 0) != m_bStreamingAlt) {
            m_bStreamingAlt = altSetting != 0;
            if (m_bStreamingAlt) {
                device->IncrementActiveStreams();
            } else {
                device->DecrementActiveStreams();
            }
        }
        return status;
    }

    void SetSamplingFrequency(IUsbDevice* device, ULONG rate) {
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST request;
        RtlZeroMemory(&request, sizeof(request));
        UCHAR bytes[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                          static_cast<UCHAR>(rate >> 16)};
        PURB urb = reinterpret_cast<PURB>(&request);
        UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(request), 0, 0, 0x01, 0x0100,
                              m_pInterfaceInfo->Pipes[m_ucPipeIndex].EndpointAddress, bytes, NULL,
                              sizeof(bytes), NULL);
        device->SubmitUrbSync(urb);
    }

    std::mutex m_record;
    std::vector<CompletedTransfer> completed;
    std::vector<ULONG> selections;
    bool m_bStreamingAlt = false;
    bool m_bRestarting = false; // the streaming thread only
};

} // namespace streaming_test
