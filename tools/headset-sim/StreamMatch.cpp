/*
 * Checks that the bytes coming out of a stream match the bytes that went in. In appends incoming
 * bytes to m_pending; m_head marks the first byte still waiting for its match. Out compares each
 * block against those waiting bytes and consumes them, and records two things: the first differing
 * output offset (m_difference) and the end of the last non-zero output (m_sound). The far end's
 * bytes must go to Out only after their matching bytes went to In, or they count as extra output.
 */
#include "StreamMatch.h"

#include <algorithm>
#include <cstring>

namespace headset_sim {

void StreamMatch::In(std::span<const uint8_t> bytes) {
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    m_in += bytes.size();
    size_t waiting = m_pending.size() - m_head;
    // When more than m_maxPending bytes wait, the head skips past the oldest. Out later finds its
    // position behind the waiting window and counts those output bytes as different.
    if (waiting > m_maxPending) {
        m_head += waiting - m_maxPending;
    }
    // Moved down once the dead front is as large as what waits: amortised, no growth.
    if (m_head > 0 && m_head >= m_pending.size() - m_head) {
        // The dead front is erased only once it is at least as large as the live part, so each
        // byte is moved a bounded number of times.
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(m_head));
        m_head = 0;
    }
}

void StreamMatch::Out(std::span<const uint8_t> bytes) {
    // Scans backwards for the last non-zero byte of this block; an all-zero block leaves m_sound
    // where it was.
    for (size_t i = bytes.size(); i > 0; --i) {
        if (bytes[i - 1] != 0) {
            m_sound = m_out + i;
            break;
        }
    }
    // The stream offset of the first waiting byte: with m_in 100 and 30 bytes waiting, it is 70.
    uint64_t waitingFrom = m_in - (m_pending.size() - m_head);
    size_t at = 0;
    // Output before that offset would have matched dropped bytes, so the difference is at m_out
    // and those bytes are skipped.
    if (m_out < waitingFrom) {
        // What should have matched these was dropped unmatched.
        size_t lost = size_t(std::min<uint64_t>(bytes.size(), waitingFrom - m_out));
        m_difference = std::min(m_difference, m_out);
        at = lost;
    }
    size_t take = std::min(bytes.size() - at, m_pending.size() - m_head);
    const uint8_t* expected = m_pending.data() + m_head;
    // Only the first difference is kept; memcmp is a quick check, and mismatch finds the exact
    // byte only when they differ.
    if (m_difference == UINT64_MAX && std::memcmp(bytes.data() + at, expected, take) != 0) {
        auto parted = std::mismatch(bytes.begin() + std::ptrdiff_t(at),
                                    bytes.begin() + std::ptrdiff_t(at + take), expected);
        m_difference = m_out + uint64_t(parted.first - bytes.begin());
    }
    m_head += take;
    // Output beyond everything waiting had nothing to match.
    if (at + take < bytes.size()) {
        // More came out than went in.
        m_difference = std::min(m_difference, m_out + at + take);
    }
    m_out += bytes.size();
}

} // namespace headset_sim
