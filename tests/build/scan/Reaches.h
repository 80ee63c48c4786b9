// A driver header that reaches past the platform API.
#pragma once
#include "../../platform/kernel/host/HostPool.h"
inline int Size() { return std::max(1, 2); }
