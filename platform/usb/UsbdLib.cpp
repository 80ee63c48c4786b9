// The USBD library routines the driver links against: configuration descriptor
// parsing and select-configuration request building. Every walk is bounded by the
// descriptor's wTotalLength and stops at a malformed descriptor.
#include "UsbDescriptors.h"

#include <usbdlib.h>

namespace {

constexpr ULONG kUsbdTag = 'DBSU';

bool Matches(LONG wanted, UCHAR value) {
    return wanted == -1 || wanted == LONG(value);
}

} // namespace

// The first interface descriptor from StartPosition on that matches the arguments
// that are not -1. Any IRQL. Null when none does, or for a descriptor too short to hold one.
EXTERN_C PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    if (!ConfigurationDescriptor ||
        ConfigurationDescriptor->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return nullptr;
    }
    host::usb::DescriptorWalk walk = host::usb::ConfigurationWalk(ConfigurationDescriptor);
    auto* start =
        static_cast<const uint8_t*>(StartPosition ? StartPosition : ConfigurationDescriptor);
    // A start that is not on the walk's own boundaries is found by walking from the top.
    const USB_COMMON_DESCRIPTOR* d = walk.At(walk.Begin());
    while (d && reinterpret_cast<const uint8_t*>(d) < start) {
        d = walk.Next(d);
    }
    for (; d; d = walk.Next(d)) {
        const USB_INTERFACE_DESCRIPTOR* i = host::usb::AsInterface(d);
        if (i && Matches(InterfaceNumber, i->bInterfaceNumber) &&
            Matches(AlternateSetting, i->bAlternateSetting) &&
            Matches(InterfaceClass, i->bInterfaceClass) &&
            Matches(InterfaceSubClass, i->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, i->bInterfaceProtocol)) {
            return const_cast<PUSB_INTERFACE_DESCRIPTOR>(i);
        }
    }
    return nullptr;
}

EXTERN_C PUSB_INTERFACE_DESCRIPTOR NTAPI
USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, -1, -1, -1);
}

// The first descriptor of the type from StartPosition on, within TotalLength bytes.
// Any IRQL. Null when none is found before the end or a malformed descriptor.
EXTERN_C PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer,
                                                            ULONG TotalLength, PVOID StartPosition,
                                                            LONG DescriptorType) {
    if (!DescriptorBuffer) {
        return nullptr;
    }
    host::usb::DescriptorWalk walk(static_cast<const uint8_t*>(DescriptorBuffer), TotalLength);
    auto* start = static_cast<const uint8_t*>(StartPosition ? StartPosition : DescriptorBuffer);
    const USB_COMMON_DESCRIPTOR* d = walk.At(walk.Begin());
    while (d && reinterpret_cast<const uint8_t*>(d) < start) {
        d = walk.Next(d);
    }
    for (; d; d = walk.Next(d)) {
        if (LONG(d->bDescriptorType) == DescriptorType) {
            return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
        }
    }
    return nullptr;
}

// Builds a select-configuration request with one interface record per list entry
// (sized for the interface's endpoints, MaximumTransferSize at its default) and
// points each entry at its record. <= DISPATCH_LEVEL. Null when the list is empty,
// the request would not fit a URB length, or the pool is exhausted.
EXTERN_C PURB NTAPI
USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (!ConfigurationDescriptor || !InterfaceList) {
        return nullptr;
    }
    size_t interfaces = 0;
    size_t pipes = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
        ++interfaces;
        pipes += e->InterfaceDescriptor->bNumEndpoints;
    }
    if (interfaces == 0) {
        return nullptr;
    }
    size_t size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes);
    if (size > 0xFFFF) {
        return nullptr;
    }
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
    if (!urb) {
        return nullptr;
    }
    RtlZeroMemory(urb, size);
    auto* record = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
        PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
        record->Length = USHORT(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        record->InterfaceNumber = d->bInterfaceNumber;
        record->AlternateSetting = d->bAlternateSetting;
        record->NumberOfPipes = d->bNumEndpoints;
        for (ULONG p = 0; p < record->NumberOfPipes; ++p) {
            record->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            record->Pipes[p].PipeFlags = 0;
        }
        e->Interface = record;
        record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(record) +
                                                               record->Length);
    }
    UsbBuildSelectConfigurationRequest(urb, size, ConfigurationDescriptor);
    return urb;
}

// Bytes from the interface descriptor to the next interface descriptor, or to
// BufferEnd, or to a malformed descriptor. Any IRQL.
EXTERN_C ULONG NTAPI USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                             PUCHAR BufferEnd) {
    auto* begin = reinterpret_cast<const uint8_t*>(InterfaceDescriptor);
    if (!InterfaceDescriptor || BufferEnd <= begin) {
        return 0;
    }
    host::usb::DescriptorWalk walk(begin, size_t(BufferEnd - begin));
    const USB_COMMON_DESCRIPTOR* d = walk.At(begin);
    if (!d) {
        return 0;
    }
    ULONG length = d->bLength;
    for (d = walk.Next(d); d && d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE;
         d = walk.Next(d)) {
        length += d->bLength;
    }
    return length;
}

EXTERN_C void NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (VersionInformation) {
        VersionInformation->USBDI_Version = USBDI_VERSION;
        VersionInformation->Supported_USB_Version = 0x0200;
    }
}
