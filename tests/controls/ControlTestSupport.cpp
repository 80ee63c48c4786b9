// The control suites' shared fakes.
#include "ControlTestSupport.h"

#include "framework/HalNotify.h"

#include "kernel/host/HostRegistry.h"

#include <algorithm>

namespace controls_test {

// Packs the value little-endian, low byte first, the layout the settings store keeps: -1 gives FF
// FF FF FF and 0x12345678 gives 78 56 34 12.
Bytes LongBytes(LONG value) {
    auto u = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

// ---------------------------------------------------------------- fake entity

STDMETHODIMP_(NTSTATUS) FakeFeatureEntity::QueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    // The object is cleared first, so a refused interface leaves a null pointer behind. With
    // answersFeatures false, only IUnknown and IUacObject are answered.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IUacObject)) {
        *object = static_cast<IUacObject*>(this);
    } else if (answersFeatures && IsEqualGUID(iid, IID_IUacFeatureSwitch)) {
        *object = static_cast<IUacFeatureSwitch*>(this);
    } else if (answersFeatures && IsEqualGUID(iid, IID_IUacFeatureLevel)) {
        *object = static_cast<IUacFeatureLevel*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a successful query counts a reference, matching what the caller will later release.
    ++refs;
    return STATUS_SUCCESS;
}

// Switches share the level table, so a switch is the low byte of the stored level; a level of 1
// reads back as switch 1.
STDMETHODIMP_(NTSTATUS) FakeFeatureEntity::GetSwitch(ULONG control, ULONG channel, PUCHAR value) {
    LONG level = 0;
    NTSTATUS status = GetLevel(control, channel, &level);
    if (NT_SUCCESS(status)) {
        *value = static_cast<UCHAR>(level);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeFeatureEntity::SetSwitch(ULONG control, ULONG channel, UCHAR value) {
    return SetLevel(control, channel, value);
}

STDMETHODIMP_(NTSTATUS) FakeFeatureEntity::GetSwitchChannelCount(ULONG control, PULONG count) {
    return GetLevelChannelCount(control, count);
}

// A stored value is required. failGets matches the channel under any control. On failure *value is
// left untouched.
STDMETHODIMP_(NTSTATUS) FakeFeatureEntity::GetLevel(ULONG control, ULONG channel, PLONG value) {
    auto it = values.find({control, channel});
    if (it == values.end() ||
        std::find(failGets.begin(), failGets.end(), channel) != failGets.end()) {
        return STATUS_UNSUCCESSFUL;
    }
    *value = it->second;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeFeatureEntity::SetLevel(ULONG control, ULONG channel, LONG value) {
    // Recorded before the status is checked, so refused sets appear in sent as well.
    sent.push_back({control, channel, value});
    if (NT_SUCCESS(setStatus)) {
        // The stored value changes only on success, so after a refused set GetLevel still returns
        // the old value.
        values[{control, channel}] = value;
    }
    return setStatus;
}

STDMETHODIMP_(NTSTATUS)
FakeFeatureEntity::GetRange(ULONG control, PLONG maximum, PLONG minimum, PLONG resolution) {
    // Ranges are kept per control, so every channel of a control reports the same maximum, minimum
    // and step.
    auto it = ranges.find(control);
    if (it == ranges.end()) {
        return STATUS_UNSUCCESSFUL;
    }
    *maximum = it->second.maximum;
    *minimum = it->second.minimum;
    *resolution = it->second.step;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeFeatureEntity::GetLevelChannelCount(ULONG control, PULONG count) {
    auto it = channels.find(control);
    if (it == channels.end()) {
        return STATUS_UNSUCCESSFUL;
    }
    *count = it->second;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- fake USB device

STDMETHODIMP_(NTSTATUS) FakeUsbDevice::SubmitUrbSync(PURB urb) {
    // The URB is read through its vendor/class request view whatever its function is. The function
    // itself is only recorded.
    auto& r = urb->UrbControlVendorClassRequest;
    bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    const auto* buffer = static_cast<const uint8_t*>(r.TransferBuffer);
    // IN requests are recorded with empty data; OUT requests keep a copy of the bytes sent.
    sent.push_back({r.Hdr.Function, in, r.Request, r.Value, r.Index,
                    in ? Bytes{} : Bytes(buffer, buffer + r.TransferBufferLength)});
    if (!in) {
        // OUT requests never consult replies: they succeed unless failSet is true.
        return failSet ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    auto answer = replies.find({r.Request, r.Value});
    if (answer == replies.end()) {
        // bRequest 0x85 still fails here even when answerAll is set.
        if (!answerAll || r.Request == 0x85) {
            return STATUS_UNSUCCESSFUL;
        }
        // The whole buffer is zeroed and TransferBufferLength is left as requested.
        std::fill_n(static_cast<uint8_t*>(r.TransferBuffer), r.TransferBufferLength, 0);
        return STATUS_SUCCESS;
    }
    // The copy is capped at the smaller of the buffer and the reply. A 4-byte buffer with a 2-byte
    // reply copies 2 bytes and reports a length of 2.
    ULONG n = std::min<ULONG>(r.TransferBufferLength, static_cast<ULONG>(answer->second.size()));
    std::copy_n(answer->second.begin(), n, static_cast<uint8_t*>(r.TransferBuffer));
    r.TransferBufferLength = n;
    return STATUS_SUCCESS;
}

// Matches only bRequest and wValue; wIndex and the URB function are ignored. IN requests are
// skipped.
std::vector<Bytes> FakeUsbDevice::OutData(UCHAR request, USHORT value) const {
    std::vector<Bytes> data;
    for (const SentRequest& r : sent) {
        if (!r.in && r.request == request && r.value == value) {
            data.push_back(r.data);
        }
    }
    return data;
}

STDMETHODIMP_(NTSTATUS) CRequestTestHal::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    // The fake is returned with an added reference, which the caller must release. Every other
    // interface goes to CAudioHal.
    if (IsEqualGUID(iid, IID_IUsbDevice)) {
        m_device->AddRef();
        *object = static_cast<IUsbDevice*>(m_device);
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(iid, object);
}

// ---------------------------------------------------------------- settings and notify

SettingsStore::SettingsStore() {
    // Empties the whole host registry, so each store starts with no stored values.
    host::Registry::Clear();
}

std::optional<Bytes> SettingsStore::Stored(const std::string& name) const {
    // Values live under the device's driver key in a "Settings" subkey. A missing value gives
    // nullopt.
    auto value = host::Registry::GetValue(m_device.DriverKeyPath() + "\\Settings", name);
    if (!value) {
        return std::nullopt;
    }
    return value->data;
}

void SettingsStore::Store(const std::string& name, const Bytes& data) {
    // Values are written as REG_BINARY, the same key that Stored reads.
    host::Registry::SetValue(m_device.DriverKeyPath() + "\\Settings", name, REG_BINARY, data);
}

NotifyRecorder::NotifyRecorder() {
    static const WCHAR kName[] = L"\\Callback\\ControlTestNotify";
    UNICODE_STRING name;
    name.Buffer = const_cast<PWCH>(kName);
    // Length counts bytes and leaves out the terminator: ARRAYSIZE includes the null, so one
    // character is subtracted before multiplying by sizeof(WCHAR).
    name.Length = static_cast<USHORT>((ARRAYSIZE(kName) - 1) * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Opens the named callback object, or creates it, allowing several registrations. If that
    // fails, both handles stay null and the destructor does nothing.
    if (NT_SUCCESS(ExCreateCallback(&m_object, &attributes, TRUE, TRUE))) {
        m_registration = ExRegisterCallback(m_object, Called, this);
    }
}

NotifyRecorder::~NotifyRecorder() {
    if (m_registration != nullptr) {
        // Unregistering comes before the dereference, so no call reaches Called once the recorder
        // is gone.
        ExUnregisterCallback(m_registration);
    }
    if (m_object != nullptr) {
        ObDereferenceObject(m_object);
    }
}

void NTAPI NotifyRecorder::Called(PVOID context, PVOID argument1, PVOID) {
    auto* notify = static_cast<const HAL_NOTIFY*>(argument1);
    // argument1 is read as a HAL_NOTIFY. Only records whose Kind and Reason are both
    // HAL_NOTIFY_CONTROL_CHANGE are kept; argument2 is ignored.
    if (notify->Kind == HAL_NOTIFY_CONTROL_CHANGE && notify->Reason == HAL_NOTIFY_CONTROL_CHANGE) {
        static_cast<NotifyRecorder*>(context)->ids.push_back(notify->ObjectId);
    }
}

} // namespace controls_test
