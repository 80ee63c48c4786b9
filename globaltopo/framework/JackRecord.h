// JACK_RECORD: one jack of a terminal. The first six fields and IsConnected are the KS
// jack description's fields in its order, so property handlers copy them as they are.
#pragma once
#include <wdm.h>

// CapabilityFlags bit: the jack cannot detect presence.
#define JACK_CAPABILITY_NO_PRESENCE_DETECTION 0x1

typedef struct _JACK_RECORD {
    ULONG ChannelMapping; // speaker-position bits of the jack's channels
    ULONG Color;          // 0x00RRGGBB
    ULONG ConnectionType;
    ULONG GeoLocation;
    ULONG GenLocation;
    ULONG PortConnection;
    ULONG CapabilityFlags;
    ULONG IsConnected;    // BOOL
    ULONG PresenceDetect; // 1: IsConnected follows the jack; 0: always connected
} JACK_RECORD, *PJACK_RECORD;
static_assert(sizeof(JACK_RECORD) == 36, "a jack record is nine 32-bit fields");
