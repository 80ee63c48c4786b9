/*
 * The general simulated USB device on a bus link. Under m_lock it holds the descriptor set, the
 * parsed layout of one configuration, the selected configuration and alternate settings, halted
 * endpoints, injected faults, interrupt queues and a control log. Each bus entry point checks
 * faults, then the device's state, and only then calls the virtual On* hooks that a behaviour
 * overrides. Control requests are split further: standard ones are answered here and class or
 * vendor ones go to OnClassOrVendor. Interrupt messages queue per endpoint and are announced to
 * the link by FlushNotifications, after m_lock is released.
 */
#include "UsbSimDevice.h"

#include <algorithm>

namespace sim {
namespace {

// The control log keeps at most this many records; Record drops the oldest to make room.
constexpr size_t kLogLimit = 20000;
// Each interrupt endpoint's queue holds at most this many messages; a full queue loses its oldest
// one.
constexpr size_t kInterruptQueueLimit = 1024;

// Standard requests (bRequest) and feature selectors.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kSetAddress = 0x05;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;
// wValue of CLEAR_FEATURE and SET_FEATURE: halt is honoured only for an endpoint recipient, remote
// wakeup only for the device.
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint16_t kFeatureRemoteWakeup = 1;

// A device descriptor for sets that were loaded without one (a configuration dump).
Bytes DefaultDeviceDescriptor(size_t configurations) {
    ByteWriter w;
    // USB 2.0, device class 0, bMaxPacketSize0 64, vendor and product 0, bcdDevice 0x0100 and no
    // string indexes.
    w.U8(18).U8(desc::kDevice).U16(0x0200).U8(0).U8(0).U8(0).U8(64);
    w.U16(0).U16(0).U16(0x0100).U8(0).U8(0).U8(0);
    // bNumConfigurations is one byte, so a set of 300 configurations announces 255.
    w.U8(static_cast<uint32_t>(std::min<size_t>(configurations, 255)));
    return w.Take();
}

} // namespace

// An unset field matches anything, so a default RequestMatch matches every request; set fields
// must be equal.
bool RequestMatch::Matches(const UsbSetup& setup) const {
    return (!requestType || *requestType == setup.requestType) &&
           (!request || *request == setup.request) && (!value || *value == setup.value) &&
           (!index || *index == setup.index);
}

// A set without a device descriptor gets a default one, and the first configuration is parsed so
// m_layout is filled before any SET_CONFIGURATION; with no configurations the layout stays empty.
UsbSimDevice::UsbSimDevice(DescriptorSet descriptors, UsbSpeed speed)
    : m_descriptors(std::move(descriptors)), m_speed(speed) {
    if (m_descriptors.device.empty()) {
        m_descriptors.device = DefaultDeviceDescriptor(m_descriptors.configurations.size());
    }
    if (!m_descriptors.configurations.empty()) {
        m_layout = ParseConfiguration(m_descriptors.configurations[0]);
    }
}

UsbSimDevice::~UsbSimDevice() = default;

// ---------------------------------------------------------------- descriptors

Bytes UsbSimDevice::DeviceDescriptor() const {
    std::lock_guard g(m_lock);
    return m_descriptors.device;
}

// The index is the configuration's position in the set, not its bConfigurationValue; a missing one
// gives empty bytes.
Bytes UsbSimDevice::ConfigurationDescriptor(uint8_t index) const {
    std::lock_guard g(m_lock);
    if (index >= m_descriptors.configurations.size()) {
        return {};
    }
    return m_descriptors.configurations[index];
}

// The language ID is ignored: every language gets the same descriptor.
std::optional<Bytes> UsbSimDevice::StringDescriptor(uint8_t index, uint16_t) const {
    std::lock_guard g(m_lock);
    return m_descriptors.StringDescriptor(index);
}

// Any raw descriptor at the index is dropped, so only the text is kept for it.
void UsbSimDevice::SetString(uint8_t index, const std::u16string& text) {
    std::lock_guard g(m_lock);
    m_descriptors.rawStrings.erase(index);
    m_descriptors.strings[index] = text;
}

void UsbSimDevice::SetRawString(uint8_t index, Bytes descriptor) {
    std::lock_guard g(m_lock);
    m_descriptors.rawStrings[index] = std::move(descriptor);
}

void UsbSimDevice::RemoveString(uint8_t index) {
    std::lock_guard g(m_lock);
    m_descriptors.rawStrings.erase(index);
    m_descriptors.strings.erase(index);
}

// Matches bConfigurationValue (byte 5, hence the size check) against the selected value; the
// caller holds m_lock. Null when no configuration matches.
const Bytes* UsbSimDevice::SelectedConfigurationBytes() const {
    for (const Bytes& config : m_descriptors.configurations) {
        if (config.size() >= 6 && config[5] == m_configuration) {
            return &config;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- control transfers

// A control transfer from the bus (any IRQL, never blocking): an injected fault first,
// then the standard requests here and the rest in the behaviour. IN replies are cut to
// wLength; every request is logged with its answer.
UsbReply UsbSimDevice::Control(const UsbSetup& setup, std::span<const uint8_t> out) {
    // Everything runs under m_lock, and FlushNotifications comes after it is released, so the link
    // is told of queued data without m_lock held.
    UsbReply reply;
    {
        std::lock_guard g(m_lock);
        std::optional<ControlFault> fault;
        // The first matching fault decides. A positive count is spent per match, so a fault
        // injected twice answers two requests and is then erased. A negative count never runs out.
        // The fault is copied before the erase, so it stays usable.
        for (auto it = m_controlFaults.begin(); it != m_controlFaults.end(); ++it) {
            if (it->match.Matches(setup)) {
                fault = *it;
                if (it->remaining > 0 && --it->remaining == 0) {
                    m_controlFaults.erase(it);
                }
                break;
            }
        }
        // Stall, Hold and NotResponding replace the answer outright; ShortReply lets the request
        // be answered normally and cuts it afterwards.
        if (fault && fault->kind == ControlFaultKind::Stall) {
            reply = UsbReply::Stall();
        } else if (fault && fault->kind == ControlFaultKind::NoAnswer) {
            reply = UsbReply::With(UsbHandshake::Hold);
        } else if (fault && fault->kind == ControlFaultKind::NotResponding) {
            reply = UsbReply::With(UsbHandshake::NotResponding);
        } else {
            // Type() 0 is standard, 1 class and 2 vendor; the reserved type stalls.
            switch (setup.Type()) {
            case 0:
                reply = StandardRequestLocked(setup, out);
                break;
            case 1:
            case 2:
                // Interfaces and endpoints exist only once the device is configured.
                if (m_configuration == 0 &&
                    (setup.Recipient() == host::UsbSetup::kRecipientInterface ||
                     setup.Recipient() == host::UsbSetup::kRecipientEndpoint)) {
                    reply = UsbReply::Stall();
                } else {
                    reply = OnClassOrVendor(setup, out);
                }
                break;
            default:
                reply = UsbReply::Stall();
                break;
            }
            // Only acknowledged replies are shaped. OUT requests return no data, and IN replies
            // are cut to wLength, so an 18-byte device descriptor read with wLength 8 gives 8
            // bytes. ShortReply then cuts further only when its length is smaller.
            if (reply.handshake == UsbHandshake::Ack) {
                if (!setup.In()) {
                    reply.data.clear();
                } else if (reply.data.size() > setup.length) {
                    reply.data.resize(setup.length);
                }
                if (fault && fault->kind == ControlFaultKind::ShortReply &&
                    reply.data.size() > fault->shortLength) {
                    reply.data.resize(fault->shortLength);
                }
            }
        }
        // Faulted requests are logged too, with the reply the host actually got.
        Record(setup, out, reply);
    }
    FlushNotifications();
    return reply;
}

// The standard requests, answered from the descriptors and the device's state; anything
// the device does not have stalls, as a real device's default pipe does.
UsbReply UsbSimDevice::StandardRequestLocked(const UsbSetup& setup, std::span<const uint8_t>) {
    // The recipient comes from the low bits of bmRequestType.
    uint8_t recipient = setup.Recipient();
    switch (setup.request) {
    case kGetDescriptor:
        if (!setup.In() || recipient != host::UsbSetup::kRecipientDevice) {
            return UsbReply::Stall();
        }
        return GetDescriptorLocked(setup);
    // The address is acknowledged but not kept; nothing here depends on it.
    case kSetAddress:
        return UsbReply::Ack();
    case kGetConfiguration:
        // One byte: the selected bConfigurationValue, 0 while unconfigured.
        return UsbReply::Ack({m_configuration});
    case kSetConfiguration:
        // A wValue above one byte stalls instead of being truncated into another configuration
        // value.
        if (setup.value > 0xFF) {
            return UsbReply::Stall();
        }
        return UsbReply::With(SetConfigurationLocked(static_cast<uint8_t>(setup.value)));
    case kGetInterface: {
        // The recipient is not checked. The interface is the low byte of wIndex and must have an
        // alternate setting 0 in the layout.
        uint8_t number = static_cast<uint8_t>(setup.index);
        if (m_configuration == 0 || m_layout.Find(number, 0) == nullptr) {
            return UsbReply::Stall();
        }
        return UsbReply::Ack({CurrentAlternateSetting(number)});
    }
    case kSetInterface:
        // Values wider than one byte stall instead of selecting a truncated interface or setting.
        if (recipient != host::UsbSetup::kRecipientInterface || setup.value > 0xFF ||
            setup.index > 0xFF) {
            return UsbReply::Stall();
        }
        return UsbReply::With(SetInterfaceLocked(static_cast<uint8_t>(setup.index),
                                                 static_cast<uint8_t>(setup.value)));
    case kGetStatus:
        if (recipient == host::UsbSetup::kRecipientDevice) {
            // Bit 0 is self-powered, taken from bmAttributes bit 6 (byte 7) of the selected
            // configuration, or of the first one while unconfigured. Bit 1 is remote wakeup. For
            // example, bmAttributes 0xC0 with wakeup enabled answers {3, 0}.
            const Bytes* config = SelectedConfigurationBytes();
            if (config == nullptr && !m_descriptors.configurations.empty()) {
                config = &m_descriptors.configurations[0];
            }
            uint8_t selfPowered = config != nullptr && config->size() > 7 && ((*config)[7] & 0x40);
            return UsbReply::Ack(
                {static_cast<uint8_t>((selfPowered ? 1 : 0) | (m_remoteWakeup ? 2 : 0)), 0});
        }
        if (recipient == host::UsbSetup::kRecipientInterface) {
            // Any interface answers zero status; the number is not checked.
            return UsbReply::Ack({0, 0});
        }
        if (recipient == host::UsbSetup::kRecipientEndpoint) {
            uint8_t ep = static_cast<uint8_t>(setup.index);
            // Endpoint 0 in either direction always answers. Other endpoints must belong to a
            // selected alternate setting, so every one of them stalls while unconfigured.
            if ((ep & 0x7F) != 0 && ActiveEndpoint(ep) == nullptr) {
                return UsbReply::Stall();
            }
            return UsbReply::Ack({static_cast<uint8_t>(IsHalted(ep) ? 1 : 0), 0});
        }
        return UsbReply::Stall();
    case kClearFeature:
    case kSetFeature: {
        // Set and clear share one path. For a halt the address is erased first, so setting it
        // twice leaves a single entry.
        bool set = setup.request == kSetFeature;
        if (recipient == host::UsbSetup::kRecipientDevice && setup.value == kFeatureRemoteWakeup) {
            m_remoteWakeup = set;
            return UsbReply::Ack();
        }
        if (recipient == host::UsbSetup::kRecipientEndpoint &&
            setup.value == kFeatureEndpointHalt) {
            uint8_t ep = static_cast<uint8_t>(setup.index);
            // The default pipe and endpoints outside the selected settings cannot be halted or
            // cleared.
            if ((ep & 0x7F) == 0 || ActiveEndpoint(ep) == nullptr) {
                return UsbReply::Stall();
            }
            std::erase(m_halted, ep);
            if (set) {
                m_halted.push_back(ep);
            }
            return UsbReply::Ack();
        }
        return UsbReply::Stall();
    }
    default:
        return UsbReply::Stall();
    }
}

UsbReply UsbSimDevice::GetDescriptorLocked(const UsbSetup& setup) {
    // wValue carries the descriptor type in its high byte and the index in its low byte; wIndex
    // (the language) is not used.
    uint8_t type = static_cast<uint8_t>(setup.value >> 8);
    uint8_t index = static_cast<uint8_t>(setup.value);
    switch (type) {
    case desc::kDevice:
        return UsbReply::Ack(m_descriptors.device);
    case desc::kConfiguration:
        if (index >= m_descriptors.configurations.size()) {
            return UsbReply::Stall();
        }
        return UsbReply::Ack(m_descriptors.configurations[index]);
    case desc::kString:
        if (auto s = m_descriptors.StringDescriptor(index)) {
            return UsbReply::Ack(std::move(*s));
        }
        return UsbReply::Stall();
    case desc::kDeviceQualifier: {
        // Only a device that can run at high speed has one.
        if (m_speed != UsbSpeed::High || m_descriptors.device.size() < 18) {
            return UsbReply::Stall();
        }
        const Bytes& d = m_descriptors.device;
        return UsbReply::Ack(
            {10, desc::kDeviceQualifier, d[2], d[3], d[4], d[5], d[6], d[7], d[17], 0});
    }
    default:
        return UsbReply::Stall();
    }
}

// Public form of SetConfigurationLocked: it takes the lock and announces any queued data
// afterwards.
UsbHandshake UsbSimDevice::SetConfiguration(uint8_t configurationValue) {
    UsbHandshake h;
    {
        std::lock_guard g(m_lock);
        h = SetConfigurationLocked(configurationValue);
    }
    FlushNotifications();
    return h;
}

// Value 0 unconfigures and keeps the last parsed layout. A nonzero value must equal some
// configuration's bConfigurationValue, or the request stalls and nothing changes. Any accepted
// value, even the current one, resets every interface to alternate setting 0 and clears all halts
// before the hook runs.
UsbHandshake UsbSimDevice::SetConfigurationLocked(uint8_t value) {
    if (value != 0) {
        const Bytes* found = nullptr;
        for (const Bytes& config : m_descriptors.configurations) {
            if (config.size() >= 6 && config[5] == value) {
                found = &config;
                break;
            }
        }
        if (found == nullptr) {
            return UsbHandshake::Stall;
        }
        m_layout = ParseConfiguration(*found);
    }
    m_configuration = value;
    m_altSettings.clear();
    m_halted.clear();
    OnConfigurationChanged(value);
    return UsbHandshake::Ack;
}

UsbHandshake UsbSimDevice::SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) {
    UsbHandshake h;
    {
        std::lock_guard g(m_lock);
        h = SetInterfaceLocked(interfaceNumber, alternateSetting);
    }
    FlushNotifications();
    return h;
}

// Stalls while unconfigured or when the interface has no such setting. m_altSettings keeps one
// entry per interface; an interface without one is at setting 0.
UsbHandshake UsbSimDevice::SetInterfaceLocked(uint8_t interfaceNumber, uint8_t alternateSetting) {
    if (m_configuration == 0 || m_layout.Find(interfaceNumber, alternateSetting) == nullptr) {
        return UsbHandshake::Stall;
    }
    auto it = std::find_if(m_altSettings.begin(), m_altSettings.end(),
                           [&](const auto& p) { return p.first == interfaceNumber; });
    if (it == m_altSettings.end()) {
        m_altSettings.emplace_back(interfaceNumber, alternateSetting);
    } else {
        it->second = alternateSetting;
    }
    // Selecting an alternate setting resets its endpoints.
    if (const AltSettingInfo* alt = m_layout.Find(interfaceNumber, alternateSetting)) {
        for (const EndpointInfo& ep : alt->endpoints) {
            std::erase(m_halted, ep.address);
        }
    }
    // The hook runs with m_lock held.
    OnInterfaceChanged(interfaceNumber, alternateSetting);
    return UsbHandshake::Ack;
}

// Clears the halt directly, without a request, a log entry or a check that the endpoint is active.
void UsbSimDevice::ClearHalt(uint8_t endpointAddress) {
    std::lock_guard g(m_lock);
    std::erase(m_halted, endpointAddress);
}

// ---------------------------------------------------------------- data endpoints

// The fault for an isochronous packet at `when`, if one applies (counted faults are
// spent by it; frame windows stay until cleared).
std::optional<UsbHandshake> UsbSimDevice::IsoFaultLocked(uint8_t endpointAddress,
                                                         UsbFrameTime when) {
    // Only the first fault listed for the endpoint can apply. A frame window (remaining < 0, from
    // FailFrames) fails packets in frames first..first+count-1; for example, first 100 and count 5
    // fail frames 100 to 104, and a frame outside lets later faults be tried. A counted fault
    // fails the next packet whatever its frame. Each failure is counted for FailedPackets.
    for (auto it = m_packetFaults.begin(); it != m_packetFaults.end(); ++it) {
        if (it->endpoint != endpointAddress) {
            continue;
        }
        if (it->remaining < 0) {
            if (when.frame - it->first < it->count) {
                ++m_failedPackets[endpointAddress];
                return it->how;
            }
            continue;
        }
        ++m_failedPackets[endpointAddress];
        UsbHandshake how = it->how;
        if (--it->remaining == 0) {
            m_packetFaults.erase(it);
        }
        return how;
    }
    return std::nullopt;
}

// A packet for an endpoint outside the selected settings is acknowledged and counted as stray,
// never handed to the behaviour.
UsbHandshake UsbSimDevice::IsoOut(uint8_t endpointAddress, UsbFrameTime when,
                                  std::span<const uint8_t> bytes) {
    UsbHandshake h;
    {
        std::lock_guard g(m_lock);
        if (auto fault = IsoFaultLocked(endpointAddress, when)) {
            h = *fault;
        } else if (ActiveEndpoint(endpointAddress) == nullptr) {
            ++m_strayPackets;
            h = UsbHandshake::Ack;
        } else {
            h = OnIsoOut(endpointAddress, when, bytes);
        }
    }
    FlushNotifications();
    return h;
}

// Copies IsoInInto's handshake and data into one reply.
UsbReply UsbSimDevice::IsoIn(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength) {
    UsbReply reply;
    reply.handshake = IsoInInto(endpointAddress, when, maxLength, reply.data);
    return reply;
}

// data is cleared first, so a fault or a stray packet returns nothing. A faulted packet on an
// active endpoint still reaches OnIsoInLost, so the behaviour can account for the packet it did
// not send. The hook's data is cut to maxLength.
UsbHandshake UsbSimDevice::IsoInInto(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength,
                                     Bytes& data) {
    UsbHandshake h = UsbHandshake::Ack;
    data.clear();
    {
        std::lock_guard g(m_lock);
        if (auto fault = IsoFaultLocked(endpointAddress, when)) {
            h = *fault;
            if (ActiveEndpoint(endpointAddress) != nullptr) {
                OnIsoInLost(endpointAddress, when, maxLength);
            }
        } else if (ActiveEndpoint(endpointAddress) == nullptr) {
            ++m_strayPackets;
        } else {
            h = OnIsoIn(endpointAddress, when, maxLength, data);
            if (data.size() > maxLength) {
                data.resize(maxLength);
            }
        }
    }
    FlushNotifications();
    return h;
}

// The reply is NAK unless something changes it. Transfer faults come first and are tried whether
// or not the endpoint is active, then a halt stalls, then the oldest queued message is sent. A
// message longer than maxLength loses the rest of its bytes.
UsbReply UsbSimDevice::InterruptIn(uint8_t endpointAddress, size_t maxLength) {
    UsbReply reply = UsbReply::Nak();
    {
        std::lock_guard g(m_lock);
        auto fault =
            std::find_if(m_transferFaults.begin(), m_transferFaults.end(),
                         [&](const PacketFault& f) { return f.endpoint == endpointAddress; });
        if (fault != m_transferFaults.end()) {
            reply = UsbReply::With(fault->how);
            if (--fault->remaining == 0) {
                m_transferFaults.erase(fault);
            }
        } else if (IsHalted(endpointAddress)) {
            reply = UsbReply::Stall();
        } else {
            for (auto& [ep, queue] : m_interruptData) {
                if (ep == endpointAddress && !queue.empty()) {
                    reply = UsbReply::Ack(std::move(queue.front()));
                    queue.pop_front();
                    if (reply.data.size() > maxLength) {
                        reply.data.resize(maxLength);
                    }
                    break;
                }
            }
        }
    }
    FlushNotifications();
    return reply;
}

// Same order as InterruptIn: a transfer fault, then a halt, then the behaviour's hook.
UsbHandshake UsbSimDevice::InterruptOut(uint8_t endpointAddress, std::span<const uint8_t> bytes) {
    UsbHandshake h;
    {
        std::lock_guard g(m_lock);
        auto fault =
            std::find_if(m_transferFaults.begin(), m_transferFaults.end(),
                         [&](const PacketFault& f) { return f.endpoint == endpointAddress; });
        if (fault != m_transferFaults.end()) {
            h = fault->how;
            if (--fault->remaining == 0) {
                m_transferFaults.erase(fault);
            }
        } else if (IsHalted(endpointAddress)) {
            h = UsbHandshake::Stall;
        } else {
            h = OnInterruptOut(endpointAddress, bytes);
        }
    }
    FlushNotifications();
    return h;
}

// Queues under the lock and announces the endpoint right after.
void UsbSimDevice::QueueInterruptData(uint8_t endpointAddress, Bytes data) {
    {
        std::lock_guard g(m_lock);
        QueueInterruptDataLocked(endpointAddress, std::move(data));
    }
    FlushNotifications();
}

// The endpoint's queue is made on first use. The endpoint enters m_readyToAnnounce only once, so
// several messages queued before a flush give a single DataReady.
void UsbSimDevice::QueueInterruptDataLocked(uint8_t endpointAddress, Bytes data) {
    auto it = std::find_if(m_interruptData.begin(), m_interruptData.end(),
                           [&](const auto& p) { return p.first == endpointAddress; });
    if (it == m_interruptData.end()) {
        m_interruptData.emplace_back(endpointAddress, std::deque<Bytes>{});
        it = std::prev(m_interruptData.end());
    }
    if (it->second.size() >= kInterruptQueueLimit) {
        it->second.pop_front(); // a device keeps its newest news
    }
    it->second.push_back(std::move(data));
    if (std::find(m_readyToAnnounce.begin(), m_readyToAnnounce.end(), endpointAddress) ==
        m_readyToAnnounce.end()) {
        m_readyToAnnounce.push_back(endpointAddress);
    }
}

// Messages still waiting; 0 for an endpoint that never had a queue.
size_t UsbSimDevice::PendingInterruptData(uint8_t endpointAddress) const {
    std::lock_guard g(m_lock);
    for (const auto& [ep, queue] : m_interruptData) {
        if (ep == endpointAddress) {
            return queue.size();
        }
    }
    return 0;
}

// ---------------------------------------------------------------- port and link

void UsbSimDevice::PortReset() {
    {
        // Like a bus reset: unconfigured, every interface at setting 0, no halts, remote wakeup
        // off. Queued interrupt data, faults and the log stay.
        std::lock_guard g(m_lock);
        ++m_portResets;
        m_configuration = 0;
        m_altSettings.clear();
        m_halted.clear();
        m_remoteWakeup = false;
        OnPortReset();
    }
    FlushNotifications();
}

// Takes m_linkLock before m_lock. Queued interrupt data is kept across a new attachment.
void UsbSimDevice::Attached(host::UsbDeviceLink* link) {
    std::lock_guard l(m_linkLock);
    std::lock_guard g(m_lock);
    m_link = link;
    // A device that is plugged in again starts unconfigured.
    m_configuration = 0;
    m_altSettings.clear();
    m_halted.clear();
    m_remoteWakeup = false;
}

// Only the link is dropped; the configuration and queued data stay until the next Attached or
// reset.
void UsbSimDevice::Detached() {
    std::lock_guard l(m_linkLock);
    std::lock_guard g(m_lock);
    m_link = nullptr;
}

bool UsbSimDevice::IsAttached() const {
    std::lock_guard l(m_linkLock);
    return m_link != nullptr;
}

// Holds only m_linkLock while asking the link to unplug.
void UsbSimDevice::Unplug() {
    std::lock_guard l(m_linkLock);
    if (m_link != nullptr) {
        m_link->Unplug();
    }
}

void UsbSimDevice::SetPortState(UsbPortState state) {
    std::lock_guard l(m_linkLock);
    if (m_link != nullptr) {
        m_link->SetPortState(state);
    }
}

// The link's bus time, or frame 0 while detached.
UsbFrameTime UsbSimDevice::Now() const {
    std::lock_guard l(m_linkLock);
    return m_link != nullptr ? m_link->Now() : UsbFrameTime{0, 0};
}

// The list is taken under m_lock and announced under m_linkLock alone, so DataReady runs without
// m_lock held. While detached the announcements are dropped, but the data stays queued.
void UsbSimDevice::FlushNotifications() {
    std::vector<uint8_t> ready;
    {
        std::lock_guard g(m_lock);
        ready.swap(m_readyToAnnounce);
    }
    if (ready.empty()) {
        return;
    }
    std::lock_guard l(m_linkLock);
    if (m_link == nullptr) {
        return;
    }
    for (uint8_t ep : ready) {
        m_link->DataReady(ep);
    }
}

// ---------------------------------------------------------------- state for tests

uint8_t UsbSimDevice::Configuration() const {
    std::lock_guard g(m_lock);
    return m_configuration;
}

// The alternate setting a test sees, 0 for interfaces never set.
uint8_t UsbSimDevice::AlternateSetting(uint8_t interfaceNumber) const {
    std::lock_guard g(m_lock);
    return CurrentAlternateSetting(interfaceNumber);
}

// The caller holds m_lock; an interface without an entry is at setting 0.
uint8_t UsbSimDevice::CurrentAlternateSetting(uint8_t interfaceNumber) const {
    for (const auto& [number, alt] : m_altSettings) {
        if (number == interfaceNumber) {
            return alt;
        }
    }
    return 0;
}

// Null while unconfigured. Only the selected setting of each interface is searched. For example,
// if interface 1 has setting 0 without endpoints and setting 1 with 0x01, endpoint 0x01 is found
// only while setting 1 is selected.
const AltSettingInfo* UsbSimDevice::ActiveAltSettingOf(uint8_t endpointAddress) const {
    if (m_configuration == 0) {
        return nullptr;
    }
    // Each interface once, in the order of its first alternate setting (InterfaceNumbers'
    // order), without building the list: every isochronous packet comes through here.
    const std::vector<AltSettingInfo>& alts = m_layout.altSettings;
    for (auto first = alts.begin(); first != alts.end(); ++first) {
        uint8_t number = first->interfaceNumber;
        if (std::any_of(alts.begin(), first, [number](const AltSettingInfo& a) {
                return a.interfaceNumber == number;
            })) {
            continue;
        }
        const AltSettingInfo* alt = m_layout.Find(number, CurrentAlternateSetting(number));
        if (alt == nullptr) {
            continue;
        }
        for (const EndpointInfo& ep : alt->endpoints) {
            if (ep.address == endpointAddress) {
                return alt;
            }
        }
    }
    return nullptr;
}

// The endpoint's own descriptor information from the setting that is active for it.
const EndpointInfo* UsbSimDevice::ActiveEndpoint(uint8_t endpointAddress) const {
    const AltSettingInfo* alt = ActiveAltSettingOf(endpointAddress);
    if (alt == nullptr) {
        return nullptr;
    }
    for (const EndpointInfo& ep : alt->endpoints) {
        if (ep.address == endpointAddress) {
            return &ep;
        }
    }
    return nullptr;
}

bool UsbSimDevice::IsHalted(uint8_t endpointAddress) const {
    std::lock_guard g(m_lock);
    return std::find(m_halted.begin(), m_halted.end(), endpointAddress) != m_halted.end();
}

int UsbSimDevice::StrayPackets() const {
    std::lock_guard g(m_lock);
    return m_strayPackets;
}

// 0 for an endpoint that has never failed a packet.
uint64_t UsbSimDevice::FailedPackets(uint8_t endpointAddress) const {
    std::lock_guard g(m_lock);
    auto it = m_failedPackets.find(endpointAddress);
    return it == m_failedPackets.end() ? 0 : it->second;
}

int UsbSimDevice::PortResets() const {
    std::lock_guard g(m_lock);
    return m_portResets;
}

// The caller holds m_lock. The OUT bytes are copied into the record.
void UsbSimDevice::Record(const UsbSetup& setup, std::span<const uint8_t> out,
                          const UsbReply& reply) {
    if (m_log.size() >= kLogLimit) {
        m_log.pop_front();
    }
    m_log.push_back({setup, Bytes(out.begin(), out.end()), reply.handshake, reply.data});
}

std::vector<ControlRecord> UsbSimDevice::ControlLog() const {
    std::lock_guard g(m_lock);
    return {m_log.begin(), m_log.end()};
}

// Matching records in the order they were logged, under the same wildcard rules as faults.
std::vector<ControlRecord> UsbSimDevice::ControlLog(const RequestMatch& match) const {
    std::lock_guard g(m_lock);
    std::vector<ControlRecord> out;
    for (const ControlRecord& r : m_log) {
        if (match.Matches(r.setup)) {
            out.push_back(r);
        }
    }
    return out;
}

void UsbSimDevice::ClearControlLog() {
    std::lock_guard g(m_lock);
    m_log.clear();
}

// ---------------------------------------------------------------- fault injection

void UsbSimDevice::InjectControlFault(const RequestMatch& match, ControlFaultKind kind, int times,
                                      size_t shortLength) {
    // Zero times adds nothing and a negative count never runs out. shortLength matters only for
    // ShortReply.
    if (times == 0) {
        return;
    }
    std::lock_guard g(m_lock);
    m_controlFaults.push_back({match, kind, times, shortLength});
}

// A counted isochronous fault, spent one packet at a time; the frame fields are unused.
void UsbSimDevice::FailPackets(uint8_t endpointAddress, int count, UsbHandshake how) {
    if (count <= 0) {
        return;
    }
    std::lock_guard g(m_lock);
    m_packetFaults.push_back({endpointAddress, count, 0, 0, how});
}

// remaining -1 marks a frame window, which is never spent and stays until ClearFaults.
void UsbSimDevice::FailFrames(uint8_t endpointAddress, uint32_t firstFrame, uint32_t count,
                              UsbHandshake how) {
    std::lock_guard g(m_lock);
    m_packetFaults.push_back({endpointAddress, -1, firstFrame, count, how});
}

// Interrupt faults, spent one transfer at a time by InterruptIn and InterruptOut.
void UsbSimDevice::FailTransfers(uint8_t endpointAddress, int count, UsbHandshake how) {
    if (count <= 0) {
        return;
    }
    std::lock_guard g(m_lock);
    m_transferFaults.push_back({endpointAddress, count, 0, 0, how});
}

// The failed, stray and reset counters are kept.
void UsbSimDevice::ClearFaults() {
    std::lock_guard g(m_lock);
    m_controlFaults.clear();
    m_packetFaults.clear();
    m_transferFaults.clear();
}

// ---------------------------------------------------------------- default behaviour

UsbReply UsbSimDevice::OnClassOrVendor(const UsbSetup&, std::span<const uint8_t>) {
    // Without a behaviour, class and vendor requests stall, isochronous and interrupt OUT packets
    // are acknowledged, IN packets carry no data, and the change hooks do nothing.
    return UsbReply::Stall();
}

UsbHandshake UsbSimDevice::OnIsoOut(uint8_t, UsbFrameTime, std::span<const uint8_t>) {
    return UsbHandshake::Ack;
}

UsbHandshake UsbSimDevice::OnIsoIn(uint8_t, UsbFrameTime, size_t, Bytes&) {
    return UsbHandshake::Ack;
}

void UsbSimDevice::OnIsoInLost(uint8_t, UsbFrameTime, size_t) {}

UsbHandshake UsbSimDevice::OnInterruptOut(uint8_t, std::span<const uint8_t>) {
    return UsbHandshake::Ack;
}

void UsbSimDevice::OnConfigurationChanged(uint8_t) {}
void UsbSimDevice::OnInterfaceChanged(uint8_t, uint8_t) {}
void UsbSimDevice::OnPortReset() {}

} // namespace sim
