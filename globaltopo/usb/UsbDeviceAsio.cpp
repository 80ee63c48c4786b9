// CUsbDevice: the ASIO private interface and the ASIO stream helpers that power
// management calls. The device object offers no ASIO client records, rings or stream
// yet: every operation refuses with STATUS_NOT_SUPPORTED, and the helpers that power
// management calls have no stream to start, stop or prepare.
#include "UsbDevice.h"

STDMETHODIMP_(NTSTATUS) CUsbDevice::Open(PFILE_OBJECT FileObject) {
    UNREFERENCED_PARAMETER(FileObject);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::Close(PFILE_OBJECT FileObject) {
    UNREFERENCED_PARAMETER(FileObject);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetDriverName(PFILE_OBJECT FileObject, PCHAR Name, PULONG Length) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Name);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetChannelCounts(PFILE_OBJECT FileObject, PVOID Counts, ULONG Length) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Counts);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetChannelInfo(PFILE_OBJECT FileObject, PVOID Info, ULONG Length) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Info);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::SetEventHandle(PFILE_OBJECT FileObject, PHANDLE Event) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Event);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::ReleaseEventHandle(PFILE_OBJECT FileObject) {
    UNREFERENCED_PARAMETER(FileObject);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::QueryInUse(PFILE_OBJECT FileObject, PULONG InUse) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(InUse);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetSampleTypes(PFILE_OBJECT FileObject, PVOID Types, PULONG Length) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Types);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetBufferSizes(PFILE_OBJECT FileObject, PVOID Sizes, PULONG Length) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Sizes);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::SetSampleType(PFILE_OBJECT FileObject, ULONG SampleType) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(SampleType);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::SetLatency(PFILE_OBJECT FileObject, ULONG LatencyIndex) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(LatencyIndex);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::GetLatencies(PFILE_OBJECT FileObject, PLONG Latencies) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Latencies);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::GetSampleRate(PFILE_OBJECT FileObject, PULONG Rate) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Rate);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::CanSampleRate(PFILE_OBJECT FileObject, PULONG Rate) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Rate);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::SetSampleRate(PFILE_OBJECT FileObject, PULONG Rate) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Rate);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::GetBufferSize(PFILE_OBJECT FileObject, PLONG Sizes) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Sizes);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS)
CUsbDevice::CreateBuffers(PFILE_OBJECT FileObject, PVOID Request, PVOID Addresses, PULONG Length) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Addresses);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::DisposeBuffers(PFILE_OBJECT FileObject) {
    UNREFERENCED_PARAMETER(FileObject);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::Start(PFILE_OBJECT FileObject, PHANDLE Event) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Event);
    return STATUS_NOT_SUPPORTED;
}

// Never keeps the request: without a client there is no stream to stop later.
STDMETHODIMP_(NTSTATUS) CUsbDevice::Stop(PFILE_OBJECT FileObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Irp);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::CanDoIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(IoFormat);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::SetIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(IoFormat);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CUsbDevice::GetIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(IoFormat);
    return STATUS_NOT_SUPPORTED;
}

// Opens and starts the ASIO clients of the selected rings. PASSIVE_LEVEL, under the
// power lock. No stream exists to start.
NTSTATUS CUsbDevice::AsioStreamStart() {
    PAGED_CODE();
    return STATUS_SUCCESS;
}

// Stops and closes the ASIO clients of the selected rings. PASSIVE_LEVEL, under the power
// lock. No stream exists to stop.
NTSTATUS CUsbDevice::AsioStreamStop() {
    PAGED_CODE();
    return STATUS_SUCCESS;
}

// Prepares the rings for streaming and hands the buffer-switch event to their owner.
// PASSIVE_LEVEL, under the power lock. No rings exist to prepare.
NTSTATUS CUsbDevice::ComputeIsoBufferSizes(PKEVENT BufferSwitchEvent) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BufferSwitchEvent);
    return STATUS_SUCCESS;
}

// The open ASIO client's buffer-switch event; no client can be open.
PKEVENT CUsbDevice::AsioClientEvent() {
    return NULL;
}

// Frees the client records left on the list at destruction. PASSIVE_LEVEL. Open records
// none.
void CUsbDevice::AsioFreeClients() {
    PAGED_CODE();
}
