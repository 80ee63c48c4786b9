// What the two UAC2 stream engines share: the rate of the terminal's clock source, which
// both directions of a function may run from, the valid-alternate-settings request of an
// audio-streaming interface, and the face through which an engine tells another which
// clock it holds at which rate.
#pragma once
#include <wdm.h>
#include <unknown.h>

#include "framework/IAudioHal.h"
#include "usb/IUsbDevice.h"
#include "usb/UsbDeviceIds.h"

#include <ksmedia.h>

// Pool tag of the engines' own requests and of the capture ring: "US20" in memory.
#define UAC2_STREAM_TAG '02SU'
// The AS interface's valid-alternate-settings control: GET CUR, wValue 0x0200; a size
// byte, then a bitmap of up to 4 bytes.
#define UAC2_AS_VALID_ALT_SETTINGS_VALUE 0x0200
#define UAC2_AS_VALID_ALT_SETTINGS_BYTES 5
#define UAC2_AS_VALID_ALT_SETTINGS_MAX   4

// {4F0B9C2E-61D3-4A8B-9E57-0C7A3B18D2F4}
DEFINE_GUID(IID_IUac2ClockUser, 0x4F0B9C2E, 0x61D3, 0x4A8B, 0x9E, 0x57, 0x0C, 0x7A, 0x3B, 0x18,
            0xD2, 0xF4);

// An engine that runs from a clock source of the function.
DECLARE_INTERFACE_(IUac2ClockUser, IUnknown) {
    // The audio object of the clock source the engine's terminal runs from.
    STDMETHOD_(ULONG, GetClockObjectId)(THIS) PURE;
    // The rate the engine set on that clock while it is open or running; 0 when closed.
    STDMETHOD_(ULONG, GetClockRateInUse)(THIS) PURE;
};
typedef IUac2ClockUser* PUAC2CLOCKUSER;

// Sets Rate on the clock for an engine (Self) that is about to open: the HAL's audio
// object ClockObjectId, through IUacClock SetSampleRate. PASSIVE_LEVEL, under Self's
// engine mutex. STATUS_DEVICE_BUSY (with a debugger message) when another engine of the
// HAL on the same clock is open at another rate, whose stream the change would break;
// STATUS_NOT_FOUND without the object; the query's or the request's failure.
NTSTATUS Uac2SetEngineClockRate(IAudioHal* Hal, IUac2ClockUser* Self, ULONG ClockObjectId,
                                ULONG Rate);

// Whether the device below Hal says the alternate setting of the AS interface is valid now: 0
// always is; otherwise the GET CUR of the interface's valid-alternate-settings control
// must succeed and set bit AltSetting of its bitmap, which counts no further than the
// size byte, the bytes received and 4 bytes. PASSIVE_LEVEL. FALSE on any failure.
BOOLEAN Uac2IsAltSettingUsable(IAudioHal* Hal, ULONG InterfaceNumber, ULONG AltSetting);

// Whether a valid-alternate-settings reply of Received bytes sets bit AltSetting. Any
// IRQL. (The rule of Uac2IsAltSettingUsable, for tests.)
BOOLEAN Uac2AltSettingBitSet(const UCHAR* Reply, ULONG Received, ULONG AltSetting);

// The first field of the maker's vendor-defined subformat
// {0000VVVV-0000-0010-8000-00AA00389B71}: the maker's USB vendor ID.
#define UAC2_VENDOR_SUBFORMAT_ID USB_VID_MAKER
// Whether a format's subformat is the maker's vendor-defined one. Any IRQL.
BOOLEAN Uac2IsVendorSubformat(const WAVEFORMATEXTENSIBLE* Format);
