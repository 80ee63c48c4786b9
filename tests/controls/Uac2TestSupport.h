// What the UAC2 entity suites share: descriptor builders in the UAC2 layouts, parameter
// blocks of RANGE replies, and a fake device that answers a RANGE request it has no
// reply for with one sane subrange of the width asked for (so units can create their
// level controls), while MEM without a reply stalls.
#pragma once
#include "ControlTestSupport.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace controls_test {

// A feature unit: bUnitID, bSourceID, one four-byte bmaControls per channel (master
// first), iFeature.
inline Bytes Uac2FeatureUnit(uint8_t id, uint8_t source, const std::vector<uint32_t>& controls) {
    Bytes unit = {0, 0x24, 0x06, id, source};
    for (uint32_t bitmap : controls) {
        Bytes bytes = LongBytes(LONG(bitmap));
        unit.insert(unit.end(), bytes.begin(), bytes.end());
    }
    unit.push_back(0);
    unit[0] = uint8_t(unit.size());
    return unit;
}

inline Bytes Uac2InputTerminal(uint8_t id, uint16_t type, uint8_t clock, uint16_t controls) {
    return {17, 0x24, 0x02, id, uint8_t(type),     uint8_t(type >> 8),     0, clock, 2, 3,
            0,  0,    0,    0,  uint8_t(controls), uint8_t(controls >> 8), 0};
}

inline Bytes Uac2OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t clock,
                                uint16_t controls) {
    return {12,
            0x24,
            0x03,
            id,
            uint8_t(type),
            uint8_t(type >> 8),
            0,
            source,
            clock,
            uint8_t(controls),
            uint8_t(controls >> 8),
            0};
}

inline Bytes Uac2ClockSource(uint8_t id) {
    return {8, 0x24, 0x0A, id, 0x03, 0x07, 0, 0};
}

// A RANGE block of subranges of `width` bytes per field: wNumSubRanges (`announced`,
// else the number given), then minimum, maximum and resolution of each.
struct Subrange {
    int32_t minimum, maximum, resolution;
};
inline Bytes RangeBlock(uint8_t width, std::initializer_list<Subrange> subranges,
                        int announced = -1) {
    uint16_t count = announced >= 0 ? uint16_t(announced) : uint16_t(subranges.size());
    Bytes block = {uint8_t(count), uint8_t(count >> 8)};
    for (const Subrange& s : subranges) {
        for (int32_t field : {s.minimum, s.maximum, s.resolution}) {
            for (uint8_t i = 0; i < width; ++i) {
                block.push_back(uint8_t(uint32_t(field) >> (8 * i)));
            }
        }
    }
    return block;
}

// Discrete sample rates as the sampling-frequency control's RANGE gives them.
inline Bytes DiscreteRates(std::initializer_list<uint32_t> rates) {
    Bytes block = {uint8_t(rates.size()), uint8_t(rates.size() >> 8)};
    for (uint32_t rate : rates) {
        for (uint32_t field : {rate, rate, 0u}) {
            Bytes bytes = LongBytes(LONG(field));
            block.insert(block.end(), bytes.begin(), bytes.end());
        }
    }
    return block;
}

// The maker's vendor block of a UAC2 feature unit: 16 bytes, the length, the bitmaps.
inline Bytes Uac2VendorBlock(std::initializer_list<uint32_t> bitmaps, int length = -1) {
    Bytes block(16, 0);
    uint16_t total = length >= 0 ? uint16_t(length) : uint16_t(18 + 4 * bitmaps.size());
    block.push_back(uint8_t(total));
    block.push_back(uint8_t(total >> 8));
    for (uint32_t bitmap : bitmaps) {
        Bytes bytes = LongBytes(LONG(bitmap));
        block.insert(block.end(), bytes.begin(), bytes.end());
    }
    return block;
}

// The type codes of the HAL's objects, in list order (their ids).
inline std::vector<ULONG> HalObjectTypes(CAudioHal* hal) {
    std::vector<ULONG> types;
    for (ULONG i = 0; i < hal->GetObjectCount(); ++i) {
        IUacObject* object = nullptr;
        if (NT_SUCCESS(hal->GetObject(i, &object))) {
            types.push_back(object->GetType());
        }
    }
    return types;
}

class Uac2FakeDevice : public FakeUsbDevice {
public:
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB urb) override {
        auto& r = urb->UrbControlVendorClassRequest;
        bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        if (in && r.Request == 0x02 && replies.find({r.Request, r.Value}) == replies.end()) {
            // -12 to +12 dB in 1 dB steps for a tone byte, -60 to 0 dB for a level word.
            Bytes range = r.TransferBufferLength == 5 ? RangeBlock(1, {{-48, 48, 4}})
                                                      : RangeBlock(2, {{-60 * 256, 0, 256}});
            replies[{r.Request, r.Value}] = range;
            NTSTATUS status = FakeUsbDevice::SubmitUrbSync(urb);
            replies.erase({r.Request, r.Value});
            return status;
        }
        if (in && r.Request == 0x03 && replies.find({r.Request, r.Value}) == replies.end()) {
            sent.push_back({r.Hdr.Function, in, r.Request, r.Value, r.Index, {}});
            return STATUS_UNSUCCESSFUL;
        }
        return FakeUsbDevice::SubmitUrbSync(urb);
    }
};

} // namespace controls_test
