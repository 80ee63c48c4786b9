// IUsbDevice: the USB services of the USB device object that the HAL, its entities and
// controls and the stream engines reach by QueryInterface on the HAL's outer unknown:
// the configuration, synchronous URBs, the bus frame, IRPs, the port check with reset
// and cycle, and the count of streaming interfaces in use.
#pragma once
#include <usb.h>

// {4E0BFAF2-66CC-40AC-8203-C3C4D08CD4FF}
DEFINE_GUID(IID_IUsbDevice, 0x4E0BFAF2, 0x66CC, 0x40AC, 0x82, 0x03, 0xC3, 0xC4, 0xD0, 0x8C, 0xD4,
            0xFF);

// The order of the operations is the layout of the table every caller uses; a new
// operation goes after the last one, never between them.
DECLARE_INTERFACE_(IUsbDevice, IUnknown) {
    // The whole configuration descriptor, or null before it was read. Its bytes end at
    // GetConfigurationDescriptorLength: every walk over it is bounded by that length.
    STDMETHOD_(PUSB_CONFIGURATION_DESCRIPTOR, GetConfigurationDescriptor)(THIS) PURE;
    STDMETHOD_(USBD_CONFIGURATION_HANDLE, GetConfigurationHandle)(THIS) PURE;
    // bInterfaceNumber of the audio-control interface: the low byte of the wIndex of
    // every class request to an entity.
    STDMETHOD_(UCHAR, GetControlInterfaceNumber)(THIS) PURE;
    // FALSE marks the device gone: every later URB is refused.
    STDMETHOD_(NTSTATUS, SetDevicePresent)(THIS_ BOOLEAN Present) PURE;
    STDMETHOD_(NTSTATUS, CallLowerDriver)(THIS_ PIRP Irp) PURE;
    // Sends the URB and waits for it (500 ms, then cancels). PASSIVE_LEVEL. The URB stays
    // the caller's; its header carries the USBD status.
    STDMETHOD_(NTSTATUS, SubmitUrbSync)(THIS_ PURB Urb) PURE;
    // The bus's 1 ms frame number; 0 when the bus cannot say. Any IRQL up to DISPATCH_LEVEL.
    STDMETHOD_(NTSTATUS, QueryBusTime)(THIS_ PULONG CurrentFrame) PURE;
    // An IRP with a stack location for this driver and one for every driver below it.
    STDMETHOD_(PIRP, AllocateIrp)(THIS) PURE;
    STDMETHOD_(NTSTATUS, FreeIrp)(THIS_ PIRP Irp) PURE;
    STDMETHOD_(BOOLEAN, IsHighSpeed)(THIS) PURE;
    // Asks the hub whether the device is still on its port, resetting or cycling the
    // port when the hub cannot say. PASSIVE_LEVEL. TRUE when the device is gone.
    STDMETHOD_(BOOLEAN, CheckPortStatus)(THIS) PURE;
    // Cycles the port at most once per device object. PASSIVE_LEVEL. TRUE when gone.
    STDMETHOD_(BOOLEAN, CyclePort)(THIS) PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetLowerDeviceObject)(THIS) PURE;
    // Streaming interfaces with a non-zero alternate setting; the new count.
    STDMETHOD_(LONG, IncrementActiveStreams)(THIS) PURE;
    STDMETHOD_(LONG, DecrementActiveStreams)(THIS) PURE;
    // Chooses, creates and caches the HAL that models the audio function.
    STDMETHOD_(NTSTATUS, UsbCreateUSBHal)(THIS) PURE;
    // The number of bytes of the configuration descriptor that were read from the device
    // (its checked wTotalLength); 0 before it was read.
    STDMETHOD_(ULONG, GetConfigurationDescriptorLength)(THIS) PURE;
    // Keeps only the first Length bytes of the configuration descriptor: a HAL that
    // rewrote the descriptor in place to a shorter layout (its wTotalLength already
    // Length) has every later walk end there. PASSIVE_LEVEL, during ConfigureDevice.
    // STATUS_INVALID_PARAMETER for a length longer than the descriptor held, shorter than
    // a configuration descriptor or other than the wTotalLength it now carries.
    STDMETHOD_(NTSTATUS, ShrinkConfigurationDescriptor)(THIS_ ULONG Length) PURE;
};
typedef IUsbDevice* PUSBDEVICE;
