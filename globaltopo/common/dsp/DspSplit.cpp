// CDspSplit: the chain's format and channel stage.
#include "DspSplit.h"
#include "DspFormat.h"

#include <ksmedia.h>

CDspSplit::CDspSplit() : m_pChannelConversion(NULL) {
    RtlZeroMemory(&m_InFormat, sizeof(m_InFormat));
    RtlZeroMemory(&m_OutFormat, sizeof(m_OutFormat));
}

CDspSplit::~CDspSplit() {
    if (m_pChannelConversion != NULL) {
        delete m_pChannelConversion;
        m_pChannelConversion = NULL;
    }
}

BOOLEAN CDspSplit::Init() {
    // A second Init fails and leaves the existing conversion and buffers as they are.
    if (m_pChannelConversion != NULL) {
        return FALSE;
    }
    m_pChannelConversion = new (NonPagedPoolNx, DSP_STAGE_TAG) CChannelConversion();
    if (m_pChannelConversion == NULL) {
        return FALSE;
    }
    // If either step fails, the conversion is deleted, so a later Init can start again from a null
    // pointer.
    if (!m_pChannelConversion->Init() || !AllocateBuffers()) {
        delete m_pChannelConversion;
        m_pChannelConversion = NULL;
        return FALSE;
    }
    return TRUE;
}

BOOLEAN CDspSplit::Process(int Channel, const float* Input, int* Count) {
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(Input);
    UNREFERENCED_PARAMETER(Count);
    return FALSE;
}

void CDspSplit::MakeFloatFormat(WAVEFORMATEXTENSIBLE* Format) {
    // A float format returns untouched, so none of its fields are rewritten.
    if (DspFormatTag(Format) == WAVE_FORMAT_IEEE_FLOAT) {
        return;
    }
    WAVEFORMATEX* f = &Format->Format;
    // An extensible format keeps its tag and changes its subformat and valid bits instead.
    if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        Format->Samples.wValidBitsPerSample = 32;
        Format->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    } else {
        f->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    }
    f->wBitsPerSample = 32;
    // For example, 2 channels at 44100 Hz give a block align of 8 and a byte rate of 352800.
    f->nBlockAlign = (WORD)(4 * f->nChannels);
    f->nAvgBytesPerSec = f->nSamplesPerSec * f->nBlockAlign;
}

BOOLEAN CDspSplit::SetFormat(WAVEFORMATEXTENSIBLE InFormat, WAVEFORMATEXTENSIBLE OutFormat) {
    if (m_pChannelConversion == NULL) {
        return FALSE;
    }
    // The copies are kept before conversion, so the stored formats stay in the caller's form. The
    // by-value parameters are the only ones made float.
    RtlCopyMemory(&m_InFormat, &InFormat, sizeof(m_InFormat));
    RtlCopyMemory(&m_OutFormat, &OutFormat, sizeof(m_OutFormat));
    MakeFloatFormat(&InFormat);
    MakeFloatFormat(&OutFormat);
    return m_pChannelConversion->SetFormat(&InFormat, &OutFormat);
}
