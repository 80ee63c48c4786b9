// Streaming through the driver's wave filters as an audio engine does: a pin opened with
// the file's format, kept fed (render) or drained (capture) by the KS client's pump, in
// virtual time, with the faults of --fault injected half-way. Host code.
#pragma once
#include "Audio.h"
#include "Rig.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace headset_sim {

// The device's streaming formats for one direction, from its pin's data ranges: "16 or
// 24-bit, 2 ch, 44100 or 48000 Hz" style text, and the test of one format against them.
struct WaveFilterInfo {
    std::string name; // "HeadSetOut00Wave"
    ULONG streamingPin = 0;
    std::string formats; // readable
};
// The render (or capture) wave filter of the started device; nothing when it has none.
std::optional<WaveFilterInfo> FindWaveFilter(Rig& rig, bool capture);

struct StreamOutcome {
    Pcm data; // render: what the headset received; capture: what was recorded
    double streamedSeconds = 0;
    uint64_t packets = 0;    // isochronous packets the device saw
    int runs = 0;            // render: separate runs the device's sink saw
    int sinkErrors = 0;      // render: packets the sink found wrong
    std::string fault;       // what was injected, when, in words
    std::string interrupted; // why the stream ended early (unplug, a failing pump)
};

// Called every tenth of a second of stream time, with the seconds done and to do.
using Progress = std::function<void(double done, double total)>;

// Plays `input` (its own format) to the headset. A format the pin refuses is a
// CommandError naming the formats it takes.
StreamOutcome Play(Rig& rig, const Pcm& input, const Progress& progress);
// Records `seconds` from the headset's microphone in `format`.
StreamOutcome Record(Rig& rig, const PcmFormat& format, double seconds, const Progress& progress);

// "1.25 s".
std::string SecondsText(double seconds);

// Injects the --fault, if one was asked for: 3 failed (or stalled) packets on each of
// the endpoints (0 stands for none), or the device unplugged. What was done, in words
// with the stream time `at` ("the endpoint stalled at 1.00 s"); empty without a fault.
std::string InjectFault(Rig& rig, std::initializer_list<uint8_t> endpoints, double at);

// The capture format Record uses by default: the first the device offers, at 48 kHz when
// it can.
PcmFormat DefaultCaptureFormat(Rig& rig);

} // namespace headset_sim
