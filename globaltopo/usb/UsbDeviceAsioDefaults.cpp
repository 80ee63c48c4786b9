// CUsbDevice: the ASIO set-up that ends every device configuration.
#include "UsbDevice.h"

// The ASIO settings with their defaults, validated stored values and OEM defaults, and
// one stream record per engine of the HAL. PASSIVE_LEVEL, after the HAL's Initialize.
// STATUS_INSUFFICIENT_RESOURCES, and no table, when the table cannot be allocated.
NTSTATUS CUsbDevice::InitializeAsioSettings() {
    PAGED_CODE();
    return AsioInitializeSettings(static_cast<IAudioHal*>(this), m_pDeviceObject, m_usVendorId,
                                  m_usProductId, &m_AsioSettings);
}
