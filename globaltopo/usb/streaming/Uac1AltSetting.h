// Selecting an alternate setting of a UAC1 audio-streaming interface for the render and
// capture engines: the SELECT_INTERFACE request, the copy of the pipes it returns, the
// engine's data pipe among them, the endpoint's sampling-frequency request and the
// device's count of active streams.
#pragma once
#include <wdm.h>
#include <unknown.h>
#include <usb.h>
#include <mmreg.h>

#include "usb/IUsbDevice.h"

class CUsbStreamEngine;

// Pool tag of the requests and of the interface-information copy: "URB " in memory.
#define UAC1_URB_TAG ' BRU'
// The UAC1 endpoint request that sets the sampling frequency (SET_CUR of
// SAMPLING_FREQ_CONTROL) and its 3 data bytes.
#define UAC1_REQUEST_SET_CUR          0x01
#define UAC1_SAMPLING_FREQ_CONTROL    0x0100
#define UAC1_SAMPLING_FREQ_DATA_BYTES 3

// What a selection asks for and what it hands back.
typedef struct _UAC1_ALT_SELECTION {
    ULONG InterfaceNumber;
    ULONG AltSetting;
    BOOLEAN InPipe;   // the data pipe is the last IN pipe (capture), else the last OUT
    ULONG SampleRate; // 0: no sampling-frequency request (nor without the control)
    // In: the engine's current copy (freed here); out: the new copy, or null.
    PUSBD_INTERFACE_INFORMATION Info;
    UCHAR PipeIndex;     // in: the current index; out: the data pipe's
    NTSTATUS RateStatus; // the sampling-frequency request's status (success when none)
} UAC1_ALT_SELECTION, *PUAC1_ALT_SELECTION;

// The 3 data bytes of the sampling-frequency request: the rate, least significant first.
void Uac1EncodeSampleRate(ULONG SampleRate, UCHAR Bytes[UAC1_SAMPLING_FREQ_DATA_BYTES]);

// Selects the alternate setting on Device, keeps the pipes it returns, finds the data
// pipe, sends the sampling-frequency request when a rate is given and the data
// endpoint's class-specific descriptor declares the control (RateStatus stays success
// when none is sent), and raises (non-zero setting) or lowers (setting 0) the device's
// active-stream count. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER when the configuration has no such interface setting;
// STATUS_INSUFFICIENT_RESOURCES without memory (after returning the interface to
// setting 0 when the copy failed); STATUS_DEVICE_CONFIGURATION_ERROR for a non-zero
// setting without a data pipe of the direction (the interface then back at setting 0);
// the request's failure. The old copy is freed in every case; the active-stream count
// changes only when the selection succeeded.
NTSTATUS Uac1SelectAltSetting(IUsbDevice* Device, PUAC1_ALT_SELECTION Selection);

// An engine's selection: the engine's kept interface copy and pipe index go in through
// Info and PipeIndex and come back through them, whatever the outcome. PASSIVE_LEVEL.
// As Uac1SelectAltSetting; *RateStatus is the sampling-frequency request's status.
NTSTATUS Uac1SelectEngineAltSetting(IUsbDevice* Device, ULONG InterfaceNumber, ULONG AltSetting,
                                    BOOLEAN InPipe, ULONG SampleRate,
                                    PUSBD_INTERFACE_INFORMATION* Info, PUCHAR PipeIndex,
                                    PNTSTATUS RateStatus);

// The interface descriptor of that interface number and alternate setting among the
// device's audio-streaming interfaces, and the bytes from it to the configuration's end.
// PASSIVE_LEVEL. NULL when the configuration has none.
PUSB_INTERFACE_DESCRIPTOR Uac1FindStreamingInterface(IUsbDevice* Device, ULONG InterfaceNumber,
                                                     ULONG AltSetting, PULONG Remaining);

// What an engine's Open starts from: the alternate setting that carries Format on Engine
// and the packets per millisecond of its data endpoint. PASSIVE_LEVEL. FindFormat's,
// FindAltSetting's or GetPacketsPerMs's failure, the outputs then not to be used.
NTSTATUS Uac1FindOpenSetting(CUsbStreamEngine* Engine, const WAVEFORMATEXTENSIBLE* Format,
                             PULONG AltSetting, PULONG PacketsPerMs);
