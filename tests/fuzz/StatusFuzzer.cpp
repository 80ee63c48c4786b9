// Status interrupts under libFuzzer while the driver streams: on the driver started on
// the simulated headset (kept from one input to the next, see KeptDevice.h) a render
// pin of HeadSetOut00Wave runs, and each input plays a script of device events (raw
// status messages of any length, messages naming any entity, jacks plugged and
// unplugged, output types switched on the device or replaced by a list of the input's
// own, controls changed on the device), with virtual time moving a millisecond between
// them. The host fails the input on a sanitizer or verifier report, a hang, or pool left
// behind.
//
// Input: one step per event, the first byte's low three bits choosing it:
//   0  raw status message: a length byte (modulo 9), then the bytes
//   1  a well-formed status message naming the next byte's entity
//   2  the next byte's terminal (3, 4 or the byte itself) plugged (bit 0 of the byte after)
//   3  output type of OT 3 switched on the device to headset, headphones or a word
//   4  a control changed on the device: unit, selector, channel bytes, value word
//   5  plugs in or out of the selected type's jacks: terminal byte, channel mask ULONG
//   6  the output-type list of OT 3 replaced: count byte (modulo 4), each type a word,
//      a jack-count byte (modulo 3), each jack's channel ULONG and colour byte
//   7  virtual time moves on by the next byte's milliseconds, modulo 9
#include "DriverBench.h"
#include "FuzzTarget.h"
#include "KeptDevice.h"

#include "kernel/host/HostClock.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "sim/BrandedHeadset.h"

namespace {

using sim::BrandedHeadset;

// The longest a wait event lets the pin stream: a poll of the status endpoint.
constexpr int kLongestWaitMs = 9;

uint8_t Terminal(uint8_t choice) {
    switch (choice % 3) {
    case 0:
        return BrandedHeadset::kHeadsetOutputTerminal;
    case 1:
        return BrandedHeadset::kHeadsetInputTerminal;
    default:
        return choice;
    }
}

// Plays one event; false for the passing of time alone.
bool PlayEvent(fuzz::Reader& reader, BrandedHeadset& headset) {
    switch (reader.Byte() & 7) {
    case 0:
        headset.QueueInterruptData(BrandedHeadset::kStatusEndpoint,
                                   reader.Bytes(reader.Byte() % 9));
        break;
    case 1:
        headset.SendStatusInterrupt(reader.Byte());
        break;
    case 2: {
        uint8_t terminal = Terminal(reader.Byte());
        headset.SetJackPlugged(terminal, (reader.Byte() & 1) != 0);
        break;
    }
    case 3: {
        uint8_t choice = reader.Byte();
        uint16_t type = choice % 3 == 0   ? BrandedHeadset::kTypeHeadset
                        : choice % 3 == 1 ? BrandedHeadset::kTypeHeadphones
                                          : reader.Word();
        headset.ChangeOutputTypeOnDevice(BrandedHeadset::kHeadsetOutputTerminal, type);
        break;
    }
    case 4: {
        uint8_t unit = reader.Byte() % 8;
        uint8_t selector = reader.Byte() % 11;
        uint8_t channel = reader.Byte() % 3;
        headset.ChangeControlOnDevice(unit, selector, channel, int16_t(reader.Word()));
        break;
    }
    case 5: {
        uint8_t terminal = Terminal(reader.Byte());
        uint8_t in = reader.Byte();
        uint32_t channels = reader.Long();
        if ((in & 1) != 0) {
            headset.PlugJack(terminal, channels);
        } else {
            headset.UnplugJack(terminal, channels);
        }
        break;
    }
    case 6: {
        std::vector<BrandedHeadset::OutputType> types(reader.Byte() % 4);
        for (BrandedHeadset::OutputType& type : types) {
            type.terminalType = reader.Word();
            type.jacks.resize(reader.Byte() % 3);
            for (BrandedHeadset::Jack& jack : type.jacks) {
                jack.channelMapping = reader.Long();
                jack.colorIndex = reader.Byte();
            }
        }
        headset.SetOutputTypes(BrandedHeadset::kHeadsetOutputTerminal, std::move(types));
        break;
    }
    default:
        host::Clock::AdvanceMs(reader.Byte() % kLongestWaitMs);
        return false;
    }
    return true;
}

// A render pin of HeadSetOut00Wave that runs from one input to the next.
class RenderSession : public fuzz::BenchSession {
public:
    RenderSession() {
        auto filter = m_client.Open("HeadSetOut00Wave");
        if (!filter.ok()) {
            return;
        }
        m_filter = std::move(filter.value);
        auto opened =
            host::KsPin::Open(m_client, *m_filter, 0, host::WaveFormatExtensible(2, 48000, 16));
        // Run with nothing written: the port plays silence from its buffer, and the stream
        // goes on with no client thread to wake every period.
        if (opened.ok()) {
            m_pin = std::move(opened.value);
            if (NT_SUCCESS(m_pin->SetState(KSSTATE_PAUSE))) {
                m_pin->SetState(KSSTATE_RUN);
            }
        }
    }
    // A pin whose filter the driver replaced (its handle is refused), or that stopped, is
    // opened again.
    bool Alive() override {
        if (m_filter == nullptr || m_pin == nullptr || !m_filter->PinCount().ok()) {
            return false;
        }
        host::KsResult<KSSTATE> state = m_pin->State();
        return state.ok() && state.value == KSSTATE_RUN;
    }

private:
    host::KsClient m_client;
    std::unique_ptr<host::KsFilter> m_filter;
    std::unique_ptr<host::KsPin> m_pin;
};

} // namespace

void FuzzPrepare() {
    fuzz::KeptDevice::Get().Prepare(
        [](fuzz::KeptDevice&) { return std::make_unique<RenderSession>(); });
}

// Plays the input's events while the pin runs. Every event but the passing of time may
// change what the device or the driver holds.
void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader reader(data, size);
    fuzz::KeptDevice& bench = fuzz::KeptDevice::Get();
    bench.Run<RenderSession>([&](RenderSession&) {
        bool changed = false;
        for (int step = 0; step < 32 && reader.More(); ++step) {
            changed = PlayEvent(reader, static_cast<BrandedHeadset&>(bench.Device())) || changed;
            host::Clock::AdvanceMs(1);
        }
        return changed;
    });
}
