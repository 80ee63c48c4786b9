// The HAL that the parser benches run the parsers against: it holds the parser's entity
// list as the UAC1 HAL does (newest first, one reference each) and answers IUsbDevice
// with the device below it; aggregated with a device object instead (no device given),
// it leaves IUsbDevice to its outer unknown. The parse runs from the bench, or from a
// subclass's ConfigureDevice. Header-only and free of gtest, so the fuzz targets share it.
#pragma once
#include "framework/AudioHal.h"
#include "usb/IUsbDevice.h"
#include "usb/Uac1ControlParser.h"
#include "usb/objects/Unit.h"

#include <vector>

class CEntityListHal : public CAudioHal, public IUacEntityList {
public:
    explicit CEntityListHal(IUsbDevice* device, PUNKNOWN outer = nullptr)
        : CAudioHal(outer), m_device(device) {}
    ~CEntityListHal() override {
        for (PCUNIT entity : m_entities) {
            entity->Release();
        }
    }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        if (m_device != nullptr && IsEqualGUID(iid, IID_IUsbDevice)) {
            m_device->AddRef();
            *object = m_device;
            return STATUS_SUCCESS;
        }
        return CAudioHal::NonDelegatingQueryInterface(iid, object);
    }
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override { return STATUS_SUCCESS; }
    NTSTATUS AddEntity(PCUNIT entity) override {
        entity->AddRef();
        m_entities.insert(m_entities.begin(), entity);
        return STATUS_SUCCESS;
    }
    NTSTATUS FindEntityById(ULONG id, PCUNIT* entity) override {
        for (PCUNIT candidate : m_entities) {
            if (candidate->GetId() == id) {
                *entity = candidate;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_FOUND;
    }
    ULONG GetEntityCount() override { return static_cast<ULONG>(m_entities.size()); }
    NTSTATUS GetEntityAt(ULONG index, PCUNIT* entity) override {
        if (index >= m_entities.size()) {
            return STATUS_UNSUCCESSFUL;
        }
        *entity = m_entities[index];
        return STATUS_SUCCESS;
    }
    const std::vector<PCUNIT>& Entities() const { return m_entities; }

private:
    IUsbDevice* m_device;
    std::vector<PCUNIT> m_entities;
};
