// The stream parsers alone under libFuzzer: each input is a configuration as a device
// sends it; the control-entity parser fills a HAL's entity list from its first
// audio-control interface, then the stream parser builds the engines of its
// audio-streaming interfaces (formats, rates, terminal links, software mutes), and the
// HAL releases everything again. Thousands of inputs a second, where the whole start
// (fuzz_start, fuzz_generic_start) runs hundreds.
//
// Built twice: fuzz_stream_parser runs the UAC1 parsers against an entity-list HAL whose
// device stalls every request; fuzz_uac2_stream_parser (UAC2_STREAM_PARSER) runs the
// UAC2 HAL's own parsers, whose engines take their rates from the clock source the
// terminal names, against a device whose clocks answer as a well-behaved one does (44.1,
// 48 and 96 kHz, every alternate setting valid) and whose feature units answer plainly,
// so that what is fuzzed is the descriptors; fuzz_uac2_replies fuzzes the replies of a
// started device.
#include "FuzzTarget.h"

#include "../support/EntityListHal.h"
#include "../support/StubUsbDevice.h"

#include "usb/DescriptorWalker.h"
#include "usb/Uac1ControlParser.h"
#include "usb/Uac1StreamParser.h"
#include "usb/variants/uac2/Uac2Descriptors.h"
#include "usb/variants/uac2/Uac2Terminal.h"
#include "usb/variants/uac2/UsbHalUac2.h"

#include <algorithm>
#include <vector>

namespace {

ULONG Remaining(const std::vector<uint8_t>& bytes, PUSB_INTERFACE_DESCRIPTOR at) {
    return ULONG(bytes.size() - size_t(reinterpret_cast<const uint8_t*>(at) - bytes.data()));
}

// The configuration's first audio-control and audio-streaming interfaces (protocol as
// given, any when negative), or null.
PUSB_INTERFACE_DESCRIPTOR FindAudioInterface(std::vector<uint8_t>& bytes, int subclass,
                                             int protocol) {
    return UsbFindInterfaceDescriptor(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()),
                                      ULONG(bytes.size()), -1, -1, 1, subclass, protocol);
}

#if defined(UAC2_STREAM_PARSER)

// The device below the UAC2 HAL, answering as a well-behaved one: a clock's RANGE of
// sampling frequencies is three discrete rates and its CUR 48 kHz (and valid), a clock
// selector's CUR its first input, an
// interface's valid alternate settings are all of them, a feature unit's RANGE is one
// subrange of -100 to 0 dB in 1 dB steps and its CUR 0; everything else stalls.
class ClockDevice : public StubUsbDevice {
public:
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB urb) override {
        auto& r = urb->UrbControlVendorClassRequest;
        if ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0) {
            return STATUS_SUCCESS;
        }
        UCHAR selector = UCHAR(r.Value >> 8);
        bool toInterface = (r.Index >> 8) == 0;
        std::vector<uint8_t> reply;
        if (r.Request == UAC2_REQUEST_RANGE && selector == 1) {
            const ULONG rates[] = {44100, 48000, 96000};
            reply = {uint8_t(std::size(rates)), 0};
            for (ULONG rate : rates) {
                for (ULONG value : {rate, rate, ULONG(0)}) {
                    for (int shift = 0; shift < 32; shift += 8) {
                        reply.push_back(uint8_t(value >> shift));
                    }
                }
            }
        } else if (r.Request == UAC2_REQUEST_RANGE) {
            reply = {1, 0, 0x00, 0x9C, 0x00, 0x00, 0x00, 0x01};
        } else if (r.Request == UAC2_REQUEST_CUR && toInterface && selector == 2) {
            reply = {4, 0xFF, 0xFF, 0xFF, 0xFF};
        } else if (r.Request == UAC2_REQUEST_CUR && selector == 1 && r.TransferBufferLength == 4) {
            reply = {0x80, 0xBB, 0, 0}; // 48000
        } else if (r.Request == UAC2_REQUEST_CUR && selector <= 2 && r.TransferBufferLength == 1) {
            reply = {1}; // a valid clock, a clock selector's first input
        } else if (r.Request == UAC2_REQUEST_CUR) {
            reply.assign(r.TransferBufferLength, 0);
        } else {
            return STATUS_UNSUCCESSFUL;
        }
        size_t n = std::min<size_t>(reply.size(), r.TransferBufferLength);
        std::copy_n(reply.begin(), n, static_cast<uint8_t*>(r.TransferBuffer));
        r.TransferBufferLength = ULONG(n);
        return STATUS_SUCCESS;
    }
};

// The UAC2 HAL over that device; the bench runs its own control-entity and stream
// parsers on the input after its initialisation, as the UAC1 target runs the UAC1
// parsers on an initialised entity-list HAL.
class CParserUac2Hal : public CUsbHalUac2 {
public:
    explicit CParserUac2Hal(IUsbDevice* device) : CUsbHalUac2(nullptr, 0, 0), m_device(device) {}

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualGUID(iid, IID_IUsbDevice)) {
            m_device->AddRef();
            *object = m_device;
            return STATUS_SUCCESS;
        }
        return CUsbHalUac2::NonDelegatingQueryInterface(iid, object);
    }
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override { return STATUS_SUCCESS; }

private:
    IUsbDevice* m_device;
};

#endif

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    // An exact-size copy, so that a read past the input is a read past the allocation.
    std::vector<uint8_t> bytes(data, data + size);
#if defined(UAC2_STREAM_PARSER)
    ClockDevice device;
    CParserUac2Hal* hal = new (NonPagedPoolNx, 'zzuF') CParserUac2Hal(&device);
    if (hal == nullptr) {
        return;
    }
    hal->NonDelegatingAddRef();
    PUSB_INTERFACE_DESCRIPTOR control = FindAudioInterface(bytes, 1, UAC_PROTOCOL_UAC2);
    // As in a start: the streams only after every control entity was taken.
    if (NT_SUCCESS(hal->Initialize(nullptr, nullptr, nullptr, nullptr)) && control != nullptr &&
        NT_SUCCESS(hal->ParseControlEntities(control, Remaining(bytes, control)))) {
        PUSB_INTERFACE_DESCRIPTOR streaming = FindAudioInterface(bytes, 2, UAC_PROTOCOL_UAC2);
        if (streaming != nullptr) {
            hal->ParseStreams(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()),
                              streaming, Remaining(bytes, streaming));
        }
    }
    hal->NonDelegatingRelease();
#else
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    StubUsbDevice device;
    CEntityListHal* hal = new (NonPagedPoolNx, 'zzuF') CEntityListHal(&device);
    if (hal == nullptr) {
        return;
    }
    hal->NonDelegatingAddRef();
    if (NT_SUCCESS(hal->Initialize(nullptr, nullptr, nullptr, nullptr))) {
        PUSB_INTERFACE_DESCRIPTOR control = FindAudioInterface(bytes, 1, -1);
        if (control != nullptr) {
            Uac1ParseControlEntities(control, Remaining(bytes, control),
                                     static_cast<IAudioHal*>(hal), hal);
        }
        PUSB_INTERFACE_DESCRIPTOR streaming = FindAudioInterface(bytes, 2, -1);
        if (streaming != nullptr) {
            Uac1ParseStreams(configuration, streaming, Remaining(bytes, streaming),
                             static_cast<IAudioHal*>(hal), hal);
        }
    }
    hal->NonDelegatingRelease();
#endif
}
