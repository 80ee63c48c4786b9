// Test signals the program plays: a sine at a level, as PCM. Host code.
#pragma once
#include "Audio.h"

namespace headset_sim {

// `seconds` of a sine at `frequency` Hz and `levelDbfs` on every channel, rounded to
// the format's integer samples.
Pcm MakeSine(const PcmFormat& format, double frequency, double levelDbfs, double seconds);

} // namespace headset_sim
