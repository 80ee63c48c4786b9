// CUsbDevice: the settings of the ASIO private interface (set up at start in
// UsbDeviceAsioDefaults.cpp): the operations through which a client chooses the sample type,
// latency, rate and I/O format. Values come from user mode: only those offered are taken. The
// latency index, the rate and (when a client closes) the sample type persist in "Settings".
#include "UsbDevice.h"

#include "framework/Settings.h"

// Stores one 4-byte value under "Settings". PASSIVE_LEVEL. A failed write leaves only
// a message: the value in memory stands.
void CUsbDevice::AsioWriteSetting(PCWSTR Name, ULONG Value) {
    PAGED_CODE();
    NTSTATUS status =
        AccessSetting(m_pDeviceObject, SETTINGS_MODE_WRITE, &Value, sizeof(Value), Name);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s setting not stored 0x%x\n", "CUsbDevice::AsioWriteSetting", status);
    }
}

static BOOLEAN IsOfferedSampleType(ULONG Type) {
    return Type == ASIO_SAMPLE_INT16_LSB || Type == ASIO_SAMPLE_INT24_LSB ||
           Type == ASIO_SAMPLE_INT32_LSB || Type == ASIO_SAMPLE_INT32_LSB16 ||
           Type == ASIO_SAMPLE_INT32_LSB24;
}

// Takes an offered sample type as the client's and as the requested type, which takes
// effect when a client closes with no buffers owned; every client is told. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER without a client or for a type that is not offered.
STDMETHODIMP_(NTSTATUS) CUsbDevice::SetSampleType(PFILE_OBJECT FileObject, ULONG SampleType) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && IsOfferedSampleType(SampleType)) {
        client->SampleType = SampleType;
        m_AsioSettings.RequestedSampleType = SampleType;
        AsioNotifyClients();
        status = STATUS_SUCCESS;
    }
    m_PowerLock.Unlock();
    return status;
}

// Takes a latency index of the table as the client's and the device's, stores it and
// tells every client. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a client or for
// an index beyond the table.
STDMETHODIMP_(NTSTATUS) CUsbDevice::SetLatency(PFILE_OBJECT FileObject, ULONG LatencyIndex) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && LatencyIndex < ASIO_LATENCY_INDEX_COUNT) {
        client->LatencyIndex = LatencyIndex;
        m_AsioSettings.LatencyIndex = LatencyIndex;
        AsioWriteSetting(L"ASIOMLDataLatency", LatencyIndex);
        AsioNotifyClients();
        status = STATUS_SUCCESS;
    }
    m_PowerLock.Unlock();
    return status;
}

// Takes a rate that every ASIO-capable engine runs at in the client's I/O format: the
// device's from now on and stored, the client's too while it has no buffers; with
// buffers every client is told, so that it makes them again. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER without a client, a rate, an engine or an ASIO-capable engine,
// and for a rate of the other I/O format or a PCM rate below 1000; STATUS_UNSUCCESSFUL,
// nothing changed, when some engine lacks the rate.
STDMETHODIMP_(NTSTATUS) CUsbDevice::SetSampleRate(PFILE_OBJECT FileObject, PULONG Rate) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && Rate != NULL && GetStreamEngineCount() != 0) {
        ULONG rate = *Rate;
        BOOLEAN dsd = rate >= ASIO_DSD_RATE_MIN;
        BOOLEAN fits = client->IoFormat == ASIO_IO_FORMAT_DSD ? dsd : (!dsd && rate >= 1000);
        if (fits) {
            status = AsioEnginesSupport(client->IoFormat, TRUE, rate);
        }
        if (NT_SUCCESS(status)) {
            if (!client->BuffersCreated) {
                client->SampleRate = rate;
            }
            m_AsioSettings.SampleRate = rate;
            AsioWriteSetting(L"ASIOMLSampleRate", rate);
            if (client->BuffersCreated) {
                AsioNotifyClients();
            }
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// Takes an I/O format that every ASIO-capable engine has as the client's. PASSIVE_LEVEL.
// As CanDoIoFormat; nothing changes on failure.
STDMETHODIMP_(NTSTATUS) CUsbDevice::SetIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && IoFormat != NULL) {
        ULONG format = *IoFormat;
        status = AsioEnginesSupport(format, FALSE, 0);
        if (NT_SUCCESS(status)) {
            client->IoFormat = format;
        }
    }
    m_PowerLock.Unlock();
    return status;
}
