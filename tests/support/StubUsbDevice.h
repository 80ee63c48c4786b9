// The IUsbDevice that the entity and parser benches put below the driver: every request
// fails as a stall would and nothing else answers; a bench overrides SubmitUrbSync to
// answer. It counts its references, starting at one. Header-only and free of gtest, so
// the fuzz targets share it.
#pragma once
#include <unknown.h>

#include "usb/IUsbDevice.h"

class StubUsbDevice : public IUsbDevice {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor() override {
        return nullptr;
    }
    STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) GetConfigurationHandle() override { return nullptr; }
    STDMETHODIMP_(UCHAR) GetControlInterfaceNumber() override { return 0; }
    STDMETHODIMP_(NTSTATUS) SetDevicePresent(BOOLEAN) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) CallLowerDriver(PIRP) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB) override { return STATUS_UNSUCCESSFUL; }
    STDMETHODIMP_(NTSTATUS) QueryBusTime(PULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(PIRP) AllocateIrp() override { return nullptr; }
    STDMETHODIMP_(NTSTATUS) FreeIrp(PIRP) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(BOOLEAN) IsHighSpeed() override { return FALSE; }
    STDMETHODIMP_(BOOLEAN) CheckPortStatus() override { return FALSE; }
    STDMETHODIMP_(BOOLEAN) CyclePort() override { return FALSE; }
    STDMETHODIMP_(PDEVICE_OBJECT) GetLowerDeviceObject() override { return nullptr; }
    STDMETHODIMP_(LONG) IncrementActiveStreams() override { return 0; }
    STDMETHODIMP_(LONG) DecrementActiveStreams() override { return 0; }
    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(ULONG) GetConfigurationDescriptorLength() override { return 0; }
    STDMETHODIMP_(NTSTATUS) ShrinkConfigurationDescriptor(ULONG) override {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG refs = 1;
};
