// The driver's whole start under libFuzzer with fuzzed replies: the simulated headset,
// descriptors unchanged, whose answers to class and vendor requests (the UAC1 controls
// and ranges, GET_MEM, sampling frequency, the maker's chip registers, jack lists and
// states, output types) are rewritten by a script read from the input, one step per
// request in the order the driver sends them. A started device is then removed and the
// driver unloaded; the host fails the input on a sanitizer or verifier report, a hang,
// or pool left behind.
//
// Input: one step per class or vendor request, the first byte's low three bits saying
// what happens (past the end of the input the device answers as the headset does):
//   0     the headset's own answer
//   1     a stall
//   2     no handshake at all (the device stopped responding)
//   3     the headset's answer cut to the next byte's count of bytes
//   4     an answer of the next byte's count of bytes, taken from the input
//   5     the headset's answer with the byte at the next byte's offset set to the one after
//   6, 7  the headset's answer
#include "DriverBench.h"
#include "FuzzTarget.h"

#include "sim/BrandedHeadset.h"

#include <mutex>

namespace {

using host::UsbReply;
using host::UsbSetup;

class ScriptedHeadset : public sim::BrandedHeadset {
public:
    explicit ScriptedHeadset(std::vector<uint8_t> script)
        : m_script(std::move(script)), m_reader(m_script.data(), m_script.size()) {}

    UsbReply Control(const UsbSetup& setup, std::span<const uint8_t> out) override {
        UsbReply reply = BrandedHeadset::Control(setup, out);
        if (setup.Type() == 0) {
            return reply;
        }
        // The bus may ask from more than one thread; the script is read in one order.
        std::lock_guard guard(m_scriptLock);
        switch (m_reader.Byte() & 7) {
        case 1:
            return UsbReply::Stall();
        case 2:
            return UsbReply::With(host::UsbHandshake::NotResponding);
        case 3:
            if (reply.handshake == host::UsbHandshake::Ack) {
                size_t keep = m_reader.Byte();
                if (keep < reply.data.size()) {
                    reply.data.resize(keep);
                }
            }
            return reply;
        case 4:
            return UsbReply::Ack(m_reader.Bytes(m_reader.Byte()));
        case 5:
            if (reply.handshake == host::UsbHandshake::Ack && !reply.data.empty()) {
                size_t at = m_reader.Byte() % reply.data.size();
                reply.data[at] = m_reader.Byte();
            }
            return reply;
        default:
            return reply;
        }
    }

private:
    std::vector<uint8_t> m_script;
    std::mutex m_scriptLock;
    fuzz::Reader m_reader;
};

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::RunDriverOn(std::make_shared<ScriptedHeadset>(std::vector<uint8_t>(data, data + size)));
}
