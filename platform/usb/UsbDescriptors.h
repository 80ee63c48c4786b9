// A bounded walk over descriptor bytes, shared by the USBD library and the bus.
// Host-internal. A descriptor whose bLength is below 2 or runs past the end ends
// the walk: nothing after it is trusted.
#pragma once
#include <usbspec.h>

#include <cstddef>
#include <cstdint>

namespace host::usb {

class DescriptorWalk {
public:
    DescriptorWalk(const uint8_t* begin, size_t length)
        : m_begin(begin), m_end(begin != nullptr ? begin + length : begin) {}

    // The next whole descriptor at or after `from` (a position inside the bytes),
    // or null at the end or at a malformed descriptor.
    const USB_COMMON_DESCRIPTOR* At(const uint8_t* from) const {
        // Sizes are compared as counts of what is left: pointer arithmetic past the
        // end (or on a null, empty buffer) is itself undefined.
        if (from == nullptr || from < m_begin || from > m_end ||
            size_t(m_end - from) < sizeof(USB_COMMON_DESCRIPTOR)) {
            return nullptr;
        }
        auto* d = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(from);
        if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || size_t(m_end - from) < d->bLength) {
            return nullptr;
        }
        return d;
    }
    const USB_COMMON_DESCRIPTOR* Next(const USB_COMMON_DESCRIPTOR* d) const {
        return At(reinterpret_cast<const uint8_t*>(d) + d->bLength);
    }
    // Whether `p` lies on a descriptor boundary the walk from the start reaches.
    bool IsBoundary(const uint8_t* p) const {
        for (auto* d = At(m_begin); d; d = Next(d)) {
            if (reinterpret_cast<const uint8_t*>(d) == p) {
                return true;
            }
        }
        return false;
    }
    const uint8_t* Begin() const { return m_begin; }
    const uint8_t* End() const { return m_end; }

private:
    const uint8_t* m_begin;
    const uint8_t* m_end;
};

// A full interface or endpoint descriptor: the walk only promises two bytes.
inline const USB_INTERFACE_DESCRIPTOR* AsInterface(const USB_COMMON_DESCRIPTOR* d) {
    return d && d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
                   d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)
               ? reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d)
               : nullptr;
}
inline const USB_ENDPOINT_DESCRIPTOR* AsEndpoint(const USB_COMMON_DESCRIPTOR* d) {
    return d && d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   d->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR)
               ? reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(d)
               : nullptr;
}

// The walk over a configuration descriptor: bounded by its wTotalLength.
inline DescriptorWalk ConfigurationWalk(const USB_CONFIGURATION_DESCRIPTOR* c) {
    return DescriptorWalk(reinterpret_cast<const uint8_t*>(c), c->wTotalLength);
}

} // namespace host::usb
