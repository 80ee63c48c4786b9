// What the host USB bus asks of a plugged device. A model is the device's side of
// the wire: it answers control transfers, takes and gives isochronous packets and
// holds interrupt or bulk data until the host polls for it. The bus turns every
// answer into the platform's URB and IRP statuses. Host-only.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace host {

enum class UsbSpeed { Low, Full, High };

// How the device answered one transaction.
enum class UsbHandshake {
    Ack,           // done; for IN, with the data given (fewer bytes than asked: a short reply)
    Nak,           // interrupt/bulk only: nothing yet; the bus keeps the transfer and polls
                   // again when the model calls UsbDeviceLink::DataReady for the endpoint
    Stall,         // USBD_STATUS_STALL_PID, the endpoint halts
    NotResponding, // USBD_STATUS_DEV_NOT_RESPONDING (no handshake, retries exhausted)
    CrcError,      // USBD_STATUS_CRC (damaged packet); for isochronous, that packet only
    Hold,          // control only: never answers; the request stays pending until cancelled
};

// The eight bytes of a control transfer's setup stage.
struct UsbSetup {
    uint8_t requestType; // bmRequestType: bit 7 direction, bits 6..5 type, 4..0 recipient
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;

    // Type() and Recipient() answer these.
    static constexpr uint8_t kTypeStandard = 0;
    static constexpr uint8_t kTypeClass = 1;
    static constexpr uint8_t kTypeVendor = 2;
    static constexpr uint8_t kRecipientDevice = 0;
    static constexpr uint8_t kRecipientInterface = 1;
    static constexpr uint8_t kRecipientEndpoint = 2;
    static constexpr uint8_t kRecipientOther = 3;

    bool In() const { return (requestType & 0x80) != 0; }
    uint8_t Type() const { return (requestType >> 5) & 3; }
    uint8_t Recipient() const { return requestType & 0x1F; }
};

struct UsbReply {
    UsbHandshake handshake = UsbHandshake::Ack;
    std::vector<uint8_t> data; // IN replies; the bus keeps at most the length asked for

    static UsbReply Ack(std::vector<uint8_t> bytes = {}) {
        return {UsbHandshake::Ack, std::move(bytes)};
    }
    static UsbReply Stall() { return {UsbHandshake::Stall, {}}; }
    static UsbReply Nak() { return {UsbHandshake::Nak, {}}; }
    static UsbReply With(UsbHandshake h) { return {h, {}}; }
};

// A bus time: the 1 ms frame and, at high speed, the 125 us microframe in it (0..7).
struct UsbFrameTime {
    uint32_t frame;
    uint8_t microframe;
};

// What the port reports (IOCTL_INTERNAL_USB_GET_PORT_STATUS).
enum class UsbPortState {
    Enabled,      // USBD_PORT_CONNECTED | USBD_PORT_ENABLED
    Disabled,     // USBD_PORT_CONNECTED only
    NotConnected, // neither bit
    NoSuchDevice, // the request itself fails with STATUS_NO_SUCH_DEVICE
};

// The bus's side of a plugged model, handed to UsbDeviceModel::Attached. Calls may
// come from any host thread, also from inside a model callback; they only queue
// work for the bus and return at once.
class UsbDeviceLink {
public:
    virtual ~UsbDeviceLink() = default;
    // The endpoint (address with direction bit) has interrupt or bulk data, or room
    // for OUT data: the bus polls it again for the transfers it holds.
    virtual void DataReady(uint8_t endpointAddress) = 0;
    virtual void SetPortState(UsbPortState state) = 0;
    // The device leaves the bus (an unplug the device decides, as fault injection).
    virtual void Unplug() = 0;
    virtual UsbFrameTime Now() const = 0;
};

// A device on the host bus. The bus calls it from its frame DPC (DISPATCH_LEVEL) or
// from the thread that sent a port or pipe request, one call at a time per device:
// with the port's lock held, so the model must not block and reaches the bus only
// through its UsbDeviceLink, whose calls just queue work.
class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    virtual UsbSpeed Speed() const = 0;

    // Descriptor bytes exactly as the device sends them (hostile sets allowed). The
    // bus reads them at plug time for the node's IDs and to learn endpoints; the
    // GET_DESCRIPTOR requests of the driver go through Control and the default
    // StandardRequest answers them from here.
    virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
    virtual std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) const = 0; // empty: none
    // String descriptor `index` (0: the language list) for `language`; nothing: stall.
    virtual std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index,
                                                                 uint16_t language) const = 0;

    // Every control transfer on the default pipe. `out` holds the data stage of an
    // OUT request. The default sends standard requests to StandardRequest and the
    // rest to ClassOrVendorRequest; override to inject faults, then call it.
    virtual UsbReply Control(const UsbSetup& setup, std::span<const uint8_t> out) {
        return setup.Type() == 0 ? StandardRequest(setup, out) : ClassOrVendorRequest(setup, out);
    }
    // Class and vendor requests to the device, an interface, an endpoint or other.
    virtual UsbReply ClassOrVendorRequest(const UsbSetup&, std::span<const uint8_t>) {
        return UsbReply::Stall();
    }
    // The bus sends SET_CONFIGURATION and SET_INTERFACE when the driver selects a
    // configuration or an interface (and again after a port reset). Stall refuses.
    virtual UsbHandshake SetConfiguration(uint8_t /*configurationValue*/) {
        return UsbHandshake::Ack;
    }
    virtual UsbHandshake SetInterface(uint8_t /*interfaceNumber*/, uint8_t /*alternateSetting*/) {
        return UsbHandshake::Ack;
    }
    // CLEAR_FEATURE(ENDPOINT_HALT) from a pipe reset.
    virtual void ClearHalt(uint8_t /*endpointAddress*/) {}

    // One isochronous OUT packet at its (micro)frame. Ack keeps it; CrcError fails it.
    virtual UsbHandshake IsoOut(uint8_t /*endpointAddress*/, UsbFrameTime /*when*/,
                                std::span<const uint8_t> /*bytes*/) {
        return UsbHandshake::Ack;
    }
    // One isochronous IN packet at its (micro)frame, at most `maxLength` bytes wanted.
    // Ack with the bytes (possibly none); CrcError fails the packet.
    virtual UsbReply IsoIn(uint8_t /*endpointAddress*/, UsbFrameTime /*when*/,
                           size_t /*maxLength*/) {
        return UsbReply::Ack();
    }
    // The same packet written into `data`, which the bus hands over empty and keeps from
    // one packet to the next (a stream's thousands a second then need no new buffer
    // each); the handshake is returned. This is what the bus calls: the default answers
    // from IsoIn, and a model that streams overrides this one and makes IsoIn call it.
    virtual UsbHandshake IsoInInto(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength,
                                   std::vector<uint8_t>& data) {
        UsbReply reply = IsoIn(endpointAddress, when, maxLength);
        data = std::move(reply.data);
        return reply.handshake;
    }
    // Interrupt or bulk IN: data for a transfer of at most `maxLength` bytes, or Nak
    // when there is none yet (the bus then waits for DataReady).
    virtual UsbReply InterruptIn(uint8_t /*endpointAddress*/, size_t /*maxLength*/) {
        return UsbReply::Nak();
    }
    // Interrupt or bulk OUT: Ack takes the bytes, Nak holds the transfer.
    virtual UsbHandshake InterruptOut(uint8_t /*endpointAddress*/,
                                      std::span<const uint8_t> /*bytes*/) {
        return UsbHandshake::Ack;
    }

    // The port was reset (IOCTL_INTERNAL_USB_RESET_PORT): the device is back in its
    // default state; the bus restores the configuration and interfaces next.
    virtual void PortReset() {}
    // Plugged into the bus (also after a port cycle, with a new link) and removed
    // from it. The link is valid until Detached returns.
    virtual void Attached(UsbDeviceLink* /*link*/) {}
    virtual void Detached() {}

    // Answers GET_DESCRIPTOR (device, configuration, string), SET_CONFIGURATION,
    // SET_INTERFACE, GET_STATUS and CLEAR_FEATURE(ENDPOINT_HALT) from the methods above.
    // GET_CONFIGURATION and GET_INTERFACE answer what the last accepted SET_* chose.
    UsbReply StandardRequest(const UsbSetup& setup, std::span<const uint8_t> out);

private:
    uint8_t m_configuration = 0;
    uint8_t m_alternate[256] = {};
};

} // namespace host
