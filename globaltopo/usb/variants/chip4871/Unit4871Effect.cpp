// CUnit4871Effect: the effect units' buffers, limiters, latch, paths and crossfade.
#include "Unit4871Effect.h"

#include "common/QSH/Downmix.h"

// The PCM tag: wFormatTag, or the first 16 bits of an extensible format's subformat.
static BOOLEAN IsPcmFormat(const WAVEFORMATEXTENSIBLE* Format) {
    if (Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        return static_cast<USHORT>(Format->SubFormat.Data1) == WAVE_FORMAT_PCM;
    }
    return Format->Format.wFormatTag == WAVE_FORMAT_PCM;
}

// The channel counts whose down-mix to stereo folds every channel into the first two.
static BOOLEAN DownmixFolds(ULONG Channels) {
    return Channels == 4 || Channels == 6 || Channels == 8;
}

static void SilenceFolded(float** Channels, ULONG Count, ULONG Frames) {
    for (ULONG channel = 2; channel < Count; ++channel) {
        RtlZeroMemory(Channels[channel], Frames * sizeof(float));
    }
}

// The channels SilenceFolded zeroes, as a limiter's silent mask.
static ULONG FoldedMask(ULONG Count) {
    return ((1u << Count) - 1) & ~3u;
}

CUnit4871Effect::CUnit4871Effect(PUNKNOWN UnknownOuter, ULONG Id)
    : CUsbVendorObject(UnknownOuter, Id), m_apDry(), m_apWet(), m_pWetLimiter(NULL),
      m_pDryLimiter(NULL), m_lLatchedEnable(0), m_bReady(FALSE) {}

CUnit4871Effect::~CUnit4871Effect() {
    PAGED_CODE();
    for (ULONG channel = 0; channel < CHIP4871_EFFECT_CHANNELS; ++channel) {
        if (m_apDry[channel] != NULL) {
            ExFreePoolWithTag(m_apDry[channel], CHIP4871_BUFFER_TAG);
        }
        if (m_apWet[channel] != NULL) {
            ExFreePoolWithTag(m_apWet[channel], CHIP4871_BUFFER_TAG);
        }
    }
    DeleteLimiter(&m_pWetLimiter);
    DeleteLimiter(&m_pDryLimiter);
}

BOOLEAN CUnit4871Effect::AllocateBuffers(float** Buffers) {
    PAGED_CODE();
    for (ULONG channel = 0; channel < CHIP4871_EFFECT_CHANNELS; ++channel) {
        if (Buffers[channel] == NULL) {
            Buffers[channel] = static_cast<float*>(ExAllocatePoolWithTag(
                NonPagedPoolNx, CHIP4871_EFFECT_FRAMES * sizeof(float), CHIP4871_BUFFER_TAG));
            if (Buffers[channel] == NULL) {
                return FALSE;
            }
            RtlZeroMemory(Buffers[channel], CHIP4871_EFFECT_FRAMES * sizeof(float));
        }
    }
    return TRUE;
}

CDspLimiter* CUnit4871Effect::NewLimiter(float Ceiling) {
    PAGED_CODE();
    CDspLimiter* limiter = new (NonPagedPoolNx, CHIP4871_DSP_TAG) CDspLimiter();
    if (limiter == NULL) {
        return NULL;
    }
    limiter->Init();
    if (!limiter->Allocate()) {
        DeleteLimiter(&limiter);
        return NULL;
    }
    limiter->SetMode(0);
    limiter->SetCeiling(Ceiling);
    limiter->SetThreshold(1.0f);
    return limiter;
}

void CUnit4871Effect::DeleteLimiter(CDspLimiter** Limiter) {
    if (*Limiter != NULL) {
        (*Limiter)->FreeBuffers();
        delete *Limiter;
        *Limiter = NULL;
    }
}

// The latched enable starts as the byte the initialisation took, so a unit stored as
// enabled plays its effect from the first transfer on.
BOOLEAN CUnit4871Effect::InitializePaths(float WetCeiling, float DryCeiling) {
    PAGED_CODE();
    InterlockedExchange(&m_lLatchedEnable, GetStreamEnable() != 0 ? 1 : 0);
    if (!AllocateBuffers(m_apDry) || !AllocateBuffers(m_apWet)) {
        return FALSE;
    }
    if (m_pWetLimiter == NULL) {
        m_pWetLimiter = NewLimiter(WetCeiling);
    }
    if (m_pDryLimiter == NULL) {
        m_pDryLimiter = NewLimiter(DryCeiling);
    }
    return m_pWetLimiter != NULL && m_pDryLimiter != NULL;
}

void CUnit4871Effect::SetLimiterFormat(const WAVEFORMATEXTENSIBLE* Format) {
    if (m_pWetLimiter != NULL) {
        m_pWetLimiter->SetFormat(Format);
    }
    if (m_pDryLimiter != NULL) {
        m_pDryLimiter->SetFormat(Format);
    }
}

STDMETHODIMP_(NTSTATUS) CUnit4871Effect::Flush() {
    if (m_pWetLimiter != NULL) {
        m_pWetLimiter->Flush();
    }
    if (m_pDryLimiter != NULL) {
        m_pDryLimiter->Flush();
    }
    return STATUS_SUCCESS;
}

// From the engine's Stop, with every transfer back; the lock keeps it apart from a
// Process all the same. Up to DISPATCH_LEVEL.
STDMETHODIMP_(NTSTATUS)
CUnit4871Effect::Reset(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&m_ProcessLock, &handle);
    ResetEffect();
    if (m_pWetLimiter != NULL) {
        m_pWetLimiter->Clear();
    }
    if (m_pDryLimiter != NULL) {
        m_pDryLimiter->Clear();
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    return STATUS_SUCCESS;
}

BOOLEAN CUnit4871Effect::LatchMode() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&m_ProcessLock, &handle);
    BOOLEAN changed = FALSE;
    if (TakeChange(USB_VENDOR_FLAG_PENDING)) {
        LONG enable = GetStreamEnable() != 0 ? 1 : 0;
        changed = InterlockedExchange(&m_lLatchedEnable, enable) != enable;
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    return changed;
}

void CUnit4871Effect::PrepareInput(float** Channels, ULONG Count, ULONG Frames) {
    UNREFERENCED_PARAMETER(Channels);
    UNREFERENCED_PARAMETER(Count);
    UNREFERENCED_PARAMETER(Frames);
}

void CUnit4871Effect::Crossfade(ULONG State, ULONG Rate, float* Output, const float* Dry,
                                ULONG Frames) {
    ULONG a = Rate / 1000;
    if (a == 0) {
        return;
    }
    float h = static_cast<float>(2 * a - 1);
    for (ULONG i = 0; i < Frames; ++i) {
        if (i < 2 * a) {
            float gain = 1.0f - static_cast<float>(i) / h;
            Output[i] = gain * (State == CHIP4871_FADE_TO_EFFECT ? Dry[i] : Output[i]);
        } else if (i < 4 * a) {
            float gain = static_cast<float>(i - 2 * a) / h;
            Output[i] = gain * (State == CHIP4871_FADE_TO_EFFECT ? Output[i] : Dry[i]);
        } else if (State == CHIP4871_FADE_TO_DRY) {
            Output[i] = Dry[i];
        } else {
            break;
        }
    }
}

// A change the latch did not turn into a new enable state (a set that failed, a set to
// the same byte) starts no crossfade and does not choose the wet path.
STDMETHODIMP_(NTSTATUS)
CUnit4871Effect::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    if (Format == NULL || Data == NULL || Frames == 0) {
        return STATUS_SUCCESS;
    }
    BOOLEAN changed = FALSE;
    if (TakeChange(USB_VENDOR_FLAG_CHANGED) && HasEffect()) {
        changed = LatchMode();
        if (changed) {
            m_ulProcessingState =
                GetLatchedEnable() != 0 ? CHIP4871_FADE_TO_EFFECT : CHIP4871_FADE_TO_DRY;
        }
    }
    ULONG count = Format->Format.nChannels;
    if (!m_bReady || !HasEffect() || !IsPcmFormat(Format) || count == 2 || count == 0 ||
        count > CHIP4871_EFFECT_CHANNELS || Frames > CHIP4871_EFFECT_FRAMES) {
        return STATUS_SUCCESS;
    }
    float** channels = static_cast<float**>(Data);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&m_ProcessLock, &handle);
    PrepareInput(channels, count, Frames);
    // A down-mix that folds every channel writes only the first two and reads the rest,
    // so those it reads straight from the input instead of from copies it would silence.
    const BOOLEAN dryFolds = DownmixFolds(count);
    float* mix[CHIP4871_EFFECT_CHANNELS];
    for (ULONG channel = 0; channel < count; ++channel) {
        RtlCopyMemory(m_apWet[channel], channels[channel], Frames * sizeof(float));
        if (dryFolds && channel >= 2) {
            mix[channel] = channels[channel];
        } else {
            RtlCopyMemory(m_apDry[channel], channels[channel], Frames * sizeof(float));
            mix[channel] = m_apDry[channel];
        }
    }
    DownmixChannels(mix, static_cast<LONG>(count), 2, static_cast<LONG>(Frames), 1);
    // The folded channels hold +0.0 only: their limiting is left out (the limiter keeps
    // their state as the full run would).
    ULONG drySilent = 0;
    if (dryFolds) {
        SilenceFolded(m_apDry, count, Frames);
        drySilent = FoldedMask(count);
    }
    m_pDryLimiter->Process(m_apDry, static_cast<LONG>(Frames), drySilent);
    RunWet(m_apWet, Frames);
    ULONG wetSilent = 0;
    if (WetFolds(count)) {
        SilenceFolded(m_apWet, count, Frames);
        wetSilent = FoldedMask(count);
    }
    m_pWetLimiter->Process(m_apWet, static_cast<LONG>(Frames), wetSilent);

    BOOLEAN latched = GetLatchedEnable() != 0;
    BOOLEAN wet = count >= 6 ? (latched || changed) : latched;
    float** output = wet ? m_apWet : m_apDry;
    if (m_ulProcessingState != CHIP4871_FADE_STEADY) {
        ULONG fadeChannels = count < 2 ? count : 2;
        for (ULONG channel = 0; channel < fadeChannels; ++channel) {
            Crossfade(m_ulProcessingState, Format->Format.nSamplesPerSec, output[channel],
                      m_apDry[channel], Frames);
        }
        m_ulProcessingState = CHIP4871_FADE_STEADY;
    }
    for (ULONG channel = 0; channel < count; ++channel) {
        RtlCopyMemory(channels[channel], output[channel], Frames * sizeof(float));
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    return STATUS_SUCCESS;
}
