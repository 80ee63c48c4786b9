// USB 1.x descriptor definitions (the platform keeps them in usbspec.h).
#pragma once
#include <usbspec.h>
