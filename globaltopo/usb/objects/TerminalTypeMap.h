// The TERMINAL_KIND that a USB terminal type stands for: input terminals take the kind
// whose capability record their object gets; output terminals of the chip families
// take their kind from the output map.
#pragma once
#include <wdm.h>

// Microphones, headsets, handsets, line and S/PDIF connectors by their type; anything
// else is a line input. Any IRQL.
ULONG MapInputTerminalType(USHORT TerminalType);

// As the input map, except that microphones and anything unknown are speakers. Any IRQL.
ULONG MapOutputTerminalType(USHORT TerminalType);
