// CUsbHal8137: the HAL of the chip-8137 family: the shared fixed-record UAC1 HAL with
// the capability mask 0x3FE02F and value 12, and the family's classes for its terminals
// and for feature units 9 to 14.
#pragma once
#include "UsbHalFixedUac1.h"

// Creates the HAL aggregated with Outer for the device with those IDs and hands out its
// non-delegating unknown with one reference. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES without memory, STATUS_INVALID_PARAMETER without Unknown.
NTSTATUS CreateUsbHal8137(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId);

class CUsbHal8137 : public CUsbHalFixedUac1 {
public:
    CUsbHal8137(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId);

protected:
    void SetCapabilityRecord() override;
    PCUNIT NewOwnEntity(const UCHAR* Descriptor, ULONG ProvisionalId, PBOOLEAN Own) override;
    ULONG ObjectTag() const override;
};
typedef CUsbHal8137* PCUSBHAL8137;
