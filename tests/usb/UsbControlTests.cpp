// Control requests through the host USB stack: descriptors and strings, class and
// vendor requests with their setup packets, the statuses of a stall, a short
// reply and a device that never answers, configuration and interface selection
// with fresh pipe handles, and the traffic log.
#include "UsbTestSupport.h"

namespace {

using namespace usbtest;
using host::UsbHandshake;
using host::UsbReply;
using host::UsbSetup;

class UsbControlTest : public UsbBusTest {};

// A successful control request must not complete inside IoCallDriver: it returns STATUS_PENDING,
// and completion comes later at DISPATCH_LEVEL, after the clock has moved but by no more than one
// millisecond. That is one frame.
TEST_F(UsbControlTest, DescriptorRequestsReturnTheDeviceBytesAtDispatchLevelAFrameLater) {
    UrbBuffer urb;
    Bytes buffer(18, 0);
    // Asks for the 18-byte device descriptor (type USB_DEVICE_DESCRIPTOR_TYPE, index 0, language
    // 0) into buffer, with no MDL.
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), nullptr, 18,
                                 nullptr);
    // The submission time is read before the call, so the completion time in CompletedAt can be
    // checked to be strictly later.
    const int64_t submitted = host::Clock::Now();
    auto call = Call::Urb(Pdo(), urb.get());
    EXPECT_EQ(call->Returned(), STATUS_PENDING);
    EXPECT_FALSE(call->Done()) << "a successful request completed inside the submitting call";
    ASSERT_EQ(call->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(call->Irql(), DISPATCH_LEVEL);
    EXPECT_FALSE(call->CompletedInsideTheCall());
    EXPECT_GT(call->CompletedAt(), submitted);
    EXPECT_LE(call->CompletedAt() - submitted, host::Milliseconds(1));
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    // Once the request completes, the buffer holds exactly the scripted device descriptor bytes.
    EXPECT_EQ(buffer, device->device);
}

// Each case gives the descriptor type, index, language and length asked for, and the NTSTATUS,
// USBD status and bytes expected back. A read longer than the descriptor returns only what exists.
// A missing descriptor stalls and returns no bytes.
TEST_F(UsbControlTest, DescriptorAndStringReadsAnswerTheLengthAskedForOrStall) {
    struct Case {
        const char* what;
        UCHAR type, index;
        USHORT language;
        ULONG length;
        NTSTATUS status;
        USBD_STATUS usbd;
        Bytes expected;
    } cases[] = {
        {"configuration header", 2, 0, 0, 9, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         Bytes(device->configuration.begin(), device->configuration.begin() + 9)},
        {"whole configuration", 2, 0, 0, 75, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         device->configuration},
        {"more than the configuration holds (short)", 2, 0, 0, 255, STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, device->configuration},
        {"configuration 1 does not exist",
         2,
         1,
         0,
         9,
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_STALL_PID,
         {}},
        {"languages", 3, 0, 0, 255, STATUS_SUCCESS, USBD_STATUS_SUCCESS, {4, 3, 0x09, 0x04}},
        {"chip string", 3, 0x50, 0x0409, 104, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         MakeString(u"OVK930B-01")},
        {"string cut to the length asked", 3, 2, 0x0409, 6, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         Bytes{16, 3, 'H', 0, 'e', 0}},
        {"string in another language",
         3,
         2,
         0x0407,
         255,
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_STALL_PID,
         {}},
        {"missing string 0x32",
         3,
         0x32,
         0x0409,
         104,
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_STALL_PID,
         {}},
    };
    // Each case starts with a fresh empty output and usbd set to 0. The checks therefore show what
    // GetDescriptor actually wrote.
    for (const Case& k : cases) {
        Bytes out;
        USBD_STATUS usbd = 0;
        EXPECT_EQ(GetDescriptor(k.type, k.index, k.language, &out, k.length, &usbd), k.status)
            << k.what;
        EXPECT_EQ(usbd, k.usbd) << k.what;
        EXPECT_EQ(out, k.expected) << k.what;
    }
}

// Every class and vendor URB function must reach the device as a setup packet. Its bmRequestType
// follows the USB encoding: direction bit 0x80, type in bits 5–6 (class 0x20, vendor 0x40), and
// recipient in the low bits. For example, class and interface and IN gives 0x80|0x20|0x01 = 0xA1.
TEST_F(UsbControlTest, ClassAndVendorRequestsReachTheDeviceWithTheirSetupPacket) {
    struct Case {
        USHORT function;
        ULONG flags;
        UCHAR reservedBits;
        uint8_t requestType;
    } cases[] = {
        {URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, 0xA1},
        {URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 0, 0x21},
        {URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_OUT, 0, 0x22},
        {URB_FUNCTION_CLASS_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0, 0xA0},
        {URB_FUNCTION_CLASS_OTHER, USBD_TRANSFER_DIRECTION_IN, 0, 0xA3},
        {URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0, 0xC0},
        {URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 0, 0x41},
        {URB_FUNCTION_VENDOR_ENDPOINT, USBD_TRANSFER_DIRECTION_IN, 0, 0xC2},
        {URB_FUNCTION_VENDOR_OTHER, USBD_TRANSFER_DIRECTION_OUT, 0, 0x43},
    };
    for (const Case& k : cases) {
        // The control log is cleared before every case, so entry 0 is always this case's own setup
        // packet.
        device->controls.clear();
        UrbBuffer urb;
        Bytes data{0x11, 0x22};
        // All cases use the same request code 0x81, value 0x0201, index 0x0500 and a two-byte data
        // stage. Only the function and the direction differ, and so only requestType should
        // change.
        UsbBuildVendorRequest(urb.get(), k.function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              k.flags | USBD_SHORT_TRANSFER_OK, k.reservedBits, 0x81, 0x0201,
                              0x0500, data.data(), nullptr, 2, nullptr);
        ASSERT_EQ(Submit(urb.get()), STATUS_SUCCESS) << "function " << k.function;
        ASSERT_EQ(device->controls.size(), 1u);
        const UsbSetup& s = device->controls[0].first;
        EXPECT_EQ(s.requestType, k.requestType) << "function " << k.function;
        EXPECT_EQ(s.request, 0x81);
        EXPECT_EQ(s.value, 0x0201);
        EXPECT_EQ(s.index, 0x0500);
        EXPECT_EQ(s.length, 2);
        // For an IN transfer the two-byte buffer must be overwritten with the device's reply. For
        // an OUT transfer the device must have received the buffer's original bytes.
        if (k.flags & USBD_TRANSFER_DIRECTION_IN) {
            EXPECT_EQ(data, (Bytes{0x34, 0x12})) << "IN reply not written to the buffer";
        } else {
            EXPECT_EQ(device->controls[0].second, (Bytes{0x11, 0x22})) << "OUT data not sent";
        }
    }
}

// Each device answer must map to a fixed NTSTATUS and USBD status pair. TransferBufferLength must
// be rewritten to the number of bytes actually moved.
TEST_F(UsbControlTest, StallShortReplyAndSilenceBecomeThePlatformStatuses) {
    // The request code chooses the answer. Any other request returns nullopt and is not scripted
    // here.
    device->controlAnswer = [](const UsbSetup& s,
                               std::span<const uint8_t>) -> std::optional<UsbReply> {
        switch (s.request) {
        case 0x01:
            return UsbReply::Stall();
        case 0x02:
            return UsbReply::Ack({0x7F});
        case 0x03:
            return UsbReply::With(UsbHandshake::NotResponding);
        case 0x04:
            return UsbReply::With(UsbHandshake::CrcError);
        case 0x05:
            // The device sends six bytes against a four-byte buffer. The case table expects
            // success with a length of 4.
            return UsbReply::Ack({1, 2, 3, 4, 5, 6}); // more than asked
        default:
            return std::nullopt;
        }
    };
    // length is the TransferBufferLength expected after completion. Failures report 0 bytes. The
    // one-byte reply to 0x02 succeeds because USBD_SHORT_TRANSFER_OK is set.
    struct Case {
        UCHAR request;
        NTSTATUS status;
        USBD_STATUS usbd;
        ULONG length;
    } cases[] = {
        {0x01, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
        {0x02, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 1},
        {0x03, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, 0},
        {0x04, STATUS_UNSUCCESSFUL, USBD_STATUS_CRC, 0},
        {0x05, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
    };
    for (const Case& k : cases) {
        UrbBuffer urb;
        // The buffer is prefilled with 0xEE and four bytes are asked for each time.
        Bytes data(4, 0xEE);
        UsbBuildVendorRequest(urb.get(), URB_FUNCTION_CLASS_INTERFACE,
                              sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, k.request, 0,
                              0, data.data(), nullptr, 4, nullptr);
        EXPECT_EQ(Submit(urb.get()), k.status) << "request " << int(k.request);
        EXPECT_EQ(urb->UrbHeader.Status, k.usbd) << "request " << int(k.request);
        EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBufferLength, k.length)
            << "request " << int(k.request);
    }
}

// A Hold answer keeps the request queued on the port indefinitely. It completes only when
// cancelled, with STATUS_CANCELLED and USBD_STATUS_CANCELED, still at DISPATCH_LEVEL.
TEST_F(UsbControlTest, RequestTheDeviceNeverAnswersIsHeldUntilCancelled) {
    device->controlAnswer = [](const UsbSetup& s,
                               std::span<const uint8_t>) -> std::optional<UsbReply> {
        return s.request == 0x81 ? std::optional<UsbReply>(UsbReply::With(UsbHandshake::Hold))
                                 : std::nullopt;
    };
    UrbBuffer urb;
    Bytes data(2);
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_CLASS_INTERFACE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_IN,
                          0, 0x81, 0, 0, data.data(), nullptr, 2, nullptr);
    auto call = Call::Urb(Pdo(), urb.get());
    // Half a second of simulated time passes without completion, so no timeout ends a held
    // request.
    host::Clock::AdvanceMs(500);
    EXPECT_FALSE(call->Done());
    EXPECT_EQ(port->PendingRequests(), 1u);
    EXPECT_TRUE(call->Cancel());
    EXPECT_EQ(call->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(call->Irql(), DISPATCH_LEVEL);
    EXPECT_EQ(port->PendingRequests(), 0u);
}

// URBs the stack rejects must complete within the submitting call with the error status. No
// control transfer may reach the device.
TEST_F(UsbControlTest, MalformedUrbsFailAtOnceWithoutReachingTheDevice) {
    struct Case {
        const char* what;
        std::function<void(PURB)> build;
        USBD_STATUS usbd;
        NTSTATUS status;
    } cases[] = {
        {"unknown function",
         [](PURB u) {
             // Only the function is invalid here. The length covers a whole URB.
             u->UrbHeader.Function = 0x7777;
             u->UrbHeader.Length = sizeof(URB);
         },
         USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
        {"length too short for the function",
         [](PURB u) {
             // The length covers just the URB header, not the descriptor-request fields that
             // GET_DESCRIPTOR needs.
             UsbBuildGetDescriptorRequest(u, sizeof(_URB_HEADER), 1, 0, 0, nullptr, nullptr, 0,
                                          nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"data stage without a buffer",
         [](PURB u) {
             // The request asks for 18 bytes but supplies neither a buffer nor an MDL.
             UsbBuildGetDescriptorRequest(u, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 1, 0, 0,
                                          nullptr, nullptr, 18, nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"transfer on a pipe never handed out",
         [](PURB u) {
             // The pipe handle is an arbitrary value that the stack never returned from a
             // selection.
             UsbBuildInterruptOrBulkTransferRequest(u, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                                    reinterpret_cast<USBD_PIPE_HANDLE>(0x4321),
                                                    nullptr, nullptr, 0, 0, nullptr);
         },
         USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    };
    for (const Case& k : cases) {
        device->controls.clear();
        UrbBuffer urb;
        k.build(urb.get());
        auto call = Call::Urb(Pdo(), urb.get());
        EXPECT_EQ(call->Returned(), k.status) << k.what;
        EXPECT_TRUE(call->Done()) << k.what;
        EXPECT_EQ(urb->UrbHeader.Status, k.usbd) << k.what;
        EXPECT_TRUE(device->controls.empty()) << k.what;
    }
}

// Selecting the configuration with its three interfaces sends SET_CONFIGURATION, records
// configuration 1 on the port and fills in each interface's pipes and handles.
TEST_F(UsbControlTest, SelectConfigurationSetsItAndHandsOutPipesForEveryEndpoint) {
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(device->configuration.data());
    // Four entries: the three interfaces and a zeroed entry that ends the list.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    for (int i = 0; i < 3; ++i) {
        // This finds interface i at any alternate setting 0. The -1 values leave class, subclass
        // and protocol unmatched.
        list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, i, 0, -1, -1, -1);
    }
    // USBD_CreateConfigurationRequestEx allocates the URB from pool and links each list entry's
    // Interface to its record inside the URB. For that reason the checks below read
    // list[i].Interface, and the URB is freed with ExFreePool at the end.
    PURB urb = USBD_CreateConfigurationRequestEx(c, list);
    ASSERT_EQ(Submit(urb), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(device->ControlsSeen(USB_REQUEST_SET_CONFIGURATION, 0x00), 1u);
    EXPECT_EQ(port->Configuration(), 1);

    PUSBD_INTERFACE_INFORMATION control = list[0].Interface;
    EXPECT_EQ(control->Class, 1);
    EXPECT_EQ(control->SubClass, 1);
    EXPECT_NE(control->InterfaceHandle, nullptr);
    ASSERT_EQ(control->NumberOfPipes, 1u);
    const USBD_PIPE_INFORMATION& status = control->Pipes[0];
    EXPECT_EQ(status.EndpointAddress, kStatusEndpoint);
    EXPECT_EQ(status.PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(status.MaximumPacketSize, 2);
    EXPECT_EQ(status.Interval, 32);
    EXPECT_NE(status.PipeHandle, nullptr);
    // The second interface has no endpoints at alternate 0. The third is told apart by its
    // subclass.
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
    EXPECT_EQ(list[2].Interface->SubClass, 2);
    ExFreePool(urb);
}

// Each SET_INTERFACE hands out new pipe handles. A handle from an earlier selection of the same
// setting is refused afterwards.
TEST_F(UsbControlTest, SelectInterfaceGivesFreshHandlesAndRetiresTheOldOnes) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION first{};
    // Interface 1, alternate 1 is the setting with the isochronous endpoint, whose packets are at
    // most 192 bytes.
    ASSERT_EQ(SelectAlternate(1, 1, &first), STATUS_SUCCESS);
    EXPECT_EQ(first.EndpointAddress, kRenderEndpoint);
    EXPECT_EQ(first.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(first.MaximumPacketSize, 192);
    EXPECT_EQ(device->ControlsSeen(USB_REQUEST_SET_INTERFACE, 0x01), 1u);
    EXPECT_EQ(port->AlternateSetting(1), 1);

    // Switching to alternate 0 and back to 1 retires the first handle and issues a second one.
    ASSERT_EQ(SelectAlternate(1, 0), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION second{};
    ASSERT_EQ(SelectAlternate(1, 1, &second), STATUS_SUCCESS);
    EXPECT_NE(second.PipeHandle, first.PipeHandle);

    // The abort-pipe URB is built by hand: a buffer of the pipe-request size, with the function,
    // length and handle filled in directly.
    UrbBuffer abort(sizeof(_URB_PIPE_REQUEST));
    abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    abort->UrbPipeRequest.PipeHandle = first.PipeHandle;
    EXPECT_EQ(Submit(abort.get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(abort->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    abort->UrbPipeRequest.PipeHandle = second.PipeHandle;
    EXPECT_EQ(Submit(abort.get()), STATUS_SUCCESS);
}

// A selection fails if the request asks for a setting that does not exist, if the record is too
// small, or if the device stalls the request. A stalled SET_CONFIGURATION leaves the port
// unconfigured.
TEST_F(UsbControlTest, SelectionsTheDeviceOrTheRequestRefuseFail) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    // An alternate setting the configuration does not have.
    EXPECT_EQ(SelectAlternate(1, 5), STATUS_INVALID_PARAMETER);
    // A record with no room for the alternate setting's pipe.
    UrbBuffer small(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    // The URB has room for one pipe. The Interface.Length field is then shrunk to an interface
    // with zero pipes, so the one pipe of alternate 1 no longer fits.
    UsbBuildSelectInterfaceRequest(small.get(), small.size(), configurationHandle, 1, 1);
    small->UrbSelectInterface.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(Submit(small.get()), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small->UrbHeader.Status, USBD_STATUS_BUFFER_TOO_SMALL);
    // A device that stalls SET_INTERFACE.
    device->controlAnswer = [](const UsbSetup& s,
                               std::span<const uint8_t>) -> std::optional<UsbReply> {
        // Only SET_INTERFACE is stalled. Other control requests are left to the device's normal
        // answers.
        return s.request == USB_REQUEST_SET_INTERFACE ? std::optional<UsbReply>(UsbReply::Stall())
                                                      : std::nullopt;
    };
    UrbBuffer urb(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    // Interface 2, alternate 1 is selected against the configuration handle from the earlier
    // SelectConfiguration.
    UsbBuildSelectInterfaceRequest(urb.get(), urb.size(), configurationHandle, 2, 1);
    EXPECT_EQ(Submit(urb.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
    // A device that stalls SET_CONFIGURATION.
    device->controlAnswer = [](const UsbSetup& s,
                               std::span<const uint8_t>) -> std::optional<UsbReply> {
        return s.request == USB_REQUEST_SET_CONFIGURATION
                   ? std::optional<UsbReply>(UsbReply::Stall())
                   : std::nullopt;
    };
    // Even though configuration 1 was selected earlier, Configuration() must read 0 after the
    // stall.
    EXPECT_EQ(SelectConfiguration(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port->Configuration(), 0);
}

// Every URB is logged with its function, IOCTL, port, status, data and answer. Sequence numbers
// increase. A held request shows as pending until its answer is known.
TEST_F(UsbControlTest, TrafficLogHoldsEachRequestWithItsAnswer) {
    // The log is cleared first, so the two descriptor reads below are its only entries.
    bus->Log().Clear();
    Bytes out;
    ASSERT_EQ(GetDescriptor(1, 0, 0, &out, 18), STATUS_SUCCESS);
    // String index 0x32 does not exist, so this read stalls, as in the descriptor table above.
    ASSERT_EQ(GetDescriptor(3, 0x32, 0x0409, &out, 104), STATUS_UNSUCCESSFUL);
    std::vector<host::UsbTrafficEntry> log = bus->Log().Entries();
    ASSERT_EQ(log.size(), 2u) << bus->Log().Text();
    EXPECT_EQ(log[0].function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(log[0].ioctl, ULONG(IOCTL_INTERNAL_USB_SUBMIT_URB));
    EXPECT_EQ(log[0].port, port->Number());
    EXPECT_FALSE(log[0].pending);
    EXPECT_EQ(log[0].status, STATUS_SUCCESS);
    EXPECT_EQ(log[0].data, device->device);
    // The text form names the function, the request fields and the number of bytes returned, in
    // this order.
    EXPECT_NE(log[0].ToString().find(
                  "GET_DESCRIPTOR_FROM_DEVICE type 1 index 0x00 lang 0x0000 length 18 -> 18 bytes"),
              std::string::npos)
        << log[0].ToString();
    EXPECT_EQ(log[1].usbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(log[1].answer, "stall");
    EXPECT_GT(log[1].sequence, log[0].sequence);

    // A request still held shows as pending.
    device->controlAnswer = [](const UsbSetup&,
                               std::span<const uint8_t>) -> std::optional<UsbReply> {
        return UsbReply::With(UsbHandshake::Hold);
    };
    UrbBuffer urb;
    Bytes data(2);
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_IN,
                          0, 0x1A, 0, 0, data.data(), nullptr, 2, nullptr);
    auto call = Call::Urb(Pdo(), urb.get());
    // Five milliseconds pass, but a Hold answer keeps the request unfinished. Its log entry, the
    // last one, must still read pending.
    host::Clock::AdvanceMs(5);
    EXPECT_TRUE(bus->Log().Entries().back().pending);
    EXPECT_NE(bus->Log().Text().find("VENDOR_DEVICE IN request 0x1a"), std::string::npos)
        << bus->Log().Text();
    // Cancelling resolves the held entry, and its answer becomes "cancelled".
    call->Cancel();
    call->Wait();
    EXPECT_EQ(bus->Log().Entries().back().answer, "cancelled");
}

} // namespace
