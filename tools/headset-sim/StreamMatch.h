// Whether what came out at the far end of a stream is what went in at the near end, in
// order, checked a block at a time as both go on: what went in waits only until what
// should match it comes out, so a stream of any length takes the memory of what is in
// flight. Host code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace headset_sim {

class StreamMatch {
public:
    // More than `maxPending` bytes waiting for their match are dropped, oldest first; what
    // comes out where they were counts as different.
    explicit StreamMatch(size_t maxPending = size_t(16) << 20) : m_maxPending(maxPending) {}

    // The near end's bytes, in stream order.
    void In(std::span<const uint8_t> bytes);
    // The far end's bytes, in stream order, each after the bytes it should match went In.
    void Out(std::span<const uint8_t> bytes);

    uint64_t InBytes() const { return m_in; }
    uint64_t OutBytes() const { return m_out; }
    // Everything that came out is the start of what went in.
    bool Prefix() const { return m_difference >= m_out; }
    // The same, but the far end may end in up to `maxSilence` bytes of silence that did
    // not go in (the transfers in flight at a stop), and no more.
    bool PrefixBeforeSilence(uint64_t maxSilence) const {
        return m_out - m_sound <= maxSilence && m_difference >= m_sound;
    }

private:
    size_t m_maxPending;
    std::vector<uint8_t> m_pending; // bytes [m_in - Waiting(), m_in) of what went in
    size_t m_head = 0;              // the first of m_pending still waiting
    uint64_t m_in = 0;
    uint64_t m_out = 0;
    uint64_t m_sound = 0;               // one past the last byte out that is not silence
    uint64_t m_difference = UINT64_MAX; // the first byte out that differs
};

} // namespace headset_sim
