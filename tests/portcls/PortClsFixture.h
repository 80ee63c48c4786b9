// The PortCls tests' fixture: the test adapter driver loaded through the host
// PnP manager, its device plugged in and started, and a user process that opens
// its filters and sends them KS requests built by hand.
#pragma once
#include "PortClsTestAdapter.h"

#include "kernel/host/HostIo.h"
#include "portcls/host/HostPortCls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pctest {

// One KS request's answer.
struct KsAnswer {
    // The status the user process got for the request.
    NTSTATUS status;
    // The byte count the request reported.
    ULONG_PTR information;
    // The output buffer as it was after the call, sized to the requested value length.
    std::vector<uint8_t> value;
};

inline KSPROPERTY Property(const GUID& set, ULONG id, ULONG flags) {
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    return property;
}

// Defaults to a get. The pin id follows the property header.
inline KSP_PIN PinProperty(const GUID& set, ULONG id, ULONG pin,
                           ULONG flags = KSPROPERTY_TYPE_GET) {
    KSP_PIN property = {};
    property.Property = Property(set, id, flags);
    property.PinId = pin;
    return property;
}

inline KSNODEPROPERTY_AUDIO_CHANNEL ChannelProperty(ULONG id, ULONG node, LONG channel,
                                                    ULONG verb) {
    KSNODEPROPERTY_AUDIO_CHANNEL property = {};
    // The topology flag is always added, because the node id follows the header.
    property.NodeProperty.Property =
        Property(KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY);
    property.NodeProperty.NodeId = node;
    property.Channel = channel;
    return property;
}

// Copies a T from offset. If the buffer is too short it returns a value-initialized T, so a short
// answer compares as zeros instead of reading past the end.
template <class T> T As(const std::vector<uint8_t>& bytes, size_t offset = 0) {
    T value{};
    if (bytes.size() >= offset + sizeof(T)) {
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
}

class PortClsTest : public ::testing::Test {
protected:
    // The adapter device is found from the PDO right after plugging, before start. The user
    // process is created only once the filters are registered.
    void SetUp() override {
        host::PortCls::Reset();
        ResetLog();
        ASSERT_EQ(STATUS_SUCCESS, pnp.LoadDriver(DriverEntry, "PortClsTest", &driver));
        host::DeviceNodeConfig config;
        config.instanceId = "USB\\VID_1234&PID_0001\\PORTCLS";
        node = pnp.Plug(config, driver);
        ASSERT_NE(nullptr, node);
        fdo = host::PortCls::AdapterDeviceOf(node->Pdo());
        ASSERT_NE(nullptr, fdo);
        ASSERT_EQ(STATUS_SUCCESS, pnp.Start(node));
        user = std::make_unique<host::UserProcess>();
    }

    void TearDown() override {
        // Handles are closed before PortCls is reset.
        user.reset();
        host::PortCls::Reset();
    }

    // The symbolic link of a subdevice's interface in one category.
    std::string Link(const std::string& subdevice, const GUID& category) {
        // Matches this device's PDO and a reference string equal to the subdevice name. Returns an
        // empty string when nothing matches.
        for (const host::DeviceInterface& entry : host::DeviceInterfaces(category)) {
            if (entry.pdo == node->Pdo() && entry.referenceString == subdevice) {
                return entry.symbolicLink;
            }
        }
        return std::string();
    }

    HANDLE OpenFilter(const std::string& subdevice) {
        // Filters are opened through their KSCATEGORY_AUDIO interface. A failed open is a
        // non-fatal expectation and returns the handle anyway.
        host::OpenResult result = user->Open(Link(subdevice, KSCATEGORY_AUDIO));
        EXPECT_EQ(STATUS_SUCCESS, result.status) << "opening filter " << subdevice;
        return result.handle;
    }

    KsAnswer Send(HANDLE filter, ULONG code, const void* request, ULONG requestLength,
                  ULONG valueLength, const void* valueIn = nullptr) {
        KsAnswer answer;
        // The buffer is prefilled with a fixed byte, so bytes the driver didn't write keep it.
        // valueIn, when given, overwrites the whole buffer.
        answer.value.assign(valueLength, 0xCC);
        if (valueIn) {
            std::memcpy(answer.value.data(), valueIn, valueLength);
        }
        // A zero length sends no output buffer at all, which is how size queries are made.
        host::IoctlResult result =
            user->DeviceIoControl(filter, code, request, requestLength,
                                  valueLength ? answer.value.data() : nullptr, valueLength);
        answer.status = result.status;
        answer.information = result.information;
        return answer;
    }

    template <class Request>
    KsAnswer Get(HANDLE filter, const Request& request, ULONG valueLength) {
        return Send(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), valueLength);
    }

    template <class Request, class Value>
    KsAnswer Set(HANDLE filter, const Request& request, const Value& value) {
        // The value to set is sent as the buffer, at its own size.
        return Send(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), sizeof(value), &value);
    }

    // The topology port's event list, as the miniport raises events through it.
    PPORTEVENTS TopologyPortEvents() {
        std::optional<host::PortClsSubdevice> topology =
            host::PortCls::FindSubdevice(fdo, "TestTopo");
        PPORTEVENTS events = nullptr;
        if (topology) {
            // On success the caller holds a reference and must Release it. Without a topology
            // subdevice the result is null.
            topology->port->QueryInterface(IID_IPortEvents, (PVOID*)&events);
        }
        return events;
    }

    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::unique_ptr<host::UserProcess> user;
};

} // namespace pctest
