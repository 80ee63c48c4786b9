// IRQL per thread, and the check behind PAGED_CODE().
#include "Scheduler.h"
#include "host/HostVerifier.h"

#include <wdm.h>

namespace {
// Each thread starts at PASSIVE_LEVEL and keeps its own level, so raising on one thread never
// affects another.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}

EXTERN_C KIRQL NTAPI KeGetCurrentIrql(void) {
    return t_irql;
}

EXTERN_C KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql) {
    KIRQL old = t_irql;
    // Raising to a lower level is reported, but the new level is still set and the old one
    // returned.
    if (NewIrql < old) {
        host::Verifier::Failf(host::check::kIrqlChange, "KeRaiseIrql to %d from %d", NewIrql, old);
    }
    t_irql = NewIrql;
    return old;
}

EXTERN_C void NTAPI KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > t_irql) {
        host::Verifier::Failf(host::check::kIrqlChange, "KeLowerIrql to %d from %d", NewIrql,
                              t_irql);
    }
    KIRQL old = t_irql;
    t_irql = NewIrql;
    // Dropping from DISPATCH_LEVEL or above to below it releases the DPCs that were held while the
    // thread was raised.
    if (old >= DISPATCH_LEVEL && NewIrql < DISPATCH_LEVEL) {
        host::sched::ReleaseHeldDpcs();
    }
}

EXTERN_C KIRQL NTAPI KeRaiseIrqlToDpcLevel(void) {
    return KfRaiseIrql(DISPATCH_LEVEL);
}

EXTERN_C void NTAPI HostCheckPagedCode(const char* Function, const char* File, int Line) {
    // PASSIVE_LEVEL and APC_LEVEL pass; DISPATCH_LEVEL or above fails the paged-code check.
    if (t_irql > APC_LEVEL) {
        host::Verifier::Failf(host::check::kPagedCode, "%s (%s:%d) ran at IRQL %d", Function, File,
                              Line, t_irql);
    }
}
