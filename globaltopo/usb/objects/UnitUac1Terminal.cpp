// The part the UAC1 input and output terminal entities share.
#include "UnitUac1Terminal.h"

CUnitUac1Terminal::CUnitUac1Terminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                                     PCUAC_TERMINAL_PROTOCOL Protocol)
    : CUnit(UnknownOuter, ProvisionalId), m_pProtocol(Protocol) {}

STDMETHODIMP_(NTSTATUS)
CUnitUac1Terminal::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUnit::NonDelegatingQueryInterface(Interface, Object);
    // The base answers first. A base success, or a null Object, returns the base's status
    // unchanged.
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacTerminal)) {
        IUacTerminal* terminal = static_cast<IUacTerminal*>(this);
        terminal->AddRef();
        *Object = terminal;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

USHORT CUnitUac1Terminal::TerminalType() const {
    const UCHAR* descriptor = Descriptor();
    if (descriptor == NULL) {
        return 0;
    }
    // wTerminalType is stored little-endian at offsets 4 and 5, so the bytes 0x01, 0x03 give
    // 0x0301.
    return static_cast<USHORT>(descriptor[UAC1_TERMINAL_TYPE_OFFSET] |
                               descriptor[UAC1_TERMINAL_TYPE_OFFSET + 1] << 8);
}

BOOLEAN CUnitUac1Terminal::HasJackControls() const {
    // The descriptor is checked here too, so an entity with no descriptor never reports jack
    // controls.
    return Descriptor() != NULL && TerminalType() != UAC1_TERMINAL_USB_STREAMING;
}
