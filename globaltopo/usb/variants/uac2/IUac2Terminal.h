// IUac2Terminal: the clock source of a USB Audio Class 2.0 terminal, which the UAC2
// stream parser asks to bind a stream to its clock.
#pragma once
#include <unknown.h>

// {E2FABFB5-CA88-4F28-AFF8-48505FDC234B}
DEFINE_GUID(IID_IUac2Terminal, 0xE2FABFB5, 0xCA88, 0x4F28, 0xAF, 0xF8, 0x48, 0x50, 0x5F, 0xDC, 0x23,
            0x4B);

DECLARE_INTERFACE_(IUac2Terminal, IUnknown) {
    // bCSourceID of the terminal's descriptor. STATUS_INVALID_PARAMETER without an out
    // pointer or a terminal descriptor of the class version.
    STDMETHOD_(NTSTATUS, GetClockSourceId)(THIS_ PULONG Id) PURE;
};
typedef IUac2Terminal* PUAC2TERMINAL;
