// CUnit4871Effect8B: the reverb unit's set-up, format and wet path.
#include "Unit4871Effect8B.h"

#include "common/dsp/DspVector.h"
#include "common/dsp/RoomReverb.h"

// What keeps the reverb's recursions away from denormal numbers on silent input.
#define CHIP4871_REVERB_GUARD 1e-12f
// The reverb's output range on the wet path. Loud multichannel input drives the network
// far past full scale (its channels add up), and saturated there the wet limiter after it
// could only pass on flattened waves; with the whole range the limiter sees the true level
// and brings it under its threshold. Output within full scale is the same either way.
#define CHIP4871_REVERB_RANGE REVERB_MAX_OUTPUT_RANGE

CUnit4871Effect8B::~CUnit4871Effect8B() {
    PAGED_CODE();
    if (m_pReverb != NULL) {
        delete m_pReverb;
        m_pReverb = NULL;
    }
}

NTSTATUS CUnit4871Effect8B::InitializeUsb(IUacObject* Entity, ULONG Control,
                                          PDEVICE_OBJECT SettingsDevice) {
    PAGED_CODE();
    m_NodeType = NODETYPE_CHIP4871_REVERB;
    NTSTATUS status = CUsbVendorObject::InitializeUsb(Entity, Control, SettingsDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (m_pReverb == NULL) {
        m_pReverb = new (NonPagedPoolNx, CHIP4871_BUFFER_TAG) CRoomReverb();
        if (m_pReverb != NULL) {
            m_pReverb->SetOutputRange(CHIP4871_REVERB_RANGE);
        }
    }
    m_bReady = InitializePaths(2.8183f, 1.0f) && m_pReverb != NULL;
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit4871Effect8B::SetFormat(const WAVEFORMATEXTENSIBLE* Format) {
    NTSTATUS status = CUsbVendorObject::SetFormat(Format);
    if (!NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    if (m_pReverb != NULL) {
        m_pReverb->SetFormat(static_cast<LONG>(m_Format.Format.nSamplesPerSec),
                             static_cast<LONG>(m_Format.Format.nChannels) - 1);
    }
    SetLimiterFormat(&m_Format);
    return STATUS_SUCCESS;
}

void CUnit4871Effect8B::PrepareInput(float** Channels, ULONG Count, ULONG Frames) {
    for (ULONG channel = 0; channel < Count; ++channel) {
        VectorAddConstInPlace(CHIP4871_REVERB_GUARD, Channels[channel], static_cast<int>(Frames));
    }
}

void CUnit4871Effect8B::RunWet(float** Wet, ULONG Frames) {
    m_pReverb->Process(Wet, Wet, static_cast<LONG>(Frames));
}

void CUnit4871Effect8B::ResetEffect() {
    if (m_pReverb != NULL) {
        m_pReverb->Clear();
    }
}
