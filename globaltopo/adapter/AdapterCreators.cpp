// The driver's creator table: the branded adapter creates the adapter object for every
// device, "GlobalTopo" the topology miniport, and each stream engine its wave miniport.
#include "AdapterCreators.h"

#include "miniports/MiniportTopology.h"
#include "miniports/MiniportWaveCyclic.h"
#include "usb/TAVORINDevice.h"
#include "usb/variants/GenericDevice.h"

const ADAPTER_CREATORS g_DefaultAdapterCreators = {
    CreateAdapterObject,
    CreateMiniportTopology,
    CreateMiniportWaveCyclic,
};

const ADAPTER_CREATORS g_GenericAdapterCreators = {
    CreateGenericAdapterObject,
    CreateMiniportTopology,
    CreateMiniportWaveCyclic,
};

// Spelled out rather than copied, so that it is in place before any code runs.
ADAPTER_CREATORS g_AdapterCreators = {
    CreateAdapterObject,
    CreateMiniportTopology,
    CreateMiniportWaveCyclic,
};
