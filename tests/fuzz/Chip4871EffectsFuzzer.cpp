// The chip-4871 effect units' parameters under libFuzzer, as a user-mode caller reaches
// them: the generic adapter started on the simulated chip-4871 device (kept from one
// input to the next, see KeptDevice.h), a 7.1 render pin of "SPKOut00Wave" running so
// that the units process audio while their parameters change, and each input sends a run
// of IOCTL_KS_PROPERTY requests from a user process to the topology filter's effect nodes
// (the room reverb and the headphone virtualiser) and, now and then, to any of its
// nodes: the effect-parameter set (node type, parameter count, a parameter's
// information, the parameter block both ways) and the enable (KSPROPERTY_AUDIO_DEV_SPECIFIC),
// with their flags, instance data and value bytes from the input. Buffers are exactly as
// long as the request says, so a read past them is a sanitizer report; the host also
// fails the input on a verifier report or pool left behind. Each unit's enable and
// parameters are set back after an input that may have changed them.
//
// Input: one record per request, its fields in this order:
//   node (byte: bit 7 any node of the filter, the rest modulo their count; otherwise an
//     effect node, modulo theirs), set (byte: even the effect parameters, odd the audio
//     set), id (byte: the effect parameters' ids 0-7; in the audio set 0 is
//     DEV_SPECIFIC, anything else that id), flags (byte: GET, SET, BASICSUPPORT, or a
//     ULONG from the input), instance (byte: bit 7 a parameter range, the first index
//     and a count byte (modulo 5) then that many ULONG values; otherwise that many bytes
//     modulo 32), value length (byte, modulo 64) and, for a set, its bytes, then the
//     milliseconds the pin streams before the next request (byte, modulo 4).
#include "DriverBench.h"
#include "FuzzTarget.h"
#include "KeptDevice.h"

#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "sim/Chip4871Device.h"

#include <ksmedia.h>

#include <algorithm>

namespace {

// The render engine's 7.1 layout.
constexpr uint32_t kSevenOne = 0x63F;
// Requests an input sends at most.
constexpr int kMostRequests = 32;

const ULONG kFlags[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
constexpr size_t kFlagCount = sizeof(kFlags) / sizeof(kFlags[0]);

std::vector<uint8_t> Ulongs(std::initializer_list<ULONG> values) {
    std::vector<uint8_t> bytes;
    for (ULONG value : values) {
        std::vector<uint8_t> one = host::BytesOf(value);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// The topology filter with its effect nodes, and a 7.1 render pin that runs from one
// input to the next with nothing written (the port plays silence through the effects).
class EffectSession : public fuzz::BenchSession {
public:
    EffectSession() {
        auto topology = m_client.Open("GlobalTopo");
        auto wave = m_client.Open("SPKOut00Wave");
        if (!topology.ok() || !wave.ok()) {
            return;
        }
        m_topology = std::move(topology.value);
        m_wave = std::move(wave.value);
        auto nodes = m_topology->Nodes();
        m_nodeCount = nodes.ok() ? ULONG(nodes.value.size()) : 0;
        for (ULONG node = 0; node < m_nodeCount; ++node) {
            auto count = m_topology->GetValue<ULONG>(KSPROPSETID_EffectParameters, 2,
                                                     host::KsTarget::Node(node));
            if (count.ok()) {
                m_effects.push_back(Saved(node, count.value));
            }
        }
        auto opened = host::KsPin::Open(m_client, *m_wave, 0,
                                        host::WaveFormatExtensible(8, 48000, 16, 16, kSevenOne));
        if (opened.ok() && NT_SUCCESS(opened.value->SetState(KSSTATE_PAUSE)) &&
            NT_SUCCESS(opened.value->SetState(KSSTATE_RUN))) {
            m_pin = std::move(opened.value);
        }
    }

    // A filter the driver replaced, or a pin that stopped, is opened again.
    bool Alive() override {
        if (m_topology == nullptr || m_pin == nullptr || m_effects.empty() ||
            !m_topology->PinCount().ok() || !m_wave->PinCount().ok()) {
            return false;
        }
        host::KsResult<KSSTATE> state = m_pin->State();
        return state.ok() && state.value == KSSTATE_RUN;
    }

    bool Ready() const { return m_topology != nullptr && !m_effects.empty(); }
    ULONG NodeCount() const { return m_nodeCount; }
    size_t EffectCount() const { return m_effects.size(); }
    ULONG EffectNode(size_t index) const { return m_effects[index].node; }

    // One request block and value buffer to the topology filter, each exactly as long as
    // given.
    void Send(const std::vector<uint8_t>& block, const std::vector<uint8_t>& value) {
        std::unique_ptr<uint8_t[]> in(new uint8_t[block.size()]);
        std::copy(block.begin(), block.end(), in.get());
        std::unique_ptr<uint8_t[]> out(value.empty() ? nullptr : new uint8_t[value.size()]);
        std::copy(value.begin(), value.end(), out.get());
        m_topology->Transport().DeviceIoControl(IOCTL_KS_PROPERTY, in.get(), ULONG(block.size()),
                                                out.get(), ULONG(value.size()));
    }

    // Sets every effect's parameters and enable back to what they were when the session
    // opened.
    void Undo() {
        for (const Effect& effect : m_effects) {
            host::KsTarget node = host::KsTarget::Node(effect.node);
            if (!effect.parameters.empty()) {
                std::vector<uint8_t> block =
                    Ulongs({0, ULONG(effect.parameters.size() / sizeof(ULONG))});
                block.insert(block.end(), effect.parameters.begin(), effect.parameters.end());
                m_topology->Set(KSPROPSETID_EffectParameters, 4, node, Ulongs({0}), block);
            }
            m_topology->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, node,
                                 effect.enable);
        }
    }

private:
    struct Effect {
        ULONG node;
        ULONG enable;
        std::vector<uint8_t> parameters; // count ULONGs
    };

    Effect Saved(ULONG node, ULONG count) {
        host::KsTarget target = host::KsTarget::Node(node);
        Effect effect{node, 0, {}};
        auto enable =
            m_topology->GetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, target);
        effect.enable = enable.ok() ? enable.value : 0;
        if (count != 0 && count < 64) {
            host::KsReply block =
                m_topology->Get(KSPROPSETID_EffectParameters, 4, target, Ulongs({0, count}),
                                ULONG(sizeof(KSMULTIPLE_ITEM) + count * 4));
            if (block.ok() && block.bytes.size() >= sizeof(KSMULTIPLE_ITEM) + count * 4) {
                effect.parameters.assign(block.bytes.begin() + sizeof(KSMULTIPLE_ITEM),
                                         block.bytes.begin() + sizeof(KSMULTIPLE_ITEM) + count * 4);
            }
        }
        return effect;
    }

    host::KsClient m_client;
    std::unique_ptr<host::KsFilter> m_topology;
    std::unique_ptr<host::KsFilter> m_wave;
    std::unique_ptr<host::KsPin> m_pin;
    ULONG m_nodeCount = 0;
    std::vector<Effect> m_effects;
};

// Sends the input's requests; true when one may have changed a unit (a set, or flags
// from the input).
bool SendRequests(fuzz::Reader& reader, EffectSession& session) {
    if (!session.Ready()) {
        return false;
    }
    bool changed = false;
    for (int request = 0; request < kMostRequests && reader.More(); ++request) {
        uint8_t nodeChoice = reader.Byte();
        ULONG node = (nodeChoice & 0x80) != 0
                         ? (nodeChoice & 0x7F) % std::max<ULONG>(session.NodeCount(), 1)
                         : session.EffectNode(nodeChoice % session.EffectCount());
        bool effectSet = (reader.Byte() & 1) == 0;
        uint8_t idChoice = reader.Byte();
        ULONG id = effectSet ? idChoice % 8
                             : (idChoice == 0 ? ULONG(KSPROPERTY_AUDIO_DEV_SPECIFIC) : idChoice);
        size_t flagChoice = reader.Byte() % (kFlagCount + 1);
        ULONG flags = flagChoice < kFlagCount ? kFlags[flagChoice] : reader.Long();
        uint8_t instanceChoice = reader.Byte();
        std::vector<uint8_t> instance;
        if ((instanceChoice & 0x80) != 0) {
            ULONG first = reader.Byte();
            ULONG count = reader.Byte() % 5;
            instance = Ulongs({first, count});
            for (ULONG index = 0; index < count; ++index) {
                std::vector<uint8_t> value = host::BytesOf(reader.Long());
                instance.insert(instance.end(), value.begin(), value.end());
            }
        } else {
            instance = reader.Bytes(instanceChoice % 32);
        }
        std::vector<uint8_t> value(reader.Byte() % 64);
        if ((flags & KSPROPERTY_TYPE_SET) != 0) {
            std::vector<uint8_t> given = reader.Bytes(value.size());
            std::copy(given.begin(), given.end(), value.begin());
        }
        ULONG verb = flags & ~KSPROPERTY_TYPE_TOPOLOGY;
        changed = changed || (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_BASICSUPPORT);
        session.Send(
            host::BuildPropertyRequest(effectSet ? KSPROPSETID_EffectParameters : KSPROPSETID_Audio,
                                       id, flags, host::KsTarget::Node(node), instance),
            value);
        host::Clock::AdvanceMs(reader.Byte() % 4);
    }
    if (changed) {
        session.Undo();
    }
    return changed;
}

std::unique_ptr<fuzz::KeptModel> Chip4871() {
    return fuzz::GenericModel([] { return std::make_shared<sim::Chip4871Device>(); });
}

} // namespace

void FuzzPrepare() {
    fuzz::KeptDevice::Get(Chip4871).Prepare(
        [](fuzz::KeptDevice&) { return std::make_unique<EffectSession>(); });
}

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader reader(data, size);
    fuzz::KeptDevice::Get(Chip4871).Run<EffectSession>(
        [&](EffectSession& session) { return SendRequests(reader, session); });
}
