// AUDIO_FEATURE_CAPS: the capability record of the HAL and of each stream engine. It
// reaches user-mode software unchanged through the topology filter's pin property and
// the wave filter's private engine property, so its layout is fixed at 32 bytes.
#pragma once
#include <wdm.h>

// Bit of StreamFlags: the stream may be used by the ASIO private interface.
#define AUDIO_STREAM_FLAG_ASIO 0x00000002

typedef struct _AUDIO_FEATURE_CAPS {
    ULONG FeatureMask;
    ULONG Reserved1[3];
    ULONGLONG Value;
    ULONG StreamFlags;
    ULONG Reserved2;
} AUDIO_FEATURE_CAPS, *PAUDIO_FEATURE_CAPS;

static_assert(sizeof(AUDIO_FEATURE_CAPS) == 32, "AUDIO_FEATURE_CAPS is 32 bytes");
static_assert(FIELD_OFFSET(AUDIO_FEATURE_CAPS, Value) == 16, "AUDIO_FEATURE_CAPS layout");
static_assert(FIELD_OFFSET(AUDIO_FEATURE_CAPS, StreamFlags) == 24, "AUDIO_FEATURE_CAPS layout");
