// CUnitUac1Terminal: what the UAC1 input and output terminal entities share: the
// IUacTerminal face beside the entity's, answered on the same outer unknown, and the
// descriptor's wTerminalType. The terminal classes add kinds, jacks and objects.
#pragma once
#include "JackDescriptions.h"
#include "Unit.h"
#include "framework/IUacTerminal.h"

// Input and output terminal descriptors: wTerminalType at 4.
#define UAC1_TERMINAL_TYPE_OFFSET 4

class CUnitUac1Terminal : public CUnit, public IUacTerminal {
public:
    // Protocol: how the terminal's jack and output-type requests go to the device.
    CUnitUac1Terminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId, PCUAC_TERMINAL_PROTOCOL Protocol);

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return GetOuterUnknown()->QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
    // IUnknown and IUacObject (the base's), then IUacTerminal. Any IRQL.
    // STATUS_INVALID_PARAMETER for anything else.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;

    // The descriptor's wTerminalType; 0 before a descriptor is attached. Any IRQL.
    USHORT TerminalType() const;

protected:
    // Whether the device answers the terminal's jack (and, for an output terminal,
    // output-type) requests: every terminal but a USB streaming one. Any IRQL.
    virtual BOOLEAN HasJackControls() const;

    PCUAC_TERMINAL_PROTOCOL m_pProtocol;
};
typedef CUnitUac1Terminal* PCUNITUAC1TERMINAL;
