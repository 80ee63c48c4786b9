// CUsbDevice: the clients of the ASIO private interface. One client record per open file
// object, found by it under the power lock; the notify event each client may register;
// whether some client owns the buffers. The buffers and the stream are in
// UsbDeviceAsioBuffers.cpp and UsbDeviceAsioTransport.cpp.
#include "UsbDevice.h"

// The caller's client record, or null. PASSIVE_LEVEL, under the power lock.
PASIO_CLIENT CUsbDevice::FindAsioClient(PFILE_OBJECT FileObject) {
    PAGED_CODE();
    if (FileObject == NULL) {
        return NULL;
    }
    for (PLIST_ENTRY entry = m_AsioClients.Flink; entry != &m_AsioClients; entry = entry->Flink) {
        PASIO_CLIENT client = CONTAINING_RECORD(entry, ASIO_CLIENT, Links);
        if (client->FileObject == FileObject) {
            return client;
        }
    }
    return NULL;
}

// The client a request runs for, or null: without one *Status is left as the request's
// own answer; for a client that ended before its close it becomes STATUS_FILE_CLOSED.
// The dispatcher asked that before the request, but the owner's process may exit
// between that question and the request: only an answer under the lock the request
// runs under holds for the request. PASSIVE_LEVEL, under the power lock.
PASIO_CLIENT CUsbDevice::AsioRequestClient(PFILE_OBJECT FileObject, PNTSTATUS Status) {
    PAGED_CODE();
    PASIO_CLIENT client = FindAsioClient(FileObject);
    if (client != NULL && client->CleanedUp) {
        *Status = STATUS_FILE_CLOSED;
        return NULL;
    }
    return client;
}

// Tells every client that holds a notify event that a setting changed. PASSIVE_LEVEL,
// under the power lock.
void CUsbDevice::AsioNotifyClients() {
    PAGED_CODE();
    for (PLIST_ENTRY entry = m_AsioClients.Flink; entry != &m_AsioClients; entry = entry->Flink) {
        PASIO_CLIENT client = CONTAINING_RECORD(entry, ASIO_CLIENT, Links);
        if (client->NotifyEvent != NULL) {
            KeSetEvent(client->NotifyEvent, IO_SOUND_INCREMENT, FALSE);
        }
    }
}

// Drops the references a client holds on its events. PASSIVE_LEVEL.
void CUsbDevice::AsioReleaseClientEvents(PASIO_CLIENT Client) {
    PAGED_CODE();
    PKEVENT event = static_cast<PKEVENT>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&Client->BufferSwitchEvent), NULL));
    if (event != NULL) {
        ObDereferenceObject(event);
    }
    event = static_cast<PKEVENT>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Client->NotifyEvent), NULL));
    if (event != NULL) {
        ObDereferenceObject(event);
    }
}

// A new client for the file object, with the settings in effect. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL, nothing changed, without memory or for a file object that already
// has a client.
STDMETHODIMP_(NTSTATUS) CUsbDevice::Open(PFILE_OBJECT FileObject) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    m_PowerLock.Lock();
    if (FileObject == NULL || FindAsioClient(FileObject) != NULL) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        PASIO_CLIENT client = static_cast<PASIO_CLIENT>(
            ExAllocatePoolZero(NonPagedPoolNx, sizeof(ASIO_CLIENT), USB_DEVICE_TAG));
        if (client == NULL) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            client->FileObject = FileObject;
            client->SampleType = m_AsioSettings.SampleType;
            client->LatencyIndex = m_AsioSettings.LatencyIndex;
            client->SampleRate = m_AsioSettings.SampleRate;
            client->IoFormat = ASIO_IO_FORMAT_PCM;
            InsertHeadList(&m_AsioClients, &client->Links);
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// Ends the file object's client: its stream and buffers go first, ownership is given
// up, and with no buffers owned the requested sample type takes effect and is stored.
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL when the file object has no client.
STDMETHODIMP_(NTSTATUS) CUsbDevice::Close(PFILE_OBJECT FileObject) {
    PAGED_CODE();
    m_PowerLock.Lock();
    PASIO_CLIENT client = FindAsioClient(FileObject);
    if (client == NULL) {
        m_PowerLock.Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    if (m_pAsioOwner == client) {
        // Cleanup took the buffers down already unless the file was never cleaned up.
        AsioDropBuffers(client);
    }
    if (m_ulAsioBuffersOwned == 0) {
        AsioWriteSetting(L"ASIOMLDataBitDepth", m_AsioSettings.RequestedSampleType);
        m_AsioSettings.SampleType = m_AsioSettings.RequestedSampleType;
    }
    AsioReleaseClientEvents(client);
    RemoveEntryList(&client->Links);
    ExFreePoolWithTag(client, USB_DEVICE_TAG);
    m_PowerLock.Unlock();
    return STATUS_SUCCESS;
}

// References the caller's event, from the caller's own handle table and only as an
// event, as the client's notify event. PASSIVE_LEVEL, in the caller's context.
// STATUS_INVALID_PARAMETER without a client or when one is held already; otherwise the
// status of the reference.
STDMETHODIMP_(NTSTATUS) CUsbDevice::SetEventHandle(PFILE_OBJECT FileObject, PHANDLE Event) {
    PAGED_CODE();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    m_PowerLock.Lock();
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && Event != NULL && client->NotifyEvent == NULL) {
        PVOID object = NULL;
        status = ObReferenceObjectByHandle(*Event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                           &object, NULL);
        if (NT_SUCCESS(status)) {
            client->NotifyEvent = static_cast<PKEVENT>(object);
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// Drops the client's notify event. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a
// client or an event.
STDMETHODIMP_(NTSTATUS) CUsbDevice::ReleaseEventHandle(PFILE_OBJECT FileObject) {
    PAGED_CODE();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    m_PowerLock.Lock();
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL) {
        PKEVENT event = static_cast<PKEVENT>(InterlockedExchangePointer(
            reinterpret_cast<PVOID volatile*>(&client->NotifyEvent), NULL));
        if (event != NULL) {
            ObDereferenceObject(event);
            status = STATUS_SUCCESS;
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// Whether some client owns the buffers. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without
// a client or an output.
STDMETHODIMP_(NTSTATUS) CUsbDevice::QueryInUse(PFILE_OBJECT FileObject, PULONG InUse) {
    PAGED_CODE();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    m_PowerLock.Lock();
    if (InUse != NULL && AsioRequestClient(FileObject, &status) != NULL) {
        *InUse = m_ulAsioBuffersOwned;
        status = STATUS_SUCCESS;
    }
    m_PowerLock.Unlock();
    return status;
}

// Frees the client records left at destruction, with their event references, and the
// stream table. PASSIVE_LEVEL.
void CUsbDevice::AsioFreeClients() {
    PAGED_CODE();
    // An owner that never cleaned up still has its rings: they are unmapped in their
    // process and freed.
    if (m_pAsioOwner != NULL) {
        m_PowerLock.Lock();
        AsioDropBuffers(m_pAsioOwner);
        m_PowerLock.Unlock();
    }
    while (!IsListEmpty(&m_AsioClients)) {
        PASIO_CLIENT client = CONTAINING_RECORD(RemoveHeadList(&m_AsioClients), ASIO_CLIENT, Links);
        AsioReleaseClientEvents(client);
        ExFreePoolWithTag(client, USB_DEVICE_TAG);
    }
    m_pAsioOwner = NULL;
    m_ulAsioBuffersOwned = 0;
    AsioFreeSettings(&m_AsioSettings);
}
