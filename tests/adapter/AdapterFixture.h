// The bench of the adapter suites: a HAL built on CAudioHal whose stream engines install
// real wave subdevices through PortCls, the small miniports they install, a recorder
// behind the HAL's IAsioPrivate, and a fixture that loads the driver through the host's
// PnP manager, plugs a device and starts it.
#pragma once
#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"
#include "framework/AudioHal.h"
#include "framework/DeviceInterfaceClasses.h"
#include "framework/IAsioPrivate.h"
#include "framework/ISubdeviceName.h"
#include "framework/UacObject.h"

#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "ks/host/KsClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace adapter_test {

// One stream engine of the test HAL.
struct EngineSetup {
    bool capture = false;
    ULONG kind = TERMINAL_KIND_HEADSET;
    bool asio = false;                      // its capability record carries the ASIO bit
    bool terminalPresent = true;            // InstallMiniport creates the wave subdevice
    NTSTATUS removeStatus = STATUS_SUCCESS; // what RemoveMiniport answers when not success
};

EngineSetup Render(ULONG kind = TERMINAL_KIND_HEADSET, bool asio = false);
EngineSetup Capture(ULONG kind = TERMINAL_KIND_HEADSET, bool asio = false);

// One call that reached the HAL's IAsioPrivate.
struct AsioCall {
    std::string operation; // "Open", "GetDriverName"...
    PFILE_OBJECT fileObject = nullptr;
    ULONG length = 0;            // the length given (for in/out lengths, on the way in)
    ULONG value = 0;             // the ULONG given, or the one its pointer argument pointed at
    ULONG64 handle = 0;          // the handle its pointer argument pointed at
    bool separateOutput = false; // CreateBuffers: output is not the input buffer
};

// Stands in for the USB device's ASIO code: records each call and answers as the ASIO
// operations do, with fixed values.
struct AsioRecorder {
    std::vector<AsioCall> calls;
    // Every operation answers this when it is not success.
    NTSTATUS status = STATUS_SUCCESS;
    std::string driverName = "Test ASIO Device";
    // Addresses CreateBuffers writes: 8 bytes each, kAddressBase + i.
    ULONG bufferCount = 2;
    static constexpr ULONG64 kAddressBase = 0x00007FF612340000ull;
    // Stop keeps the request pending; the test completes it.
    bool pendStop = false;
    PIRP pendingStop = nullptr;

    const AsioCall* Last(const std::string& operation) const;
    size_t Count(const std::string& operation) const;
};

// What the test HAL and its engines saw and do; one per test.
struct Bench {
    std::vector<EngineSetup> engines;
    AsioRecorder asio;
    NTSTATUS configureStatus = STATUS_SUCCESS;
    // The topology miniport's subdevice name.
    std::u16string topologyName = u"GlobalTopo";
    int halsCreated = 0;
    int halsAlive = 0;
    int waits = 0;   // WaitForDeviceReady
    int stops = 0;   // IAudioHal Stop
    int applies = 0; // ApplyToDevice of the HAL's one audio object
    // Names each engine was given, by engine index.
    std::vector<std::vector<std::u16string>> names;
    std::vector<int> installs; // InstallMiniport calls by engine index
    std::vector<int> removes;  // RemoveMiniport calls by engine index
};

// The bench of the running test; the creators and the test objects use it.
extern Bench* g_bench;

// The creators the test puts in the driver's creator table.
NTSTATUS CreateTestAdapter(PUNKNOWN* Unknown);
NTSTATUS CreateTestTopology(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                            POOL_TYPE PoolType);
NTSTATUS CreateTestWave(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                        POOL_TYPE PoolType, ULONG EngineIndex);

// UTF-8 for messages and comparisons; never a wide string to the C library.
std::string Utf8(const std::u16string& text);
std::u16string U16(const WCHAR* text);

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The driver loaded through the PnP manager (DriverEntry).
    NTSTATUS LoadDriver();
    // A device node with the driver's AddDevice run for it.
    NTSTATUS Plug();
    NTSTATUS Start();
    // All three; fails the test when one fails.
    void LoadPlugAndStart();
    NTSTATUS Remove();

    // The driver's part of the adapter device's extension (while the device lives).
    PADAPTER_EXTENSION Extension() const;
    // The reference strings of the enabled filters under a category, in order.
    std::vector<std::string> FilterNames(const GUID& category = KSCATEGORY_AUDIO) const;
    // The device interface of the driver's own class (ASIO or enumeration).
    std::optional<host::DeviceInterface> Interface(const GUID& classGuid) const;

    Bench bench;
    std::unique_ptr<host::PnpManager> pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
};

// A started device with an open handle on its ASIO interface, from a native or a
// 32-bit user process.
class AsioTest : public AdapterTest {
protected:
    // Starts a device with two ASIO-capable render engines and one capture engine and
    // opens the ASIO interface from a process of that kind.
    void StartAndOpen(bool caller32Bit = false);
    host::IoctlResult Ioctl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength);
    void TearDown() override;

    std::unique_ptr<host::UserProcess> process;
    HANDLE handle = nullptr;
};

} // namespace adapter_test
