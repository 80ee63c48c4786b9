// CUsbHal4871: the HAL of the chip-4871 family: the UAC1 HAL whose configuration sets
// the capability record by the chip's model and the product, whose feature units carry
// the chip's effect units (room reverb and headphone virtualiser) and whose render
// engines take 7.1 and send the device stereo. It answers no IMiniportUpdate.
#pragma once
#include "usb/UsbHalUac1.h"

// Pool tag of the HAL, its entities and engines: "4871" in memory.
#define USB_HAL_4871_TAG '1784'

// The chip-model read: a vendor request to the device, one byte.
#define CHIP4871_MODEL_REQUEST 0x8F
#define CHIP4871_MODEL_5       5
#define CHIP4871_MODEL_6       6

// Creates the HAL aggregated with Outer for the device with those IDs and hands out its
// non-delegating unknown with one reference. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES without memory, STATUS_INVALID_PARAMETER without Unknown.
NTSTATUS CreateUsbHal4871(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId);

class CUsbHal4871 : public CUsbHalUac1 {
public:
    CUsbHal4871(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId)
        : CUsbHalUac1(UnknownOuter, VendorId, ProductId, USB_HAL_4871_TAG), m_ucChipModel(0) {}

    // IUnknown, IAudioHal and IAdapterPowerManagement; no IMiniportUpdate. Any IRQL.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;

    // The chip model, the capability record, then the UAC1 loaders. PASSIVE_LEVEL, from
    // CAudioHal::Initialize. The model read's failure; STATUS_UNSUCCESSFUL for a model
    // other than 5 or 6; the loaders' first failure.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override;

    // IMiniportUpdate, as the HAL's own parsers: feature units of the family's class,
    // render engines of the family's class. PASSIVE_LEVEL. As their UAC1 counterparts.
    STDMETHODIMP_(NTSTATUS)
    ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;
    STDMETHODIMP_(NTSTATUS)
    ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUSB_INTERFACE_DESCRIPTOR Interface,
                 ULONG Length) override;

    UCHAR GetChipModel() const { return m_ucChipModel; }

private:
    NTSTATUS ReadChipModel(IUsbDevice* Device);
    NTSTATUS SetCapabilities();

    UCHAR m_ucChipModel;
};
typedef CUsbHal4871* PCUSBHAL4871;
