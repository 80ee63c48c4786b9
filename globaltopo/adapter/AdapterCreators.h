// The creators that the start path calls for the objects other parts of the driver
// supply: the adapter object, the topology miniport and the wave miniport. An entry
// that is null makes the start fail with a debugger message.
#pragma once
#include "Adapter.h"

// Creates the adapter object and hands out its IUnknown with one reference.
typedef NTSTATUS (*PFNCREATEADAPTER)(PUNKNOWN* Unknown);

typedef struct _ADAPTER_CREATORS {
    PFNCREATEADAPTER CreateAdapterObject;
    PFNCREATEMINIPORT CreateMiniportTopology;
    PFNCREATEWAVEMINIPORT CreateMiniportWaveCyclic;
} ADAPTER_CREATORS, *PADAPTER_CREATORS;

extern ADAPTER_CREATORS g_AdapterCreators;

// The driver's own creators, which g_AdapterCreators holds until someone replaces them.
extern const ADAPTER_CREATORS g_DefaultAdapterCreators;

// The driver's creators with the generic adapter (the USB device object itself, with its
// own configuration and HAL factory) in place of the branded one.
extern const ADAPTER_CREATORS g_GenericAdapterCreators;

// Puts the driver's own creators back (a bench that replaced them restores them so).
inline void AdapterRestoreDefaultCreators() {
    g_AdapterCreators = g_DefaultAdapterCreators;
}
