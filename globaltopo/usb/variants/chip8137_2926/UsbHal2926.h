// CUsbHal2926: the HAL of the chip-2926 family: the shared fixed-record UAC1 HAL with
// the capability mask 0x24 for OEM headset 6 and 0x0F for any other device, the family's
// classes for its terminals and for feature units 9, 10 and 13, and for OEM headset 6's
// vendor output terminal 6 read as headphones where it says speaker.
#pragma once
#include "UsbHalFixedUac1.h"

// Creates the HAL aggregated with Outer for the device with those IDs and hands out its
// non-delegating unknown with one reference. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES without memory, STATUS_INVALID_PARAMETER without Unknown.
NTSTATUS CreateUsbHal2926(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId);

class CUsbHal2926 : public CUsbHalFixedUac1 {
public:
    CUsbHal2926(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId);

protected:
    void SetCapabilityRecord() override;
    PCUNIT NewOwnEntity(const UCHAR* Descriptor, ULONG ProvisionalId, PBOOLEAN Own) override;
    void CorrectDescriptor(PUCHAR Descriptor) override;
};
typedef CUsbHal2926* PCUSBHAL2926;
