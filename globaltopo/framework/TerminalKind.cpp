// The words of the terminal kinds, indexed by TERMINAL_KIND.
#include "TerminalKind.h"

static const PCWSTR g_TerminalKindWords[] = {
    L"Stream",       // TERMINAL_KIND_STREAM
    L"SPK",          // TERMINAL_KIND_SPEAKERS
    L"HP",           // TERMINAL_KIND_HEADPHONES
    L"SPDIF",        // TERMINAL_KIND_SPDIF
    L"HDMI",         // TERMINAL_KIND_HDMI
    L"DisplayPort",  // TERMINAL_KIND_DISPLAYPORT
    L"Line",         // TERMINAL_KIND_LINE
    L"Mic",          // TERMINAL_KIND_MICROPHONE
    L"Aux",          // TERMINAL_KIND_AUX
    L"CD",           // TERMINAL_KIND_CD
    L"Video",        // TERMINAL_KIND_VIDEO
    L"FMic",         // TERMINAL_KIND_FRONT_MICROPHONE
    L"Telephone",    // TERMINAL_KIND_TELEPHONE
    L"HandSet",      // TERMINAL_KIND_HANDSET
    L"HeadSet",      // TERMINAL_KIND_HEADSET
    L"Speakerphone", // TERMINAL_KIND_SPEAKERPHONE
    L"StereoMix",    // TERMINAL_KIND_STEREO_MIX
    L"FHP",          // TERMINAL_KIND_FRONT_HEADPHONES
    L"Rec",          // TERMINAL_KIND_RECORD
};
static_assert(ARRAYSIZE(g_TerminalKindWords) == TERMINAL_KIND_COUNT, "one word per terminal kind");

PCWSTR TerminalKindWord(ULONG Kind) {
    if (Kind >= TERMINAL_KIND_COUNT) {
        return NULL;
    }
    return g_TerminalKindWords[Kind];
}
