/*
 * Models a device's maker-specific terminals. Each terminal holds a list of output types, each
 * with its jacks and a presence mask, plus a current type index and a plugged flag. Uac1Reply maps
 * a UAC1 setup packet to an Operation, and Reply builds the answer from that state. The setters
 * (type selection, plug state, presence) change what later replies report. Differing compares two
 * sets terminal by terminal.
 */
#include "MakerTerminals.h"

namespace sim {

// A new terminal starts on its first type and plugged; Find returns the first terminal with a
// given id, so a later duplicate id is never reached.
void MakerTerminals::Add(uint8_t terminal, bool output, std::vector<MakerOutputType> types) {
    m_terminals.push_back({terminal, output, std::move(types), 0, true});
}

MakerTerminals::Terminal* MakerTerminals::Find(uint8_t id) {
    for (Terminal& t : m_terminals) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}

const MakerTerminals::Terminal* MakerTerminals::Find(uint8_t id) const {
    return const_cast<MakerTerminals*>(this)->Find(id);
}

// The mask ORs the channel mappings of the current type's jacks, then keeps only the presence
// bits. For example, jacks 0x3 and 0xC with presence 0x5 give 0x5. It is 0 when unplugged or when
// no type is current.
uint32_t MakerTerminals::Terminal::Mask() const {
    uint32_t mask = 0;
    if (plugged && current < types.size()) {
        for (const MakerJack& j : types[current].jacks) {
            mask |= j.channelMapping;
        }
        mask &= types[current].presence;
    }
    return mask;
}

std::optional<Bytes> MakerTerminals::Reply(uint8_t terminal, Operation operation,
                                           std::span<const uint8_t> out) {
    Terminal* t = Find(terminal);
    if (t == nullptr) {
        return std::nullopt;
    }
    // With no current type, the jack replies report zero jacks.
    const std::vector<MakerJack> noJacks;
    const std::vector<MakerJack>& jacks =
        t->current < t->types.size() ? t->types[t->current].jacks : noJacks;
    ByteWriter w;
    switch (operation) {
    case Operation::JackList:
        // Layout: a count byte, then 8 bytes per jack. These are the channel mapping, a zero byte,
        // a byte whose low bit marks no presence detection and whose high nibble is the colour
        // index, the connection type, and geo location (low nibble) with gen location (high
        // nibble).
        w.U8(static_cast<uint32_t>(jacks.size()));
        for (const MakerJack& j : jacks) {
            w.U32(j.channelMapping).U8(0);
            w.U8((j.presenceDetection ? 0 : 1) | (j.colorIndex << 4));
            w.U8(j.connectionType).U8((j.geoLocation & 0x0F) | (j.genLocation << 4));
        }
        return w.Take();
    case Operation::JackState:
        // Six bytes: jack count, the 32-bit mask, a zero byte.
        w.U8(static_cast<uint32_t>(jacks.size())).U32(t->Mask()).U8(0);
        return w.Take();
    default:
        break;
    }
    // Input terminals answer only the two jack operations.
    if (!t->output) {
        return std::nullopt;
    }
    switch (operation) {
    case Operation::OutputTypes:
        // A 16-bit count, then 6 bytes per type: the terminal type and four zero bytes.
        w.U16(static_cast<uint32_t>(t->types.size()));
        for (const MakerOutputType& type : t->types) {
            w.U16(type.terminalType).U32(0);
        }
        return w.Take();
    case Operation::CurrentType:
        w.U16(t->types.empty() ? 0 : t->types[t->current].terminalType);
        return w.Take();
    default: // SelectType
        // A data stage shorter than two bytes, or a type the terminal does not list, fails;
        // success replies with no bytes.
        if (out.size() < 2 || !SelectOutputType(terminal, ReadU16(out.data()))) {
            return std::nullopt;
        }
        return Bytes{};
    }
}

std::optional<Bytes> MakerTerminals::Uac1Reply(uint8_t terminal, const host::UsbSetup& setup,
                                               std::span<const uint8_t> out) {
    std::optional<Operation> operation;
    // The jack list and jack state need an IN kUac1Get. The output-type list needs an IN
    // kUac1List. kUac1Get on the output-type value reads the current type when IN and selects one
    // when OUT. Anything else fails before the terminal is looked up.
    if (setup.In() && setup.request == kUac1Get && setup.value == kJackListValue) {
        operation = Operation::JackList;
    } else if (setup.In() && setup.request == kUac1Get && setup.value == kJackStateValue) {
        operation = Operation::JackState;
    } else if (setup.value == kOutputTypeValue && setup.In() && setup.request == kUac1List) {
        operation = Operation::OutputTypes;
    } else if (setup.value == kOutputTypeValue && setup.request == kUac1Get) {
        operation = setup.In() ? Operation::CurrentType : Operation::SelectType;
    }
    return operation ? Reply(terminal, *operation, out) : std::nullopt;
}

bool MakerTerminals::SetOutputTypes(uint8_t terminal, std::vector<MakerOutputType> types) {
    Terminal* t = Find(terminal);
    if (t == nullptr) {
        return false;
    }
    // New types reset the selection to the first; presence changed on the old types is lost.
    t->types = std::move(types);
    t->current = 0;
    return true;
}

uint16_t MakerTerminals::CurrentOutputType(uint8_t terminal) const {
    const Terminal* t = Find(terminal);
    if (t == nullptr || t->current >= t->types.size()) {
        return 0;
    }
    return t->types[t->current].terminalType;
}

bool MakerTerminals::SelectOutputType(uint8_t terminal, uint16_t terminalType) {
    Terminal* t = Find(terminal);
    if (t == nullptr) {
        return false;
    }
    // The first type with a matching terminal type becomes current.
    for (size_t i = 0; i < t->types.size(); ++i) {
        if (t->types[i].terminalType == terminalType) {
            t->current = i;
            return true;
        }
    }
    return false;
}

bool MakerTerminals::SetPlugged(uint8_t terminal, bool plugged) {
    Terminal* t = Find(terminal);
    if (t == nullptr) {
        return false;
    }
    t->plugged = plugged;
    return true;
}

bool MakerTerminals::Plugged(uint8_t terminal) const {
    const Terminal* t = Find(terminal);
    return t != nullptr && t->plugged;
}

bool MakerTerminals::ChangePresence(uint8_t terminal, uint32_t channels, bool in) {
    Terminal* t = Find(terminal);
    if (t == nullptr || t->current >= t->types.size()) {
        return false;
    }
    // Presence is stored per output type, so a change stays with the current type when another one
    // is selected.
    uint32_t& presence = t->types[t->current].presence;
    presence = in ? (presence | channels) : (presence & ~channels);
    return true;
}

uint32_t MakerTerminals::JackStateMask(uint8_t terminal) const {
    const Terminal* t = Find(terminal);
    return t != nullptr ? t->Mask() : 0;
}

std::vector<uint8_t> MakerTerminals::Ids() const {
    std::vector<uint8_t> ids;
    for (const Terminal& t : m_terminals) {
        ids.push_back(t.id);
    }
    return ids;
}

// Returns the ids of terminals that are missing from `other` or unequal there (by ==), then the
// ids found only in `other`.
std::vector<uint8_t> MakerTerminals::Differing(const MakerTerminals& other) const {
    std::vector<uint8_t> differing;
    for (const Terminal& t : m_terminals) {
        const Terminal* there = other.Find(t.id);
        if (there == nullptr || !(*there == t)) {
            differing.push_back(t.id);
        }
    }
    for (const Terminal& t : other.m_terminals) {
        if (Find(t.id) == nullptr) {
            differing.push_back(t.id);
        }
    }
    return differing;
}

} // namespace sim
