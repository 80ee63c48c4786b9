// The control-entity parsers under libFuzzer: each input is an audio-control interface
// descriptor and what follows it, parsed into a HAL's entity list and released again,
// by the UAC2 parser when the interface says protocol 0x20 and by the UAC1 parser
// otherwise. The device below the HAL answers the entities' requests (jack lists, jack
// states, output types, GET_MEM and MEM, ranges, rates) with slices of the same input,
// so its replies are as hostile as its descriptors.
#include "FuzzTarget.h"

#include "../support/EntityListHal.h"
#include "../support/StubUsbDevice.h"

#include "framework/AudioHal.h"
#include "usb/IUsbDevice.h"
#include "usb/Uac1ControlParser.h"
#include "usb/UsbDeviceIds.h"
#include "usb/variants/uac2/Uac2ControlParser.h"
#include "usb/variants/uac2/Uac2Descriptors.h"

#include <algorithm>
#include <vector>

namespace {

// Answers every IN request with bytes of the input, from an offset that moves with each
// request; a request whose position lands on a zero byte stalls, so stalls are fuzzed
// too. OUT requests succeed.
class CFuzzUsbDevice : public StubUsbDevice {
public:
    explicit CFuzzUsbDevice(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB urb) override {
        auto& r = urb->UrbControlVendorClassRequest;
        if ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0) {
            return STATUS_SUCCESS;
        }
        if (m_bytes.empty()) {
            return STATUS_UNSUCCESSFUL;
        }
        size_t start = (m_requests++ * 7 + r.Value) % m_bytes.size();
        if (m_bytes[start] == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        // The first byte is a length as often as not: how much the device sends.
        size_t n = std::min<size_t>(
            {r.TransferBufferLength, m_bytes.size() - start, size_t(m_bytes[start]) * 8});
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(start), n,
                    static_cast<uint8_t*>(r.TransferBuffer));
        r.TransferBufferLength = static_cast<ULONG>(n);
        return STATUS_SUCCESS;
    }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_requests = 0;
};

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the input is a read past the allocation.
    std::vector<uint8_t> bytes(data, data + size);
    // The device's replies come from a copy the parser cannot rewrite.
    std::vector<uint8_t> replies(data, data + size);
    CFuzzUsbDevice device(replies);
    // The UAC1 HAL's entity list, newest first, one reference each, over the fuzzed device.
    CEntityListHal* hal = new (NonPagedPoolNx, 'zzuF') CEntityListHal(&device);
    if (hal == nullptr) {
        return;
    }
    hal->NonDelegatingAddRef();
    auto* control = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data());
    bool uac2 = bytes.size() >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
                control->bInterfaceProtocol == UAC_PROTOCOL_UAC2;
    if (NT_SUCCESS(hal->Initialize(nullptr, nullptr, nullptr, nullptr))) {
        if (uac2) {
            Uac2ParseControlEntities(control, static_cast<ULONG>(bytes.size()),
                                     static_cast<IAudioHal*>(hal), hal);
        } else {
            // The OEM headset's IDs, so its corrections run on every input too.
            Uac1ParseControlEntitiesOfDevice(control, static_cast<ULONG>(bytes.size()),
                                             USB_VID_OEM_HEADSET_A, USB_PID_OEM_HEADSET_A,
                                             static_cast<IAudioHal*>(hal), hal);
        }
    }
    hal->NonDelegatingRelease();
}
