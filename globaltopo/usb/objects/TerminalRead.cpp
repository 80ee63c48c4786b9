// Temporary copies of a terminal entity's kinds and jacks.
#include "TerminalRead.h"

#include "UacSourcedObject.h"

NTSTATUS ReadTerminalKinds(IUacTerminal* Terminal, PULONG Count, PULONG* Kinds) {
    PAGED_CODE();
    *Count = 0;
    *Kinds = NULL;
    // The count and array were cleared above, so any failure below leaves the caller nothing to
    // free.
    ULONG count = 0;
    // A failed count and a count outside 1..UAC_TERMINAL_MAX_KINDS both report
    // STATUS_INSUFFICIENT_RESOURCES rather than the entity's own status, and the cap keeps the
    // allocation small.
    if (!NT_SUCCESS(Terminal->GetKindCount(&count)) || count < 1 ||
        count > UAC_TERMINAL_MAX_KINDS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PULONG kinds = static_cast<PULONG>(
        ExAllocatePoolZero(PagedPool, count * sizeof(ULONG), USB_TERMINAL_READ_TAG));
    if (kinds == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // GetKinds takes no length, so the array is sized from the count just read.
    NTSTATUS status = Terminal->GetKinds(kinds);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(kinds, USB_TERMINAL_READ_TAG);
        return status;
    }
    *Count = count;
    *Kinds = kinds;
    return STATUS_SUCCESS;
}

NTSTATUS ReadTerminalJacks(IUacTerminal* Terminal, ULONG Index, PULONG Count, PJACK_RECORD* Jacks) {
    PAGED_CODE();
    *Count = 0;
    *Jacks = NULL;
    ULONG count = 0;
    if (!NT_SUCCESS(Terminal->GetJackCount(&count, Index)) || count > UAC_TERMINAL_MAX_JACKS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With no jacks the result is success, with *Jacks left null and nothing allocated.
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    ULONG bytes = count * sizeof(JACK_RECORD);
    // Zeroed: whatever the entity leaves unwritten must not carry old pool to user mode.
    PJACK_RECORD jacks =
        static_cast<PJACK_RECORD>(ExAllocatePoolZero(PagedPool, bytes, USB_TERMINAL_READ_TAG));
    if (jacks == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Unlike GetKinds, the entity is told the byte size: for example, 2 jacks give 2 *
    // sizeof(JACK_RECORD) bytes.
    NTSTATUS status = Terminal->GetJackDescriptions(bytes, jacks, Index);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(jacks, USB_TERMINAL_READ_TAG);
        return status;
    }
    *Count = count;
    *Jacks = jacks;
    return STATUS_SUCCESS;
}

void FreeTerminalRead(PVOID Array) {
    PAGED_CODE();
    // Null comes from ReadTerminalJacks when a terminal has no jacks.
    if (Array != NULL) {
        ExFreePoolWithTag(Array, USB_TERMINAL_READ_TAG);
    }
}
