// CUsbHalFixedUac1: what the HALs of the chip-8137 and chip-2926 families share. Each is
// the UAC1 HAL (streams, streaming, status thread, power) with a capability record fixed
// by the family instead of read from the chip, the family's classes for terminals and
// for the feature units with fixed ids, and the variant query, which leaves
// IMiniportUpdate out.
#pragma once
#include "usb/UsbHalUac1.h"

class CUsbHalFixedUac1 : public CUsbHalUac1 {
public:
    // The chip-2914 family's variant query: IUnknown, IAudioHal and
    // IAdapterPowerManagement. Any IRQL.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;

    // IAudioHal: the capability record, the entities, the streams and ResetDevice, up to
    // the first failure. PASSIVE_LEVEL, from CAudioHal::Initialize. The query's or the
    // first failing step's status.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override;

    // IMiniportUpdate: the UAC1 walk, checks and linking with the family's classes (and
    // its descriptor correction). PASSIVE_LEVEL. As Uac1ParseControlEntitiesWith.
    STDMETHODIMP_(NTSTATUS)
    ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;

protected:
    // PoolTag: the HAL's, its entity list's and its entities'.
    CUsbHalFixedUac1(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId, ULONG PoolTag)
        : CUsbHalUac1(UnknownOuter, VendorId, ProductId, PoolTag) {}

    // Fills m_Capabilities. PASSIVE_LEVEL.
    virtual void SetCapabilityRecord() = 0;
    // The family's entity for a validated terminal or feature-unit descriptor (with the
    // provisional id, no reference), with *Own TRUE; NULL with *Own FALSE when the UAC1
    // class serves the descriptor; NULL with *Own TRUE without memory. PASSIVE_LEVEL.
    virtual PCUNIT NewOwnEntity(const UCHAR* Descriptor, ULONG ProvisionalId, PBOOLEAN Own) = 0;
    // Rewrites a validated entity descriptor in the device's configuration before its
    // entity is created. PASSIVE_LEVEL. The default leaves it.
    virtual void CorrectDescriptor(PUCHAR Descriptor) { UNREFERENCED_PARAMETER(Descriptor); }
    // The pool tag of the UAC1 mixer's object.
    virtual ULONG ObjectTag() const { return m_ulPoolTag; }

private:
    static PCUNIT NewEntity(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId,
                            PBOOLEAN Supported);
};

// Allocates a HAL of class THal from non-paged pool with Tag, constructs it aggregated
// with Outer for the device with those IDs and hands out its non-delegating unknown with
// one reference. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without Unknown,
// STATUS_INSUFFICIENT_RESOURCES without memory; *Unknown stays null then.
template <class THal>
NTSTATUS CreateFixedUac1Hal(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                            USHORT ProductId, ULONG Tag) {
    PAGED_CODE();
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    THal* hal = new (NonPagedPoolNx, Tag) THal(Outer, VendorId, ProductId);
    if (hal == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    hal->NonDelegatingAddRef();
    *Unknown = static_cast<PNONDELEGATINGUNKNOWN>(static_cast<CUnknown*>(hal));
    return STATUS_SUCCESS;
}
