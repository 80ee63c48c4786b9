// What the two UAC2 stream engines share: the rate of the terminal's clock source, which
// both directions of a function may run from and which an open engine holds, and the
// valid-alternate-settings request of an audio-streaming interface.
#pragma once
#include <wdm.h>
#include <unknown.h>

#include "Uac2ClockObject.h"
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

// Has the engine whose claim is Hold take the HAL's clock object ClockObjectId at Rate
// (IUac2SharedClock ClaimRate). PASSIVE_LEVEL, under the engine's mutex.
// STATUS_DEVICE_BUSY (with a debugger message) while another engine holds that clock at
// another rate, whose stream the change would break; STATUS_NOT_FOUND without the
// object; the query's or the request's failure.
NTSTATUS Uac2ClaimEngineClockRate(IAudioHal* Hal, PUAC2_CLOCK_HOLD Hold, ULONG ClockObjectId,
                                  ULONG Rate);
// The engine whose claim is Hold gives the clock object back; nothing when it holds none.
// PASSIVE_LEVEL.
void Uac2ReleaseEngineClockRate(IAudioHal* Hal, PUAC2_CLOCK_HOLD Hold, ULONG ClockObjectId);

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
