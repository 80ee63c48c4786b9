// The streaming suites' USB engine: CUsbStreamEngine with a journal for a device.
#pragma once
#include "StreamingTestSupport.h"

#include "usb/streaming/UsbStreamEngine.h"

namespace streaming_test {

// The frame every Open of the test engine returns.
constexpr ULONG kOpenFrame = 100;

// A USB engine whose device side is a journal: Open, Close, Run, Stop and the alternate
// settings are written down, and transfers are refused for want of a slot (or fail when
// the test says so).
class CTestUsbEngine : public CUsbStreamEngine {
public:
    CTestUsbEngine() : CUsbStreamEngine(nullptr, 1) {}

    STDMETHODIMP_(NTSTATUS) Open(PCYCLIC_CLIENT client, PULONG startFrame) override {
        journal.push_back("open " + std::to_string(client->Format.Format.nSamplesPerSec / 1000));
        if (!NT_SUCCESS(openStatus)) {
            return openStatus;
        }
        SetStreamState(USB_STREAM_STATE_OPEN);
        m_ulUrbCount = client->UrbCount;
        *startFrame = kOpenFrame;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG altSetting, PCYCLIC_CLIENT) override {
        journal.push_back("alt " + std::to_string(altSetting));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SubmitTransfer() override {
        if (failingSubmits > 0) {
            --failingSubmits;
            return STATUS_DEVICE_DATA_ERROR;
        }
        if (submitsSucceed) {
            ++submitted;
            return STATUS_SUCCESS;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    STDMETHODIMP_(NTSTATUS) Recover() override {
        ++recoveries;
        return recoverStatus;
    }
    STDMETHODIMP_(NTSTATUS) Run(ULONG startFrame, BOOLEAN explicitStart) override {
        NTSTATUS status = CUsbStreamEngine::Run(startFrame, explicitStart);
        journal.push_back("run " + std::to_string(startFrame) +
                          (NT_SUCCESS(status) ? "" : " failed"));
        return status;
    }
    STDMETHODIMP_(NTSTATUS) Stop() override {
        NTSTATUS status = CUsbStreamEngine::Stop();
        if (NT_SUCCESS(status)) {
            journal.push_back("stop");
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) Close() override {
        NTSTATUS status = CUsbStreamEngine::Close();
        if (NT_SUCCESS(status)) {
            journal.push_back("close");
        }
        return status;
    }

    LONG State() { return GetStreamState(); }
    // What a completion does: leaves work for the streaming thread and wakes it.
    void Wake(LONG work) {
        InterlockedExchange(&m_lWorkFlag, work);
        KeSetEvent(&m_WorkEvent, IO_SOUND_INCREMENT, FALSE);
    }
    const WAVEFORMATEXTENSIBLE& EngineFormat() const { return m_CurrentWaveFormat; }

    std::vector<std::string> journal;
    NTSTATUS openStatus = STATUS_SUCCESS;
    int failingSubmits = 0;      // the next ones fail; then there is no free slot
    bool submitsSucceed = false; // succeed without a transfer, as for a device that is gone
    int submitted = 0;
    NTSTATUS recoverStatus = STATUS_SUCCESS;
    int recoveries = 0;
};

} // namespace streaming_test
