// The clock rate of a UAC2 stream and the valid-alternate-settings request.
#include "Uac2StreamEngine.h"

#include "usb/Uac1StreamParser.h"

#include <usb.h>

#define UAC2_REQUEST_CUR 0x01

// The shared clock of the HAL's object ClockObjectId, referenced. PASSIVE_LEVEL.
static NTSTATUS FindSharedClock(IAudioHal* Hal, ULONG ClockObjectId, IUac2SharedClock** Clock) {
    PAGED_CODE();
    *Clock = NULL;
    IUacObject* object = NULL;
    // A null HAL or a failed lookup both come back as STATUS_NOT_FOUND with *Clock NULL.
    if (Hal == NULL || !NT_SUCCESS(UacFindHalObject(Hal, ClockObjectId, &object))) {
        return STATUS_NOT_FOUND;
    }
    // An object that is no UAC2 shared clock fails here with the query's status; on success the
    // caller releases the reference the query adds.
    return object->QueryInterface(IID_IUac2SharedClock, reinterpret_cast<PVOID*>(Clock));
}

NTSTATUS Uac2ClaimEngineClockRate(IAudioHal* Hal, PUAC2_CLOCK_HOLD Hold, ULONG ClockObjectId,
                                  ULONG Rate) {
    PAGED_CODE();
    if (Hal == NULL || Hold == NULL || Rate == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    IUac2SharedClock* clock = NULL;
    NTSTATUS status = FindSharedClock(Hal, ClockObjectId, &clock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // ClaimRate checks the other holders, sends the rate and links Hold as one step; the clock's
    // reference is dropped whatever it returns.
    status = clock->ClaimRate(Hold, Rate);
    clock->Release();
    return status;
}

void Uac2ReleaseEngineClockRate(IAudioHal* Hal, PUAC2_CLOCK_HOLD Hold, ULONG ClockObjectId) {
    PAGED_CODE();
    IUac2SharedClock* clock = NULL;
    // Without the clock object there is nothing to give back, so the release is skipped without a
    // message.
    if (Hold == NULL || !NT_SUCCESS(FindSharedClock(Hal, ClockObjectId, &clock))) {
        return;
    }
    clock->ReleaseRate(Hold);
    clock->Release();
}

BOOLEAN Uac2AltSettingBitSet(const UCHAR* Reply, ULONG Received, ULONG AltSetting) {
    if (Reply == NULL || Received < 1) {
        return FALSE;
    }
    // The bitmap counts no further than the size byte, the bytes after it and 4 bytes. For
    // example, with Received 3 and a size byte of 4 there are two bitmap bytes: setting 9 reads
    // bit 1 of Reply[2], and setting 16 is FALSE.
    ULONG bytes = Reply[0];
    if (bytes > Received - 1) {
        bytes = Received - 1;
    }
    if (bytes > UAC2_AS_VALID_ALT_SETTINGS_MAX) {
        bytes = UAC2_AS_VALID_ALT_SETTINGS_MAX;
    }
    ULONG byte = AltSetting / 8;
    return byte < bytes && (Reply[1 + byte] & (1u << (AltSetting % 8))) != 0;
}

BOOLEAN Uac2IsAltSettingUsable(IAudioHal* Hal, ULONG InterfaceNumber, ULONG AltSetting) {
    PAGED_CODE();
    // Setting 0 is always taken as usable, and no request is sent for it.
    if (AltSetting == 0) {
        return TRUE;
    }
    IUsbDevice* device = NULL;
    if (Hal == NULL ||
        !NT_SUCCESS(Hal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device)))) {
        return FALSE;
    }
    // One nonpaged block holds the URB followed by 8 reply bytes, of which only 5 are asked for.
    ULONG size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + 8;
    PUCHAR block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, UAC2_STREAM_TAG));
    if (block == NULL) {
        device->Release();
        return FALSE;
    }
    RtlZeroMemory(block, size);
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request =
        reinterpret_cast<struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST*>(block);
    PUCHAR reply = block + sizeof(*request);
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    request->TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    request->TransferBuffer = reply;
    request->TransferBufferLength = UAC2_AS_VALID_ALT_SETTINGS_BYTES;
    request->Request = UAC2_REQUEST_CUR;
    request->Value = UAC2_AS_VALID_ALT_SETTINGS_VALUE;
    request->Index = static_cast<USHORT>(InterfaceNumber);
    NTSTATUS status = device->SubmitUrbSync(reinterpret_cast<PURB>(request));
    device->Release();
    // The URB's TransferBufferLength comes back as the count received; it is clamped to the 5
    // asked for before the reply is read.
    ULONG received = request->TransferBufferLength;
    if (received > UAC2_AS_VALID_ALT_SETTINGS_BYTES) {
        received = UAC2_AS_VALID_ALT_SETTINGS_BYTES;
    }
    // A reply without its size byte and one bitmap byte says nothing: no setting is
    // taken as valid.
    if (NT_SUCCESS(status) && (received < 2 || reply[0] == 0)) {
        DbgPrint("%s valid alternate settings of interface %u: %u byte(s), no bitmap\n",
                 "Uac2IsAltSettingUsable", InterfaceNumber, received);
    }
    // A failed request gives FALSE without reading the reply; the block is freed only after the
    // bitmap has been read.
    BOOLEAN usable = NT_SUCCESS(status) && Uac2AltSettingBitSet(reply, received, AltSetting);
    ExFreePoolWithTag(block, UAC2_STREAM_TAG);
    return usable;
}

BOOLEAN Uac2IsVendorSubformat(const WAVEFORMATEXTENSIBLE* Format) {
    if (Format == NULL || Format->Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        return FALSE;
    }
    // The vendor subformat is the PCM GUID with its first field replaced by the vendor ID.
    GUID vendor = KSDATAFORMAT_SUBTYPE_PCM;
    vendor.Data1 = UAC2_VENDOR_SUBFORMAT_ID;
    return IsEqualGUID(Format->SubFormat, vendor);
}

NTSTATUS Uac2SelectEngineAltSetting(IAudioHal* Hal, PUAC2_CLOCK_HOLD Hold, ULONG ClockObjectId,
                                    ULONG InterfaceNumber, ULONG AltSetting, BOOLEAN InPipe,
                                    PCYCLIC_CLIENT Client, PUSBD_INTERFACE_INFORMATION* Info,
                                    PUCHAR PipeIndex) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    // The clock takes the client's rate before the interface moves, and a refused rate returns
    // before any selection; without a client nothing is claimed.
    if (Client != NULL) {
        status = Uac2ClaimEngineClockRate(Hal, Hold, ClockObjectId,
                                          Client->Format.Format.nSamplesPerSec);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    IUsbDevice* device = NULL;
    status = Hal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    NTSTATUS rateStatus = STATUS_SUCCESS;
    // The rate argument is 0 because the clock already took the rate, so the endpoint gets no rate
    // request; rateStatus is not looked at.
    status = Uac1SelectEngineAltSetting(device, InterfaceNumber, AltSetting, InPipe, 0, Info,
                                        PipeIndex, &rateStatus);
    device->Release();
    return status;
}
