// CUsbHalFixedUac1: the configuration, the entity classes and the query of the chip-8137
// and chip-2926 HALs.
#include "UsbHalFixedUac1.h"

#include "usb/Uac1ControlParser.h"
#include "usb/Uac1Descriptors.h"
#include "usb/objects/UnitUac1Feature.h"
#include "usb/objects/UnitUac1Mixer.h"
#include "usb/objects/UnitUac1Selector.h"
#include "usb/variants/chip2914/UsbHal2914.h"

STDMETHODIMP_(NTSTATUS)
CUsbHalFixedUac1::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    return CUsbHal2914::VariantHalNonDelegatingQueryInterface(this, Interface, Object);
}

// The HAL reaches its own IMiniportUpdate operations directly, since its query does not
// hand them out.
STDMETHODIMP_(NTSTATUS) CUsbHalFixedUac1::ConfigureDevice() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SetCapabilityRecord();
    status = LoadAndResetDevice("CUsbHalFixedUac1::ConfigureDevice");
    device->Release();
    return status;
}

// The descriptor lies in the device object's configuration, which the parser was handed
// writable (ParseControlEntities' interface pointer), so the correction is seen by every
// later reader.
PCUNIT CUsbHalFixedUac1::NewEntity(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId,
                                   PBOOLEAN Supported) {
    PAGED_CODE();
    CUsbHalFixedUac1* hal = static_cast<CUsbHalFixedUac1*>(Context);
    hal->CorrectDescriptor(const_cast<PUCHAR>(Descriptor));
    *Supported = TRUE;
    BOOLEAN own = FALSE;
    PCUNIT entity = hal->NewOwnEntity(Descriptor, ProvisionalId, &own);
    if (own) {
        return entity;
    }
    ULONG tag = hal->m_ulPoolTag;
    switch (Descriptor[2]) {
    case UAC1_AC_MIXER_UNIT:
        return new (NonPagedPoolNx, tag) CUnitUac1Mixer(NULL, ProvisionalId, hal->ObjectTag());
    case UAC1_AC_SELECTOR_UNIT:
        return new (NonPagedPoolNx, tag) CUnitUac1Selector(NULL, ProvisionalId);
    case UAC1_AC_FEATURE_UNIT:
        return new (NonPagedPoolNx, tag) CUnitUac1Feature(NULL, ProvisionalId);
    default:
        *Supported = FALSE;
        return NULL;
    }
}

STDMETHODIMP_(NTSTATUS)
CUsbHalFixedUac1::ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    return Uac1ParseControlEntitiesWith(Interface, Length, static_cast<IAudioHal*>(this), this,
                                        NewEntity, this);
}
