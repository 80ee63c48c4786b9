// The UAC2 HAL bench.
#include "Uac2HalTestSupport.h"

#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"
#include "framework/HalNotify.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

namespace uac2_hal_test {

// Each configuration is rebuilt from the descriptors it keeps. Once an interface descriptor of
// class audio and subclass audio-streaming is met, that descriptor and everything after it are
// dropped, up to the next interface descriptor that is not streaming. bNumInterfaces then counts
// the kept interfaces with alternate setting 0.
sim::DescriptorSet WithoutStreaming(sim::DescriptorSet set) {
    for (sim::Bytes& config : set.configurations) {
        sim::Bytes kept;
        bool streaming = false;
        uint8_t interfaces = 0;
        sim::WalkDescriptors(config, [&](const sim::DescriptorRef& d) {
            // The length check keeps the reads of bytes 3, 5 and 6 inside a standard 9-byte
            // interface descriptor.
            if (d.type == sim::desc::kInterface && d.length >= 9) {
                streaming = d.data[5] == sim::desc::kClassAudio &&
                            d.data[6] == sim::desc::kSubclassAudioStreaming;
                if (!streaming && d.data[3] == 0) {
                    ++interfaces;
                }
            }
            // Endpoint and class-specific descriptors carry no interface header, so they share the
            // flag of the interface before them and are dropped along with it.
            if (!streaming) {
                kept.insert(kept.end(), d.data, d.data + d.length);
            }
            return true;
        });
        // wTotalLength is little-endian: a kept size of 300 (0x012C) writes 0x2C to byte 2 and
        // 0x01 to byte 3.
        kept[2] = static_cast<uint8_t>(kept.size());
        kept[3] = static_cast<uint8_t>(kept.size() >> 8);
        kept[4] = interfaces;
        config = std::move(kept);
    }
    return set;
}

namespace {
// One pool tag serves both the engines and their connectors.
const ULONG kEngineTag = host::Pool::Tag("TEng");
} // namespace

// The engine holds one reference on its own connector for its whole life, and the destructor gives
// it back.
CRenameEngine::CRenameEngine(bool capture, ULONG engineKind)
    : CFakeEngine(nullptr, asio_test::EngineSpec{capture, engineKind, false, {}}), kind(engineKind),
      connector(new (NonPagedPoolNx, kEngineTag) CFlagConnector(0)) {
    connector->NonDelegatingAddRef();
}

CRenameEngine::~CRenameEngine() {
    connector->NonDelegatingRelease();
}

STDMETHODIMP_(NTSTATUS) CRenameEngine::GetObject(ULONG index, IUacObject** object) {
    // A connector handed over from the HAL replaces the engine's own connector as object 0.
    IUacObject* own = realConnector != nullptr ? realConnector : connector;
    *object = index == 0 ? own : nullptr;
    return index == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) CRenameEngine::GetTerminalKind() {
    IUacConnector* face = nullptr;
    ULONG value = kind;
    // With a real connector, its value is taken as the kind. The reference added by QueryInterface
    // is released right after the read.
    if (realConnector != nullptr && NT_SUCCESS(realConnector->QueryInterface(
                                        IID_IUacConnector, reinterpret_cast<PVOID*>(&face)))) {
        face->GetValue(&value);
        face->Release();
    }
    return value;
}

STDMETHODIMP_(NTSTATUS) CRenameEngine::InstallMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) {
    ++installs;
    // Only the first install records a name, so later installs keep it until a successful removal
    // clears it.
    if (installedAs.empty()) {
        installedAs = Name();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CRenameEngine::RemoveMiniport(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter) {
    ++removes;
    // A failing removeStatus still counts the removal but leaves installedAs as it was.
    if (!NT_SUCCESS(removeStatus)) {
        return removeStatus;
    }
    installedAs.clear();
    // During a reinstallation the simulated jack message waits: ReinstallMiniport runs the install
    // only after the base call returns.
    if (jackMessageAfterRemoval && !m_reinstalling) {
        InstallMiniport(device, irp, adapter);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CRenameEngine::ReinstallMiniport(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter, PCWSTR name) {
    // The flag covers the whole base call, so any removal inside it defers its jack-message
    // install.
    m_reinstalling = true;
    NTSTATUS status = CFakeEngine::ReinstallMiniport(device, irp, adapter, name);
    m_reinstalling = false;
    if (jackMessageAfterRemoval) {
        InstallMiniport(device, irp, adapter);
    }
    return status;
}

std::string CRenameEngine::Name() {
    // One extra zeroed slot guarantees a terminator. Each WCHAR is narrowed by truncation, up to
    // the first NUL.
    WCHAR name[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
    GetName(name);
    std::string text;
    for (WCHAR c : name) {
        if (c == 0) {
            break;
        }
        text.push_back(static_cast<char>(c));
    }
    return text;
}

void Uac2HalTest::SetUp() {
    UsbDeviceTest::SetUp();
    // The driver's own miniports: the whole start path on the bench's device object.
    g_AdapterCreators.CreateMiniportTopology = g_DefaultAdapterCreators.CreateMiniportTopology;
    g_AdapterCreators.CreateMiniportWaveCyclic = g_DefaultAdapterCreators.CreateMiniportWaveCyclic;
    bench.createHal = [](PUNKNOWN outer, CAudioHal** hal) -> NTSTATUS {
        PNONDELEGATINGUNKNOWN unknown = nullptr;
        NTSTATUS status =
            CreateUsbHalUac2(&unknown, outer, usbdevice_test::g_bench->device->VendorId(),
                             usbdevice_test::g_bench->device->ProductId());
        if (NT_SUCCESS(status)) {
            *hal = static_cast<CUsbHalUac2*>(static_cast<CUnknown*>(unknown));
        }
        return status;
    };
}

void Uac2HalTest::StopListening() {
    // The registration is cleared even when the device is gone, so a second call and TearDown do
    // nothing.
    if (m_registration != nullptr && Device() != nullptr) {
        Device()->UnregisterCallback(m_registration);
    }
    m_registration = nullptr;
}

void Uac2HalTest::TearDown() {
    StopListening();
    UsbDeviceTest::TearDown();
}

NTSTATUS Uac2HalTest::StartDevice(std::shared_ptr<sim::Uac2Device> model, sim::UsbSpeed speed) {
    // Storing the model in `device` keeps it alive for the whole test.
    device = model ? std::move(model) : sim::Uac2Device::Simulated(speed);
    NTSTATUS status = PlugAndStart(device);
    if (NT_SUCCESS(status) && Device() != nullptr) {
        EXPECT_EQ(Device()->RegisterCallback(OnHalNotify, this, &m_registration), STATUS_SUCCESS);
    }
    return status;
}

CUsbHalUac2* Uac2HalTest::Hal() {
    if (Device() == nullptr) {
        return nullptr;
    }
    IMiniportUpdate* update = nullptr;
    if (!NT_SUCCESS(
            Device()->QueryInterface(IID_IMiniportUpdate, reinterpret_cast<PVOID*>(&update)))) {
        return nullptr;
    }
    // The QueryInterface reference is dropped at once; the device keeps the HAL alive, so the
    // returned pointer is borrowed.
    update->Release();
    return static_cast<CUsbHalUac2*>(update);
}

CRenameEngine* Uac2HalTest::AddEngine(bool capture, ULONG kind, PCWSTR name) {
    auto* engine = new (NonPagedPoolNx, kEngineTag) CRenameEngine(capture, kind);
    // The temporary reference covers SetName and the add. After the release, only the HAL's list
    // keeps the engine alive.
    engine->NonDelegatingAddRef();
    engine->SetName(name);
    EXPECT_EQ(CAudioHal::AddStreamEngineTo(static_cast<IAudioHal*>(Hal()), engine), STATUS_SUCCESS);
    engine->NonDelegatingRelease();
    return engine;
}

void NTAPI Uac2HalTest::OnHalNotify(PVOID Context, PVOID Argument1, PVOID) {
    auto* self = static_cast<Uac2HalTest*>(Context);
    auto* notify = static_cast<PHAL_NOTIFY>(Argument1);
    // Only control-change notifications are recorded. The lock guards against the notifying
    // thread.
    if (notify != nullptr && notify->Kind == HAL_NOTIFY_CONTROL_CHANGE) {
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_notified.push_back(notify->ObjectId);
    }
}

std::vector<ULONG> Uac2HalTest::Notified() {
    std::lock_guard<std::mutex> guard(m_lock);
    // A copy is returned under the lock, so the caller can read it while notifications keep
    // arriving.
    return m_notified;
}

void Uac2HalTest::ClearNotified() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_notified.clear();
}

std::string Uac2HalTest::SettingsPath() const {
    return node->DriverKeyPath() + "\\Settings";
}

} // namespace uac2_hal_test
