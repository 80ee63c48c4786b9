// The chip-8137 and chip-2926 terminals: one kind, one object.
#include "UnitSingleOutputTerminal.h"

#include "Unit2926Feature.h"
#include "Unit8137Feature.h"
#include "usb/objects/TerminalTypeMap.h"

// clang-format off
#define FAMILY_TERMINAL_PROTOCOL(Tag)                                                         \
    {   URB_FUNCTION_VENDOR_INTERFACE, /* Function */                                         \
        UAC1_TERMINAL_GET,             /* GetRequest */                                       \
        UAC1_TERMINAL_SELECT,          /* SelectRequest */                                    \
        UAC1_TERMINAL_LIST,            /* ListRequest */                                      \
        (Tag),                         /* Tag */                                              \
        FALSE,                         /* JackListRequired */                                 \
        FALSE,                         /* CountsFromReply */                                  \
        FALSE,                         /* LivePresenceOnly */                                 \
    }
// clang-format on

const UAC_TERMINAL_PROTOCOL g_8137TerminalProtocol =
    FAMILY_TERMINAL_PROTOCOL(USB_HAL_8137_OBJECT_TAG);
const UAC_TERMINAL_PROTOCOL g_2926TerminalProtocol = FAMILY_TERMINAL_PROTOCOL(USB_HAL_2926_TAG);

// A USB streaming terminal (the recording stream's) takes the stream's kind as the UAC1
// terminal does: read as speakers, the capture wave filter would be joined to it as to
// an output jack.
NTSTATUS CUnitSingleOutputTerminal::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AllocateTypes(1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_pusTerminalTypes[0] = TerminalType();
    m_pulKinds[0] = HasJackControls() ? MapOutputTerminalType(m_pusTerminalTypes[0])
                                      : KindWithoutJackControls(m_pusTerminalTypes[0], 0);
    m_ulCurrentKind = m_pulKinds[0];
    return CreateTypeObjects(Hal);
}
