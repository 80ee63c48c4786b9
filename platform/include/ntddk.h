// The kernel API for drivers that are not bound to the WDM subset.
#pragma once
#include "wdm.h"
