// CUsbDevice: the ASIO set-up that ends every device configuration.
#include "UsbDevice.h"

// The ASIO settings with their defaults, validated stored values and OEM defaults, and
// one stream record per engine of the HAL. PASSIVE_LEVEL, after the HAL's Initialize.
// STATUS_INSUFFICIENT_RESOURCES, and no table, when the table cannot be allocated.
NTSTATUS CUsbDevice::InitializeAsioSettings() {
    PAGED_CODE();
    // Rings still mapped into a process that has not cleaned up yet keep their table:
    // their memory must outlive the mapping.
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    for (ULONG index = 0; table != NULL && index < m_AsioSettings.StreamCount; ++index) {
        if (table[index].Ring != NULL) {
            DbgPrint("%s keeps the stream table: rings are still mapped\n",
                     "CUsbDevice::InitializeAsioSettings");
            return STATUS_SUCCESS;
        }
    }
    return AsioInitializeSettings(static_cast<IAudioHal*>(this), m_pDeviceObject, m_usVendorId,
                                  m_usProductId, &m_AsioSettings);
}
