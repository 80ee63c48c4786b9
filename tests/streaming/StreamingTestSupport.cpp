// The recording processing node of the streaming suites.
#include "StreamingTestSupport.h"

#include <xmmintrin.h>

namespace streaming_test {

STDMETHODIMP_(NTSTATUS) CRecordingNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IDspNode)) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = static_cast<IDspNode*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CRecordingNode::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
    calls.push_back({"SetFormat", nullptr, format->Format.nSamplesPerSec, _mm_getcsr()});
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CRecordingNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
    calls.push_back({"Process", data, frames, _mm_getcsr()});
    size_t processCalls = std::count_if(calls.begin(), calls.end(), [](const NodeCall& call) {
        return call.operation == "Process";
    });
    // A failing call has done its work on the data first, as a node that fails midway
    // would: the engine must not write that data back.
    if (action) {
        action(*format, data, frames);
    }
    return failOnCall != 0 && processCalls == failOnCall ? failStatus : STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CRecordingNode::Reset(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
    calls.push_back({"Reset", data, frames, _mm_getcsr()});
    if (action) {
        action(*format, data, frames);
    }
    return STATUS_SUCCESS;
}

} // namespace streaming_test
