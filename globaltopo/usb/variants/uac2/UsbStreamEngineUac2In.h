// CUsbStreamEngineUac2In: the UAC2 capture engine. It is the UAC1 capture engine with the
// rate set on the terminal's clock source instead of the endpoint (CUac2StreamEngineOf),
// and it hands its clients everything a transfer stored at once, whole blocks or not.
#pragma once
#include "Uac2StreamEngine.h"
#include "usb/streaming/UsbStreamEngineUac1In.h"

class CUsbStreamEngineUac2In : public CUac2StreamEngineOf<CUsbStreamEngineUac1In> {
public:
    CUsbStreamEngineUac2In(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ClockObjectId);

    // Stores the packets in the ring as the UAC1 capture engine does, then delivers what
    // this transfer stored, from where it began, in one or two parts (processed in place
    // and pushed), and a type-1 notification with the total. DISPATCH_LEVEL or below;
    // takes the ring lock. Always STATUS_SUCCESS.
    STDMETHODIMP_(NTSTATUS) StorePackets(PISO_TRANSFER Transfer) override;
};
typedef CUsbStreamEngineUac2In* PCUSBSTREAMENGINEUAC2IN;
