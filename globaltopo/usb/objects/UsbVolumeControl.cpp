// The volume control of a feature unit.
#include "UsbVolumeControl.h"

STDMETHODIMP_(NTSTATUS) CUsbVolumeControl::RefreshFromDevice() {
    PAGED_CODE();
    m_Lock.Lock();
    IUacFeatureLevel* feature = NULL;
    NTSTATUS status = QueryFeature(&feature);
    for (ULONG channel = 0; NT_SUCCESS(status) && channel < m_ulChannelCount; ++channel) {
        LONG level = 0;
        status = feature->GetLevel(m_ulControl, channel, &level);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (level == RoundToStep(m_plLevels[channel])) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        m_plLevels[channel] = level;
        Store(channel);
    }
    if (feature != NULL) {
        feature->Release();
    }
    m_Lock.Unlock();
    return status;
}
