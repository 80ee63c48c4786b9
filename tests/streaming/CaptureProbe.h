// A capture engine (UAC1 or UAC2) laid out as Open leaves it for a format, a packet rate
// and a slot size, with a receiver that writes down every notification; and one
// completed IN transfer to hand its StorePackets.
#pragma once
#include "StreamingTestSupport.h"

#include "framework/AudioHal.h"
#include "usb/streaming/UsbStreamEngineUac1In.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace streaming_test {

// A HAL that only holds the engine's back pointer.
class CBareHal : public CAudioHal {
public:
    CBareHal() : CAudioHal(nullptr) {}
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override { return STATUS_SUCCESS; }
};

struct Heard {
    ULONG type;
    ptrdiff_t ringOffset; // types 4: where in the ring the data lies
    ULONG bytes;
    std::vector<uint8_t> data;
};

// TEngine: a capture engine class on CUsbStreamEngineUac1In; its constructor's arguments
// after the outer unknown are Args.
template <class TEngine> class CCaptureProbeOf : public TEngine {
public:
    template <class... Args> explicit CCaptureProbeOf(Args... args) : TEngine(nullptr, args...) {}
    ~CCaptureProbeOf() override {
        if (m_registration != nullptr) {
            ExUnregisterCallback(m_registration);
        }
    }

    NTSTATUS Arrange(const WAVEFORMATEXTENSIBLE& format, ULONG samplesPerPacket, ULONG packets,
                     ULONG packetsPerMs = 1) {
        this->m_CurrentWaveFormat = format;
        this->m_ulPacketsPerMs = packetsPerMs;
        this->m_ulSamplesPerPacket = samplesPerPacket;
        this->m_ulPacketsPerTransfer = packets;
        this->m_ulDataBufferSize = packets * samplesPerPacket * format.Format.nBlockAlign;
        this->m_ulRingSize = Uac1CaptureRingSize(&format.Format);
        this->m_pRingBuffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPoolNx, this->m_ulRingSize, this->m_ulRingTag));
        if (this->m_pRingBuffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(this->m_pRingBuffer, this->m_ulRingSize);
        m_registration = ExRegisterCallback(this->m_pCyclicCallbackObject, OnNotify, this);
        return m_registration != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    void SetPositions(ULONG read, ULONG write) {
        this->m_ulReadPosition = read;
        this->m_ulWritePosition = write;
    }
    ULONG ReadPosition() const { return this->m_ulReadPosition; }
    ULONG WritePosition() const { return this->m_ulWritePosition; }
    ULONG RingSize() const { return this->m_ulRingSize; }

    std::vector<Heard> heard;

private:
    static void NTAPI OnNotify(PVOID context, PVOID argument1, PVOID) {
        auto* probe = static_cast<CCaptureProbeOf*>(context);
        auto* notify = static_cast<PCYCLIC_NOTIFY>(argument1);
        Heard entry{notify->Type, -1, 0, {}};
        if (notify->Type == CYCLIC_NOTIFY_CAPTURE_PUSH) {
            auto* data = static_cast<uint8_t*>(notify->u.Data);
            entry.ringOffset = data - probe->m_pRingBuffer;
            entry.bytes = notify->DataBytes;
            entry.data.assign(data, data + notify->DataBytes);
        } else if (notify->Type == CYCLIC_NOTIFY_TRANSFER_DONE) {
            entry.bytes = notify->u.ByteCount;
        }
        probe->heard.push_back(entry);
    }

    PVOID m_registration = nullptr;
};

// One completed IN transfer: packets in their fixed slots with the lengths the device
// reported.
struct Transfer {
    struct Packet {
        ULONG length;
        USBD_STATUS status = USBD_STATUS_SUCCESS;
    };
    Transfer(ULONG slot, std::vector<Packet> packets)
        : urb(USB_STREAM_ISO_URB_SIZE(packets.size())), data(slot * packets.size()) {
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = uint8_t(0x40 + i % 151); // never zero: silence must be written
        }
        auto* iso = Iso();
        iso->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso->NumberOfPackets = ULONG(packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            iso->IsoPacket[i].Offset = ULONG(i * slot);
            iso->IsoPacket[i].Length = packets[i].length;
            iso->IsoPacket[i].Status = packets[i].status;
        }
        context.Urb = reinterpret_cast<PURB>(urb.data());
        context.Data = data.data();
    }
    struct _URB_ISOCH_TRANSFER* Iso() {
        return reinterpret_cast<struct _URB_ISOCH_TRANSFER*>(urb.data());
    }
    std::vector<uint8_t> Bytes(size_t offset, size_t count) const {
        return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + count);
    }

    std::vector<uint8_t> urb;
    std::vector<uint8_t> data;
    ISO_TRANSFER context = {};
};

// The probe of TEngine built on a bare HAL, one reference each, released by Free.
template <class TEngine> class CaptureProbeTest : public ::testing::Test {
protected:
    void TearDown() override { Free(); }

    template <class... Args>
    void Build(const WAVEFORMATEXTENSIBLE& format, ULONG samplesPerPacket, ULONG packets,
               ULONG packetsPerMs, Args... args) {
        hal = new (NonPagedPoolNx, kTestTag) CBareHal();
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Initialize(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        engine = new (NonPagedPoolNx, kTestTag) CCaptureProbeOf<TEngine>(args...);
        ASSERT_NE(engine, nullptr);
        engine->NonDelegatingAddRef();
        ASSERT_EQ(engine->Initialize(1, static_cast<IAudioHal*>(hal)), STATUS_SUCCESS);
        ASSERT_EQ(engine->Arrange(format, samplesPerPacket, packets, packetsPerMs), STATUS_SUCCESS);
        slot = samplesPerPacket * format.Format.nBlockAlign;
    }
    void Free() {
        if (engine != nullptr) {
            engine->NonDelegatingRelease();
            engine = nullptr;
        }
        if (hal != nullptr) {
            hal->NonDelegatingRelease();
            hal = nullptr;
        }
    }
    void Store(Transfer& transfer) {
        EXPECT_EQ(engine->StorePackets(&transfer.context), STATUS_SUCCESS);
    }

    CBareHal* hal = nullptr;
    CCaptureProbeOf<TEngine>* engine = nullptr;
    ULONG slot = 0;
};

} // namespace streaming_test
