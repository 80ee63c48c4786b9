// The entity request on the default pipe.
#include "EntityRequest.h"

// Builds one class or vendor control URB on the stack, sends it synchronously and trims the
// reported length to Length before judging an IN reply.
NTSTATUS Uac1EntityRequest(IUsbDevice* Device, UCHAR EntityId, USHORT Function, BOOLEAN In,
                           UCHAR Request, USHORT Value, PVOID Buffer, USHORT Length,
                           USHORT Required, PULONG Received) {
    PAGED_CODE();
    if (Received != NULL) {
        *Received = 0;
    }
    // A request with Length 0 and no Buffer is allowed: it has no data stage.
    if (Device == NULL || (Length != 0 && Buffer == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (In) {
        // Bytes past a short reply then read as zero.
        RtlZeroMemory(Buffer, Length);
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &urb.UrbControlVendorClassRequest;
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = Function;
    request->TransferFlags = In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    request->TransferBufferLength = Length;
    request->TransferBuffer = Buffer;
    request->Request = Request;
    request->Value = Value;
    // For example, entity 5 on audio-control interface 0 gives wIndex 0x0500.
    request->Index = static_cast<USHORT>(EntityId << 8 | Device->GetControlInterfaceNumber());
    NTSTATUS status = Device->SubmitUrbSync(&urb);
    // The stack reports what arrived; more than was asked for is not believed.
    ULONG received =
        request->TransferBufferLength < Length ? request->TransferBufferLength : Length;
    // On failure *Received keeps the 0 set above.
    if (NT_SUCCESS(status) && Received != NULL) {
        *Received = received;
    }
    // With Length 4 and Required 0, a 3-byte reply fails; with Required 1 it succeeds.
    if (NT_SUCCESS(status) && In &&
        request->TransferBufferLength < (Required != 0 ? Required : Length)) {
        // Never parse what the device did not send.
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}
