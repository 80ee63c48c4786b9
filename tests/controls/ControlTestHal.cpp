// The control suites' HAL: entity list, miniport-update recorder and the parse of the
// device's audio-control descriptors.
#include "ControlTestHal.h"

#include "usb/DescriptorWalker.h"
#include "usb/IUsbDevice.h"

#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostPool.h"

namespace controls_test {

// Outer goes to CAudioHal, which forwards this object's reference counting and queries to the
// outer unknown.
CControlTestHal::CControlTestHal(PUNKNOWN Outer) : CAudioHal(Outer) {}

// Releases the one reference AddEntity took for each listed entity.
CControlTestHal::~CControlTestHal() {
    for (PCUNIT entity : m_entities) {
        entity->Release();
    }
}

STDMETHODIMP_(NTSTATUS)
CControlTestHal::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    // Only IMiniportUpdate is answered here; a null out-pointer or any other interface goes to
    // CAudioHal. The AddRef goes through the outer unknown.
    if (Object != nullptr && IsEqualGUID(Interface, IID_IMiniportUpdate)) {
        *Object = static_cast<IMiniportUpdate*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(Interface, Object);
}

STDMETHODIMP_(NTSTATUS) CControlTestHal::ConfigureDevice() {
    IUsbDevice* device = nullptr;
    // IUsbDevice comes from the outer unknown, the device object this HAL is aggregated into.
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUSB_CONFIGURATION_DESCRIPTOR configuration = device->GetConfigurationDescriptor();
    ULONG length = device->GetConfigurationDescriptorLength();
    device->Release();
    if (configuration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PUSB_INTERFACE_DESCRIPTOR control =
        UsbFindInterfaceDescriptor(configuration, length, -1, -1, 1, 1, -1);
    if (control == nullptr) {
        // A device without an audio-control interface starts with an empty entity list.
        return STATUS_SUCCESS;
    }
    // The parser gets the bytes from the interface to the configuration's end. An interface at
    // offset 9 of 100 bytes leaves 91.
    ULONG offset = static_cast<ULONG>(reinterpret_cast<PUCHAR>(control) -
                                      reinterpret_cast<PUCHAR>(configuration));
    return ParseControlEntities(control, length - offset);
}

STDMETHODIMP_(NTSTATUS) CControlTestHal::UpdateMiniports(ULONG UnitId) {
    // Records the call before answering with whatever status the test set.
    updateMiniportsCalls.push_back(UnitId);
    return updateMiniportsStatus;
}

STDMETHODIMP_(NTSTATUS) CControlTestHal::GetCallbackObject(PCALLBACK_OBJECT* Callback) {
    if (Callback == nullptr) {
        // A null out-pointer is refused; otherwise the callback object held by CAudioHal is handed
        // out.
        return STATUS_UNSUCCESSFUL;
    }
    *Callback = m_pCallbackObject;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CControlTestHal::ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    // The device's IDs decide the OEM corrections, as they will in the UAC1 HAL.
    usbdevice_test::CTestUsbDevice* device =
        usbdevice_test::g_bench != nullptr ? usbdevice_test::g_bench->device : nullptr;
    // Without a bench device both IDs are 0.
    USHORT vendorId = device != nullptr ? device->VendorId() : 0;
    USHORT productId = device != nullptr ? device->ProductId() : 0;
    return Uac1ParseControlEntitiesOfDevice(Interface, Length, vendorId, productId,
                                            static_cast<IAudioHal*>(this), this);
}

NTSTATUS CControlTestHal::AddEntity(PCUNIT Entity) {
    Entity->AddRef();
    // Inserting at the front keeps the list newest first: index 0 is the last entity added. Each
    // entity gets one added reference.
    m_entities.insert(m_entities.begin(), Entity);
    return STATUS_SUCCESS;
}

NTSTATUS CControlTestHal::FindEntityById(ULONG Id, PCUNIT* Entity) {
    // The search runs newest first, so for a duplicate id the newest entity wins. The result is
    // borrowed, and Entity is left untouched when no id matches.
    for (PCUNIT candidate : m_entities) {
        if (candidate->GetId() == Id) {
            *Entity = candidate;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS CControlTestHal::GetEntityAt(ULONG Index, PCUNIT* Entity) {
    // An index past the end is refused, and Entity is left untouched.
    if (Index >= m_entities.size()) {
        return STATUS_UNSUCCESSFUL;
    }
    *Entity = m_entities[Index];
    return STATUS_SUCCESS;
}

IUacObject* CControlTestHal::ObjectById(ULONG Id) {
    for (ULONG i = 0; i < GetObjectCount(); ++i) {
        IUacObject* object = nullptr;
        // A failed GetObject is skipped, and the first object in list order with the id wins.
        if (NT_SUCCESS(GetObject(i, &object)) && object->GetId() == Id) {
            return object;
        }
    }
    return nullptr;
}

std::vector<IUacObject*> CControlTestHal::ObjectsOfType(ULONG Type) {
    std::vector<IUacObject*> objects;
    for (ULONG i = 0; i < GetObjectCount(); ++i) {
        IUacObject* object = nullptr;
        if (NT_SUCCESS(GetObject(i, &object)) && object->GetType() == Type) {
            objects.push_back(object);
        }
    }
    return objects;
}

NTSTATUS CreateControlTestHal(PUNKNOWN Outer, CAudioHal** Hal) {
    // Tagged for the pool's accounting; a null allocation returns INSUFFICIENT_RESOURCES.
    auto* hal = new (NonPagedPoolNx, host::Pool::Tag("CHal")) CControlTestHal(Outer);
    if (hal == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The single reference taken here passes to the caller through Hal.
    hal->NonDelegatingAddRef();
    *Hal = hal;
    return STATUS_SUCCESS;
}

} // namespace controls_test
