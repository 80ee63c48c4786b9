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
