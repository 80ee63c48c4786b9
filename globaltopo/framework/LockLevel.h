// The driver's mutex order, as the levels its CRegMutex locks are initialised with: a
// thread that holds one of these waits only for one of a higher level. It is the order
// every path keeps, the stream recovery's included: the streaming thread holds the
// engine mutex while the port check resets the port and power-cycles the HAL, which
// applies the connectors again (their change locks, and the terminals' kind locks under
// them) and installs the wave filters again (their wave-filter locks). The power lock
// comes first: a power change and the ASIO operations open and close streams under it.
// The spin locks come after all of these: an engine's submit lock, then its slot lock, a
// wave stream's lock, its list lock or the ASIO lock. Mutexes of level 0 stand in no
// order.
#pragma once

enum LOCK_LEVEL {
    LOCK_LEVEL_NONE = 0,
    LOCK_LEVEL_POWER = 1,            // CUsbDevice: power changes and the ASIO operations
    LOCK_LEVEL_ENGINE = 2,           // CStreamEngine: the engine mutex
    LOCK_LEVEL_PORT = 3,             // CUsbDevice: the port check, reset and HAL power cycle
    LOCK_LEVEL_CONNECTOR_CHANGE = 4, // CUsbConnectorObject: an output-type change
    LOCK_LEVEL_TERMINAL_KIND = 5,    // CUnitUac1OutputTerminal: the kind read and selected
    LOCK_LEVEL_WAVE_FILTER = 6,      // CStreamEngine: the wave subdevice and its name
};
