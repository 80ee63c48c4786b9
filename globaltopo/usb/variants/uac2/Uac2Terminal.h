// What the UAC2 input and output terminal entities share: the maker's terminal requests
// as UAC2 class requests, the readable connector control that decides whether a terminal
// has jacks and output types, and the clock source their descriptors name.
#pragma once
#include "IUac2Terminal.h"
#include "Uac2Descriptors.h"
#include "usb/objects/JackDescriptions.h"

// Pool tag of the UAC2 entities' buffers and the objects they create: "UA20" in memory.
#define UAC2_OBJECT_TAG '02AU'
// Pool tag of the UAC2 entities themselves and the HAL: "UAC2" in memory.
#define UAC2_ENTITY_TAG '2CAU'

// UAC2 request codes (bRequest).
#define UAC2_REQUEST_CUR   0x01
#define UAC2_REQUEST_RANGE 0x02
#define UAC2_REQUEST_MEM   0x03

// The maker's jack list, jack state and output types as CUR and RANGE class requests:
// a device that does not answer the first jack-list read fails the terminal, counts are
// bounded by the bytes received, and the live jack state alone decides presence.
extern const UAC_TERMINAL_PROTOCOL g_Uac2TerminalProtocol;

// Whether a UAC2 terminal descriptor (input: subtype 2, bmControls at 14; output:
// subtype 3, bmControls at 9) announces a readable connector control. Any IRQL.
BOOLEAN Uac2TerminalHasConnector(const UCHAR* Descriptor);

// bCSourceID of a UAC2 terminal descriptor of that subtype. Any IRQL.
// STATUS_INVALID_PARAMETER without an out pointer or for another descriptor.
NTSTATUS Uac2TerminalClockSource(const UCHAR* Descriptor, UCHAR Subtype, PULONG Id);

// A UAC1 terminal entity class (TBase) made a UAC2 one: the UAC2 layouts and requests,
// jacks only with a readable connector control, and IUac2Terminal beside its other faces
// on the same outer unknown, naming the bCSourceID of a descriptor of that Subtype.
template <class TBase, UCHAR Subtype> class CUac2TerminalOf : public TBase, public IUac2Terminal {
public:
    CUac2TerminalOf(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : TBase(UnknownOuter, ProvisionalId, &g_Uac2TerminalProtocol) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return this->GetOuterUnknown()->QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return this->GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return this->GetOuterUnknown()->Release(); }
    // IUnknown, IUacObject and IUacTerminal (the base's), then IUac2Terminal. Any IRQL.
    // STATUS_INVALID_PARAMETER for anything else.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override {
        NTSTATUS status = TBase::NonDelegatingQueryInterface(Interface, Object);
        if (NT_SUCCESS(status) || Object == NULL) {
            return status;
        }
        if (!IsEqualGUID(Interface, IID_IUac2Terminal)) {
            return STATUS_INVALID_PARAMETER;
        }
        IUac2Terminal* terminal = static_cast<IUac2Terminal*>(this);
        terminal->AddRef();
        *Object = terminal;
        return STATUS_SUCCESS;
    }

    // IUac2Terminal
    STDMETHODIMP_(NTSTATUS) GetClockSourceId(PULONG Id) override {
        return Uac2TerminalClockSource(this->Descriptor(), Subtype, Id);
    }

protected:
    BOOLEAN EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources) override {
        return Uac2EntitySources(Descriptor, Count, Sources);
    }
    // Not USB streaming, and a readable connector control.
    BOOLEAN HasJackControls() const override {
        return TBase::HasJackControls() && Uac2TerminalHasConnector(this->Descriptor());
    }
};
