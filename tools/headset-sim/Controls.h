// The headset's controls by readable names, read and changed through KS properties on
// the topology filter, as a mixer application does:
//   volume, mute            the headset output's volume node (dB) and mute node (on/off)
//   mic-volume, mic-mute    the microphone's
//   agc                     the microphone's automatic gain control (on/off)
//   output-type             the connector node's output type (headset, headphones, ...)
// Which node is which comes from the topology: the nodes downstream of the pin wired to
// the render wave filter are the output's, those upstream of the pin wired to the
// capture wave filter the microphone's. Host code.
#pragma once
#include "Description.h"

#include "ks/host/KsFilter.h"

#include <memory>
#include <string>
#include <vector>

namespace headset_sim {

enum class ControlKind { Level, Mute, Agc, OutputType };

struct Control {
    std::string name;
    ControlKind kind;
    ULONG node = 0;
    std::vector<LONG> channels; // the KS channels the node answers
};

class Controls {
public:
    // Opens the device's topology filter and finds its controls. Throws a CommandError
    // when the device has no topology filter.
    explicit Controls(Rig& rig);

    const std::vector<Control>& All() const { return m_controls; }
    // The control called `name`; a usage CommandError listing the names otherwise.
    const Control& Find(const std::string& name) const;

    // "-12.0 dB", "on", "headphones", or "-12.0 dB, -10.0 dB" when channels differ.
    std::string Read(const Control& control);
    // Takes "-12" / "-12dB" for levels, on/off (also 1/0, true/false) for switches, an
    // output type's name for the connector. A CommandError says
    // why a value was refused (usage) or why the driver refused it.
    void Write(const Control& control, const std::string& value);

    // Every name, for messages: "volume, mute, ...".
    std::string Names() const;

private:
    std::unique_ptr<host::KsFilter> m_filter;
    std::vector<Control> m_controls;
};

} // namespace headset_sim
