// What the object tests share: a fake entity that answers IUacObject, IUacTerminal,
// IUacSelector, IUacClock and IUacFeatureSwitch from plain data and records what the
// objects send it; a HAL that answers IMiniportUpdate and owns a real callback object
// whose receivers record every HAL_NOTIFY; listeners of connectors and selectors; and a
// holder for pool objects. Host-only.
#pragma once
#include "framework/AudioHal.h"
#include "framework/HalNotify.h"
#include "framework/IConnectorListener.h"
#include "framework/IMiniportUpdate.h"
#include "framework/ISelectorListener.h"
#include "framework/IUacClock.h"
#include "framework/IUacConnector.h"
#include "framework/IUacSelector.h"
#include "framework/IUacTerminal.h"
#include "usb/objects/IUacFeatureSwitch.h"

#include "kernel/host/HostDevice.h"
#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace objects_test {

inline constexpr ULONG kTestTag = 'tjbO'; // "Objt"

// A pool object constructed with a null outer unknown and held by one reference.
template <class T> class Held {
public:
    // Passes a null outer unknown ahead of the arguments, then takes the holder's one reference.
    // If the allocation fails, the holder holds null.
    template <class... Args> explicit Held(Args... args) {
        m_object = new (NonPagedPoolNx, kTestTag) T(nullptr, args...);
        if (m_object != nullptr) {
            m_object->NonDelegatingAddRef();
        }
    }
    // Drops the reference the constructor took.
    ~Held() {
        if (m_object != nullptr) {
            m_object->NonDelegatingRelease();
        }
    }
    // Copying is deleted because two holders would each drop the same reference.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return m_object; }
    T* get() const { return m_object; }

private:
    T* m_object = nullptr;
};

// The entity side of every USB-bound object, as plain data. Each operation the objects
// call is answered from the fields; each request that changes the device is recorded.
class FakeEntity : public IUacObject,
                   public IUacTerminal,
                   public IUacSelector,
                   public IUacClock,
                   public IUacFeatureSwitch {
public:
    // IUnknown: answers the interfaces not listed in `refused`; counts references.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
        *object = nullptr;
        // Refused ids are checked first, so even IUnknown can be refused.
        for (const GUID* refusedIid : refused) {
            if (IsEqualGUID(iid, *refusedIid)) {
                return STATUS_NOT_SUPPORTED;
            }
        }
        // IUnknown is answered through the IUacObject base.
        if (IsEqualGUID(iid, IID_IUacObject) || IsEqualGUID(iid, IID_IUnknown)) {
            *object = static_cast<IUacObject*>(this);
        } else if (IsEqualGUID(iid, IID_IUacTerminal)) {
            *object = static_cast<IUacTerminal*>(this);
        } else if (IsEqualGUID(iid, IID_IUacSelector)) {
            *object = static_cast<IUacSelector*>(this);
        } else if (IsEqualGUID(iid, IID_IUacClock)) {
            *object = static_cast<IUacClock*>(this);
        } else if (IsEqualGUID(iid, IID_IUacFeatureSwitch)) {
            *object = static_cast<IUacFeatureSwitch*>(this);
        } else {
            return STATUS_NOT_SUPPORTED;
        }
        // Only a successful query counts a reference.
        ++refs;
        return STATUS_SUCCESS;
    }
    // A plain counter that never frees anything; tests check it returns to its starting 1.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }

    // IUacObject
    STDMETHODIMP_(ULONG) GetId() override { return id; }
    // A fixed type, whatever the other fields say.
    STDMETHODIMP_(ULONG) GetType() override { return 3; }
    STDMETHODIMP_(ULONG) GetSourceCount() override { return sourceCount; }
    // Only the count of sources is answered; the list itself is refused.
    STDMETHODIMP_(NTSTATUS) GetSources(PULONG, PULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) ApplyToDevice() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetSources(ULONG, PCULONG) override { return STATUS_SUCCESS; }

    // IUacTerminal
    STDMETHODIMP_(NTSTATUS) GetKind(PULONG value) override {
        // An injected failure leaves *value unwritten.
        if (getKindStatus != STATUS_SUCCESS) {
            return getKindStatus;
        }
        *value = kind;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetKindCount(PULONG count) override {
        *count = static_cast<ULONG>(kinds.size());
        return STATUS_SUCCESS;
    }
    // Copies the whole list unbounded, so the caller must provide room for kinds.size() values, 2
    // by default.
    STDMETHODIMP_(NTSTATUS) GetKinds(PULONG values) override {
        std::copy(kinds.begin(), kinds.end(), values);
        return STATUS_SUCCESS;
    }
    // Recorded before the status check, so failed attempts also appear in kindsSent.
    STDMETHODIMP_(NTSTATUS) SetKind(ULONG value) override {
        kindsSent.push_back(value);
        if (setKindStatus != STATUS_SUCCESS) {
            return setKindStatus;
        }
        kind = value;
        return STATUS_SUCCESS;
    }
    // An index with no entry reads as an empty list, so its count is 0; map::operator[] inserts
    // that entry.
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG count, ULONG index) override {
        *count = static_cast<ULONG>(jacks[index].size());
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    GetJackDescriptions(ULONG size, PJACK_RECORD out, ULONG index) override {
        if (getJacksStatus != STATUS_SUCCESS) {
            return getJacksStatus;
        }
        const auto& list = jacks[index];
        // Copies at most size bytes and at most the stored records. For example, size =
        // sizeof(JACK_RECORD) with two records stored copies only the first, and the rest of out
        // is left as it was.
        size_t bytes = std::min<size_t>(size, list.size() * sizeof(JACK_RECORD));
        std::copy_n(reinterpret_cast<const uint8_t*>(list.data()), bytes,
                    reinterpret_cast<uint8_t*>(out));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPinCapabilities(PAUDIO_FEATURE_CAPS) override {
        return STATUS_NOT_SUPPORTED;
    }

    // IUacSelector
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG value) override {
        if (getSelectionStatus != STATUS_SUCCESS) {
            return getSelectionStatus;
        }
        *value = selection;
        return STATUS_SUCCESS;
    }
    // Recorded before the status check, as SetKind is.
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG value) override {
        selectionsSent.push_back(value);
        if (setSelectionStatus != STATUS_SUCCESS) {
            return setSelectionStatus;
        }
        selection = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG count) override {
        *count = inputCount;
        return STATUS_SUCCESS;
    }
    // The entity takes no listeners; listener handling is left to the objects.
    STDMETHODIMP_(NTSTATUS) AddListener(ISelectorListener*) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal*) override { return STATUS_NOT_SUPPORTED; }

    // IUacClock
    STDMETHODIMP_(NTSTATUS) GetSampleRates(PLONG count, PULONG values) override {
        // count is in/out. A buffer smaller than the list, which holds 3 rates by default, gets
        // STATUS_INVALID_PARAMETER with nothing written. Otherwise count becomes the number of
        // rates.
        if (*count < static_cast<LONG>(rates.size())) {
            return STATUS_INVALID_PARAMETER;
        }
        *count = static_cast<LONG>(rates.size());
        std::copy(rates.begin(), rates.end(), values);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetSampleRateCount(PULONG count) override {
        *count = static_cast<ULONG>(rates.size());
        return STATUS_SUCCESS;
    }
    // Records the rate and returns the injected status; no current rate is kept.
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG rate) override {
        ratesSent.push_back(rate);
        return setRateStatus;
    }
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) IsClockValid(PBOOLEAN valid) override {
        *valid = clockValid;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Initialize(LONG, PCULONG) override { return STATUS_NOT_SUPPORTED; }

    // IUacFeatureSwitch
    STDMETHODIMP_(NTSTATUS) GetSwitch(ULONG control, ULONG channel, PUCHAR value) override {
        // Only channel 0 exists, matching the channel count of 1 below. An unset control reads as
        // 0 because map::operator[] inserts it.
        if (getSwitchStatus != STATUS_SUCCESS || channel != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        *value = switches[control];
        return STATUS_SUCCESS;
    }
    // Recorded before the check. A failure returns the injected status, or STATUS_UNSUCCESSFUL for
    // a channel other than 0, and stores nothing.
    STDMETHODIMP_(NTSTATUS) SetSwitch(ULONG control, ULONG channel, UCHAR value) override {
        switchesSent.push_back({control, value});
        if (setSwitchStatus != STATUS_SUCCESS || channel != 0) {
            return setSwitchStatus != STATUS_SUCCESS ? setSwitchStatus : STATUS_UNSUCCESSFUL;
        }
        switches[control] = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetSwitchChannelCount(ULONG, PULONG count) override {
        *count = 1;
        return STATUS_SUCCESS;
    }

    ULONG id = 9;
    // Starts at 1, as if the test holds one reference; the tests expect it back at 1 once the
    // objects release.
    ULONG refs = 1;
    // Interface ids that QueryInterface refuses, checked before any other id.
    std::vector<const GUID*> refused;
    ULONG sourceCount = 0;

    // The kinds the terminal offers; kind, the current one, starts as the first of them.
    std::vector<ULONG> kinds = {2, 1};
    ULONG kind = 2;
    // Jack records per index; a missing index means no jacks.
    std::map<ULONG, std::vector<JACK_RECORD>> jacks;
    NTSTATUS getKindStatus = STATUS_SUCCESS;
    NTSTATUS setKindStatus = STATUS_SUCCESS;
    NTSTATUS getJacksStatus = STATUS_SUCCESS;
    std::vector<ULONG> kindsSent;

    // A selector with 3 inputs, currently on 1.
    ULONG inputCount = 3;
    ULONG selection = 1;
    NTSTATUS getSelectionStatus = STATUS_SUCCESS;
    NTSTATUS setSelectionStatus = STATUS_SUCCESS;
    std::vector<ULONG> selectionsSent;

    // The rates reported, in this order; SetSampleRate does not check against them.
    std::vector<ULONG> rates = {44100, 48000, 96000};
    NTSTATUS setRateStatus = STATUS_SUCCESS;
    BOOLEAN clockValid = TRUE;
    std::vector<ULONG> ratesSent;

    std::map<ULONG, UCHAR> switches;
    NTSTATUS getSwitchStatus = STATUS_SUCCESS;
    NTSTATUS setSwitchStatus = STATUS_SUCCESS;
    std::vector<std::pair<ULONG, UCHAR>> switchesSent;
};

// One UpdateMiniports call as the HAL saw it.
struct MiniportUpdate {
    // The unit id exactly as UpdateMiniports was given it.
    ULONG unitId;
    ULONG deviceKind;       // the entity's output type at the time
    ULONG connectorChanged; // the connector's flag at the time (then cleared, as a HAL does)
};

// A HAL that answers IMiniportUpdate: it records every UpdateMiniports, clears the
// watched connector's changed flag as the real HAL does for a connector that changed,
// fails the next calls on demand, and hands out a named callback object whose
// receivers keep every HAL_NOTIFY.
class CObjectsTestHal : public CAudioHal, public IMiniportUpdate {
public:
    explicit CObjectsTestHal(PUNKNOWN outer) : CAudioHal(outer) {
        // UTF-16 name of 24 characters: Length is 48 bytes and MaximumLength 50, which leaves room
        // for the terminator.
        static const char16_t kName[] = u"\\Callback\\ObjectsTestHal";
        UNICODE_STRING name;
        name.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(kName));
        name.Length = static_cast<USHORT>((std::char_traits<char16_t>::length(kName)) * 2);
        name.MaximumLength = name.Length + 2;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        // Creates the named callback object, or opens it if it exists, allowing several
        // registrations. Only then is Receive registered with this HAL as its context. If creation
        // fails, m_callback stays null and GetCallbackObject reports failure.
        if (NT_SUCCESS(ExCreateCallback(&m_callback, &attributes, TRUE, TRUE))) {
            m_registration = ExRegisterCallback(m_callback, &CObjectsTestHal::Receive, this);
        }
    }
    ~CObjectsTestHal() override {
        // Unregisters before the object is dereferenced, so Receive cannot run once the HAL is
        // gone.
        if (m_registration != nullptr) {
            ExUnregisterCallback(m_registration);
        }
        if (m_callback != nullptr) {
            ObDereferenceObject(m_callback);
        }
    }

    // Declares the IUnknown methods; NonDelegatingQueryInterface is defined after the class.
    DECLARE_STD_UNKNOWN();

    STDMETHODIMP_(NTSTATUS) UpdateMiniports(ULONG unitId) override {
        // Takes the entity's kind at the time of the call, or 0 if no entity is watched.
        MiniportUpdate update{unitId, entity != nullptr ? entity->kind : 0, 0};
        if (connector != nullptr) {
            update.connectorChanged = connector->IsChanged();
            // Reads the connector's flag and then clears it, so a later update shows only a new
            // change.
            connector->ClearChanged();
        }
        // Recorded before the injected failure, so failed calls are logged too.
        updates.push_back(update);
        // Counts down: with 2, the first two calls fail and the third succeeds.
        if (failUpdates > 0) {
            --failUpdates;
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetCallbackObject(PCALLBACK_OBJECT* callback) override {
        *callback = m_callback;
        return m_callback != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    STDMETHODIMP_(NTSTATUS) ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR, ULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS)
    ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) ResetDevice() override { return STATUS_NOT_SUPPORTED; }

    // The callback object, for tests that notify it directly.
    PCALLBACK_OBJECT Callback() const { return m_callback; }

    // When false, the HAL refuses IMiniportUpdate.
    bool answersMiniportUpdate = true;
    unsigned failUpdates = 0;
    // Both pointers are borrowed: no reference is taken and both are read inside UpdateMiniports.
    FakeEntity* entity = nullptr;
    IUacConnector* connector = nullptr;
    std::vector<MiniportUpdate> updates;
    std::vector<HAL_NOTIFY> notifications;

private:
    // argument1 points at a HAL_NOTIFY, which is copied, so the notifier's buffer need not outlive
    // the call. A null argument is ignored and argument2 is unused.
    static void Receive(PVOID context, PVOID argument1, PVOID) {
        if (argument1 != nullptr) {
            static_cast<CObjectsTestHal*>(context)->notifications.push_back(
                *static_cast<const HAL_NOTIFY*>(argument1));
        }
    }

    PCALLBACK_OBJECT m_callback = nullptr;
    PVOID m_registration = nullptr;
};

inline STDMETHODIMP_(NTSTATUS) CObjectsTestHal::NonDelegatingQueryInterface(REFIID iid,
                                                                            PVOID* object) {
    if (IsEqualGUID(iid, IID_IMiniportUpdate)) {
        if (!answersMiniportUpdate) {
            *object = nullptr;
            return STATUS_NOT_SUPPORTED;
        }
        *object = static_cast<IMiniportUpdate*>(this);
        // Adds a reference before handing out the interface; the caller releases it.
        AddRef();
        return STATUS_SUCCESS;
    }
    // Every other id goes to CAudioHal.
    return CAudioHal::NonDelegatingQueryInterface(iid, object);
}

// A control on a connector's path: records each value and callback object it is given
// and, as the real controls do, tells the callback object that its value changed.
class FakeConnectorListener : public IConnectorListener {
public:
    // objectId is the id each notification names; answer is what every SetConnectorValue returns.
    explicit FakeConnectorListener(ULONG objectId, NTSTATUS answer = STATUS_SUCCESS)
        : id(objectId), status(answer) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // Records every call, even with a null callback, and notifies only when a callback is given.
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG value, PCALLBACK_OBJECT callback) override {
        calls.push_back({value, callback});
        if (callback != nullptr) {
            HalNotifyControlChange(callback, id);
        }
        // The answer comes after the notification, so a listener that fails has still notified.
        return status;
    }

    ULONG id;
    NTSTATUS status;
    ULONG refs = 1;
    std::vector<std::pair<ULONG, PCALLBACK_OBJECT>> calls;
};

// A control behind a selector: writes each notification into a log shared by all the
// listeners of one selector, so that the order across listeners shows.
class FakeSelectorListener : public ISelectorListener {
public:
    // The shared log is not owned and must outlive the listener.
    FakeSelectorListener(std::string listenerName, std::vector<std::string>* sharedLog,
                         NTSTATUS answer = STATUS_SUCCESS)
        : name(std::move(listenerName)), log(sharedLog), status(answer) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // Entries read like "mute changing 1->2", with the previous selection first.
    STDMETHODIMP_(NTSTATUS) OnSelectionChanging(ULONG next, ULONG previous) override {
        log->push_back(name + " changing " + std::to_string(previous) + "->" +
                       std::to_string(next));
        return status;
    }
    // Entries read like "mute changed 2".
    STDMETHODIMP_(NTSTATUS) OnSelectionChanged(ULONG next) override {
        log->push_back(name + " changed " + std::to_string(next));
        return status;
    }
    // Not logged, so the shared log shows only the changing and changed calls.
    STDMETHODIMP_(NTSTATUS) SetSelectorInput(ULONG) override { return STATUS_SUCCESS; }

    std::string name;
    std::vector<std::string>* log;
    NTSTATUS status;
    ULONG refs = 1;
};

// "Settings" of a test device as the objects keep them.
class StoredSettings {
public:
    // Values live under the device's driver key path followed by \Settings.
    explicit StoredSettings(const host::TestDeviceObject& device)
        : m_path(device.DriverKeyPath() + "\\Settings") {}

    void Store(const std::string& name, const std::vector<uint8_t>& data) const {
        // A failed ASSERT here returns from this helper only; the calling test goes on unless it
        // checks HasFatalFailure.
        ASSERT_TRUE(host::Registry::SetValue(m_path, name, REG_BINARY, data));
    }
    void StoreUlong(const std::string& name, uint32_t value) const {
        // Little-endian: 0x01020304 is stored as bytes 04 03 02 01.
        Store(name,
              {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
    }
    // Gives nullopt when the value is absent, and otherwise the raw bytes whatever their registry
    // type.
    std::optional<std::vector<uint8_t>> Stored(const std::string& name) const {
        auto value = host::Registry::GetValue(m_path, name);
        if (!value) {
            return std::nullopt;
        }
        return value->data;
    }

private:
    std::string m_path;
};

// The same byte order StoreUlong writes, so a test can compare a stored value byte for byte.
inline std::vector<uint8_t> UlongBytes(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

} // namespace objects_test
