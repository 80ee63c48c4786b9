// The filter description of a test adapter driver's miniport, made from its tables
// so that every count matches its array. Header-only.
#pragma once
#include <portcls.h>

#include <cstddef>

template <size_t Pins, size_t Nodes, size_t Connections, size_t Categories>
constexpr PCFILTER_DESCRIPTOR
TestFilterDescriptor(const PCAUTOMATION_TABLE* automation, const PCPIN_DESCRIPTOR (&pins)[Pins],
                     const PCNODE_DESCRIPTOR (&nodes)[Nodes],
                     const PCCONNECTION_DESCRIPTOR (&connections)[Connections],
                     const GUID (&categories)[Categories]) {
    return {0,
            automation,
            sizeof(PCPIN_DESCRIPTOR),
            ULONG(Pins),
            pins,
            sizeof(PCNODE_DESCRIPTOR),
            ULONG(Nodes),
            nodes,
            ULONG(Connections),
            connections,
            ULONG(Categories),
            categories};
}
