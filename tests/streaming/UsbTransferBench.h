// The bench of the transfer and recovery suites: the driver started on the simulated
// headset through the USB device bench, a HAL that owns one isochronous test engine on
// the headset's render interface, and clients that count the transfers they hear of.
#pragma once
#include "TestUsbEngine.h"

#include "support/usbbench/UsbDeviceFixture.h"

#include "sim/BrandedHeadset.h"

#include <functional>
#include <memory>

namespace streaming_test {

// One client of the engine and what its callback heard.
struct TestClient {
    PCYCLIC_CLIENT record = nullptr;
    std::atomic<int> transfers{0}; // type-1 notifications naming this client
    std::atomic<int> formatChanges{0};
    // Type-1 notifications naming this client that came while formatChanges was 0.
    std::atomic<int> transfersBeforeFormatChange{0};
    bool open = false;
    bool started = false;
};

// The HAL the bench's device object creates: it owns the engine, as a HAL owns its
// stream engines, and runs a hook when the adapter stops it (a surprise removal).
class CTransferTestHal : public CAudioHal {
public:
    explicit CTransferTestHal(PUNKNOWN outer) : CAudioHal(outer) {}
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() {
        if (onStop) {
            onStop();
        }
        return CAudioHal::Stop();
    }
    NTSTATUS Adopt(IStreamEngine* engine) { return AddStreamEngine(engine); }

    std::function<void()> onStop;
};

class UsbTransferTest : public usbdevice_test::UsbDeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a client of the engine with that format (16-bit or 24-bit stereo).
    TestClient* AddClient(ULONG kind, ULONG rate, USHORT bits, ULONG msPerUrb, ULONG urbCount);
    // Opens and starts a registered client at `startFrame` (0: the frame OpenClient
    // returned + 2).
    void Start(TestClient* client, ULONG startFrame = 0);
    // Stops, closes and unregisters a client as far as it got.
    void Leave(TestClient* client);
    void LeaveAll();

    static void NTAPI OnNotify(PVOID context, PVOID argument1, PVOID argument2);

    ULONG BusFrame() const { return bus->CurrentFrame(); }

    std::shared_ptr<sim::BrandedHeadset> headset;
    CTransferTestHal* hal = nullptr;  // borrowed: the device object owns it
    CIsoTestEngine* engine = nullptr; // borrowed: the HAL owns it
    std::vector<std::unique_ptr<TestClient>> clients;
};

} // namespace streaming_test
