// Processor features and the extended-state save. In this process the operating
// system keeps every thread's vector registers, so the save itself has nothing to
// store; what the host checks is the driver's side of the contract: the feature is
// enabled, the IRQL is at most DISPATCH_LEVEL, and saves are restored last-in
// first-out on the thread that made them, at the IRQL they were made at.
#include "host/HostProcessor.h"
#include "host/HostVerifier.h"

#include <wdm.h>

#include <atomic>
#include <initializer_list>

namespace {

std::atomic<uint64_t> g_hiddenFeatures{0}; // bit n: PF_ feature n, n < 64
std::atomic<uint64_t> g_hiddenXState{0};

thread_local PXSTATE_SAVE t_lastSave = nullptr;
thread_local unsigned t_openSaves = 0;
thread_local char t_threadTag; // its address names the thread in the save record

bool MachineHas(ULONG feature) {
    switch (feature) {
    case PF_XMMI_INSTRUCTIONS_AVAILABLE:
        return __builtin_cpu_supports("sse");
    case PF_XMMI64_INSTRUCTIONS_AVAILABLE:
        return __builtin_cpu_supports("sse2");
    // These also need the system to have enabled the wider registers, which the
    // compiler's check includes.
    case PF_AVX_INSTRUCTIONS_AVAILABLE:
        return __builtin_cpu_supports("avx");
    case PF_AVX2_INSTRUCTIONS_AVAILABLE:
        return __builtin_cpu_supports("avx2");
    default:
        return false;
    }
}

} // namespace

namespace host {

void Processor::Hide(std::initializer_list<unsigned> processorFeatures, uint64_t xstateMask) {
    uint64_t bits = 0;
    for (unsigned f : processorFeatures) {
        if (f < 64) {
            bits |= 1ULL << f;
        }
    }
    if (xstateMask & XSTATE_MASK_AVX) {
        bits |= (1ULL << PF_AVX_INSTRUCTIONS_AVAILABLE) | (1ULL << PF_AVX2_INSTRUCTIONS_AVAILABLE);
    }
    if (bits & (1ULL << PF_AVX_INSTRUCTIONS_AVAILABLE)) {
        xstateMask |= XSTATE_MASK_AVX;
    }
    g_hiddenFeatures = bits;
    g_hiddenXState = xstateMask;
}

void Processor::ShowAll() {
    g_hiddenFeatures = 0;
    g_hiddenXState = 0;
}

unsigned Processor::OpenSaves() {
    return t_openSaves;
}

} // namespace host

EXTERN_C BOOLEAN NTAPI ExIsProcessorFeaturePresent(ULONG ProcessorFeature) {
    if (ProcessorFeature < 64 && (g_hiddenFeatures.load() & (1ULL << ProcessorFeature))) {
        return FALSE;
    }
    return MachineHas(ProcessorFeature) ? TRUE : FALSE;
}

EXTERN_C ULONG64 NTAPI RtlGetEnabledExtendedFeatures(ULONG64 FeatureMask) {
    ULONG64 enabled = XSTATE_MASK_LEGACY;
    if (MachineHas(PF_AVX_INSTRUCTIONS_AVAILABLE)) {
        enabled |= XSTATE_MASK_AVX;
    }
    return FeatureMask & enabled & ~g_hiddenXState.load();
}

EXTERN_C NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) {
        host::Verifier::Failf(host::check::kExtendedState,
                              "KeSaveExtendedProcessorState at IRQL %d", irql);
        return STATUS_INVALID_PARAMETER;
    }
    if (XStateSave == nullptr) {
        host::Verifier::Failf(host::check::kExtendedState,
                              "KeSaveExtendedProcessorState without a save record");
        return STATUS_INVALID_PARAMETER;
    }
    // A feature the system has not enabled cannot be saved, and must not be used.
    if (Mask == 0 || RtlGetEnabledExtendedFeatures(Mask) != Mask) {
        return STATUS_NOT_SUPPORTED;
    }
    XStateSave->Prev = t_lastSave;
    XStateSave->Thread = &t_threadTag;
    XStateSave->Level = irql;
    XStateSave->Mask = Mask;
    t_lastSave = XStateSave;
    t_openSaves++;
    return STATUS_SUCCESS;
}

EXTERN_C void NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave) {
    if (XStateSave == nullptr || XStateSave->Thread != &t_threadTag) {
        host::Verifier::Failf(host::check::kExtendedState,
                              "KeRestoreExtendedProcessorState of a save this thread did not make");
        return;
    }
    if (XStateSave != t_lastSave) {
        host::Verifier::Failf(host::check::kExtendedState,
                              "KeRestoreExtendedProcessorState out of order: a later save is "
                              "still open");
        return;
    }
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != XStateSave->Level) {
        host::Verifier::Failf(host::check::kExtendedState,
                              "KeRestoreExtendedProcessorState at IRQL %d, saved at %d", irql,
                              XStateSave->Level);
    }
    t_lastSave = XStateSave->Prev;
    XStateSave->Thread = nullptr;
    t_openSaves--;
}
