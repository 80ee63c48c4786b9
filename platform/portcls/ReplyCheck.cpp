// The check behind every property reply a miniport writes: the value buffer is
// filled before the handler runs, as memory the handler never wrote would hold
// whatever the pool left there, and a reply whose reported length ends in bytes
// the handler did not write is a verifier report. A handler may write bytes that
// equal the fill, so one pass proves nothing: when the reported bytes end in fill,
// the handler runs once more over a second fill that differs from the first in
// every byte, and only bytes that hold the first fill after the first pass and the
// second fill after the second, at the end of a reply that both passes reported
// alike, were left unwritten.
#include "PortClsPrivate.h"
#include "host/HostPortCls.h"

#include "kernel/host/HostVerifier.h"

#include <algorithm>
#include <cstring>

namespace pcls {
namespace {

uint8_t Fill(size_t index, int pass) {
    uint8_t first = uint8_t(0xC1 + index % 23);
    return pass == 0 ? first : uint8_t(~first);
}

void FillBuffer(UCHAR* buffer, ULONG length, int pass) {
    for (ULONG i = 0; i < length; ++i) {
        buffer[i] = Fill(i, pass);
    }
}

// How many of the first `reported` bytes, counted back from the last, still hold
// the fill of `pass`.
ULONG TrailingFill(const UCHAR* buffer, ULONG reported, int pass) {
    ULONG count = 0;
    while (count < reported && buffer[reported - 1 - count] == Fill(reported - 1 - count, pass)) {
        ++count;
    }
    return count;
}

} // namespace

ReplyRun CallCheckingReply(const std::function<std::string()>& what, UCHAR* buffer, ULONG length,
                           const std::function<ReplyRun(UCHAR* buffer)>& call) {
    FillBuffer(buffer, length, 0);
    ReplyRun first = call(buffer);
    if (!NT_SUCCESS(first.status)) {
        return first;
    }
    if (first.reported > length) {
        host::Verifier::Failf(host::check::kPropertyReply,
                              "%s: the handler reported %u bytes of value in a buffer of %u",
                              what().c_str(), first.reported, length);
        return first;
    }
    ULONG reported = first.reported;
    if (TrailingFill(buffer, reported, 0) == 0) {
        return first;
    }
    std::vector<UCHAR> kept(buffer, buffer + length);
    FillBuffer(buffer, length, 1);
    ReplyRun second = call(buffer);
    if (second.status == first.status && second.reported == first.reported) {
        ULONG unwritten = 0;
        while (unwritten < reported) {
            ULONG at = reported - 1 - unwritten;
            if (kept[at] != Fill(at, 0) || buffer[at] != Fill(at, 1)) {
                break;
            }
            ++unwritten;
        }
        if (unwritten != 0) {
            host::Verifier::Failf(host::check::kPropertyReply,
                                  "%s: the handler reported %u bytes of value but wrote only "
                                  "the first %u",
                                  what().c_str(), reported, reported - unwritten);
        }
    }
    memcpy(buffer, kept.data(), length);
    return first;
}

} // namespace pcls

namespace host {

uint8_t PortCls::PropertyValueFill(size_t index) {
    return pcls::Fill(index, 0);
}

} // namespace host
