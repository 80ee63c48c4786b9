// The driver's whole start under libFuzzer with fuzzed replies: the simulated headset,
// descriptors unchanged, whose answers to class and vendor requests (the UAC1 controls
// and ranges, GET_MEM, sampling frequency, the maker's chip registers, jack lists and
// states, output types) are rewritten by a script read from the input (ScriptedReplies.h).
// A started device is then removed and the driver unloaded; the host fails the input on
// a sanitizer or verifier report, a hang, or pool left behind.
#include "FuzzTarget.h"
#include "ScriptedReplies.h"

#include "sim/BrandedHeadset.h"

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::RunDriverOn(std::make_shared<fuzz::ScriptedReplies<sim::BrandedHeadset>>(
        std::vector<uint8_t>(data, data + size)));
}
