// The UAC2 HAL on the simulated UAC2 device, started by the real driver: the status
// thread on the 6-byte interrupt pipe (and a drained bulk pipe), which interrupt
// messages it follows, what a terminal message does, a failed transfer ending the thread
// cleanly, power changes, the capability records, and UpdateMiniports naming engines
// without ever giving a name another engine carries.
#include "Uac2HalTestSupport.h"

#include "hal/HalTestSupport.h"

#include "adapter/Adapter.h"
#include "framework/IUacConnector.h"
#include "framework/IUacLevel.h"
#include "framework/IUacTerminal.h"
#include "framework/TerminalKind.h"
#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace uac2_hal_test {
namespace {

using D = sim::Uac2Device;

// The HAL's objects of the simulated device, by id (their creation order).
enum ObjectId : ULONG {
    // These ids are what Notified() returns and what Object() looks up, so every expected
    // notification list below holds only while the HAL creates the simulated device's objects in
    // this order.
    kClockObject = 0,
    kStreamInObject = 1,
    kRenderMute = 2,
    kRenderVolume = 3,
    kRenderSoftVolume = 4,
    // kSpeakerConnector sits at 8 because the three output-type objects of the speaker take the
    // ids before it.
    kSpeakerFirstType = 5, // speaker, headphones, headset: 5, 6, 7
    kSpeakerConnector = 8,
    kMicObject = 9,
    kMicMute = 10,
    kMicVolume = 11,
};

using hal_test::kWireDb;

// Looks the object up by id through GetObject and records a failure as a non-fatal expectation
// naming the id. The pointer starts as nullptr, so a lookup that writes nothing yields nullptr.
IUacObject* Object(CUsbHalUac2* hal, ULONG id) {
    IUacObject* object = nullptr;
    EXPECT_EQ(hal->GetObject(id, &object), STATUS_SUCCESS) << "object " << id;
    return object;
}

// Queries the interface only when the object was found, so a missing object yields nullptr rather
// than a call through a null pointer. The caller releases the returned interface, as Level and the
// tests do.
template <class Face> Face* FaceOf(IUacObject* object, REFIID iid) {
    Face* face = nullptr;
    if (object != nullptr) {
        EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<PVOID*>(&face)), STATUS_SUCCESS);
    }
    return face;
}

// Reads one channel's level through IUacLevel and releases the interface at once. When the object
// or interface is missing it returns 0x7FFFFFFF, which none of the expected levels equal, so such
// a case fails the comparison instead of passing on a zero.
LONG Level(CUsbHalUac2* hal, ULONG id, ULONG channel) {
    IUacLevel* level = FaceOf<IUacLevel>(Object(hal, id), IID_IUacLevel);
    LONG value = 0x7FFFFFFF;
    if (level != nullptr) {
        EXPECT_EQ(level->GetLevel(channel, &value), STATUS_SUCCESS);
        level->Release();
    }
    return value;
}

// Parameterised by bus speed, so the same status-thread check runs once at full speed and once at
// high speed.
class Uac2SpeedTest : public Uac2HalTest, public ::testing::WithParamInterface<sim::UsbSpeed> {};

TEST_P(Uac2SpeedTest, TheStatusThreadRunsOnTheSixByteInterruptPipe) {
    host::DebugLog::Clear();
    ASSERT_EQ(StartDevice(nullptr, GetParam()), STATUS_SUCCESS);
    ASSERT_NE(Hal(), nullptr);
    EXPECT_TRUE(Hal()->HasStatusThread());
    // The default device has no bulk endpoint, so the interrupt pipe alone feeds the thread.
    EXPECT_FALSE(Hal()->HasBulkPipe());
    EXPECT_EQ(Hal()->GetStreamEngineCount(), 2u) << "a render and a capture engine";
    // Sets control 1 of the microphone unit, channel 0, to 1 on the device. The single expected
    // notification is kMicMute, so control 1 of that unit is its mute.
    ASSERT_TRUE(device->ChangeControlOnDevice(D::kMicUnit, 1, 0, 1));
    Settle();
    EXPECT_EQ(Notified(), std::vector<ULONG>{kMicMute});
}

// The name generator gives the two instances the suffixes Full and High, so a failure names the
// speed it ran at.
INSTANTIATE_TEST_SUITE_P(Speeds, Uac2SpeedTest,
                         ::testing::Values(sim::UsbSpeed::Full, sim::UsbSpeed::High),
                         [](const auto& info) {
                             return std::string(info.param == sim::UsbSpeed::High ? "High"
                                                                                  : "Full");
                         });

TEST_F(Uac2HalTest, ABulkInPipeOfTheInterfaceIsKeptDrained) {
    // The second argument of Simulated builds the device with its bulk IN endpoint, which
    // HasBulkPipe then confirms.
    ASSERT_EQ(StartDevice(D::Simulated(sim::UsbSpeed::High, true)), STATUS_SUCCESS);
    ASSERT_TRUE(Hal()->HasBulkPipe());
    // Queues three 100-byte packets, each filled with its own index. None may still be pending
    // once the device has settled.
    for (int i = 0; i < 3; ++i) {
        device->QueueBulkData(sim::Bytes(100, uint8_t(i)));
    }
    Settle();
    // Zero pending bytes on the bulk endpoint means the HAL read all three packets; it only reads
    // them and announces nothing.
    EXPECT_EQ(device->PendingInterruptData(D::kBulkEndpoint), 0u);
    // Messages still arrive beside it.
    ASSERT_TRUE(device->ChangeControlOnDevice(D::kMicUnit, 1, 0, 1));
    Settle();
    EXPECT_EQ(Notified(), std::vector<ULONG>{kMicMute});
}

TEST_F(Uac2HalTest, WithoutASixByteInterruptPipeThereIsNoStatusThread) {
    // Only the status endpoint's packet size is changed, from six bytes to eight. The missing
    // thread therefore follows from that size alone.
    sim::DescriptorSet set = D::MakeDescriptors(sim::UsbSpeed::High, false);
    sim::Bytes& config = set.configurations[0];
    // Returning true keeps the walk going. Byte 2 of an endpoint descriptor is bEndpointAddress,
    // and byte 4 is the low byte of wMaxPacketSize, which is what gets overwritten.
    sim::WalkDescriptors(config, [&](const sim::DescriptorRef& d) {
        if (d.type == sim::desc::kEndpoint && d.data[2] == D::kStatusEndpoint) {
            config[d.offset + 4] = 8; // 8-byte packets
        }
        return true;
    });
    ASSERT_EQ(StartDevice(std::make_shared<D>(set, sim::UsbSpeed::High)), STATUS_SUCCESS);
    EXPECT_FALSE(Hal()->HasStatusThread());
}

// The messages follow the UAC2 interrupt layout: bInfo (bit 0 vendor, bit 1 endpoint), bAttribute
// (1 CUR, 2 RANGE), wValue (channel, then control selector) and wIndex (interface, then entity).
// Only the first table entry is a class CUR message for an existing control of this interface.
struct MessageCase {
    const char* name;
    sim::Bytes message;
    std::vector<ULONG> notified;
    const char* dropped = nullptr; // the debugger message of a message of another length
};

// Mute of the microphone unit (11) changed on the device, as messages of every kind.
const MessageCase kMessages[] = {
    {"ACurrentValueChange",
     {0x00, 0x01, 0x00, 0x01, D::kControlInterface, D::kMicUnit},
     {kMicMute}},
    {"ARangeChange", {0x00, 0x02, 0x00, 0x01, D::kControlInterface, D::kMicUnit}, {}},
    {"AVendorMessage", {0x01, 0x01, 0x00, 0x01, D::kControlInterface, D::kMicUnit}, {}},
    {"AnEndpointMessage", {0x02, 0x01, 0x00, 0x01, D::kControlInterface, D::kMicUnit}, {}},
    {"AnotherInterface", {0x00, 0x01, 0x00, 0x01, 5, D::kMicUnit}, {}},
    {"AnEntityItLacks", {0x00, 0x01, 0x00, 0x01, D::kControlInterface, 99}, {}},
    {"AControlWithoutAnObject", {0x00, 0x01, 0x00, 0x03, D::kControlInterface, D::kMicUnit}, {}},
    {"FiveBytes", {0x00, 0x01, 0x00, 0x01, D::kControlInterface}, {}, "5 byte(s) dropped"},
    {"OneByte", {0x00}, {}, "1 byte(s) dropped"},
};

// Runs each table message through one started device. The expectation on the notified objects is
// shared by all rows, and the dropped-length text is checked only for rows that set it.
class Uac2MessageTest : public Uac2HalTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(Uac2MessageTest, OnlyACurrentValueChangeOfTheInterfaceNamesAControl) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    Settle();
    ClearNotified();
    // The mute is changed on the device beforehand, so a message the HAL follows finds a new value
    // behind it.
    ASSERT_TRUE(device->SetControl(D::kMicUnit, 1, 0, 1));
    // The log is cleared after start-up, so a dropped-length line can only come from this message.
    host::DebugLog::Clear();
    device->SendRawInterrupt(GetParam().message);
    Settle();
    EXPECT_EQ(Notified(), GetParam().notified);
    if (GetParam().dropped != nullptr) {
        EXPECT_TRUE(host::DebugLog::Contains(GetParam().dropped));
    }
    // The thread goes on after whatever it dropped.
    ClearNotified();
    // A well-formed mute message of the render unit that still produces kRenderMute shows that the
    // thread outlived the dropped or ignored message.
    device->SendInterrupt(D::kRenderUnit, 1, 0);
    Settle();
    EXPECT_EQ(Notified(), std::vector<ULONG>{kRenderMute});
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2MessageTest, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// The interrupt names the software volume, the newer of the two volume objects; both
// re-read the device, so neither keeps a stale level, and both are announced, the named
// one first, so that the listeners of neither node miss the change.
TEST_F(Uac2HalTest, AVolumeChangeRefreshesBothVolumeObjectsOfTheUnit) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    Settle();
    ClearNotified();
    ASSERT_TRUE(
        device->ChangeControlOnDevice(D::kRenderUnit, sim::uac1::kVolume, 1, -10 * kWireDb));
    Settle();
    // Even though the hardware volume changed, the soft volume is listed first, as the object the
    // interrupt names.
    EXPECT_EQ(Notified(), (std::vector<ULONG>{kRenderSoftVolume, kRenderVolume}));
    // Channel 0 here reads what was set on wire channel 1, so level channels are the wire channels
    // minus one. The -10 dB comes back as -10 * 65536.
    EXPECT_EQ(Level(Hal(), kRenderVolume, 0), -10 * 65536) << "the hardware volume re-read";
    ClearNotified();
    ASSERT_TRUE(
        device->ChangeControlOnDevice(D::kRenderUnit, sim::uac2::kSoftVolume, 2, -30 * kWireDb));
    Settle();
    EXPECT_EQ(Notified(), (std::vector<ULONG>{kRenderSoftVolume, kRenderVolume}));
    EXPECT_EQ(Level(Hal(), kRenderSoftVolume, 1), -30 * 65536);
}

// A terminal's copy-protect control (1) names nothing; its connector control (2) has
// the jacks re-read and every engine re-install its wave filter; the output-type
// control (8) adopts the device's type.
TEST_F(Uac2HalTest, TerminalMessagesFollowTheirControl) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    CRenameEngine* render = AddEngine(false, TERMINAL_KIND_SPEAKERS, L"SPKOut00");
    CRenameEngine* capture = AddEngine(true, TERMINAL_KIND_MICROPHONE, L"MicIn00");
    Settle();
    ClearNotified();
    // A copy-protect message of the microphone terminal must neither notify anything nor
    // re-install either engine's filter.
    device->SendInterrupt(D::kMicrophone, 1, 0);
    Settle();
    EXPECT_TRUE(Notified().empty());
    EXPECT_EQ(render->installs + capture->installs, 0);

    // Pulling the microphone's plug sends a connector message, and each engine, render and capture
    // alike, installs its filter exactly once.
    ASSERT_TRUE(device->UnplugJack(D::kMicrophone, 0x4));
    Settle();
    EXPECT_EQ(render->installs, 1);
    EXPECT_EQ(capture->installs, 1);
    IUacTerminal* mic = FaceOf<IUacTerminal>(Object(Hal(), kMicObject), IID_IUacTerminal);
    ASSERT_NE(mic, nullptr);
    JACK_RECORD jack = {};
    // The buffer holds a single JACK_RECORD, and its IsConnected must read 0 after the unplug.
    EXPECT_EQ(mic->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    EXPECT_EQ(jack.IsConnected, 0u) << "the microphone's plug came out";
    mic->Release();
    EXPECT_TRUE(Notified().empty()) << "a terminal's change is no control change";

    // The speaker's output type is switched to headphones on the device. The connector object then
    // reports the headphones kind as its value.
    ASSERT_TRUE(device->ChangeOutputTypeOnDevice(D::kSpeaker, D::kTypeHeadphones));
    Settle();
    IUacConnector* connector =
        FaceOf<IUacConnector>(Object(Hal(), kSpeakerConnector), IID_IUacConnector);
    ASSERT_NE(connector, nullptr);
    ULONG value = 0;
    EXPECT_EQ(connector->GetValue(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, ULONG(TERMINAL_KIND_HEADPHONES));
    connector->Release();
    std::optional<host::RegistryValue> stored =
        host::Registry::GetValue(SettingsPath(), "UACUnit03");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{TERMINAL_KIND_HEADPHONES, 0, 0, 0}));
}

TEST_F(Uac2HalTest, AFailedStatusTransferEndsTheThreadAndStopStillReturns) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    Settle();
    host::DebugLog::Clear();
    // A count of 1 makes the next transfer on the status endpoint stall. The mute message sent
    // right after is what runs the thread into it.
    device->FailTransfers(D::kStatusEndpoint, 1, sim::UsbHandshake::Stall);
    device->SendInterrupt(D::kMicUnit, 1, 0);
    Settle();
    EXPECT_TRUE(host::DebugLog::Contains("status transfer failed"));
    ClearNotified();
    ASSERT_TRUE(device->ChangeControlOnDevice(D::kMicUnit, 1, 0, 1));
    Settle();
    // After the failure even a real mute change is not announced, because no thread is reading the
    // pipe any more.
    EXPECT_TRUE(Notified().empty()) << "no change is followed after the failure";
    // The next start (D0) runs a new thread.
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    // Going to D3 stops the ended thread's bookkeeping, so HasStatusThread is false before D0
    // starts a fresh one.
    Device()->PowerChangeState(state);
    EXPECT_FALSE(Hal()->HasStatusThread());
    state.DeviceState = PowerDeviceD0;
    Device()->PowerChangeState(state);
    ASSERT_TRUE(Hal()->HasStatusThread());
    Settle(); // what the device sent meanwhile
    ClearNotified();
    // Mute goes back to 0, so the change really differs from the value set while the thread was
    // down.
    ASSERT_TRUE(device->ChangeControlOnDevice(D::kMicUnit, 1, 0, 0));
    Settle();
    EXPECT_EQ(Notified(), std::vector<ULONG>{kMicMute});
}

TEST_F(Uac2HalTest, AFailedBulkTransferEndsTheThreadToo) {
    ASSERT_EQ(StartDevice(D::Simulated(sim::UsbSpeed::Full, true)), STATUS_SUCCESS);
    Settle();
    host::DebugLog::Clear();
    // One stalled bulk transfer ends the same status thread. The later mute change on the
    // interrupt pipe is therefore not followed either.
    device->FailTransfers(D::kBulkEndpoint, 1, sim::UsbHandshake::Stall);
    device->QueueBulkData({1, 2, 3});
    Settle();
    EXPECT_TRUE(host::DebugLog::Contains("bulk transfer failed"));
    ClearNotified();
    ASSERT_TRUE(device->ChangeControlOnDevice(D::kMicUnit, 1, 0, 1));
    Settle();
    EXPECT_TRUE(Notified().empty());
}

TEST_F(Uac2HalTest, NotifyControlChangeReportsWhatItCouldNotFollow) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    // An unknown entity (99) gives STATUS_NOT_FOUND. A known entity whose control has nothing
    // behind it gives STATUS_UNSUCCESSFUL instead: control 5 of the microphone unit, or the
    // terminal's connector control on channel 1.
    EXPECT_EQ(Hal()->NotifyControlChange(99, 1, 0), STATUS_NOT_FOUND);
    EXPECT_EQ(Hal()->NotifyControlChange(D::kMicUnit, 5, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Hal()->NotifyControlChange(D::kMicrophone, 2, 1), STATUS_UNSUCCESSFUL);
    ClearNotified();
    // Control 1 of the clock maps to the clock's only object, id 0.
    EXPECT_EQ(Hal()->NotifyControlChange(D::kClock, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(Notified(), std::vector<ULONG>{kClockObject}) << "the clock's one object";
}

// ---------------------------------------------------------------- capabilities

// The base record is zero in this family: a test gives it values to see the masks.
class CCapsProbe : public CUsbHalUac2 {
public:
    // A product id of 0 also gives vendor id 0, so those cases probe the generic records, while
    // any other product is paired with the OEM vendor id.
    CCapsProbe(USHORT productId, ULONG mask, ULONG flags)
        : CUsbHalUac2(nullptr, productId == 0 ? 0 : USB_VID_OEM_ASIO_E, productId) {
        // Every field is filled non-zero, so the test can see which mask bits the HAL keeps. Value
        // 7 must come back as 0.
        m_Capabilities.FeatureMask = mask;
        m_Capabilities.StreamFlags = flags;
        m_Capabilities.Value = 7;
    }
};

// A direction of 1 is capture and 0 is render, as the case names show. The mask and flags are what
// GetCapabilities must return from the all-ones mask and StreamFlags 2 the test passes.
struct CapsCase {
    const char* name;
    USHORT product;
    ULONG direction;
    ULONG kind;
    ULONG mask;
    ULONG flags;
};

// The flags are not only masked: CaptureMicrophone returns 0x12 and ProductBHeadphones returns 3
// from a base of 2. So records can gain bits as well as lose them.
const CapsCase kCapsCases[] = {
    {"CaptureMicrophone", 0, 1, TERMINAL_KIND_MICROPHONE, 0x28000, 0x12},
    {"CaptureFrontMicrophone", 0, 1, TERMINAL_KIND_FRONT_MICROPHONE, 0x28000, 0x12},
    {"CaptureLine", 0, 1, TERMINAL_KIND_LINE, 0, 0x12},
    {"CaptureSpdif", 0, 1, TERMINAL_KIND_SPDIF, 0, 0},
    {"CaptureOfTheThirdProduct", USB_PID_OEM_ASIO_E_UAC2_THIRD, 1, TERMINAL_KIND_MICROPHONE,
     0x28000, 0x10},
    {"RenderSpeakers", 0, 0, TERMINAL_KIND_SPEAKERS, 0x3FE0FF, 2},
    {"RenderSpdifBesideOtherStreams", 0, 0, TERMINAL_KIND_SPDIF, 0, 0},
    {"ProductASpeakers", USB_PID_OEM_ASIO_E_UAC2_A, 0, TERMINAL_KIND_SPEAKERS, 0x3C0087, 2},
    {"ProductALine", USB_PID_OEM_ASIO_E_UAC2_A, 1, TERMINAL_KIND_LINE, 0, 2},
    {"ProductAMicrophone", USB_PID_OEM_ASIO_E_UAC2_A, 1, TERMINAL_KIND_MICROPHONE, 0x28000, 2},
    {"ProductAHeadset", USB_PID_OEM_ASIO_E_UAC2_A, 0, TERMINAL_KIND_HEADSET, 0, 0},
    {"ProductBHeadphones", USB_PID_OEM_ASIO_E_UAC2_B, 0, TERMINAL_KIND_HEADPHONES, 0x603F, 3},
    {"ProductBMicrophone", USB_PID_OEM_ASIO_E_UAC2_B, 1, TERMINAL_KIND_MICROPHONE, 0x29000, 0},
};

class Uac2CapabilityTest : public ::testing::TestWithParam<CapsCase> {};

TEST_P(Uac2CapabilityTest, RecordsFollowProductDirectionAndKind) {
    const CapsCase& c = GetParam();
    // The probe is built with the pool placement new and held by one explicit reference, which is
    // released at the end.
    auto* hal = new (NonPagedPoolNx, 'tseT') CCapsProbe(c.product, 0xFFFFFFFF, 2);
    hal->NonDelegatingAddRef();
    AUDIO_FEATURE_CAPS caps;
    // Filling the record with 0xCC makes a field that GetCapabilities leaves unwritten show up as
    // 0xCCCCCCCC rather than a lucky zero.
    std::memset(&caps, 0xCC, sizeof(caps));
    ASSERT_EQ(hal->GetCapabilities(c.direction, c.kind, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.FeatureMask, c.mask);
    EXPECT_EQ(caps.StreamFlags, c.flags);
    EXPECT_EQ(caps.Value, 0u);
    // A null output record is refused with STATUS_UNSUCCESSFUL, not written through.
    EXPECT_EQ(hal->GetCapabilities(c.direction, c.kind, nullptr), STATUS_UNSUCCESSFUL);
    hal->NonDelegatingRelease();
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2CapabilityTest, ::testing::ValuesIn(kCapsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- wave-filter names

// Two headphone engines exist; a third becomes one. The index the renaming starts from
// is the first engine's: the third takes the lowest number no engine carries.
TEST_F(Uac2HalTest, UpdateMiniportsNeverGivesANameAnotherEngineCarries) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    CRenameEngine* first = AddEngine(false, TERMINAL_KIND_HEADPHONES, L"HPOut00");
    CRenameEngine* second = AddEngine(false, TERMINAL_KIND_HEADPHONES, L"HPOut01");
    CRenameEngine* third = AddEngine(false, TERMINAL_KIND_SPEAKERS, L"SPKOut00");
    CRenameEngine* capture = AddEngine(true, TERMINAL_KIND_HEADPHONES, L"HPIn00");
    PADAPTER_EXTENSION extension = AdapterGetExtension(node->Top());
    ASSERT_NE(extension, nullptr);
    // The headphones counter is set to 2 as if two headphone engines had been counted. The third
    // engine then changes kind and is flagged as changed.
    extension->RenderCounters[TERMINAL_KIND_HEADPHONES] = 2;
    third->kind = TERMINAL_KIND_HEADPHONES;
    third->connector->changed = true;
    // Only engines whose connector is flagged changed are removed, renamed and re-installed. The
    // first, second and capture engines stay untouched.
    ASSERT_EQ(Hal()->UpdateMiniports(D::kSpeaker), STATUS_SUCCESS);
    // HPOut00 and HPOut01 are taken, so the third engine becomes HPOut02, and its connector flag
    // is cleared.
    EXPECT_EQ(third->Name(), "HPOut02");
    EXPECT_EQ(third->removes, 1);
    EXPECT_EQ(third->installs, 1);
    EXPECT_FALSE(third->connector->changed) << "the change was taken";
    EXPECT_EQ(first->Name(), "HPOut00");
    EXPECT_EQ(second->Name(), "HPOut01");
    EXPECT_EQ(first->removes + second->removes + capture->removes, 0) << "only the changed one";
    // Back to speakers, of which no other engine exists: the number is the kind's
    // counter.
    third->kind = TERMINAL_KIND_SPEAKERS;
    third->connector->changed = true;
    // No other engine carries a speakers name, so a speakers counter of 1 gives SPKOut01.
    extension->RenderCounters[TERMINAL_KIND_SPEAKERS] = 1;
    ASSERT_EQ(Hal()->UpdateMiniports(D::kSpeaker), STATUS_SUCCESS);
    EXPECT_EQ(third->Name(), "SPKOut01");
}

// A jack message handled on another thread while an output-type change re-creates a
// filter installs every engine's filter. Between the removal and the renaming it would
// bring the filter back under its old name, where it stays: the re-creation is one step
// of the engine, which the installation waits for.
TEST_F(Uac2HalTest, AJackMessageDuringARecreationCannotKeepTheOldName) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    CRenameEngine* engine = AddEngine(false, TERMINAL_KIND_SPEAKERS, L"SPKOut00");
    // Installing the filter once first records SPKOut00 in installedAs, so a later install under
    // the old name would be visible.
    ASSERT_EQ(engine->InstallMiniport(nullptr, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(engine->installedAs, "SPKOut00");
    engine->kind = TERMINAL_KIND_HEADPHONES;
    engine->connector->changed = true;
    // Makes the engine simulate a jack message arriving between its filter's removal and its
    // renaming.
    engine->jackMessageAfterRemoval = true;
    ASSERT_EQ(Hal()->UpdateMiniports(D::kSpeaker), STATUS_SUCCESS);
    EXPECT_EQ(engine->Name(), "HPOut00");
    EXPECT_EQ(engine->installedAs, "HPOut00") << "the filter stands under its old name";
}

TEST_F(Uac2HalTest, UpdateMiniportsStopsAtAFailedRemovalAndWithoutEngines) {
    // The test device without its streaming interfaces has no engine.
    sim::DescriptorSet set = D::MakeDescriptors(sim::UsbSpeed::High, false);
    ASSERT_EQ(StartDevice(std::make_shared<D>(WithoutStreaming(set), sim::UsbSpeed::High)),
              STATUS_SUCCESS);
    // With no stream engine at all, the call fails with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(Hal()->UpdateMiniports(D::kSpeaker), STATUS_UNSUCCESSFUL) << "no engine";
    CRenameEngine* engine = AddEngine(false, TERMINAL_KIND_SPEAKERS, L"SPKOut00");
    engine->connector->changed = true;
    // A removal failure is returned as it is and ends the update before any install or rename, so
    // the name stays SPKOut00.
    engine->removeStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(Hal()->UpdateMiniports(D::kSpeaker), STATUS_DEVICE_BUSY);
    EXPECT_EQ(engine->installs, 0);
    EXPECT_EQ(engine->Name(), "SPKOut00");
}

struct DelayCase {
    const char* name;
    // The setting is the UpdateMiniportDelay value in milliseconds, left unset when nullopt.
    // pausedMs is the pause each re-created filter must take.
    std::optional<uint32_t> setting;
    int64_t pausedMs;
};

// An absent value pauses not at all, 200 ms pauses 200 ms, and 100000000 ms is cut to 5000 ms.
const DelayCase kDelays[] = {
    {"Absent", std::nullopt, 0},
    {"TwoHundred", 200, 200},
    {"AHugeNumberIsBounded", 100000000, 5000},
};

class Uac2DelayTest : public Uac2HalTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Uac2DelayTest, EachRecreatedFilterWaitsTheBoundedUpdateMiniportDelay) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    if (GetParam().setting.has_value()) {
        uint32_t ms = *GetParam().setting;
        // The value is written as four little-endian bytes, so 200 becomes {200, 0, 0, 0}.
        ASSERT_TRUE(host::Registry::SetValue(
            SettingsPath(), "UpdateMiniportDelay", REG_BINARY,
            {uint8_t(ms), uint8_t(ms >> 8), uint8_t(ms >> 16), uint8_t(ms >> 24)}));
    }
    std::vector<CRenameEngine*> engines = {AddEngine(false, TERMINAL_KIND_SPEAKERS, L"SPKOut00"),
                                           AddEngine(true, TERMINAL_KIND_LINE, L"LineIn00")};
    for (CRenameEngine* engine : engines) {
        engine->connector->changed = true;
    }
    // The elapsed time is compared exactly against twice the pause, one pause for each of the two
    // engines flagged changed.
    int64_t before = NowMs();
    ASSERT_EQ(Hal()->UpdateMiniports(D::kSpeaker), STATUS_SUCCESS);
    EXPECT_EQ(NowMs() - before, 2 * GetParam().pausedMs) << "one pause per re-created filter";
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2DelayTest, ::testing::ValuesIn(kDelays),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace uac2_hal_test

namespace hal_test {
namespace uac1_rename {

// The UAC1 HAL renames with the number its predecessor had: two engines that become
// headphones at once would both be "HPOut00"; the second takes the next free number.
TEST_F(HalTest, TheUac1HalNeverRenamesAnEngineToANameAnotherCarries) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    // CAudioHal::AddStreamEngineTo takes the headset HAL through its IAudioHal view.
    IAudioHal* hal = static_cast<IAudioHal*>(Hal());
    std::vector<uac2_hal_test::CRenameEngine*> engines;
    for (int i = 0; i < 2; ++i) {
        auto* engine = new (NonPagedPoolNx, 'tseT')
            uac2_hal_test::CRenameEngine(false, TERMINAL_KIND_HEADPHONES);
        // The local reference spans only the add; the pointers kept in engines are read again
        // after UpdateMiniports.
        engine->NonDelegatingAddRef();
        // Both engines start with speaker names but are headphones in kind, so one UpdateMiniports
        // renames both of them.
        engine->SetName(i == 0 ? L"SPKOut00" : L"SPKOut01");
        engine->connector->changed = true;
        ASSERT_EQ(CAudioHal::AddStreamEngineTo(hal, engine), STATUS_SUCCESS);
        engine->NonDelegatingRelease();
        engines.push_back(engine);
    }
    PADAPTER_EXTENSION extension = AdapterGetExtension(node->Top());
    ASSERT_NE(extension, nullptr);
    // With the headphones counter at 1, the expected HPOut00 and HPOut01 show that two engines
    // renamed in one call still get distinct numbers.
    extension->RenderCounters[TERMINAL_KIND_HEADPHONES] = 1;
    ASSERT_EQ(Hal()->UpdateMiniports(3), STATUS_SUCCESS);
    EXPECT_EQ(engines[0]->Name(), "HPOut00");
    EXPECT_EQ(engines[1]->Name(), "HPOut01");
}

} // namespace uac1_rename
} // namespace hal_test
