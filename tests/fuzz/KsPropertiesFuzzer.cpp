// KS property requests under libFuzzer: each input starts the driver on the simulated
// headset and sends a run of IOCTL_KS_PROPERTY requests, from a user process, to its
// filters (GlobalTopo and the wave filters), their pins and their nodes, and to an open
// render pin of HeadSetOut00Wave: the property set, id, flags, target, instance data
// and value bytes all come from the input, and the request block may be cut short.
// Buffers are exactly as long as the request says, so a read or write past them is a
// sanitizer report. The host also fails the input on a verifier report or pool left
// behind.
//
// Input: one record per request, its fields in this order:
//   receiver (byte, modulo the filters found plus the pin), set (byte: one of the sets
//   the driver or PortCls handle, or 16 bytes of GUID from the input), id (byte, modulo
//   64), flags (byte: GET, SET, BASICSUPPORT, or a ULONG from the input), target (byte:
//   bits 0-1 filter, pin or node; the next byte its id, 0xFF for a ULONG from the
//   input), instance length (byte, modulo 32) and bytes, value length (16 bits, modulo
//   1024) and, for a set, its bytes, and a byte whose non-zero value cuts the request
//   block to that many bytes.
#include "DriverBench.h"
#include "FuzzTarget.h"

#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostIo.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "sim/BrandedHeadset.h"

#include <ksmedia.h>

#include <algorithm>
#include <functional>

namespace {

const GUID* const kSets[] = {
    &KSPROPSETID_Pin,
    &KSPROPSETID_Topology,
    &KSPROPSETID_General,
    &KSPROPSETID_Connection,
    &KSPROPSETID_Audio,
    &KSPROPSETID_Jack,
    &KSPROPSETID_PrivateDriver,
    &KSPROPSETID_NodeFunction,
    &KSPROPSETID_PinFeatureCaps,
    &KSPROPSETID_OutputTypeSelect,
    &KSPROPSETID_EffectParameters,
    &KSPROPSETID_ParameterBlock,
    &KSPROPSETID_VendorControl,
    &KSPROPSETID_Stream,
};
constexpr size_t kSetCount = sizeof(kSets) / sizeof(kSets[0]);

const ULONG kFlags[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
constexpr size_t kFlagCount = sizeof(kFlags) / sizeof(kFlags[0]);

// Sends one request block and value buffer to a filter or the pin.
using Receiver = std::function<void(void* in, ULONG inLength, void* out, ULONG outLength)>;

void SendProperties(fuzz::Reader& reader) {
    host::KsClient client;
    std::vector<std::unique_ptr<host::KsFilter>> filters;
    std::vector<Receiver> receivers;
    for (const host::KsFilterEntry& entry : client.Filters()) {
        auto opened = client.Open(entry);
        if (opened.ok()) {
            host::KsFilter* filter = opened.value.get();
            filters.push_back(std::move(opened.value));
            receivers.push_back([filter](void* in, ULONG inLength, void* out, ULONG outLength) {
                filter->Transport().DeviceIoControl(IOCTL_KS_PROPERTY, in, inLength, out,
                                                    outLength);
            });
        }
    }
    std::unique_ptr<host::KsPin> pin;
    for (const auto& filter : filters) {
        if (filter->Name() == "HeadSetOut00Wave") {
            auto opened =
                host::KsPin::Open(client, *filter, 0, host::WaveFormatExtensible(2, 48000, 16));
            if (opened.ok()) {
                pin = std::move(opened.value);
            }
        }
    }
    if (pin != nullptr) {
        receivers.push_back([&](void* in, ULONG inLength, void* out, ULONG outLength) {
            client.Process().DeviceIoControl(pin->Handle(), IOCTL_KS_PROPERTY, in, inLength, out,
                                             outLength);
        });
    }
    if (receivers.empty()) {
        return;
    }
    for (int request = 0; request < 48 && reader.More(); ++request) {
        const Receiver& receiver = receivers[reader.Byte() % receivers.size()];
        GUID set{};
        size_t setChoice = reader.Byte() % (kSetCount + 1);
        if (setChoice < kSetCount) {
            set = *kSets[setChoice];
        } else {
            std::vector<uint8_t> bytes = reader.Bytes(sizeof(GUID));
            std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(&set));
        }
        ULONG id = reader.Byte() % 64;
        size_t flagChoice = reader.Byte() % (kFlagCount + 1);
        ULONG flags = flagChoice < kFlagCount ? kFlags[flagChoice] : reader.Long();
        uint8_t targetChoice = reader.Byte();
        ULONG targetId = reader.Byte();
        if (targetId == 0xFF) {
            targetId = reader.Long();
        }
        host::KsTarget target = (targetChoice & 3) == 1   ? host::KsTarget::Pin(targetId)
                                : (targetChoice & 3) == 2 ? host::KsTarget::Node(targetId)
                                                          : host::KsTarget::Filter();
        std::vector<uint8_t> instance = reader.Bytes(reader.Byte() % 32);
        std::vector<uint8_t> block = host::BuildPropertyRequest(set, id, flags, target, instance);
        size_t valueLength = reader.Word() % 1024;
        std::vector<uint8_t> value(valueLength);
        if ((flags & KSPROPERTY_TYPE_SET) != 0) {
            std::vector<uint8_t> given = reader.Bytes(valueLength);
            std::copy(given.begin(), given.end(), value.begin());
        }
        uint8_t cut = reader.Byte();
        if (cut != 0 && cut < block.size()) {
            block.resize(cut);
        }
        // Exact-size copies, so that a read past either buffer leaves its allocation.
        std::unique_ptr<uint8_t[]> in(new uint8_t[block.size()]);
        std::copy(block.begin(), block.end(), in.get());
        std::unique_ptr<uint8_t[]> out(valueLength != 0 ? new uint8_t[valueLength] : nullptr);
        std::copy(value.begin(), value.end(), out.get());
        receiver(in.get(), ULONG(block.size()), out.get(), ULONG(valueLength));
    }
}

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader reader(data, size);
    fuzz::RunDriverOn(std::make_shared<sim::BrandedHeadset>(),
                      [&](host::UsbBus&, host::UsbPort*) { SendProperties(reader); });
}
