// CHeadphoneApp: creation and the two virtual operations.
#include "HeadphoneApp.h"
#include "../dsp/DspVector.h"

// Built with HEADPHONEFIR_N frames, six inputs, two outputs and gain 1; there are no buffers until
// Create calls SetFormat.
CHeadphoneApp::CHeadphoneApp() : CAudioApp(HEADPHONEFIR_N, 6, 2, 1.0f) {}

CHeadphoneApp::~CHeadphoneApp() {
    // The frame's buffers go first, then the filter (a member, after this body).
    FreeBuffers();
}

CHeadphoneApp* CHeadphoneApp::Create() {
    PAGED_CODE();
    CHeadphoneApp* app = new (NonPagedPoolNx, QSH_POOL_TAG) CHeadphoneApp();
    if (app == NULL) {
        return NULL;
    }
    // Either failure deletes the engine. SetFormat's closing Clear reaches m_Fir.Clear on the
    // filter initialised just before.
    if (!app->m_Fir.Init() || app->SetFormat(QSH_INTERNAL_RATE, 6, 2, HEADPHONEFIR_N) != 1) {
        delete app;
        return NULL;
    }
    return app;
}

void CHeadphoneApp::Process(float** Out, LONG OutCount, float** In, LONG InCount, LONG Frames) {
    if (Out == NULL || Frames < 1) {
        return;
    }
    if (OutCount < 2) {
        for (LONG c = 0; c < OutCount; c++) {
            VectorZero(Out[c], Frames);
        }
        return;
    }
    // Only the first two outputs reach the filter, which renders exactly two ears.
    float* ears[2] = {Out[0], Out[1]};
    m_Fir.Process(ears, 2, In, InCount, Frames);
    for (LONG c = 2; c < OutCount; c++) {
        VectorZero(Out[c], Frames);
    }
}

void CHeadphoneApp::Clear() {
    m_Fir.Clear();
}
