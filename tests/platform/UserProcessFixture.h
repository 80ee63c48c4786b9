// A started device with an enabled interface that user processes open, and whose
// device-control requests the test answers in the caller's context: the ground of the
// suites on process handle tables, events and mapped views.
#pragma once
#include "IoTestDriver.h"
#include "WideText.h"

#include "kernel/host/HostIo.h"

#include <gtest/gtest.h>

#include <cstring>

namespace userprocess_test {

inline const GUID kInterface = {
    0x5a3c1e77, 0x2b4d, 0x4f10, {0x9e, 0x21, 0x6c, 0x88, 0x0d, 0x47, 0xb3, 0x19}};

constexpr ULONG Code(ULONG function) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class UserProcessTest : public testing::Test {
protected:
    void SetUp() override {
        iotest::TestDriver::Reset();
        ASSERT_EQ(pnp.LoadDriver(iotest::TestDriver::DriverEntry, "IoTest", &driver),
                  STATUS_SUCCESS);
        node = pnp.Plug(iotest::UsbNode(), driver);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
        ASSERT_EQ(IoRegisterDeviceInterface(node->Pdo(), &kInterface, nullptr, &link),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    }

    void TearDown() override {
        iotest::TestDriver::Reset();
        RtlFreeUnicodeString(&link);
    }

    HANDLE Open(host::UserProcess& process) {
        host::OpenResult opened = process.Open(widetext::Utf8(link) + "\\Private");
        EXPECT_EQ(opened.status, STATUS_SUCCESS);
        return opened.handle;
    }

    // Sends one 8-byte value (a handle, an address) with the request.
    static host::IoctlResult Send(host::UserProcess& process, HANDLE file, ULONG code,
                                  ULONG64 value, ULONG outputLength = 0) {
        std::vector<uint8_t> input(sizeof(value));
        std::memcpy(input.data(), &value, sizeof(value));
        return process.DeviceIoControl(file, code, input, outputLength);
    }

    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
    UNICODE_STRING link{};
};

} // namespace userprocess_test
