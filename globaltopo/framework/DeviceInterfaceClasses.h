// The device-interface classes that the adapter registers for each device.
#pragma once
#include <guiddef.h>

// {BA0B034C-0537-4A87-9614-FA0D51A69C38}: the ASIO private interface, opened by the
// user-mode ASIO driver (reference string "OVASIOPrivateInterface").
DEFINE_GUID(GUID_DEVINTERFACE_ASIO_PRIVATE, 0xBA0B034C, 0x0537, 0x4A87, 0x96, 0x14, 0xFA, 0x0D,
            0x51, 0xA6, 0x9C, 0x38);

// {CFB907D7-1CEA-41A7-BC2C-DF98221D1A47}: the enumeration interface (reference string
// "OVEnumPrivateInterface"), through which user-mode software finds the device; the
// topology and wave filters list it among their categories.
DEFINE_GUID(GUID_DEVINTERFACE_ENUM_PRIVATE, 0xCFB907D7, 0x1CEA, 0x41A7, 0xBC, 0x2C, 0xDF, 0x98,
            0x22, 0x1D, 0x1A, 0x47);
