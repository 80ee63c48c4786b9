// The UAC2 mixer and extension unit entity.
#include "UnitUac2Generic.h"

#include "Uac2Descriptors.h"
#include "Uac2Terminal.h"
#include "usb/objects/UnitSourceChain.h"

// Whether an extension unit has 1 to bLength - 7 input pins (a mixer unit keeps its
// pins where the UAC1 one does). Any IRQL.
static BOOLEAN ExtensionPinsFit(const UCHAR* Descriptor) {
    // The pin count sits at UAC2_EXTENSION_PIN_COUNT_OFFSET, and bLength (byte 0) must cover the
    // minimum length plus one byte per pin. For example, 3 pins need bLength of at least
    // UAC2_EXTENSION_UNIT_MIN_LENGTH + 3. A count of 0 fails.
    ULONG pins = Descriptor[UAC2_EXTENSION_PIN_COUNT_OFFSET];
    return pins >= 1 && UAC2_EXTENSION_UNIT_MIN_LENGTH + pins <= Descriptor[0];
}

CUnitUac2Generic::CUnitUac2Generic(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
    : CUnitUac1Mixer(UnknownOuter, ProvisionalId, UAC2_OBJECT_TAG) {}

BOOLEAN CUnitUac2Generic::EntitySources(const UCHAR* Descriptor, PULONG Count,
                                        const UCHAR** Sources) {
    return Uac2EntitySources(Descriptor, Count, Sources);
}

NTSTATUS CUnitUac2Generic::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                            IAudioHal* Hal) {
    PAGED_CODE();
    // The subtype byte (2) is read only when bLength reaches 3. Every other descriptor goes to
    // InitializeMixer, whose checks reject a non-mixer one.
    if (Descriptor != NULL && Descriptor[0] >= 3 && Descriptor[2] == UAC2_AC_EXTENSION_UNIT) {
        return InitializeExtension(Descriptor, Parent, Hal);
    }
    return InitializeMixer(Descriptor, Parent, Hal);
}

NTSTATUS CUnitUac2Generic::InitializeMixer(const UCHAR* Descriptor, IAudioHal* Parent,
                                           IAudioHal* Hal) {
    PAGED_CODE();
    // A mixer unit's pin list lies where the UAC1 layout puts it, so the UAC1 fit test validates
    // it, with the UAC2 minimum length and subtype.
    return UnitInitializeChained(this, Descriptor, Parent, Hal, UAC2_PIN_LIST_UNIT_MIN_LENGTH,
                                 UAC2_AC_MIXER_UNIT, Uac1PinListFits);
}

NTSTATUS CUnitUac2Generic::InitializeExtension(const UCHAR* Descriptor, IAudioHal* Parent,
                                               IAudioHal* Hal) {
    PAGED_CODE();
    // Same shared initialization, checked against the extension layout's minimum length and pin
    // test.
    return UnitInitializeChained(this, Descriptor, Parent, Hal, UAC2_EXTENSION_UNIT_MIN_LENGTH,
                                 UAC2_AC_EXTENSION_UNIT, ExtensionPinsFit);
}
