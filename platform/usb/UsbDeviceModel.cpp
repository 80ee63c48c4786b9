// The standard requests every device answers the same way, from its descriptors.
#include "usb/host/UsbDeviceModel.h"

#include <usbspec.h>

namespace host {

UsbReply UsbDeviceModel::StandardRequest(const UsbSetup& setup, std::span<const uint8_t> out) {
    (void)out;
    // The low byte of wValue carries the descriptor index for GET_DESCRIPTOR, the configuration
    // value for SET_CONFIGURATION and the alternate setting for SET_INTERFACE; the descriptor type
    // sits in the high byte.
    const uint8_t low = uint8_t(setup.value & 0xFF);
    switch (setup.request) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        // GET_DESCRIPTOR is only answered in the IN direction; an OUT one stalls.
        if (!setup.In()) {
            return UsbReply::Stall();
        }
        std::vector<uint8_t> bytes;
        switch (setup.value >> 8) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            bytes = DeviceDescriptor();
            break;
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            bytes = ConfigurationDescriptor(low);
            break;
        case USB_STRING_DESCRIPTOR_TYPE: {
            // wIndex goes along with the string index; a nullopt answer stalls the request.
            std::optional<std::vector<uint8_t>> text = StringDescriptor(low, setup.index);
            if (!text) {
                return UsbReply::Stall();
            }
            bytes = std::move(*text);
            break;
        }
        default:
            return UsbReply::Stall();
        }
        // An empty device or configuration descriptor stalls rather than acking zero bytes.
        if (bytes.empty()) {
            return UsbReply::Stall();
        }
        return UsbReply::Ack(std::move(bytes));
    }
    case USB_REQUEST_SET_CONFIGURATION: {
        UsbHandshake h = SetConfiguration(low);
        // Recorded state changes only when the model acks; a new configuration puts every recorded
        // alternate back to 0.
        if (h == UsbHandshake::Ack) {
            m_configuration = low;
            for (uint8_t& alternate : m_alternate) {
                alternate = 0;
            }
        }
        return UsbReply::With(h);
    }
    case USB_REQUEST_SET_INTERFACE: {
        UsbHandshake h = SetInterface(uint8_t(setup.index & 0xFF), low);
        if (h == UsbHandshake::Ack) {
            m_alternate[setup.index & 0xFF] = low;
        }
        return UsbReply::With(h);
    }
    case USB_REQUEST_GET_CONFIGURATION:
        // GET_CONFIGURATION and GET_INTERFACE answer from the recorded state without asking the
        // model.
        return UsbReply::Ack({m_configuration});
    case USB_REQUEST_GET_INTERFACE:
        return UsbReply::Ack({m_alternate[setup.index & 0xFF]});
    case USB_REQUEST_GET_STATUS:
        return UsbReply::Ack({0, 0});
    case USB_REQUEST_CLEAR_FEATURE:
        // Only ENDPOINT_HALT on an endpoint reaches ClearHalt; every other CLEAR_FEATURE, like
        // SET_FEATURE, is acked with no effect.
        if (setup.Recipient() == BMREQUEST_TO_ENDPOINT &&
            setup.value == USB_FEATURE_ENDPOINT_STALL) {
            ClearHalt(uint8_t(setup.index & 0xFF));
        }
        return UsbReply::Ack();
    case USB_REQUEST_SET_FEATURE:
        return UsbReply::Ack();
    default:
        return UsbReply::Stall();
    }
}

} // namespace host
