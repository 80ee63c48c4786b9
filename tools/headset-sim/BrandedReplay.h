// A replayed device presented as the branded headset (--brand): the descriptors of any
// UAC1 device with the headset's vendor and product IDs and the maker's chip string, so
// the driver's branded start path takes it. The maker's vendor requests get the plainest
// answers: chip registers A 0x0E and B 0, and on each terminal that is not a USB
// streaming one, one output type (its own terminal type) with one jack that is plugged
// in. Class requests are the general UAC1 model's. Host code.
#pragma once
#include "sim/Uac1Device.h"

#include <memory>

namespace headset_sim {

// Runs at `speed` (the dump's, sim::ChooseSpeed).
std::shared_ptr<sim::Uac1Device> MakeBrandedReplay(sim::DescriptorSet descriptors,
                                                   sim::UsbSpeed speed);

} // namespace headset_sim
