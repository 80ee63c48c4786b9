// The UAC1 HAL bench.
#include "HalTestSupport.h"

#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"

#include "kernel/host/HostRegistry.h"

#include <cstring>

namespace hal_test {

namespace {

// Calls visit(offset) for each descriptor of the first configuration.
template <class Visit> void EachDescriptor(sim::DescriptorSet& set, Visit visit) {
    // configurations.at(0) throws if the set holds no configuration. The walk steps by each
    // descriptor's first byte (bLength), and stops once fewer than two bytes remain or a length
    // below 2 would stop it advancing. Example: a 9-byte interface descriptor followed by a 7-byte
    // endpoint descriptor visits offsets 0 and 9, then stops at 16.
    sim::Bytes& config = set.configurations.at(0);
    for (size_t offset = 0; offset + 2 <= config.size() && config[offset] >= 2;
         offset += config[offset]) {
        visit(config, offset);
    }
}

} // namespace

sim::DescriptorSet HeadsetDescriptors() {
    return sim::BrandedHeadset::MakeDescriptors();
}

void SetStatusPacketSize(sim::DescriptorSet& set, uint16_t size) {
    EachDescriptor(set, [&](sim::Bytes& d, size_t at) {
        // In an endpoint descriptor, byte 2 is the endpoint address and bytes 4–5 are
        // wMaxPacketSize, low byte first. For example, 0x0110 writes 0x10 and then 0x01.
        if (d[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE &&
            d[at + 2] == sim::BrandedHeadset::kStatusEndpoint) {
            d[at + 4] = static_cast<uint8_t>(size);
            d[at + 5] = static_cast<uint8_t>(size >> 8);
        }
    });
}

void SetProductId(sim::DescriptorSet& set, uint16_t productId) {
    // Bytes 10–11 of the device descriptor hold idProduct, low byte first.
    set.device[10] = static_cast<uint8_t>(productId);
    set.device[11] = static_cast<uint8_t>(productId >> 8);
}

void SetControlProtocol(sim::DescriptorSet& set, uint8_t protocol) {
    EachDescriptor(set, [&](sim::Bytes& d, size_t at) {
        // Matches every audio interface of subclass 1 and rewrites its protocol byte (offset 7).
        if (d[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[at + 5] == USB_DEVICE_CLASS_AUDIO &&
            d[at + 6] == 1) {
            d[at + 7] = protocol;
        }
    });
}

void SetRateControl(sim::DescriptorSet& set, uint8_t endpoint, bool declared) {
    // The flag is reset at each endpoint descriptor, so only the class-specific endpoint
    // descriptors between the chosen endpoint and the next endpoint are edited. The length check
    // keeps byte 3 inside the descriptor.
    bool after = false;
    EachDescriptor(set, [&](sim::Bytes& d, size_t at) {
        if (d[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            after = d[at + 2] == endpoint;
        } else if (after && d[at + 1] == sim::desc::kCsEndpoint && d[at] >= 4) {
            // Only the sampling-frequency bit of byte 3 is set or cleared; the other control bits
            // are kept.
            d[at + 3] =
                static_cast<uint8_t>(declared ? d[at + 3] | sim::uac1::kSamplingFrequencyControl
                                              : d[at + 3] & ~sim::uac1::kSamplingFrequencyControl);
        }
    });
}

std::string RegistryString(const std::string& path, const std::string& name) {
    std::optional<host::RegistryValue> value = host::Registry::GetValue(path, name);
    if (!value.has_value() || value->type != REG_SZ) {
        return "<none>";
    }
    // Integer division drops an odd trailing byte. Trailing NULs are then stripped, so a stored
    // terminator does not reach the returned text.
    std::u16string text(value->data.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), value->data.data(), text.size() * sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    return sim::Utf16ToUtf8(text);
}

std::optional<LONG> StoredLong(const std::string& path, const std::string& name) {
    std::optional<host::RegistryValue> value = host::Registry::GetValue(path, name);
    // Only the size is checked, not the type, so any 4-byte value is read. memcpy avoids an
    // unaligned read.
    if (!value.has_value() || value->data.size() != sizeof(LONG)) {
        return std::nullopt;
    }
    LONG level = 0;
    std::memcpy(&level, value->data.data(), sizeof(level));
    return level;
}

void HalTest::SetUp() {
    UsbDeviceTest::SetUp();
    // The driver's own adapter, topology and wave miniports: the whole start path.
    AdapterRestoreDefaultCreators();
}

void HalTest::StopListening() {
    // The handle is cleared even when no adapter remains, so calling this twice is harmless.
    if (m_registration != nullptr && Adapter() != nullptr) {
        Adapter()->UnregisterCallback(m_registration);
    }
    m_registration = nullptr;
}

void HalTest::TearDown() {
    // Unregistering first keeps OnHalNotify from writing into this fixture once the base tear-down
    // has begun.
    StopListening();
    UsbDeviceTest::TearDown();
    AdapterRestoreDefaultCreators();
}

NTSTATUS HalTest::StartHeadset(std::shared_ptr<sim::BrandedHeadset> device,
                               const std::function<void()>& prepare) {
    // A null argument plugs a fresh default headset.
    headset = device ? std::move(device) : std::make_shared<sim::BrandedHeadset>();
    return StartModel(headset, prepare);
}

NTSTATUS HalTest::StartModel(std::shared_ptr<host::UsbDeviceModel> device,
                             const std::function<void()>& prepare) {
    port = bus->Plug(std::move(device));
    if (port == nullptr || port->Node() == nullptr) {
        ADD_FAILURE() << "the bus did not plug the device";
        return STATUS_UNSUCCESSFUL;
    }
    node = port->Node();
    // prepare runs after the node exists but before AddDevice, so the registry values it seeds are
    // there when the driver starts.
    if (prepare) {
        prepare();
    }
    NTSTATUS status = pnp->AddDevice(node, driver);
    // Start is tried only after AddDevice succeeds; otherwise AddDevice's status is returned.
    return NT_SUCCESS(status) ? pnp->Start(node) : status;
}

TAVORINDevice* HalTest::Adapter() const {
    return static_cast<TAVORINDevice*>(GenericAdapter());
}

CUsbHalUac1* HalTest::Hal() const {
    TAVORINDevice* adapter = Adapter();
    if (adapter == nullptr) {
        return nullptr;
    }
    IMiniportUpdate* update = nullptr;
    if (!NT_SUCCESS(static_cast<IAudioHal*>(adapter)->QueryInterface(
            IID_IMiniportUpdate, reinterpret_cast<PVOID*>(&update)))) {
        return nullptr;
    }
    // The reference from QueryInterface is dropped at once, so the pointer returned is borrowed
    // from the adapter.
    update->Release();
    return static_cast<CUsbHalUac1*>(update);
}

void NTAPI HalTest::OnHalNotify(PVOID Context, PVOID Argument1, PVOID Argument2) {
    auto* self = static_cast<HalTest*>(Context);
    auto* notify = static_cast<PHAL_NOTIFY>(Argument1);
    // Anything but a record whose Kind and Reason are both control-change, with no second
    // argument, is reported as a failure and not recorded.
    if (notify == nullptr || Argument2 != nullptr || notify->Kind != HAL_NOTIFY_CONTROL_CHANGE ||
        notify->Reason != HAL_NOTIFY_CONTROL_CHANGE) {
        ADD_FAILURE() << "a HAL notification that is no control-change record";
        return;
    }
    // The callback and Notified may run on different threads, so the list is only touched under
    // m_lock.
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_notified.push_back(notify->ObjectId);
}

void HalTest::ListenToHal() {
    // A failed ASSERT returns from this function only, not from the calling test.
    ASSERT_NE(Adapter(), nullptr);
    ASSERT_EQ(Adapter()->RegisterCallback(OnHalNotify, this, &m_registration), STATUS_SUCCESS);
}

std::vector<ULONG> HalTest::Notified() {
    std::lock_guard<std::mutex> guard(m_lock);
    // A copy is returned, so the caller can read it while notifications keep arriving.
    return m_notified;
}

void HalTest::ClearNotified() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_notified.clear();
}

} // namespace hal_test
