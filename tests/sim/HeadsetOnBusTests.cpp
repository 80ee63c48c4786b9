// The branded headset plugged into the host USB bus: URBs sent to its PDO reach the
// model, and what the model raises (a status interrupt) completes the transfer the
// bus holds for it.
#include "sim/BrandedHeadset.h"

#include "kernel/host/HostIo.h"
#include "usb/host/UsbBus.h"

#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using sim::BrandedHeadset;

// Each test gets a fresh host PnP manager, a bus built on it and one headset model; the test body
// sees the headset through `headset` and reaches it on the bus only through `port`.
class HeadsetOnTheBus : public testing::Test {
protected:
    void SetUp() override {
        // The ASSERTs here end the test before any body runs if the bus gave no port or the port
        // has no PDO, since every submission below goes to that PDO.
        port = bus.Plug(headset);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(port->Pdo(), nullptr);
    }

    // Sends the URB to the headset's PDO and waits for it (virtual time moves).
    NTSTATUS Submit(URB* urb) {
        // The event and status block live on this stack frame, so a pending IRP must be waited for
        // before returning, or its completion would write into a frame that is gone.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, port->Pdo(),
                                                 nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
        if (irp == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The URB travels in Argument1 of the stack location the PDO's handler will see, not in
        // the IRP's buffers, which are all null and zero here.
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        NTSTATUS status = IoCallDriver(port->Pdo(), irp);
        // A synchronous completion already returns the final status; only a pending one needs the
        // wait and the status block.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }

    // Declared before `bus` because `bus` is built from it, and members are initialised in
    // declaration order.
    host::PnpManager pnp;
    host::UsbBus bus{pnp};
    std::shared_ptr<BrandedHeadset> headset = std::make_shared<BrandedHeadset>();
    host::UsbPort* port = nullptr;
};

TEST_F(HeadsetOnTheBus, DeviceDescriptorReadThroughAnUrbIsTheHeadsets) {
    URB urb{};
    USB_DEVICE_DESCRIPTOR descriptor{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, nullptr,
                                 sizeof descriptor, nullptr);
    ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    // 18 is a device descriptor's size; only those 18 bytes are compared with the model's own
    // descriptor.
    ASSERT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    sim::Bytes expected = headset->DeviceDescriptor();
    sim::Bytes got(reinterpret_cast<uint8_t*>(&descriptor),
                   reinterpret_cast<uint8_t*>(&descriptor) + 18);
    EXPECT_EQ(got, expected);
}

TEST_F(HeadsetOnTheBus, JackChangeCompletesTheHeldStatusTransfer) {
    // Select the configuration with the audio-control interface, as the driver does.
    sim::Bytes config = headset->ConfigurationDescriptor(0);
    // `cd` points into `config`'s buffer, so `config` must outlive the interface list and the
    // select URB built from it.
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // The second, zeroed entry ends the list that USBD_CreateConfigurationRequestEx walks.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    // The -1s leave class, subclass and protocol unmatched, so only the interface number and
    // alternate setting 0 pick the descriptor.
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(
        cd, cd, BrandedHeadset::kControlInterface, 0, -1, -1, -1);
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    PURB select = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(select, nullptr);
    ASSERT_EQ(Submit(select), STATUS_SUCCESS);
    ASSERT_EQ(list[0].Interface->NumberOfPipes, 1u);
    // The pipe information is copied out before the free, because `list[0].Interface` points into
    // the select URB.
    USBD_PIPE_INFORMATION status = list[0].Interface->Pipes[0];
    ExFreePool(select);
    ASSERT_EQ(status.EndpointAddress, BrandedHeadset::kStatusEndpoint);
    ASSERT_EQ(status.MaximumPacketSize, 2);

    // The interrupt transfer is held until the headset has something to say.
    URB urb{};
    UCHAR message[2] = {};
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), status.PipeHandle, message, nullptr,
        sizeof message, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    // This IRP is built by hand rather than through Submit, because Submit would block until the
    // transfer completes.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, port->Pdo(), nullptr, 0,
                                             nullptr, 0, TRUE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    ASSERT_EQ(IoCallDriver(port->Pdo(), irp), STATUS_PENDING);
    LARGE_INTEGER timeout;
    // A negative timeout is relative, in 100 ns units: -10,000 × 100 = -1,000,000, that is 100 ms.
    timeout.QuadPart = -10'000 * 100; // 100 ms
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT)
        << "the transfer completed without a status message";

    // Unplugging the jack makes the model raise a status message, which completes the transfer the
    // bus has been holding.
    headset->SetJackPlugged(BrandedHeadset::kHeadsetOutputTerminal, false);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(message[0], 0x80);
    EXPECT_EQ(message[1], BrandedHeadset::kHeadsetOutputTerminal);
}

} // namespace
