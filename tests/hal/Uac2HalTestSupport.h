// The bench of the UAC2 HAL suites: the driver started through its real DriverEntry on
// the simulated UAC2 device (or any descriptor set the Uac2Device model answers), with
// the bench's device object creating the UAC2 HAL, the driver's own topology and wave
// miniports, and a recorder of the HAL's notifications. Stand-in stream engines can be
// added to the started HAL (the UAC2 stream side creates none).
#pragma once
#include "support/usbbench/UsbDeviceFixture.h"

#include "asio/FakeEngineHal.h"
#include "framework/IUacConnector.h"
#include "support/FakeUacObject.h"
#include "usb/variants/uac2/UsbHalUac2.h"

#include "sim/Uac2Device.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace uac2_hal_test {

// A connector whose changed flag a test sets: what UpdateMiniports asks of an engine.
class CFlagConnector : public CFakeUacObject<IUacConnector, IID_IUacConnector> {
public:
    explicit CFlagConnector(ULONG id) : CFakeUacObject(id, UAC_OBJECT_TYPE_CONNECTOR) {}
    STDMETHODIMP_(NTSTATUS) GetValue(PULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetValueCount(PULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetValues(PULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(ULONG) IsChanged() override { return changed ? 1 : 0; }
    STDMETHODIMP_(NTSTATUS) ClearChanged() override {
        changed = false;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AddListener(IConnectorListener*) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG, PCULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    bool changed = false;
};

// A stand-in stream engine with a connector and a settable kind, which records how its
// wave filter is removed and installed and under which name it stands. Given a real
// connector object of the HAL, it takes that one as its own and its value as its kind,
// as a USB engine behind the connector does. With jackMessageAfterRemoval, a jack
// message that another thread handles installs the filter right after each removal, as
// soon as the engine's wave-filter lock lets it: at once after a removal of its own, at
// the end of a re-installation, which holds the lock throughout.
class CRenameEngine : public asio_test::CFakeEngine {
public:
    CRenameEngine(bool capture, ULONG kind);
    ~CRenameEngine() override;
    STDMETHODIMP_(ULONG) GetTerminalKind() override;
    STDMETHODIMP_(ULONG) GetObjectCount() override { return 1; }
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG index, IUacObject** object) override;
    STDMETHODIMP_(NTSTATUS) InstallMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) override;
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) override;
    STDMETHODIMP_(NTSTATUS)
    ReinstallMiniport(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter, PCWSTR name) override;
    std::string Name();

    ULONG kind;
    CFlagConnector* connector;
    IUacObject* realConnector = nullptr; // borrowed from the HAL, which outlives its engines
    int installs = 0;
    int removes = 0;
    NTSTATUS removeStatus = STATUS_SUCCESS;
    std::string installedAs; // the name the wave filter stands under; empty without one
    bool jackMessageAfterRemoval = false;

private:
    bool m_reinstalling = false;
};

// The set without its audio-streaming interfaces (a function of controls alone).
sim::DescriptorSet WithoutStreaming(sim::DescriptorSet set);

class Uac2HalTest : public usbdevice_test::UsbDeviceTest {
public:
    void SetUp() override;
    void TearDown() override;

    // Plugs the device (the simulated one at `speed` unless given) and starts it.
    NTSTATUS StartDevice(std::shared_ptr<sim::Uac2Device> model = nullptr,
                         sim::UsbSpeed speed = sim::UsbSpeed::High);
    // The started HAL (borrowed), or null.
    CUsbHalUac2* Hal();
    // A stand-in engine added to the HAL's list (the list keeps it); borrowed.
    CRenameEngine* AddEngine(bool capture, ULONG kind, PCWSTR name);

    // Ends the registration on the HAL's callback object (before a test removes the
    // device itself).
    void StopListening();
    // The HAL's control-change records, by object id.
    std::vector<ULONG> Notified();
    void ClearNotified();
    // Lets the status thread take what the device sent.
    static void Settle() { RunMs(40); }
    // The "Settings" key of the started node's driver.
    std::string SettingsPath() const;

    std::shared_ptr<sim::Uac2Device> device;

private:
    static void NTAPI OnHalNotify(PVOID Context, PVOID Argument1, PVOID Argument2);
    PVOID m_registration = nullptr;
    std::mutex m_lock;
    std::vector<ULONG> m_notified;
};

} // namespace uac2_hal_test
