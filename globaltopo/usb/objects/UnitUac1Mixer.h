// CUnitUac1Mixer: a UAC1 mixer unit entity. It holds no controls of its own: it creates
// the mixer object (a sum node of the topology) whose sources are the unit's input pins.
#pragma once
#include "JackDescriptions.h"
#include "Unit.h"

class CUnitUac1Mixer : public CUnit {
public:
    // Tag: pool tag of the mixer object.
    CUnitUac1Mixer(PUNKNOWN UnknownOuter, ULONG ProvisionalId, ULONG Tag = UAC1_TERMINAL_TAG);

    // Descriptor, id, type 4 and the input pins' source ids, then the mixer object, then
    // the source chaining. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for anything but a
    // mixer unit with 1 to bLength - 5 input pins; CreateObjects' failure otherwise.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // Creates the mixer object in the HAL and links it. PASSIVE_LEVEL.
    // STATUS_INSUFFICIENT_RESOURCES, or the object's initialisation or listing failure.
    NTSTATUS CreateObjects(IAudioHal* Hal);

private:
    ULONG m_ulTag;
};
typedef CUnitUac1Mixer* PCUNITUAC1MIXER;

// Whether a mixer or selector unit descriptor has 1 to bLength - 5 input pins. Any IRQL.
BOOLEAN Uac1PinListFits(const UCHAR* Descriptor);
