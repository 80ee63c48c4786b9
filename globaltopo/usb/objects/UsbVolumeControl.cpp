// The volume control of a feature unit.
#include "UsbVolumeControl.h"

STDMETHODIMP_(NTSTATUS) CUsbVolumeControl::RefreshFromDevice() {
    PAGED_CODE();
    m_Lock.Lock();
    IUacFeatureLevel* feature = NULL;
    BOOLEAN changed = FALSE;
    NTSTATUS status = QueryFeature(&feature);
    // Every channel is compared: a device may move one channel alone.
    for (ULONG channel = 0; NT_SUCCESS(status) && channel < m_ulChannelCount; ++channel) {
        LONG level = 0;
        status = feature->GetLevel(m_ulControl, channel, &level);
        if (NT_SUCCESS(status) && level != DeviceLevel(channel)) {
            TakeDeviceLevel(channel, level);
            changed = TRUE;
        }
    }
    if (NT_SUCCESS(status) && !changed) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (feature != NULL) {
        feature->Release();
    }
    m_Lock.Unlock();
    return status;
}
