// The streaming suites' test objects: an engine on CStreamEngine whose format the test
// sets, terminal and connector objects with the kinds and jacks a test gives them, and
// processing nodes that record what reaches them.
#pragma once
#include "framework/IUacConnector.h"
#include "framework/IUacTerminal.h"
#include "framework/StreamEngine.h"
#include "framework/UacObject.h"
#include "support/FakeUacObject.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace streaming_test {

inline const ULONG kTestTag = host::Pool::Tag("Test");

// An engine with nothing beyond the base; the test sets the format it runs with.
class CTestEngine : public CStreamEngine {
public:
    explicit CTestEngine(ULONG streamNumber = 1) : CStreamEngine(nullptr, streamNumber) {}

    void SetCurrentFormat(const WAVEFORMATEXTENSIBLE& format) { m_CurrentWaveFormat = format; }
    IStreamEngine* Face() { return static_cast<IStreamEngine*>(this); }
    bool HasWavePort() const { return m_pWavePort != nullptr; }
};

// A new engine, initialised, with one reference held by the caller.
inline CTestEngine* NewEngine(ULONG capture, ULONG streamNumber = 1) {
    auto* engine = new (NonPagedPoolNx, kTestTag) CTestEngine(streamNumber);
    if (engine == nullptr) {
        return nullptr;
    }
    engine->NonDelegatingAddRef();
    if (!NT_SUCCESS(engine->Initialize(capture))) {
        engine->NonDelegatingRelease();
        return nullptr;
    }
    return engine;
}

// WAVEFORMATEXTENSIBLE records as the USB engines store them: a plain format keeps its
// tag in the first 16 bits of SubFormat.
inline WAVEFORMATEXTENSIBLE PlainFormat(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = tag;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = bits;
    format.Format.nBlockAlign = static_cast<WORD>(channels * ((bits + 7) / 8));
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    format.SubFormat.Data1 = tag;
    return format;
}

inline WAVEFORMATEXTENSIBLE ExtensibleFormat(WORD subTag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE format = PlainFormat(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = bits;
    format.dwChannelMask = channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : 0;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.SubFormat.Data1 = subTag;
    return format;
}

// A terminal object (type 0 input or 1 output) with a kind and jack records.
class CFakeTerminal : public CFakeUacObject<IUacTerminal, IID_IUacTerminal> {
public:
    CFakeTerminal(ULONG id, ULONG type, ULONG kind) : CFakeUacObject(id, type), kind(kind) {}

    STDMETHODIMP_(NTSTATUS) GetKind(PULONG value) {
        *value = kind;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetKindCount(PULONG count) {
        *count = 1;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetKinds(PULONG kinds) {
        kinds[0] = kind;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetKind(ULONG value) {
        kind = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG count, ULONG) {
        *count = static_cast<ULONG>(jacks.size());
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG size, PJACK_RECORD records, ULONG) {
        size_t bytes = std::min<size_t>(size, jacks.size() * sizeof(JACK_RECORD));
        std::memcpy(records, jacks.data(), bytes);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPinCapabilities(PAUDIO_FEATURE_CAPS) { return STATUS_NOT_SUPPORTED; }

    // One record per jack, connected or not.
    void SetJacks(std::initializer_list<bool> connected) {
        jacks.clear();
        for (bool isConnected : connected) {
            JACK_RECORD record = {};
            record.IsConnected = isConnected ? 1 : 0;
            jacks.push_back(record);
        }
    }

    ULONG kind;
    std::vector<JACK_RECORD> jacks;
};

// A connector object (type 13) whose value is the output type.
class CFakeConnector : public CFakeUacObject<IUacConnector, IID_IUacConnector> {
public:
    CFakeConnector(ULONG id, ULONG value)
        : CFakeUacObject(id, UAC_OBJECT_TYPE_CONNECTOR), value(value) {}

    STDMETHODIMP_(NTSTATUS) GetValue(PULONG current) {
        *current = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetValueCount(PULONG count) {
        *count = 1;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetValues(PULONG values) {
        values[0] = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG newValue) {
        value = newValue;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) IsChanged() { return 0; }
    STDMETHODIMP_(NTSTATUS) ClearChanged() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) AddListener(IConnectorListener*) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG, PCULONG) { return STATUS_SUCCESS; }

    ULONG value;
};

// One call that reached a node.
struct NodeCall {
    std::string operation; // "SetFormat", "Process" or "Reset"
    PVOID data;
    ULONG frames;   // for SetFormat, the format's rate
    uint32_t mxcsr; // the SSE control the node ran under
};

// A processing node that records its calls and runs an action on the data of each
// Process; Process number failOnCall (1-based) runs it and then fails.
class CRecordingNode : public IDspNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CRecordingNode() : CUnknown(nullptr) {}

    STDMETHODIMP_(NTSTATUS) Reserved1() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE* format);
    STDMETHODIMP_(NTSTATUS) Flush() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames);
    STDMETHODIMP_(NTSTATUS) Reset(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames);
    STDMETHODIMP_(BOOLEAN) ChangesAudio() { return changesAudio; }

    std::vector<NodeCall> calls;
    // What ChangesAudio answers: a node that says it changes the audio makes the engine
    // convert the PCM whatever its Process does.
    bool changesAudio = true;
    std::function<void(const WAVEFORMATEXTENSIBLE&, PVOID, ULONG)> action;
    size_t failOnCall = 0;
    NTSTATUS failStatus = STATUS_DEVICE_DATA_ERROR;
};

// A new node with one reference held by the caller.
inline CRecordingNode* NewNode() {
    auto* node = new (NonPagedPoolNx, kTestTag) CRecordingNode();
    if (node != nullptr) {
        node->NonDelegatingAddRef();
    }
    return node;
}

template <class T> T* NewObject(T* object) {
    if (object != nullptr) {
        object->NonDelegatingAddRef();
    }
    return object;
}

// UTF-8 of a NUL-terminated UTF-16 string, for comparisons and messages.
inline std::string Utf8(const WCHAR* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return out;
}

// UTF-16 of ASCII text.
inline std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

} // namespace streaming_test
