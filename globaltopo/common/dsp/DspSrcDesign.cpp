// CDspSrcDesign: each stage designs its own tables into the kept copy, and the driver's
// one shared copy with its reference count.
#include "DspSrcDesign.h"

// The shared design and its holders. A zeroed spin lock is a released one, so the store
// needs no set-up at load and works for any number of devices at once. The lock only
// guards the pointer and the count: the design and its freeing run outside it.
static KSPIN_LOCK g_SrcDesignLock;
static CDspSrcDesign* g_pSrcDesign;
static ULONG g_ulSrcDesignHolders;

CDspSrcDesign::CDspSrcDesign() {
    PAGED_CODE();
    CDspSrcX2::DesignTable(m_afX2Taps);
    CDspSrcX4::DesignTable(m_afX4Taps);
    CDspSrc147To160::DesignTables(&m_afUpTable[0][0], &m_afDownTable[0][0]);
}

// Not pageable, as it holds a spin lock; PASSIVE_LEVEL all the same, for the pool.
const CDspSrcDesign* CDspSrcDesign::Acquire() {
    KIRQL irql;
    const CDspSrcDesign* design = NULL;
    KeAcquireSpinLock(&g_SrcDesignLock, &irql);
    if (g_pSrcDesign != NULL) {
        ++g_ulSrcDesignHolders;
        design = g_pSrcDesign;
    }
    KeReleaseSpinLock(&g_SrcDesignLock, irql);
    if (design != NULL) {
        return design;
    }

    // Paged: only a chain's set-up at PASSIVE_LEVEL reads it.
    CDspSrcDesign* made = new (PagedPool, DSP_SRC_DESIGN_TAG) CDspSrcDesign();
    if (made == NULL) {
        DbgPrint("%s: no pool for the resampler design; each stream designs its own\n",
                 "CDspSrcDesign::Acquire");
        return NULL;
    }
    KeAcquireSpinLock(&g_SrcDesignLock, &irql);
    // Another thread may have designed one meanwhile: the first stays, as its holders
    // already read it.
    if (g_pSrcDesign == NULL) {
        g_pSrcDesign = made;
        made = NULL;
    }
    ++g_ulSrcDesignHolders;
    design = g_pSrcDesign;
    KeReleaseSpinLock(&g_SrcDesignLock, irql);
    delete made;
    return design;
}

// Not pageable, as it holds a spin lock; PASSIVE_LEVEL all the same, for the pool.
void CDspSrcDesign::Release(const CDspSrcDesign* Design) {
    if (Design == NULL) {
        return;
    }
    KIRQL irql;
    CDspSrcDesign* last = NULL;
    KeAcquireSpinLock(&g_SrcDesignLock, &irql);
    if (Design != g_pSrcDesign || g_ulSrcDesignHolders == 0) {
        KeReleaseSpinLock(&g_SrcDesignLock, irql);
        // Not one Acquire gave: freeing or counting it would corrupt the store.
        DbgPrint("%s: %p is not the driver's design\n", "CDspSrcDesign::Release", Design);
        return;
    }
    if (--g_ulSrcDesignHolders == 0) {
        last = g_pSrcDesign;
        g_pSrcDesign = NULL;
    }
    KeReleaseSpinLock(&g_SrcDesignLock, irql);
    delete last;
}
