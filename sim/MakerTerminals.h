// The maker's terminal protocol as a device keeps it: per terminal the output types with
// their jacks and which plugs are in, the selected type, and the replies to the jack
// list, jack state and output-type requests. The UAC1 headset answers these as vendor
// requests and the UAC2 device as class requests; each maps its requests onto Reply.
// Host code; the owner's lock guards it.
//
// Jack list: count J, then J entries of 8 bytes: channel mapping (ULONG), 0, low nibble
// 0 (presence detected) or 1 (no detection) with the colour index in the high nibble,
// connection type, geometric location (low nibble) and general location (high nibble).
// Jack state: J, the mask of connected channel-mapping bits (4 bytes), 0. Output types:
// count C, then C entries of 6 bytes (USHORT terminal type, 4 bytes 0). Current type:
// USHORT. The jack list and state follow the selected type; the state reports the
// selected type's jacks' bits that are in its presence mask, or nothing while the
// terminal is unplugged as a whole.
#pragma once
#include "DescriptorSet.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

struct MakerJack {
    uint32_t channelMapping = 0;
    uint8_t colorIndex = 0;
    bool presenceDetection = true;
    uint8_t connectionType = 0;
    uint8_t geoLocation = 0;
    uint8_t genLocation = 0;

    bool operator==(const MakerJack&) const = default;
};

struct MakerOutputType {
    uint16_t terminalType = 0;
    std::vector<MakerJack> jacks;
    // Channel bits whose plugs are in.
    uint32_t presence = 0xFFFFFFFF;

    bool operator==(const MakerOutputType&) const = default;
};

class MakerTerminals {
public:
    // The maker's operations on a terminal.
    enum class Operation { JackList, JackState, OutputTypes, CurrentType, SelectType };

    // Their UAC1 form: vendor requests to the terminal (bRequest, wValue). GET with
    // kJackListValue, kJackStateValue or kOutputTypeValue reads the jack list, the jack
    // state or the current type; LIST with kOutputTypeValue the output types; an OUT GET
    // request with kOutputTypeValue selects a type (the maker selects with 0x81 too).
    static constexpr uint8_t kUac1Get = 0x81;
    static constexpr uint8_t kUac1List = 0x86;
    static constexpr uint16_t kJackListValue = 0x02FF;
    static constexpr uint16_t kJackStateValue = 0x0200;
    static constexpr uint16_t kOutputTypeValue = 0x0800;

    // A terminal that answers; only output terminals have output types to list or select.
    void Add(uint8_t terminal, bool output, std::vector<MakerOutputType> types);
    bool Has(uint8_t terminal) const { return Find(terminal) != nullptr; }
    // The reply to an operation (the bus cuts it to wLength); nothing (a stall) for a
    // terminal it does not know, an operation an input terminal lacks or a type to
    // select that is not in the list.
    std::optional<Bytes> Reply(uint8_t terminal, Operation operation,
                               std::span<const uint8_t> out = {});
    // The reply to a request of the UAC1 form; nothing (a stall) for a request that is
    // none of the operations, or as Reply.
    std::optional<Bytes> Uac1Reply(uint8_t terminal, const host::UsbSetup& setup,
                                   std::span<const uint8_t> out);

    bool SetOutputTypes(uint8_t terminal, std::vector<MakerOutputType> types);
    uint16_t CurrentOutputType(uint8_t terminal) const;
    bool SelectOutputType(uint8_t terminal, uint16_t terminalType);
    bool SetPlugged(uint8_t terminal, bool plugged);
    bool Plugged(uint8_t terminal) const;
    // Plugs go in or come out of the selected type's jacks that carry any of the bits.
    bool ChangePresence(uint8_t terminal, uint32_t channels, bool in);
    uint32_t JackStateMask(uint8_t terminal) const;

    // The terminals it answers for, in the order they were added.
    std::vector<uint8_t> Ids() const;
    // The terminals whose state here differs from Other's, or that either lacks.
    std::vector<uint8_t> Differing(const MakerTerminals& other) const;

private:
    struct Terminal {
        uint8_t id = 0;
        bool output = false;
        std::vector<MakerOutputType> types;
        size_t current = 0;
        bool plugged = true;
        uint32_t Mask() const;

        bool operator==(const Terminal&) const = default;
    };
    Terminal* Find(uint8_t id);
    const Terminal* Find(uint8_t id) const;

    std::vector<Terminal> m_terminals;
};

} // namespace sim
