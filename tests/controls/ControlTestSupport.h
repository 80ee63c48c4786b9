// Shared fakes of the control suites: a feature-unit entity as the control objects see
// it (IUacFeatureSwitch and IUacFeatureLevel over per-channel device values), the USB
// device below a HAL (every class request recorded, IN requests answered from a table),
// a HAL that answers IUsbDevice with it, a settings device whose "Settings" values the
// tests read and seed, and a callback object that records HAL_NOTIFY records.
#pragma once
#include "support/StubUsbDevice.h"
#include "framework/AudioHal.h"
#include "usb/IUsbDevice.h"
#include "usb/objects/IUacFeatureLevel.h"
#include "usb/objects/IUacFeatureSwitch.h"

#include "kernel/host/HostDevice.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace controls_test {

using Bytes = std::vector<uint8_t>;

Bytes LongBytes(LONG value);

// ---------------------------------------------------------------- fake entity

class FakeFeatureEntity : public IUacObject, public IUacFeatureSwitch, public IUacFeatureLevel {
public:
    struct Range {
        LONG maximum, minimum, step;
    };
    struct Sent {
        ULONG control, channel;
        LONG value; // the byte of a switch
        bool operator==(const Sent&) const = default;
    };

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }

    // IUacObject
    STDMETHODIMP_(ULONG) GetId() override { return 2; }
    STDMETHODIMP_(ULONG) GetType() override { return 6; }
    STDMETHODIMP_(ULONG) GetSourceCount() override { return 0; }
    STDMETHODIMP_(NTSTATUS) GetSources(PULONG, PULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ApplyToDevice() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetSources(ULONG, PCULONG) override { return STATUS_SUCCESS; }

    // IUacFeatureSwitch
    STDMETHODIMP_(NTSTATUS) GetSwitch(ULONG control, ULONG channel, PUCHAR value) override;
    STDMETHODIMP_(NTSTATUS) SetSwitch(ULONG control, ULONG channel, UCHAR value) override;
    STDMETHODIMP_(NTSTATUS) GetSwitchChannelCount(ULONG control, PULONG count) override;
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal*) override { return STATUS_NOT_SUPPORTED; }

    // IUacFeatureLevel
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG control, ULONG channel, PLONG value) override;
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG control, ULONG channel, LONG value) override;
    STDMETHODIMP_(NTSTATUS)
    GetRange(ULONG control, PLONG maximum, PLONG minimum, PLONG resolution) override;
    STDMETHODIMP_(NTSTATUS) GetLevelChannelCount(ULONG control, PULONG count) override;
    STDMETHODIMP_(BOOLEAN) LevelOnDevice(ULONG, LONG sent, PLONG level) override {
        if (chipMap == nullptr) {
            return FALSE;
        }
        *level = chipMap(sent);
        return TRUE;
    }

    IUacObject* Entity() { return static_cast<IUacObject*>(this); }

    // The device: channels per control, values per (control, channel), ranges.
    std::map<ULONG, ULONG> channels;
    std::map<std::pair<ULONG, ULONG>, LONG> values;
    std::map<ULONG, Range> ranges;
    // Every SetSwitch and SetLevel, refused or not.
    std::vector<Sent> sent;
    // What SetSwitch and SetLevel answer; GET_CUR of a channel in failGets stalls.
    NTSTATUS setStatus = STATUS_SUCCESS;
    std::vector<ULONG> failGets;
    // Set: a chip whose values stand for other levels than those sent (LevelOnDevice).
    LONG (*chipMap)(LONG sent) = nullptr;
    // False: the entity answers neither feature interface.
    bool answersFeatures = true;
    ULONG refs = 1;
};

// ---------------------------------------------------------------- fake USB device

struct SentRequest {
    USHORT function;
    bool in;
    UCHAR request;
    USHORT value;
    USHORT index;
    Bytes data; // OUT data
};

// Records every request and answers IN requests from a table keyed by (bRequest,
// wValue); an unknown request fails as a stall would.
class FakeUsbDevice : public StubUsbDevice {
public:
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB urb) override;

    // The OUT requests of one bRequest and wValue, in order.
    std::vector<Bytes> OutData(UCHAR request, USHORT value) const;

    std::vector<SentRequest> sent;
    std::map<std::pair<UCHAR, USHORT>, Bytes> replies;
    // True: an IN request without a reply gets wLength zero bytes instead of a stall;
    // GET_MEM without a reply stalls all the same.
    bool answerAll = false;
    bool failSet = false;
};

// A HAL whose outer unknown answers IUsbDevice with the fake device. Start gives it its
// object list (its ConfigureDevice creates nothing), so entities can add objects to it.
class CRequestTestHal : public CAudioHal {
public:
    explicit CRequestTestHal(FakeUsbDevice* device) : CAudioHal(nullptr), m_device(device) {}
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override { return STATUS_SUCCESS; }
    NTSTATUS Start(PDEVICE_OBJECT settingsDevice) {
        return Initialize(nullptr, settingsDevice, nullptr, nullptr);
    }

private:
    FakeUsbDevice* m_device;
};

// ---------------------------------------------------------------- settings and notify

// A device object with a driver key: what the controls keep under "Settings".
class SettingsStore {
public:
    SettingsStore();
    PDEVICE_OBJECT Device() const { return m_device.Get(); }
    std::optional<Bytes> Stored(const std::string& name) const;
    void Store(const std::string& name, const Bytes& data);

private:
    host::TestDeviceObject m_device;
};

// A callback object whose receiver records the object id of every HAL_NOTIFY.
class NotifyRecorder {
public:
    NotifyRecorder();
    ~NotifyRecorder();
    NotifyRecorder(const NotifyRecorder&) = delete;
    NotifyRecorder& operator=(const NotifyRecorder&) = delete;
    PCALLBACK_OBJECT Object() const { return m_object; }

    std::vector<ULONG> ids;

private:
    static void NTAPI Called(PVOID context, PVOID argument1, PVOID argument2);
    PCALLBACK_OBJECT m_object = nullptr;
    PVOID m_registration = nullptr;
};

// One reference on a pool object of the driver, dropped at the end of the test.
template <class T> class Held {
public:
    Held(T* object) : m_object(object) {
        if (m_object != nullptr) {
            m_object->NonDelegatingAddRef();
        }
    }
    ~Held() {
        if (m_object != nullptr) {
            m_object->NonDelegatingRelease();
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return m_object; }
    T* get() const { return m_object; }

private:
    T* m_object;
};

// The pool tag the tests allocate their objects with.
constexpr ULONG kTestTag = 'tseT';

} // namespace controls_test
