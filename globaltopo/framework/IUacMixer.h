// IUacMixer: a mixer object that a stream parser may turn into a source-less input
// terminal (terminal mode) and back.
#pragma once
#include <unknown.h>

// {9E3FB612-FCD2-4C51-88BA-B1BD3734F1B5}
DEFINE_GUID(IID_IUacMixer, 0x9E3FB612, 0xFCD2, 0x4C51, 0x88, 0xBA, 0xB1, 0xBD, 0x37, 0x34, 0xF1,
            0xB5);

DECLARE_INTERFACE_(IUacMixer, IUnknown) {
    STDMETHOD_(NTSTATUS, SetTerminalMode)(THIS_ BOOLEAN On) PURE;
};
typedef IUacMixer* PUACMIXER;
