// The headset's controls by readable names, read and changed through KS properties on
// the topology filter, as a mixer application does:
//   volume, mute            the headset output's volume node (dB) and mute node (on/off)
//   volume-nodeN            a further volume node N on the output's path, in series with
//                           the first (a UAC2 function's own volume behind its vendor one)
//   volume-nodeN, mute-nodeN
//                           any other volume or mute node N: on a path into a mixer (a
//                           headset's sidetone), a further microphone input's, or one on
//                           no path
//   mic-volume, mic-mute    the microphone's
//   agc                     the microphone's automatic gain control (on/off)
//   output-type             the connector node's output type (headset, headphones, ...)
//   reverb, virtualiser     a chip-4871 effect unit's enable (on/off)
//   virtualiser-room        the virtualiser's room size (0, 1 or 2), its first parameter
// Which node is which comes from the topology: the nodes downstream of the pin wired to
// the render wave filter are the output's, those upstream of the pin wired to the
// capture wave filter the microphone's. Host code.
#pragma once
#include "Description.h"

#include "ks/host/KsFilter.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace headset_sim {

enum class ControlKind { Level, Mute, Agc, OutputType, Effect, EffectParameter };

struct Control {
    std::string name;
    ControlKind kind;
    ULONG node = 0;
    std::vector<LONG> channels;     // the KS channels the node answers
    std::vector<LevelRange> ranges; // a level's range per channel; empty when not given
    // A level the driver refuses to set even to its own value: the device only reports it.
    bool readOnly = false;
};

// A control's value as read: a level (1/65536 dB) or a switch for each channel, or the
// connector's output type with the types it offers.
struct ControlValue {
    std::vector<LONG> levels;
    std::vector<bool> switches;
    ULONG outputType = 0;
    ULONG parameter = 0; // an effect parameter's value
    std::vector<ULONG> choices;
};

class Controls {
public:
    // Opens the device's topology filter and finds its controls. Throws a CommandError
    // when the device has no topology filter.
    explicit Controls(Rig& rig);

    const std::vector<Control>& All() const { return m_controls; }
    // The control called `name`; a usage CommandError listing the names otherwise.
    const Control& Find(const std::string& name) const;

    // The value the driver reports; a CommandError when it cannot be read.
    ControlValue ReadValue(const Control& control);
    // "-12.0 dB", "on", "headphones", or "-12.0 dB, -10.0 dB" when channels differ.
    std::string Read(const Control& control);
    // The control as a JSON object: name, node, kind ("level", "switch", "choice"),
    // whether it is read-only, its value and, for a level or a switch, each channel's
    // value (a level's with its range).
    void Json(JsonWriter& json, const Control& control);
    // A level's range: "-45.0 to 0.0 dB, step 0.5 dB", or "read-only" for one that takes
    // no value; empty for other controls (the connector's value names its choices, a
    // switch is on or off). A level the device takes only on a chip's own table of
    // levels, whatever step the driver states, names the table's levels instead: "-38.0
    // to 0.0 dB, the chip's table of 38 levels, 0.24 to 5.30 dB apart".
    std::string Range(const Control& control);
    // Takes a level as amixer does: "-12" or "-12dB" sets -12 dB, "3dB+" and "3dB-" step
    // from the level the device is at (on a chip's table, along the table, so that the
    // same step back returns to it); a level outside the range is set to its nearest
    // end, and one between two steps goes as the driver sends it, rounded toward 0 dB to
    // the step, so that what the driver keeps is what the device got. A read-only level
    // is refused. On/off (also 1/0, true/false) for switches, an output type's name for
    // the connector. Returns a note when the level was clamped ("clamped from 20.0 dB to
    // the range -45.0 to 0.0 dB"), else nothing. A CommandError says why a value was
    // refused (usage) or why the driver refused it.
    std::string Write(const Control& control, const std::string& value);

    // Every name, for messages: "volume, mute, ...".
    std::string Names() const;

private:
    // The levels the device lands on for a level that lands on a chip's table rather
    // than on the stated step (found by setting levels of the first channel and putting
    // its level back); empty for any other control. Found once a control.
    const std::vector<LONG>& TableLevels(const Control& control);

    std::unique_ptr<host::KsFilter> m_filter;
    std::vector<Control> m_controls;
    std::map<ULONG, std::vector<LONG>> m_tables; // by node
};

} // namespace headset_sim
