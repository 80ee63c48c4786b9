// The driver's creator table. Each entry is filled when its creator joins the driver:
// the branded adapter creates the adapter object for every device.
#include "AdapterCreators.h"

#include "usb/TAVORINDevice.h"

const ADAPTER_CREATORS g_DefaultAdapterCreators = {
    CreateAdapterObject, // CreateAdapterObject: the branded adapter
    NULL,                // CreateMiniportTopology
    NULL,                // CreateMiniportWaveCyclic
};

// Spelled out rather than copied, so that it is in place before any code runs.
ADAPTER_CREATORS g_AdapterCreators = {
    CreateAdapterObject,
    NULL,
    NULL,
};
