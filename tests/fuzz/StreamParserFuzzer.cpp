// The UAC1 stream parser alone under libFuzzer: each input is a configuration as a
// device sends it; the control-entity parser fills a HAL's entity list from its first
// audio-control interface, then the stream parser builds the engines of its
// audio-streaming interfaces (formats, rates, terminal links, software mutes), and the
// HAL releases everything again. Thousands of inputs a second, where the whole start
// (fuzz_start) runs hundreds. The device below stalls every request.
#include "FuzzTarget.h"

#include "../support/EntityListHal.h"
#include "../support/StubUsbDevice.h"

#include "usb/DescriptorWalker.h"
#include "usb/Uac1ControlParser.h"
#include "usb/Uac1StreamParser.h"

#include <vector>

namespace {

ULONG Remaining(const std::vector<uint8_t>& bytes, PUSB_INTERFACE_DESCRIPTOR at) {
    return ULONG(bytes.size() - size_t(reinterpret_cast<const uint8_t*>(at) - bytes.data()));
}

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    // An exact-size copy, so that a read past the input is a read past the allocation.
    std::vector<uint8_t> bytes(data, data + size);
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    StubUsbDevice device;
    CEntityListHal* hal = new (NonPagedPoolNx, 'zzuF') CEntityListHal(&device);
    if (hal == nullptr) {
        return;
    }
    hal->NonDelegatingAddRef();
    if (NT_SUCCESS(hal->Initialize(nullptr, nullptr, nullptr, nullptr))) {
        PUSB_INTERFACE_DESCRIPTOR control =
            UsbFindInterfaceDescriptor(configuration, ULONG(size), -1, -1, 1, 1, -1);
        if (control != nullptr) {
            Uac1ParseControlEntities(control, Remaining(bytes, control),
                                     static_cast<IAudioHal*>(hal), hal);
        }
        PUSB_INTERFACE_DESCRIPTOR streaming =
            UsbFindInterfaceDescriptor(configuration, ULONG(size), -1, -1, 1, 2, -1);
        if (streaming != nullptr) {
            Uac1ParseStreams(configuration, streaming, Remaining(bytes, streaming),
                             static_cast<IAudioHal*>(hal), hal);
        }
    }
    hal->NonDelegatingRelease();
}
