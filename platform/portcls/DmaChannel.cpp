// The software DMA channel that IPortWaveCyclic::NewMasterDmaChannel hands out:
// a cyclic buffer in non-paged pool that a miniport allocates, sizes and
// exposes, and that the port's pin copies into and out of. No controller is
// programmed: the "hardware" behind the buffer is whatever the miniport runs.
#include "WaveCyclicPrivate.h"

namespace pcls {
namespace {

class CDmaChannel : public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CDmaChannel(PUNKNOWN OuterUnknown, ULONG maximumLength, POOL_TYPE poolType)
        : CUnknown(OuterUnknown), m_maximumLength(maximumLength), m_poolType(poolType) {}
    ~CDmaChannel() override { FreeBuffer(); }

    STDMETHODIMP_(NTSTATUS)
    AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    STDMETHODIMP_(void) FreeBuffer() override;
    STDMETHODIMP_(ULONG) TransferCount() override { return m_bufferSize; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return m_maximumLength; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return m_allocatedSize; }
    STDMETHODIMP_(ULONG) BufferSize() override { return m_bufferSize; }
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize) override;
    STDMETHODIMP_(PVOID) SystemAddress() override { return m_buffer; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress(PPHYSICAL_ADDRESS pPhysicalAddress) override;
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return NULL; }
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

private:
    bool Inside(PVOID address, ULONG count) const {
        auto* start = static_cast<PUCHAR>(address);
        return m_buffer && start >= m_buffer && count <= m_allocatedSize &&
               ULONG_PTR(start - m_buffer) <= m_allocatedSize - count;
    }

    ULONG m_maximumLength;
    POOL_TYPE m_poolType;
    PUCHAR m_buffer = nullptr;
    ULONG m_allocatedSize = 0;
    ULONG m_bufferSize = 0;
};

STDMETHODIMP_(NTSTATUS)
CDmaChannel::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<PDMACHANNEL>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Replaces the buffer with a zeroed one of BufferSize bytes. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for 0 or more than the channel's maximum and
// STATUS_INSUFFICIENT_RESOURCES when the pool has no room; the old buffer then stays.
STDMETHODIMP_(NTSTATUS)
CDmaChannel::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) {
    UNREFERENCED_PARAMETER(PhysicalAddressConstraint);
    if (BufferSize == 0 || BufferSize > m_maximumLength) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolZero(m_poolType, BufferSize, kDmaTag));
    if (!buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FreeBuffer();
    m_buffer = buffer;
    m_allocatedSize = BufferSize;
    m_bufferSize = BufferSize;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CDmaChannel::FreeBuffer() {
    if (m_buffer) {
        ExFreePoolWithTag(m_buffer, kDmaTag);
    }
    m_buffer = nullptr;
    m_allocatedSize = 0;
    m_bufferSize = 0;
}

// The part of the allocation in use; a size beyond the allocation is ignored.
STDMETHODIMP_(void) CDmaChannel::SetBufferSize(ULONG BufferSize) {
    if (BufferSize <= m_allocatedSize) {
        m_bufferSize = BufferSize;
    }
}

// A software buffer has no bus address; its system address stands in for one.
STDMETHODIMP_(PHYSICAL_ADDRESS) CDmaChannel::PhysicalAddress(PPHYSICAL_ADDRESS pPhysicalAddress) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = LONGLONG(ULONG_PTR(m_buffer));
    if (pPhysicalAddress) {
        *pPhysicalAddress = address;
    }
    return address;
}

// Copies into the buffer; a destination range outside it copies nothing. Any IRQL
// up to DISPATCH_LEVEL.
STDMETHODIMP_(void) CDmaChannel::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (ByteCount && Source && Inside(Destination, ByteCount)) {
        memcpy(Destination, Source, ByteCount);
    }
}

// Copies out of the buffer; a source range outside it copies nothing.
STDMETHODIMP_(void) CDmaChannel::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (ByteCount && Destination && Inside(Source, ByteCount)) {
        memcpy(Destination, Source, ByteCount);
    }
}

} // namespace

NTSTATUS NewSoftwareDmaChannel(PDMACHANNEL* channel, PUNKNOWN outerUnknown, ULONG maximumLength,
                               POOL_TYPE poolType) {
    if (!channel) {
        return STATUS_INVALID_PARAMETER;
    }
    *channel = NULL;
    if (maximumLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (poolType != NonPagedPool && poolType != NonPagedPoolNx) {
        poolType = NonPagedPoolNx;
    }
    CDmaChannel* object =
        new (NonPagedPoolNx, kDmaTag) CDmaChannel(outerUnknown, maximumLength, poolType);
    if (!object) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->NonDelegatingAddRef();
    *channel = object;
    return STATUS_SUCCESS;
}

} // namespace pcls
