// CUnitUac2Selector: a USB Audio Class 2.0 selector unit entity: the UAC1 selector unit,
// with the selection read and set by the CUR request of the selector control (wValue
// 0x0100) and its selector object from the UAC2 entities' pool.
#pragma once
#include "usb/objects/UnitUac1Selector.h"

class CUnitUac2Selector : public CUnitUac1Selector {
public:
    CUnitUac2Selector(PUNKNOWN UnknownOuter, ULONG ProvisionalId);

protected:
    BOOLEAN EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources) override;
};
typedef CUnitUac2Selector* PCUNITUAC2SELECTOR;
