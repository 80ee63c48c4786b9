// USB 2.0 descriptor definitions (the platform keeps them in usbspec.h).
#pragma once
#include <usb100.h>
