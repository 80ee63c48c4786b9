// KS property requests under libFuzzer: on the driver started on the simulated headset
// (kept from one input to the next, see KeptDevice.h) each input sends a run of
// IOCTL_KS_PROPERTY requests, from a user process, to its filters (GlobalTopo and the
// wave filters), their pins and their nodes, and to an open render pin of
// HeadSetOut00Wave: the property set, id, flags, target, instance data and value bytes
// all come from the input, and the request block may be cut short. Buffers are exactly
// as long as the request says, so a read past them is a sanitizer report; the host also
// fails the input on a verifier report (a reply longer than what its handler wrote among
// them) or pool left behind.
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
#include "KeptDevice.h"

#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostIo.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "sim/BrandedHeadset.h"

#include <ksmedia.h>

#include <algorithm>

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

// Every filter open, and a render pin of HeadSetOut00Wave, kept from one input to the
// next: the receivers of the requests.
class FilterSession : public fuzz::FilterHandles {
public:
    FilterSession() {
        for (size_t f = 0; f < FilterCount(); ++f) {
            if (Filter(f).Name() == "HeadSetOut00Wave") {
                auto opened = host::KsPin::Open(Client(), Filter(f), 0,
                                                host::WaveFormatExtensible(2, 48000, 16));
                if (opened.ok()) {
                    m_pin = std::move(opened.value);
                }
            }
        }
    }

    size_t ReceiverCount() const { return FilterCount() + (m_pin != nullptr ? 1 : 0); }
    bool IsPin(size_t receiver) const { return receiver == FilterCount(); }

    // Sends one request block and value buffer to a filter or the pin.
    host::KsIoStatus Send(size_t receiver, void* in, ULONG inLength, void* out, ULONG outLength) {
        if (IsPin(receiver)) {
            host::IoctlResult result = Client().Process().DeviceIoControl(
                m_pin->Handle(), IOCTL_KS_PROPERTY, in, inLength, out, outLength);
            return {result.status, ULONG(result.information)};
        }
        return Filter(receiver).Transport().DeviceIoControl(IOCTL_KS_PROPERTY, in, inLength, out,
                                                            outLength);
    }

    // Before a set request on a filter: what a GET of the same property answers, once per
    // property and instance in an input, so that the set can be undone.
    void RememberBeforeSet(size_t receiver, const std::vector<uint8_t>& block, ULONG valueLength) {
        if (IsPin(receiver) || block.size() < sizeof(KSPROPERTY) || valueLength == 0) {
            return;
        }
        std::vector<uint8_t> get = block;
        auto* property = reinterpret_cast<KSPROPERTY*>(get.data());
        property->Flags = (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) | KSPROPERTY_TYPE_GET;
        for (const UndoEntry& undo : m_undo) {
            if (undo.receiver == receiver && undo.request == get) {
                return;
            }
        }
        std::vector<uint8_t> value(valueLength);
        host::KsIoStatus status =
            Send(receiver, get.data(), ULONG(get.size()), value.data(), ULONG(value.size()));
        if (NT_SUCCESS(status.status)) {
            value.resize(std::min<size_t>(status.information, value.size()));
            m_undo.push_back({receiver, std::move(get), std::move(value)});
        }
    }

    // Sets back, newest first, every value remembered in this input.
    void Undo() {
        for (auto undo = m_undo.rbegin(); undo != m_undo.rend(); ++undo) {
            std::vector<uint8_t> set = undo->request;
            auto* property = reinterpret_cast<KSPROPERTY*>(set.data());
            property->Flags = (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) | KSPROPERTY_TYPE_SET;
            Send(undo->receiver, set.data(), ULONG(set.size()), undo->value.data(),
                 ULONG(undo->value.size()));
        }
        m_undo.clear();
    }

private:
    struct UndoEntry {
        size_t receiver;
        std::vector<uint8_t> request; // a GET of the property, as the set named it
        std::vector<uint8_t> value;
    };

    std::unique_ptr<host::KsPin> m_pin;
    std::vector<UndoEntry> m_undo;
};

// Sends the input's requests. Every request but a GET or a basic support may change
// what the driver or the device holds; one to the pin leaves it to be opened again. A
// set on a filter whose property a GET reads is set back to what the GET read at the
// end, as the reset cannot restore what only the driver keeps (a level finer than the
// device's step).
bool SendProperties(fuzz::Reader& reader, FilterSession& session, fuzz::KeptDevice& bench) {
    size_t receivers = session.ReceiverCount();
    if (receivers == 0) {
        return false;
    }
    bool changed = false;
    for (int request = 0; request < 48 && reader.More(); ++request) {
        size_t receiver = reader.Byte() % receivers;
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
        ULONG verb = flags & ~KSPROPERTY_TYPE_TOPOLOGY;
        if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
            changed = true;
            if (session.IsPin(receiver)) {
                bench.ReopenSession();
            }
        }
        if (verb == KSPROPERTY_TYPE_SET) {
            session.RememberBeforeSet(receiver, block, ULONG(valueLength));
        }
        // Exact-size copies, so that a read past either buffer leaves its allocation.
        std::unique_ptr<uint8_t[]> in(new uint8_t[block.size()]);
        std::copy(block.begin(), block.end(), in.get());
        std::unique_ptr<uint8_t[]> out(valueLength != 0 ? new uint8_t[valueLength] : nullptr);
        std::copy(value.begin(), value.end(), out.get());
        session.Send(receiver, in.get(), ULONG(block.size()), out.get(), ULONG(valueLength));
    }
    session.Undo();
    return changed;
}

} // namespace

void FuzzPrepare() {
    fuzz::KeptDevice::Get().Prepare(
        [](fuzz::KeptDevice&) { return std::make_unique<FilterSession>(); });
}

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader reader(data, size);
    fuzz::KeptDevice& bench = fuzz::KeptDevice::Get();
    bench.Run<FilterSession>(
        [&](FilterSession& session) { return SendProperties(reader, session, bench); });
}
