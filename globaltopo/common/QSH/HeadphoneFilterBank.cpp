// CHeadphoneFilterBank: building the tables and sharing them.
#include "HeadphoneFilterBank.h"
#include "../dsp/DspVector.h"

namespace {

// Guards g_pBank and its reference count. A zeroed spin lock is an initialised one.
KSPIN_LOCK g_BankLock;
// The published bank, or null when none exists. Acquire sets it and the Release that drops the
// last reference clears it, both under g_BankLock.
CHeadphoneFilterBank* g_pBank;

// Floats of one head table's spectra: each filter's 2 partitions of QSH_SPECTRUM floats. With the
// header's 10 filters and 1024 floats that is 10 x 2 x 1024 = 20480.
const SIZE_T kHeadTableFloats = (SIZE_T)QSH_HEAD_FILTERS * 2 * QSH_SPECTRUM;

SIZE_T TailFloats(LONG Room, LONG Kind) {
    // A tail of length L gives L / QSH_PARTITION partitions per filter, for each of the
    // QSH_TAIL_FILTERS filters.
    return (SIZE_T)QSH_TAIL_FILTERS * (QshTailLength(Room, Kind) / QSH_PARTITION) * QSH_SPECTRUM;
}

} // namespace

CHeadphoneFilterBank::CHeadphoneFilterBank() : m_lReferences(0), m_pfData(NULL) {
    RtlZeroMemory(m_TailOffset, sizeof(m_TailOffset));
    m_CancellerOffset = 0;
}

CHeadphoneFilterBank::~CHeadphoneFilterBank() {
    if (m_pfData != NULL) {
        ExFreePoolWithTag(m_pfData, QSH_FIR_POOL_TAG);
        m_pfData = NULL;
    }
}

// Computes every table into one block: head spectra, tail spectra, crosstalk taps.
// PASSIVE_LEVEL. FALSE when the pool fails; what was allocated goes with the object.
BOOLEAN CHeadphoneFilterBank::Build() {
    PAGED_CODE();
    // The layout is head tables first (room-major, then code), then the tails in room and kind
    // order, then the canceller pairs. The whole size is summed before the single allocation.
    SIZE_T total = (SIZE_T)QSH_ROOMS * QSH_HEAD_CODES * kHeadTableFloats;
    for (LONG room = 1; room <= QSH_ROOMS; room++) {
        for (LONG kind = 0; kind < QSH_TAIL_KINDS; kind++) {
            // Rooms are numbered from 1, while the offset table is indexed from 0.
            m_TailOffset[room - 1][kind] = total;
            total += TailFloats(room, kind);
        }
    }
    m_CancellerOffset = total;
    // Each angle stores table A and then table B, each QSH_CTC_TAPS floats, back to back.
    total += (SIZE_T)QSH_CTC_ANGLES * 2 * QSH_CTC_TAPS;

    // Scratch holds the design workspace, one head table's taps, and the tail taps sized for the
    // longest tail, so every kind fits.
    const SIZE_T scratchFloats = QSH_DESIGN_LENGTH + (SIZE_T)QSH_HEAD_FILTERS * QSH_HEAD_LENGTH +
                                 (SIZE_T)QSH_TAIL_FILTERS * QSH_MAX_TAIL_LENGTH;
    PDSP_FFT_PLAN design = NULL;
    PDSP_FFT_PLAN partition = NULL;
    float* scratch = NULL;
    BOOLEAN ok = FALSE;

    m_pfData =
        (float*)ExAllocatePoolWithTag(NonPagedPoolNx, total * sizeof(float), QSH_FIR_POOL_TAG);
    scratch = (float*)ExAllocatePoolWithTag(NonPagedPoolNx, scratchFloats * sizeof(float),
                                            QSH_FIR_POOL_TAG);
    // Any failure goes to Done, which frees only the plans and scratch that exist. m_pfData stays
    // with the object and the destructor frees it.
    if (m_pfData == NULL || scratch == NULL ||
        RealFftCreate(&design, QSH_DESIGN_ORDER, DSP_FFT_DIV_INV_BY_N, 0) != DSP_STS_NO_ERROR ||
        RealFftCreate(&partition, 10, DSP_FFT_DIV_INV_BY_N, 0) != DSP_STS_NO_ERROR) {
        goto Done;
    }
    {
        float* work = scratch;
        float* table = work + QSH_DESIGN_LENGTH;
        float* tail = table + QSH_HEAD_FILTERS * QSH_HEAD_LENGTH;
        for (LONG room = 1; room <= QSH_ROOMS; room++) {
            for (LONG c = 0; c < QSH_HEAD_CODES; c++) {
                // One design gives all head filters' taps in table. Each filter is then split into
                // partition spectra at its own offset.
                QshDesignHeadTable(room, g_QshHeadCodes[c], design, work, table);
                float* spectra =
                    m_pfData + ((SIZE_T)(room - 1) * QSH_HEAD_CODES + c) * kHeadTableFloats;
                for (LONG f = 0; f < QSH_HEAD_FILTERS; f++) {
                    QshTransformPartitions(partition, table + f * QSH_HEAD_LENGTH, QSH_HEAD_LENGTH,
                                           spectra + f * 2 * QSH_SPECTRUM);
                }
            }
            for (LONG kind = 0; kind < QSH_TAIL_KINDS; kind++) {
                const LONG length = QshTailLength(room, kind);
                const LONG parts = length / QSH_PARTITION;
                QshDesignTailTable(room, kind, tail);
                float* spectra = m_pfData + m_TailOffset[room - 1][kind];
                for (LONG f = 0; f < QSH_TAIL_FILTERS; f++) {
                    // Filter f starts f * parts spectra in, so the second ear lies parts spectra
                    // after the first, the step LoadFrom takes.
                    QshTransformPartitions(partition, tail + f * length, length,
                                           spectra + (SIZE_T)f * parts * QSH_SPECTRUM);
                }
            }
        }
        for (LONG a = 0; a < QSH_CTC_ANGLES; a++) {
            float* pair = m_pfData + m_CancellerOffset + (SIZE_T)a * 2 * QSH_CTC_TAPS;
            QshDesignCanceller(g_QshCtcAngles[a], design, work, pair, pair + QSH_CTC_TAPS);
        }
    }
    ok = TRUE;

Done:
    if (partition != NULL) {
        RealFftFree(partition);
    }
    if (design != NULL) {
        RealFftFree(design);
    }
    if (scratch != NULL) {
        ExFreePoolWithTag(scratch, QSH_FIR_POOL_TAG);
    }
    return ok;
}

CHeadphoneFilterBank* CHeadphoneFilterBank::Acquire() {
    PAGED_CODE();
    KIRQL irql;
    CHeadphoneFilterBank* bank = NULL;
    KeAcquireSpinLock(&g_BankLock, &irql);
    // The fast path only adds a reference to an already published bank.
    if (g_pBank != NULL) {
        g_pBank->m_lReferences++;
        bank = g_pBank;
    }
    KeReleaseSpinLock(&g_BankLock, irql);
    if (bank != NULL) {
        return bank;
    }

    // Built outside the lock; should another caller have published one meanwhile, that
    // one is taken and this one dropped.
    CHeadphoneFilterBank* built = new (NonPagedPoolNx, QSH_FIR_POOL_TAG) CHeadphoneFilterBank();
    if (built == NULL) {
        return NULL;
    }
    if (!built->Build()) {
        delete built;
        return NULL;
    }
    KeAcquireSpinLock(&g_BankLock, &irql);
    // The race was lost, so this caller takes the winner's bank with one more reference. Its own
    // copy stays in built and is deleted below.
    if (g_pBank != NULL) {
        g_pBank->m_lReferences++;
        bank = g_pBank;
    } else {
        // The count starts at 1 for this caller; built is cleared so the delete below skips the
        // published bank.
        built->m_lReferences = 1;
        g_pBank = built;
        bank = built;
        built = NULL;
    }
    KeReleaseSpinLock(&g_BankLock, irql);
    if (built != NULL) {
        delete built;
    }
    return bank;
}

void CHeadphoneFilterBank::Release(CHeadphoneFilterBank* Bank) {
    if (Bank == NULL) {
        return;
    }
    KIRQL irql;
    CHeadphoneFilterBank* last = NULL;
    KeAcquireSpinLock(&g_BankLock, &irql);
    // At zero the bank is unpublished, so the next Acquire builds a new one. The comparison keeps
    // a different published bank in place.
    if (--Bank->m_lReferences == 0) {
        if (g_pBank == Bank) {
            g_pBank = NULL;
        }
        last = Bank;
    }
    KeReleaseSpinLock(&g_BankLock, irql);
    // Freed outside the lock.
    if (last != NULL) {
        delete last;
    }
}

const float* CHeadphoneFilterBank::GetHeadSpectra(LONG Room, LONG Code) const {
    // A negative index means the code has no table.
    const LONG c = QshHeadCodeIndex(Code);
    if (Room < 1 || Room > QSH_ROOMS || c < 0) {
        return NULL;
    }
    return m_pfData + ((SIZE_T)(Room - 1) * QSH_HEAD_CODES + c) * kHeadTableFloats;
}

const float* CHeadphoneFilterBank::GetTailSpectra(LONG Room, LONG Kind, LONG* Partitions) const {
    const LONG length = QshTailLength(Room, Kind);
    // Partitions is written before the check, so a null result comes with 0 partitions.
    if (Partitions != NULL) {
        *Partitions = length / QSH_PARTITION;
    }
    if (length == 0) {
        return NULL;
    }
    return m_pfData + m_TailOffset[Room - 1][Kind];
}

BOOLEAN CHeadphoneFilterBank::GetCanceller(LONG Degrees, const float** A, const float** B) const {
    const LONG a = QshCtcAngleIndex(Degrees);
    // An angle without tables gives a null pair, so A and B are both null and the result is FALSE.
    const float* pair = a >= 0 ? m_pfData + m_CancellerOffset + (SIZE_T)a * 2 * QSH_CTC_TAPS : NULL;
    if (A != NULL) {
        *A = pair;
    }
    if (B != NULL) {
        *B = pair != NULL ? pair + QSH_CTC_TAPS : NULL;
    }
    return pair != NULL;
}
