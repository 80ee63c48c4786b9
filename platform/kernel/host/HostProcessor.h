// The processor as the host presents it: the features the machine has, less those a
// test hides, so that a driver's fallback for an older processor can run here too.
// Host-only.
#pragma once
#include <cstdint>
#include <initializer_list>

namespace host {

class Processor {
public:
    // From now on ExIsProcessorFeaturePresent reports the PF_ features listed false and
    // RtlGetEnabledExtendedFeatures leaves out the XSTATE_MASK_ bits given. Hiding
    // AVX hides both. Replaces what an earlier call hid.
    static void Hide(std::initializer_list<unsigned> processorFeatures, uint64_t xstateMask);
    // Shows the machine as it is again.
    static void ShowAll();
    // Extended-state saves the calling thread has not restored yet.
    static unsigned OpenSaves();
};

// Hides features while alive.
class HiddenProcessorFeatures {
public:
    HiddenProcessorFeatures(std::initializer_list<unsigned> processorFeatures,
                            uint64_t xstateMask) {
        Processor::Hide(processorFeatures, xstateMask);
    }
    ~HiddenProcessorFeatures() { Processor::ShowAll(); }
    HiddenProcessorFeatures(const HiddenProcessorFeatures&) = delete;
    HiddenProcessorFeatures& operator=(const HiddenProcessorFeatures&) = delete;
};

} // namespace host
