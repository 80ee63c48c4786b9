// CYCLIC_CLIENT: the record of one client of a stream engine (the wave stream, the ASIO
// path). The engine's client lists hold these records; their order is decided by Kind,
// and a client is found by its Registration, the handle every later client operation
// takes.
#pragma once
#include <ksmedia.h>

// Client kinds: the kind is also the client's priority, the higher one running.
#define CYCLIC_CLIENT_WAVE 3
#define CYCLIC_CLIENT_ASIO 5

typedef struct _CYCLIC_CLIENT {
    ULONG Kind;
    // What ExRegisterCallback returned for the client's callback on the engine's
    // callback object: the client handle.
    PVOID Registration;
    ULONG MsPerUrb;
    ULONG UrbCount;
    WAVEFORMATEXTENSIBLE Format;
    ULONG Direction; // 1 capture, 0 render
    BOOLEAN Active;  // set while the client is started
} CYCLIC_CLIENT, *PCYCLIC_CLIENT;

static_assert(FIELD_OFFSET(CYCLIC_CLIENT, Kind) == 0 &&
                  FIELD_OFFSET(CYCLIC_CLIENT, Registration) == (LONG)sizeof(PVOID),
              "the client lists read the kind first and the registration second");
