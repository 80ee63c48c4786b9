// The "Settings" names of the USB-bound switch and level controls.
#include "UsbControlSettings.h"

#include <ntstrsafe.h>

NTSTATUS UsbControlSettingsPrefix(PWSTR Prefix, ULONG ObjectId, ULONG ConnectorValue) {
    return RtlStringCchPrintfW(Prefix, USB_CONTROL_PREFIX_CCH, L"%s%02d_%2d_", L"Unit",
                               static_cast<LONG>(ObjectId), static_cast<LONG>(ConnectorValue));
}
