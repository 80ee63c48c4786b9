// The HAL of the control suites, until the UAC1 HAL exists: CAudioHal plus the parser's
// entity list (newest first, one reference each, as the UAC1 HAL keeps it) and an
// IMiniportUpdate that records what the objects ask of it. Its ConfigureDevice parses
// the audio-control descriptors of the device below it (through IUsbDevice on its outer
// unknown), so started by the USB device bench it builds the real entities and objects
// of a simulated device.
#pragma once
#include "framework/AudioHal.h"
#include "framework/IMiniportUpdate.h"
#include "usb/Uac1ControlParser.h"

#include <vector>

namespace controls_test {

class CControlTestHal : public IMiniportUpdate, public CAudioHal, public IUacEntityList {
public:
    explicit CControlTestHal(PUNKNOWN Outer);
    ~CControlTestHal() override;

    // One face per interface, forwarded to the outer unknown as CAudioHal's are.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return CAudioHal::QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return CAudioHal::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CAudioHal::Release(); }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;

    // Parses the device's audio-control interface; a device without one has no entities.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override;

    // IMiniportUpdate
    STDMETHODIMP_(NTSTATUS) UpdateMiniports(ULONG UnitId) override;
    STDMETHODIMP_(NTSTATUS) GetCallbackObject(PCALLBACK_OBJECT* Callback) override;
    STDMETHODIMP_(NTSTATUS)
    ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;
    STDMETHODIMP_(NTSTATUS)
    ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) ResetDevice() override { return STATUS_SUCCESS; }

    // IUacEntityList
    NTSTATUS AddEntity(PCUNIT Entity) override;
    NTSTATUS FindEntityById(ULONG Id, PCUNIT* Entity) override;
    ULONG GetEntityCount() override { return static_cast<ULONG>(m_entities.size()); }
    NTSTATUS GetEntityAt(ULONG Index, PCUNIT* Entity) override;

    // What the tests read and steer.
    const std::vector<PCUNIT>& Entities() const { return m_entities; }
    // The unit id of every UpdateMiniports call, in order.
    std::vector<ULONG> updateMiniportsCalls;
    // What UpdateMiniports answers (success unless a test sets a failure).
    NTSTATUS updateMiniportsStatus = STATUS_SUCCESS;
    // The first object of the HAL's list with that id, borrowed; null when none has it.
    IUacObject* ObjectById(ULONG Id);
    // The HAL's objects of one UAC_OBJECT_TYPE, in list order, borrowed.
    std::vector<IUacObject*> ObjectsOfType(ULONG Type);

private:
    std::vector<PCUNIT> m_entities;
};

// A creator for the USB device bench (Bench::createHal): the HAL above, aggregated.
NTSTATUS CreateControlTestHal(PUNKNOWN Outer, CAudioHal** Hal);

} // namespace controls_test
