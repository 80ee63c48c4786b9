// A simulated device whose answers to class and vendor requests are rewritten by a script
// read from a fuzz input, one step per request in the order the driver sends them (past
// the end of the input, and with no script, the device answers as it would). Shared by
// the reply targets. Host code.
//
// Each step's first byte, low three bits:
//   0     the device's own answer
//   1     a stall
//   2     no handshake at all (the device stopped responding)
//   3     the device's answer cut to the next byte's count of bytes
//   4     an answer of the next byte's count of bytes, taken from the input
//   5     the device's answer with the byte at the next byte's offset set to the one after
//   6, 7  the device's answer
#pragma once
#include "DriverBench.h"

#include <mutex>
#include <vector>

namespace fuzz {

template <class Model> class ScriptedReplies : public Model {
public:
    template <class... Args>
    explicit ScriptedReplies(std::vector<uint8_t> script, Args&&... args)
        : Model(std::forward<Args>(args)...), m_script(std::move(script)),
          m_reader(m_script.data(), m_script.size()) {}

    // Rewrites the requests from now on with this script, from its first step; an empty
    // one leaves every answer the device's own.
    void SetScript(std::vector<uint8_t> script) {
        std::lock_guard guard(m_scriptLock);
        m_script = std::move(script);
        m_reader = Reader(m_script.data(), m_script.size());
    }

    host::UsbReply Control(const host::UsbSetup& setup, std::span<const uint8_t> out) override {
        host::UsbReply reply = Model::Control(setup, out);
        if (setup.Type() == 0) {
            return reply;
        }
        // The bus may ask from more than one thread; the script is read in one order.
        std::lock_guard guard(m_scriptLock);
        switch (m_reader.Byte() & 7) {
        case 1:
            return host::UsbReply::Stall();
        case 2:
            return host::UsbReply::With(host::UsbHandshake::NotResponding);
        case 3:
            if (reply.handshake == host::UsbHandshake::Ack) {
                size_t keep = m_reader.Byte();
                if (keep < reply.data.size()) {
                    reply.data.resize(keep);
                }
            }
            return reply;
        case 4:
            return host::UsbReply::Ack(m_reader.Bytes(m_reader.Byte()));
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
    Reader m_reader;
};

// The script rewrites what the driver asks while the scope lasts, and nothing after (the
// kept start's reset reads the device's own answers).
template <class Device> class ScriptScope {
public:
    ScriptScope(Device& device, std::vector<uint8_t> script) : m_device(device) {
        m_device.SetScript(std::move(script));
    }
    ~ScriptScope() { m_device.SetScript({}); }
    ScriptScope(const ScriptScope&) = delete;
    ScriptScope& operator=(const ScriptScope&) = delete;

private:
    Device& m_device;
};

} // namespace fuzz
