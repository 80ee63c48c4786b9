// The clock rate of a UAC2 stream and the valid-alternate-settings request.
#include "Uac2StreamEngine.h"

#include "usb/Uac1StreamParser.h"
#include "framework/IStreamEngine.h"
#include "framework/IUacClock.h"

#include <usb.h>

#define UAC2_REQUEST_CUR 0x01

NTSTATUS Uac2SetEngineClockRate(IAudioHal* Hal, IUac2ClockUser* Self, ULONG ClockObjectId,
                                ULONG Rate) {
    PAGED_CODE();
    if (Hal == NULL || Rate == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The clock is the function's, not the stream's: a stream that runs from it keeps it.
    ULONG engines = Hal->GetStreamEngineCount();
    for (ULONG index = 0; index < engines; ++index) {
        IStreamEngine* engine = NULL;
        IUac2ClockUser* user = NULL;
        if (!NT_SUCCESS(Hal->GetStreamEngine(index, &engine)) || engine == NULL ||
            !NT_SUCCESS(
                engine->QueryInterface(IID_IUac2ClockUser, reinterpret_cast<PVOID*>(&user)))) {
            continue;
        }
        ULONG inUse = user != Self && user->GetClockObjectId() == ClockObjectId
                          ? user->GetClockRateInUse()
                          : 0;
        user->Release();
        if (inUse != 0 && inUse != Rate) {
            DbgPrint("%s clock object %u runs another stream at %u Hz; %u Hz refused\n",
                     "Uac2SetEngineClockRate", ClockObjectId, inUse, Rate);
            return STATUS_DEVICE_BUSY;
        }
    }
    IUacObject* object = NULL;
    NTSTATUS status = UacFindHalObject(Hal, ClockObjectId, &object);
    if (!NT_SUCCESS(status)) {
        return STATUS_NOT_FOUND;
    }
    IUacClock* clock = NULL;
    status = object->QueryInterface(IID_IUacClock, reinterpret_cast<PVOID*>(&clock));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = clock->SetSampleRate(Rate);
    clock->Release();
    return status;
}

BOOLEAN Uac2AltSettingBitSet(const UCHAR* Reply, ULONG Received, ULONG AltSetting) {
    if (Reply == NULL || Received < 1) {
        return FALSE;
    }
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
    if (AltSetting == 0) {
        return TRUE;
    }
    IUsbDevice* device = NULL;
    if (Hal == NULL ||
        !NT_SUCCESS(Hal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device)))) {
        return FALSE;
    }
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
    BOOLEAN usable = NT_SUCCESS(status) && Uac2AltSettingBitSet(reply, received, AltSetting);
    ExFreePoolWithTag(block, UAC2_STREAM_TAG);
    return usable;
}

BOOLEAN Uac2IsVendorSubformat(const WAVEFORMATEXTENSIBLE* Format) {
    if (Format == NULL || Format->Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        return FALSE;
    }
    GUID vendor = KSDATAFORMAT_SUBTYPE_PCM;
    vendor.Data1 = UAC2_VENDOR_SUBFORMAT_ID;
    return IsEqualGUID(Format->SubFormat, vendor);
}

NTSTATUS Uac2SelectEngineAltSetting(IAudioHal* Hal, IUac2ClockUser* Self, ULONG ClockObjectId,
                                    ULONG InterfaceNumber, ULONG AltSetting, BOOLEAN InPipe,
                                    PCYCLIC_CLIENT Client, PUSBD_INTERFACE_INFORMATION* Info,
                                    PUCHAR PipeIndex) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    if (Client != NULL) {
        status =
            Uac2SetEngineClockRate(Hal, Self, ClockObjectId, Client->Format.Format.nSamplesPerSec);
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
    status = Uac1SelectEngineAltSetting(device, InterfaceNumber, AltSetting, InPipe, 0, Info,
                                        PipeIndex, &rateStatus);
    device->Release();
    return status;
}
