// CUnitUac2Generic: a USB Audio Class 2.0 mixer or extension unit entity. It holds no
// controls of its own: like the UAC1 mixer unit it creates one mixer object (a sum node
// of the topology) whose sources are the unit's input pins, which lie where the mixer or
// the extension unit layout puts them.
#pragma once
#include "usb/objects/UnitUac1Mixer.h"

class CUnitUac2Generic : public CUnitUac1Mixer {
public:
    CUnitUac2Generic(PUNKNOWN UnknownOuter, ULONG ProvisionalId);

    // InitializeMixer or InitializeExtension by the descriptor's subtype. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER for any other descriptor.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // Descriptor, id, type (4 mixer, 9 extension) and the input pins' source ids, then
    // the mixer object, then the source chaining. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER for a descriptor of another subtype or whose pin list does
    // not fit; CreateObjects' failure otherwise.
    NTSTATUS InitializeMixer(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal);
    NTSTATUS InitializeExtension(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal);

protected:
    BOOLEAN EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources) override;
};
typedef CUnitUac2Generic* PCUNITUAC2GENERIC;
