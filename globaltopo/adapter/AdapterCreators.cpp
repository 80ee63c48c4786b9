// The driver's creator table. Each entry is filled when its creator joins the driver.
#include "AdapterCreators.h"

ADAPTER_CREATORS g_AdapterCreators = {
    NULL, // CreateAdapterObject
    NULL, // CreateMiniportTopology
    NULL, // CreateMiniportWaveCyclic
};
