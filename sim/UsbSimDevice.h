// A general simulated USB device: a descriptor set, the standard requests answered from
// it with the device's state (configuration, alternate settings, halted endpoints),
// interrupt data queued per endpoint, and fault injection. Device behaviour (class and
// vendor requests, isochronous data) comes from derived classes. Host code.
//
// The bus calls the model from its own threads while tests call the test-facing API
// from theirs, so every entry point takes the model's lock; calls into the bus's link
// are made after the lock is released.
#pragma once
#include "DescriptorSet.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using host::UsbFrameTime;
using host::UsbHandshake;
using host::UsbPortState;
using host::UsbReply;
using host::UsbSetup;

// Which control requests a fault applies to: every field left empty matches anything.
struct RequestMatch {
    std::optional<uint8_t> requestType;
    std::optional<uint8_t> request;
    std::optional<uint16_t> value;
    std::optional<uint16_t> index;

    bool Matches(const UsbSetup& setup) const;
};

enum class ControlFaultKind {
    Stall,         // the request stalls
    ShortReply,    // an IN reply cut to `shortLength` bytes
    NoAnswer,      // never answered: the request stays pending until cancelled
    NotResponding, // no handshake at all
};

// How many times a fault fires before it is spent.
constexpr int kOnce = 1;
constexpr int kAlways = -1;

// One control request as the device saw it, with its answer.
struct ControlRecord {
    UsbSetup setup;
    Bytes out; // the OUT data stage
    UsbHandshake handshake;
    Bytes reply; // the IN data sent
};

class UsbSimDevice : public host::UsbDeviceModel {
public:
    UsbSimDevice(DescriptorSet descriptors, UsbSpeed speed);
    ~UsbSimDevice() override;

    // ---- host::UsbDeviceModel (called by the bus)
    UsbSpeed Speed() const override { return m_speed; }
    Bytes DeviceDescriptor() const override;
    Bytes ConfigurationDescriptor(uint8_t index) const override;
    std::optional<Bytes> StringDescriptor(uint8_t index, uint16_t language) const override;
    UsbReply Control(const UsbSetup& setup, std::span<const uint8_t> out) override;
    UsbHandshake SetConfiguration(uint8_t configurationValue) override;
    UsbHandshake SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) override;
    void ClearHalt(uint8_t endpointAddress) override;
    UsbHandshake IsoOut(uint8_t endpointAddress, UsbFrameTime when,
                        std::span<const uint8_t> bytes) override;
    UsbReply IsoIn(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength) override;
    UsbHandshake IsoInInto(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength,
                           Bytes& data) override;
    UsbReply InterruptIn(uint8_t endpointAddress, size_t maxLength) override;
    UsbHandshake InterruptOut(uint8_t endpointAddress, std::span<const uint8_t> bytes) override;
    void PortReset() override;
    void Attached(host::UsbDeviceLink* link) override;
    void Detached() override;

    // ---- descriptors and state, for tests
    const DescriptorSet& Descriptors() const { return m_descriptors; }
    // Strings can change while plugged (a chip string a test removes, for instance).
    void SetString(uint8_t index, const std::u16string& text);
    void RemoveString(uint8_t index);
    // A string descriptor sent exactly as given (one that lies about its length).
    void SetRawString(uint8_t index, Bytes descriptor);
    uint8_t Configuration() const;
    uint8_t AlternateSetting(uint8_t interfaceNumber) const;
    bool IsHalted(uint8_t endpointAddress) const;
    int PortResets() const;
    bool IsAttached() const;
    // Isochronous packets for an endpoint that no selected alternate setting has.
    int StrayPackets() const;
    // Isochronous packets on the endpoint that a packet or frame fault failed.
    uint64_t FailedPackets(uint8_t endpointAddress) const;
    std::vector<ControlRecord> ControlLog() const;
    // The requests of the log that match.
    std::vector<ControlRecord> ControlLog(const RequestMatch& match) const;
    void ClearControlLog();

    // ---- interrupt and bulk data
    // Queues one transfer's data on an IN endpoint and tells the bus it is there.
    void QueueInterruptData(uint8_t endpointAddress, Bytes data);
    size_t PendingInterruptData(uint8_t endpointAddress) const;

    // ---- fault injection
    void InjectControlFault(const RequestMatch& match, ControlFaultKind kind, int times = kOnce,
                            size_t shortLength = 0);
    void StallRequest(const RequestMatch& match, int times = kOnce) {
        InjectControlFault(match, ControlFaultKind::Stall, times);
    }
    void ShortReply(const RequestMatch& match, size_t length, int times = kOnce) {
        InjectControlFault(match, ControlFaultKind::ShortReply, times, length);
    }
    void NoAnswer(const RequestMatch& match, int times = kOnce) {
        InjectControlFault(match, ControlFaultKind::NoAnswer, times);
    }
    // The next `count` isochronous packets on the endpoint fail (per-packet status).
    void FailPackets(uint8_t endpointAddress, int count = 1,
                     UsbHandshake how = UsbHandshake::CrcError);
    // Every isochronous packet of the frames [first, first + count) fails: a transfer
    // that lies within them fails as a whole.
    void FailFrames(uint8_t endpointAddress, uint32_t firstFrame, uint32_t count,
                    UsbHandshake how = UsbHandshake::CrcError);
    // The next `count` interrupt or bulk transfers on the endpoint fail with `how`.
    void FailTransfers(uint8_t endpointAddress, int count = 1,
                       UsbHandshake how = UsbHandshake::NotResponding);
    void ClearFaults();
    // The device leaves the bus / the port reports `state`.
    void Unplug();
    void SetPortState(UsbPortState state);
    // The bus's current (micro)frame; {0, 0} while not attached.
    UsbFrameTime Now() const;

protected:
    // Class and vendor requests, with the lock held. The default stalls.
    virtual UsbReply OnClassOrVendor(const UsbSetup& setup, std::span<const uint8_t> out);
    // An isochronous packet on an endpoint of the selected alternate settings, with the
    // lock held and no fault injected. Defaults: OUT taken, IN answered with nothing. An
    // IN packet goes into `data`, which comes empty.
    virtual UsbHandshake OnIsoOut(uint8_t endpointAddress, UsbFrameTime when,
                                  std::span<const uint8_t> bytes);
    virtual UsbHandshake OnIsoIn(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength,
                                 Bytes& data);
    // An IN packet on an endpoint of the selected alternate settings that an injected
    // fault fails, with the lock held: a device that sends samples made the packet all the
    // same, and its samples are lost on the bus. The default has none to lose.
    virtual void OnIsoInLost(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength);
    // Interrupt or bulk OUT data, with the lock held. The default takes it.
    virtual UsbHandshake OnInterruptOut(uint8_t endpointAddress, std::span<const uint8_t> bytes);
    // State changes, with the lock held, after the change.
    virtual void OnConfigurationChanged(uint8_t configurationValue);
    virtual void OnInterfaceChanged(uint8_t interfaceNumber, uint8_t alternateSetting);
    virtual void OnPortReset();

    // For derived classes, with the lock held: the layout of the selected (or, when
    // none is selected, the first) configuration; queued interrupt data is announced
    // to the bus once the lock is released.
    const ConfigurationInfo& Layout() const { return m_layout; }
    uint8_t CurrentAlternateSetting(uint8_t interfaceNumber) const;
    // The endpoint's descriptor in the interface's selected alternate setting, or null.
    const EndpointInfo* ActiveEndpoint(uint8_t endpointAddress) const;
    // The selected alternate setting that holds the endpoint, or null.
    const AltSettingInfo* ActiveAltSettingOf(uint8_t endpointAddress) const;
    void QueueInterruptDataLocked(uint8_t endpointAddress, Bytes data);
    // Tells the bus about the data queued under the lock. Call without the lock, at the
    // end of every test-facing operation that may queue interrupt data.
    void FlushNotifications();

    mutable std::recursive_mutex m_lock;

private:
    struct ControlFault {
        RequestMatch match;
        ControlFaultKind kind;
        int remaining;
        size_t shortLength;
    };
    struct PacketFault {
        uint8_t endpoint;
        int remaining;  // for FailPackets / FailTransfers; -1 for a frame window
        uint32_t first; // frame window
        uint32_t count;
        UsbHandshake how;
    };

    UsbReply StandardRequestLocked(const UsbSetup& setup, std::span<const uint8_t> out);
    UsbReply GetDescriptorLocked(const UsbSetup& setup);
    UsbHandshake SetConfigurationLocked(uint8_t value);
    UsbHandshake SetInterfaceLocked(uint8_t interfaceNumber, uint8_t alternateSetting);
    std::optional<UsbHandshake> IsoFaultLocked(uint8_t endpointAddress, UsbFrameTime when);
    void Record(const UsbSetup& setup, std::span<const uint8_t> out, const UsbReply& reply);
    const Bytes* SelectedConfigurationBytes() const;

    DescriptorSet m_descriptors;
    UsbSpeed m_speed;
    ConfigurationInfo m_layout;
    uint8_t m_configuration = 0;
    std::vector<std::pair<uint8_t, uint8_t>> m_altSettings; // interface, alternate setting
    std::vector<uint8_t> m_halted;
    bool m_remoteWakeup = false;
    int m_portResets = 0;
    int m_strayPackets = 0;
    std::map<uint8_t, uint64_t> m_failedPackets; // by endpoint
    // Guards the link: held while calling it, so Detached waits for calls in flight.
    // Taken before m_lock when both are needed.
    mutable std::mutex m_linkLock;
    host::UsbDeviceLink* m_link = nullptr;
    std::vector<ControlFault> m_controlFaults;
    std::vector<PacketFault> m_packetFaults;
    std::vector<PacketFault> m_transferFaults;
    std::vector<std::pair<uint8_t, std::deque<Bytes>>> m_interruptData;
    std::vector<uint8_t> m_readyToAnnounce;
    std::deque<ControlRecord> m_log;
};

} // namespace sim
