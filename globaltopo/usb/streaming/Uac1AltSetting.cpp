// Selecting an alternate setting of a UAC1 audio-streaming interface.
#include "Uac1AltSetting.h"

#include "UsbStreamEngine.h"

#include "usb/DescriptorWalker.h"
#include "usb/Uac1Descriptors.h"
#include "usb/Uac1StreamParser.h"

// The allocation arithmetic in Uac1SelectAltSetting is built from these macros, so they are pinned
// here: for one pipe, an 80-byte request carrying a 48-byte interface.
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(1) == 56 + 24 &&
                  GET_USBD_INTERFACE_SIZE(1) == 24 + 24,
              "SELECT_INTERFACE sizes: 56 + 24 per pipe, interface 24 + 24 per pipe");

// Worked example: 48000 is 0x00BB80, which gives the bytes 0x80, 0xBB, 0x00; bits above the third
// byte are dropped by the casts.
void Uac1EncodeSampleRate(ULONG SampleRate, UCHAR Bytes[UAC1_SAMPLING_FREQ_DATA_BYTES]) {
    Bytes[0] = static_cast<UCHAR>(SampleRate);
    Bytes[1] = static_cast<UCHAR>(SampleRate >> 8);
    Bytes[2] = static_cast<UCHAR>(SampleRate >> 16);
}

PUSB_INTERFACE_DESCRIPTOR Uac1FindStreamingInterface(IUsbDevice* Device, ULONG InterfaceNumber,
                                                     ULONG AltSetting, PULONG Remaining) {
    PAGED_CODE();
    *Remaining = 0;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Device->GetConfigurationDescriptor();
    ULONG length = Device->GetConfigurationDescriptorLength();
    if (configuration == NULL || length == 0) {
        return NULL;
    }
    PUSB_INTERFACE_DESCRIPTOR found = UsbFindInterfaceDescriptor(
        configuration, length, static_cast<LONG>(InterfaceNumber), static_cast<LONG>(AltSetting),
        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOSTREAMING, -1);
    // Remaining runs from the found descriptor to the configuration's end: with length 300 and the
    // interface at offset 120, it is 180.
    if (found != NULL) {
        *Remaining = length - static_cast<ULONG>(reinterpret_cast<PUCHAR>(found) -
                                                 reinterpret_cast<PUCHAR>(configuration));
    }
    return found;
}

// Builds and sends SELECT_INTERFACE for Pipes pipes in Urb (zeroed, large enough).
// PASSIVE_LEVEL. The request's status.
static NTSTATUS SendSelectInterface(IUsbDevice* Device, PURB Urb, ULONG InterfaceNumber,
                                    ULONG AltSetting, ULONG Pipes) {
    PAGED_CODE();
    ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(Pipes);
    // With 0 pipes the request size (56) is smaller than the structure (80), which declares one
    // pipe, so the larger is zeroed; the caller's buffer must hold at least the structure.
    RtlZeroMemory(Urb, sizeof(struct _URB_SELECT_INTERFACE) > size
                           ? sizeof(struct _URB_SELECT_INTERFACE)
                           : size);
    // The header carries the real size for Pipes pipes, so a setting without endpoints sends the
    // 56-byte form.
    Urb->UrbHeader.Length = static_cast<USHORT>(size);
    Urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    Urb->UrbSelectInterface.ConfigurationHandle = Device->GetConfigurationHandle();
    // 24 bytes plus 24 per pipe, matching the header length above.
    Urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(Pipes));
    Urb->UrbSelectInterface.Interface.InterfaceNumber = static_cast<UCHAR>(InterfaceNumber);
    Urb->UrbSelectInterface.Interface.AlternateSetting = static_cast<UCHAR>(AltSetting);
    // Synchronous: on success the stack has written the pipe count, the lengths and the pipe
    // handles back into Interface, which the caller then reads.
    return Device->SubmitUrbSync(Urb);
}

// The class request to the endpoint that sets its sampling frequency. PASSIVE_LEVEL.
// The request's status.
static NTSTATUS SendSampleRate(IUsbDevice* Device, PURB Urb, UCHAR Endpoint, ULONG SampleRate) {
    PAGED_CODE();
    // The data bytes sit right after the request structure in the same buffer, which is why the
    // caller sizes the buffer with an extra ULONG.
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &Urb->UrbControlVendorClassRequest;
    PUCHAR data = reinterpret_cast<PUCHAR>(request + 1);
    // Zeroes the structure and all four trailing bytes, of which only the first three are sent.
    RtlZeroMemory(request, sizeof(*request) + sizeof(ULONG));
    Uac1EncodeSampleRate(SampleRate, data);
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = URB_FUNCTION_CLASS_ENDPOINT;
    request->TransferFlags = 0; // host to device
    request->TransferBuffer = data;
    request->TransferBufferLength = UAC1_SAMPLING_FREQ_DATA_BYTES;
    request->Request = UAC1_REQUEST_SET_CUR;
    // Under the UAC1 request layout, the control selector travels in Value's high byte and the
    // endpoint address in Index.
    request->Value = UAC1_SAMPLING_FREQ_CONTROL;
    request->Index = Endpoint;
    return Device->SubmitUrbSync(Urb);
}

// What the rate check reads: the setting's endpoints and their class-specific
// descriptors, which must hold bmAttributes.
// clang-format off
static const DESCRIPTOR_RULE g_EndpointRules[] = {
    //  DescriptorType                      Class            SubClass                     Protocol           Subtype          MinLength                         Check
    {   USB_INTERFACE_DESCRIPTOR_TYPE,      0,               0,                           0,                 0,               sizeof(USB_INTERFACE_DESCRIPTOR), NULL },
    {   USB_ENDPOINT_DESCRIPTOR_TYPE,       0,               0,                           0,                 0,               sizeof(USB_ENDPOINT_DESCRIPTOR),  NULL },
    {   USB_CLASS_ENDPOINT_DESCRIPTOR_TYPE, UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOSTREAMING, UAC_PROTOCOL_UAC1, UAC1_EP_GENERAL, UAC1_EP_GENERAL_MIN_LENGTH,       NULL },
};
// clang-format on

// Whether the class-specific descriptor that follows Endpoint in the alternate setting
// (Setting, with Remaining bytes to the configuration's end) declares the
// sampling-frequency control. A device that declares none has no rate to set: its
// endpoint runs at the rate its format names, and it may stall the request. Any IRQL.
// FALSE without such a descriptor.
static BOOLEAN EndpointHasRateControl(const USB_INTERFACE_DESCRIPTOR* Setting, ULONG Remaining,
                                      UCHAR Endpoint) {
    DESCRIPTOR_WALKER walker;
    DescriptorWalkerInitWithRules(&walker, Setting, Remaining, g_EndpointRules,
                                  ARRAYSIZE(g_EndpointRules));
    // The first descriptor the walker yields is the setting itself, so it is skipped before the
    // loop.
    const USB_COMMON_DESCRIPTOR* descriptor = DescriptorWalkerNext(&walker); // the setting
    BOOLEAN atEndpoint = FALSE;
    // The next interface descriptor starts another alternate setting, so the search stays within
    // this one's endpoints.
    while ((descriptor = DescriptorWalkerNext(&walker)) != NULL &&
           descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) {
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(descriptor);
        // atEndpoint follows the most recent endpoint descriptor, so a class descriptor that
        // follows some other endpoint is ignored.
        if (descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            atEndpoint =
                reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor)->bEndpointAddress ==
                Endpoint;
        } else if (atEndpoint &&
                   descriptor->bDescriptorType == USB_CLASS_ENDPOINT_DESCRIPTOR_TYPE &&
                   bytes[2] == UAC1_EP_GENERAL) {
            // Only the first general descriptor after the data endpoint decides.
            return (bytes[UAC1_EP_GENERAL_ATTRIBUTES_OFFSET] & UAC1_EP_SAMPLING_FREQ_CONTROL) != 0;
        }
    }
    return FALSE;
}

NTSTATUS Uac1SelectAltSetting(IUsbDevice* Device, PUAC1_ALT_SELECTION Selection) {
    PAGED_CODE();
    // Starts as success, so a selection that sends no rate request reports success for it.
    Selection->RateStatus = STATUS_SUCCESS;
    // The old copy is freed before any check, so every return leaves either a new copy or null.
    if (Selection->Info != NULL) {
        ExFreePoolWithTag(Selection->Info, UAC1_URB_TAG);
        Selection->Info = NULL;
    }
    ULONG remaining = 0;
    PUSB_INTERFACE_DESCRIPTOR setting = Uac1FindStreamingInterface(
        Device, Selection->InterfaceNumber, Selection->AltSetting, &remaining);
    if (setting == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG pipes = setting->bNumEndpoints;
    // One buffer serves the selection and then the rate request with its data bytes.
    ULONG selectSize = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes != 0 ? pipes : 1);
    // 56 + 24 per pipe goes on the wire; the buffer holds at least the whole structure.
    ULONG rateSize = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + sizeof(ULONG);
    // One allocation serves both requests, so it takes the larger of the two sizes.
    ULONG urbSize = selectSize > rateSize ? selectSize : rateSize;
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, urbSize, UAC1_URB_TAG));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status =
        SendSelectInterface(Device, urb, Selection->InterfaceNumber, Selection->AltSetting, pipes);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    {
        ULONG infoSize = urb->UrbSelectInterface.Interface.Length;
        ULONG infoPipes = urb->UrbSelectInterface.Interface.NumberOfPipes;
        // The stack's answer is trusted no further than the request that carried it.
        ULONG requestSize = GET_USBD_INTERFACE_SIZE(pipes);
        // An answer that claims more than was requested, or is too short for its own pipe count,
        // is cut to the request's size with no pipes. With 2 pipes (72 bytes), an answer of 72
        // bytes and 3 pipes becomes 72 bytes and 0 pipes.
        if (infoSize > requestSize || infoPipes > pipes ||
            infoSize < GET_USBD_INTERFACE_SIZE(infoPipes)) {
            infoSize = requestSize;
            infoPipes = 0;
        }
        PUSBD_INTERFACE_INFORMATION info = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPoolNx, infoSize, UAC1_URB_TAG));
        if (info == NULL) {
            // A selected setting whose pipes cannot be kept is returned to setting 0; the status
            // of that request is not used.
            SendSelectInterface(Device, urb, Selection->InterfaceNumber, 0, 0);
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        RtlCopyMemory(info, &urb->UrbSelectInterface.Interface, infoSize);
        // Overwritten with the checked count, so a later index into Pipes stays within the copied
        // bytes.
        info->NumberOfPipes = infoPipes;
        BOOLEAN found = FALSE;
        // No break: when several pipes match the direction, the last one becomes the data pipe.
        for (ULONG pipe = 0; pipe < infoPipes; ++pipe) {
            BOOLEAN in = USB_ENDPOINT_DIRECTION_IN(info->Pipes[pipe].EndpointAddress) != 0;
            if (in == Selection->InPipe) {
                Selection->PipeIndex = static_cast<UCHAR>(pipe);
                found = TRUE;
            }
        }
        // Setting 0 needs no data pipe; when none is found, PipeIndex keeps the value it came in
        // with.
        if (!found && Selection->AltSetting != 0) {
            ExFreePoolWithTag(info, UAC1_URB_TAG);
            SendSelectInterface(Device, urb, Selection->InterfaceNumber, 0, 0);
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
            goto Exit;
        }
        // From here the copy belongs to the selection's caller.
        Selection->Info = info;
        UCHAR endpoint = found ? info->Pipes[Selection->PipeIndex].EndpointAddress : 0;
        // The descriptor walk runs only when a pipe was found and a rate was given.
        if (found && Selection->SampleRate != 0 &&
            EndpointHasRateControl(setting, remaining, endpoint)) {
            // A failed rate request does not fail the selection; it is reported only through
            // RateStatus.
            Selection->RateStatus = SendSampleRate(Device, urb, endpoint, Selection->SampleRate);
        }
        // Every successful selection moves the count, including a selection of 0 on an interface
        // already at 0.
        if (Selection->AltSetting != 0) {
            Device->IncrementActiveStreams();
        } else {
            Device->DecrementActiveStreams();
        }
    }

Exit:
    // The request buffer is freed on every path; the interface copy is not.
    ExFreePoolWithTag(urb, UAC1_URB_TAG);
    return status;
}

NTSTATUS Uac1SelectEngineAltSetting(IUsbDevice* Device, ULONG InterfaceNumber, ULONG AltSetting,
                                    BOOLEAN InPipe, ULONG SampleRate,
                                    PUSBD_INTERFACE_INFORMATION* Info, PUCHAR PipeIndex,
                                    PNTSTATUS RateStatus) {
    PAGED_CODE();
    UAC1_ALT_SELECTION selection;
    RtlZeroMemory(&selection, sizeof(selection));
    selection.InterfaceNumber = InterfaceNumber;
    selection.AltSetting = AltSetting;
    selection.InPipe = InPipe;
    selection.SampleRate = SampleRate;
    // The copy changes hands: the selection frees it whatever happens.
    selection.Info = *Info;
    // Passed in because setting 0 may find no pipe and then returns this index unchanged.
    selection.PipeIndex = *PipeIndex;
    *Info = NULL;
    NTSTATUS status = Uac1SelectAltSetting(Device, &selection);
    *Info = selection.Info;
    *PipeIndex = selection.PipeIndex;
    *RateStatus = selection.RateStatus;
    return status;
}

NTSTATUS Uac1FindOpenSetting(CUsbStreamEngine* Engine, const WAVEFORMATEXTENSIBLE* Format,
                             PULONG AltSetting, PULONG PacketsPerMs) {
    PAGED_CODE();
    // FindFormat may rewrite what it is given: the client's record stays as it was.
    WAVEFORMATEXTENSIBLE format = *Format;
    // FindFormat works on the copy.
    NTSTATUS status = Engine->FindFormat(&format.Format);
    *AltSetting = 0;
    if (NT_SUCCESS(status)) {
        // The alternate-setting lookup is given the caller's original format, not the rewritten
        // copy.
        status = Engine->FindAltSetting(Format, AltSetting);
    }
    *PacketsPerMs = 0;
    if (NT_SUCCESS(status)) {
        status = Engine->GetPacketsPerMs(*AltSetting, PacketsPerMs);
    }
    return status;
}
