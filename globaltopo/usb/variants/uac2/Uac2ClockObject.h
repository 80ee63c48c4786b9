// CUac2ClockObject: the clock object of a UAC2 clock source, which both directions of a
// function may run from. Besides the USB clock object's rates it keeps who holds the
// clock at which rate, so that a stream cannot change the rate under another: an engine
// claims the rate it opens at and gives it back when it closes, and the check against
// the other holders, the rate request and the claim are one step under the clock's lock.
#pragma once
#include "usb/objects/UsbClockObject.h"
#include "framework/RegMutex.h"

// {64A9766C-6A85-4C17-945F-DC375574E1B0}
DEFINE_GUID(IID_IUac2SharedClock, 0x64A9766C, 0x6A85, 0x4C17, 0x94, 0x5F, 0xDC, 0x37, 0x55, 0x74,
            0xE1, 0xB0);

// One holder's claim on a shared clock, kept by the holder (an engine) and linked into
// the clock's list while it holds the clock. Zero it before its first use.
typedef struct _UAC2_CLOCK_HOLD {
    LIST_ENTRY Links; // in the clock's holders while Rate is not 0
    ULONG Rate;       // the rate held; 0 while the holder holds nothing
} UAC2_CLOCK_HOLD, *PUAC2_CLOCK_HOLD;

DECLARE_INTERFACE_(IUac2SharedClock, IUnknown) {
    // Sets Rate on the clock for the holder of Hold, which then holds the clock at it
    // (a holder that holds it already moves to the new rate). PASSIVE_LEVEL; the caller
    // may hold its engine mutex, never the other way round. STATUS_DEVICE_BUSY, with a
    // debugger message and nothing sent, while another holder holds it at another
    // rate; STATUS_INVALID_PARAMETER for a rate of 0; the rate request's failure, which
    // leaves the claim as it was.
    STDMETHOD_(NTSTATUS, ClaimRate)(THIS_ PUAC2_CLOCK_HOLD Hold, ULONG Rate) PURE;
    // The holder of Hold holds the clock no more; nothing when it held nothing.
    // PASSIVE_LEVEL.
    STDMETHOD_(void, ReleaseRate)(THIS_ PUAC2_CLOCK_HOLD Hold) PURE;
};
typedef IUac2SharedClock* PUAC2SHAREDCLOCK;

class CUac2ClockObject : public CUsbClockObject, public IUac2SharedClock {
public:
    CUac2ClockObject(PUNKNOWN UnknownOuter, ULONG Id);

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return GetOuterUnknown()->QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
    // The USB clock object's faces, then IUac2SharedClock. Any IRQL.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;

    // IUac2SharedClock
    STDMETHODIMP_(NTSTATUS) ClaimRate(PUAC2_CLOCK_HOLD Hold, ULONG Rate) override;
    STDMETHODIMP_(void) ReleaseRate(PUAC2_CLOCK_HOLD Hold) override;

private:
    CRegMutex m_ClaimLock; // the holders and the rate request of a claim
    LIST_ENTRY m_Holders;  // UAC2_CLOCK_HOLD.Links
};
typedef CUac2ClockObject* PCUAC2CLOCKOBJECT;
