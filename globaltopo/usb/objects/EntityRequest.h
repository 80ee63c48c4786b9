// The entity request: one class or vendor control transfer on the default pipe,
// addressed to an audio-control entity (wIndex = entity id << 8 | audio-control
// interface). The terminal, mixer and selector entities send theirs through it.
#pragma once
#include <wdm.h>
#include <unknown.h>

#include "usb/IUsbDevice.h"

// Sends the request with wLength Length. IN replies land in a zeroed Buffer and must
// bring at least Required bytes (all of Length when Required is 0); *Received, when
// given, says how many came (0 on failure). Function is URB_FUNCTION_CLASS_INTERFACE or
// URB_FUNCTION_VENDOR_INTERFACE. PASSIVE_LEVEL. The request's failure;
// STATUS_DEVICE_DATA_ERROR for a short reply.
NTSTATUS Uac1EntityRequest(IUsbDevice* Device, UCHAR EntityId, USHORT Function, BOOLEAN In,
                           UCHAR Request, USHORT Value, PVOID Buffer, USHORT Length,
                           USHORT Required = 0, PULONG Received = NULL);
