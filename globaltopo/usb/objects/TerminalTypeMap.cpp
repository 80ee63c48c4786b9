// The two terminal-type maps as one table.
#include "TerminalTypeMap.h"

#include "framework/TerminalKind.h"

namespace {

// One row serves both maps: the input map reads InputKind and the output map reads OutputKind, so
// a type added here reaches both.
struct TERMINAL_TYPE_MAP_ENTRY {
    USHORT TerminalType;
    ULONG InputKind;
    ULONG OutputKind;
};

const TERMINAL_TYPE_MAP_ENTRY kTerminalTypeMap[] = {
    // USB type input kind                       output kind
    {0x0201, TERMINAL_KIND_MICROPHONE, TERMINAL_KIND_SPEAKERS},       // microphone
    {0x0202, TERMINAL_KIND_FRONT_MICROPHONE, TERMINAL_KIND_SPEAKERS}, // desktop microphone
    {0x0302, TERMINAL_KIND_HEADPHONES, TERMINAL_KIND_HEADPHONES},     // headphones
    {0x0401, TERMINAL_KIND_HANDSET, TERMINAL_KIND_HANDSET},           // handset
    {0x0402, TERMINAL_KIND_HEADSET, TERMINAL_KIND_HEADSET},           // headset
    {0x0601, TERMINAL_KIND_LINE, TERMINAL_KIND_LINE},                 // analog connector
    {0x0603, TERMINAL_KIND_LINE, TERMINAL_KIND_LINE},                 // line connector
    {0x0605, TERMINAL_KIND_SPDIF, TERMINAL_KIND_SPDIF},               // S/PDIF interface
};

// Linear search over the rows where the first match wins, so a repeated type would hide later
// rows; null for a type not listed.
const TERMINAL_TYPE_MAP_ENTRY* FindTerminalType(USHORT TerminalType) {
    for (const TERMINAL_TYPE_MAP_ENTRY& entry : kTerminalTypeMap) {
        if (entry.TerminalType == TerminalType) {
            return &entry;
        }
    }
    return NULL;
}

} // namespace

ULONG MapInputTerminalType(USHORT TerminalType) {
    const TERMINAL_TYPE_MAP_ENTRY* entry = FindTerminalType(TerminalType);
    // Unlisted types fall back to TERMINAL_KIND_LINE; for example, 0x0301 is not in the table, so
    // it reads as a line input.
    return entry != NULL ? entry->InputKind : ULONG(TERMINAL_KIND_LINE);
}

ULONG MapOutputTerminalType(USHORT TerminalType) {
    const TERMINAL_TYPE_MAP_ENTRY* entry = FindTerminalType(TerminalType);
    // 0x0201 gives TERMINAL_KIND_SPEAKERS here against TERMINAL_KIND_MICROPHONE as an input, and
    // unlisted types also become speakers.
    return entry != NULL ? entry->OutputKind : ULONG(TERMINAL_KIND_SPEAKERS);
}
