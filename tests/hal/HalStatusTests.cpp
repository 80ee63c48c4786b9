// The HAL's status thread: it follows the interrupt endpoint, refreshes the entity a
// message names and announces its controls, lets terminals re-read their jacks, and
// ends on an interrupt error without blocking Stop.
#include "HalTestSupport.h"

#include "framework/IUacLevel.h"
#include "framework/IUacTerminal.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hal_test {
namespace {

using sim::BrandedHeadset;

// The object ids of the render feature unit (mute, volume, the two vendor controls).
const std::vector<ULONG> kRenderUnitObjects = {1, 2, 3, 4};

std::vector<ULONG> Sorted(std::vector<ULONG> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

class HalStatusTest : public HalTest {
public:
    void SetUp() override {
        HalTest::SetUp();
        ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
        ASSERT_NE(Hal(), nullptr);
        ASSERT_TRUE(Hal()->HasStatusThread());
        ListenToHal();
        Settle(); // the thread's first refresh of every entity
        ClearNotified();
    }
};

TEST_F(HalStatusTest, MuteChangedOnTheDeviceIsAnnouncedWithItsObjectId) {
    headset->ClearControlLog();
    ASSERT_TRUE(
        headset->ChangeControlOnDevice(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kMute, 0, 1));
    Settle();
    std::vector<ULONG> notified = Sorted(Notified());
    EXPECT_TRUE(std::find(notified.begin(), notified.end(), 1u) != notified.end())
        << "no control-change record for the mute object";
    for (ULONG id : notified) {
        EXPECT_TRUE(std::find(kRenderUnitObjects.begin(), kRenderUnitObjects.end(), id) !=
                    kRenderUnitObjects.end())
            << "object " << id << " does not belong to the unit that changed";
    }
    // Every control of the unit reads the device again, the volume too.
    for (uint16_t value : {uint16_t(0x0100), uint16_t(0x0201)}) {
        sim::RequestMatch read;
        read.requestType = 0xA1;
        read.request = sim::uac1::kGetCur;
        read.value = value;
        EXPECT_FALSE(headset->ControlLog(read).empty()) << "control 0x" << std::hex << value;
    }
}

TEST_F(HalStatusTest, VolumeChangedOnTheDeviceIsAnnouncedWithItsObjectId) {
    // Both channels move (the second with the status interrupt): the volume object
    // announces only a level that differs from the one it holds on every channel.
    int32_t value = -20 * 256; // -20 dB in the wire's 1/256 dB
    ASSERT_TRUE(
        headset->SetControl(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1, value));
    ASSERT_TRUE(headset->ChangeControlOnDevice(BrandedHeadset::kRenderFeatureUnit,
                                               sim::uac1::kVolume, 2, value));
    Settle();
    std::vector<ULONG> notified = Notified();
    EXPECT_EQ(std::count(notified.begin(), notified.end(), 2u), 1)
        << "one control-change record for the volume object";
    // The object holds what the device reports, in 1/65536 dB.
    IUacObject* object = nullptr;
    ASSERT_EQ(Hal()->GetObject(2, &object), STATUS_SUCCESS);
    IUacLevel* level = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUacLevel, reinterpret_cast<PVOID*>(&level)),
              STATUS_SUCCESS);
    for (ULONG channel : {0u, 1u}) {
        LONG current = 0;
        EXPECT_EQ(level->GetLevel(channel, &current), STATUS_SUCCESS);
        EXPECT_EQ(current, -20 * 65536) << "channel " << channel;
    }
    level->Release();
}

TEST_F(HalStatusTest, VolumeChangedOnOneChannelAloneIsTakenAndAnnounced) {
    IUacObject* object = nullptr;
    ASSERT_EQ(Hal()->GetObject(2, &object), STATUS_SUCCESS);
    IUacLevel* level = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUacLevel, reinterpret_cast<PVOID*>(&level)),
              STATUS_SUCCESS);
    LONG left = 0;
    EXPECT_EQ(level->GetLevel(0, &left), STATUS_SUCCESS);
    ASSERT_NE(left, -20 * 65536);
    // Only the second channel moves on the device.
    ASSERT_TRUE(headset->ChangeControlOnDevice(BrandedHeadset::kRenderFeatureUnit,
                                               sim::uac1::kVolume, 2, -20 * 256));
    Settle();
    std::vector<ULONG> notified = Notified();
    EXPECT_EQ(std::count(notified.begin(), notified.end(), 2u), 1)
        << "no control-change record for a volume changed on channel 1 alone";
    LONG current = 0;
    EXPECT_EQ(level->GetLevel(1, &current), STATUS_SUCCESS);
    EXPECT_EQ(current, -20 * 65536) << "channel 1 still shows the level before the change";
    EXPECT_EQ(level->GetLevel(0, &current), STATUS_SUCCESS);
    EXPECT_EQ(current, left) << "channel 0 did not change";
    level->Release();
}

TEST_F(HalStatusTest, OnlyWholeMessagesFromAudioControlEntitiesAreFollowed) {
    // A message cut short leaves the rest of the driver's zeroed buffer, which names no
    // entity either way: the driver must say it refused the message.
    struct Case {
        const char* name;
        sim::Bytes message;
        bool followed;
        const char* reported; // the debugger line the refusal leaves, or null
    } cases[] = {
        {"an audio-control entity", {0x80, BrandedHeadset::kRenderFeatureUnit}, true, nullptr},
        {"the streaming interface", {0x81, BrandedHeadset::kRenderFeatureUnit}, false, nullptr},
        {"an endpoint", {0x82, BrandedHeadset::kRenderFeatureUnit}, false, nullptr},
        {"a message cut to one byte", {0x80}, false, "status message of 1 byte(s) ignored"},
        {"an entity the device lacks", {0x80, 9}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearNotified();
        host::DebugLog::Clear();
        headset->QueueInterruptData(BrandedHeadset::kStatusEndpoint, c.message);
        Settle();
        EXPECT_EQ(Sorted(Notified()).empty(), !c.followed);
        if (c.reported != nullptr) {
            EXPECT_EQ(host::DebugLog::Count(c.reported), 1u) << "the refusal was not reported";
        }
    }
    EXPECT_TRUE(Hal()->HasStatusThread());
}

TEST_F(HalStatusTest, TerminalMessageRereadsTheTerminalAndSendsNoRecord) {
    headset->ClearControlLog();
    headset->SendStatusInterrupt(BrandedHeadset::kHeadsetOutputTerminal);
    Settle();
    EXPECT_TRUE(Notified().empty());
    // The output terminal asks the device for its current output type.
    sim::RequestMatch current;
    current.requestType = 0xC1;
    current.request = BrandedHeadset::kVendorGet;
    current.value = BrandedHeadset::kOutputTypeValue;
    EXPECT_FALSE(headset->ControlLog(current).empty());
}

// Whether the first jack of the headset output terminal's object reads connected.
bool HeadsetJackConnected(CUsbHalUac1* hal, ULONG objectId) {
    IUacObject* object = nullptr;
    IUacTerminal* terminal = nullptr;
    JACK_RECORD jack = {};
    EXPECT_EQ(hal->GetObject(objectId, &object), STATUS_SUCCESS);
    if (object == nullptr || !NT_SUCCESS(object->QueryInterface(
                                 IID_IUacTerminal, reinterpret_cast<PVOID*>(&terminal)))) {
        ADD_FAILURE() << "object " << objectId << " is no terminal";
        return false;
    }
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    terminal->Release();
    return jack.IsConnected != 0;
}

TEST_F(HalStatusTest, UnpluggedJackIsSeenThroughTheStatusInterrupt) {
    const ULONG kHeadsetTerminalObject = 5;
    ASSERT_TRUE(HeadsetJackConnected(Hal(), kHeadsetTerminalObject));
    ASSERT_TRUE(headset->UnplugJack(BrandedHeadset::kHeadsetOutputTerminal, 0x3));
    Settle();
    EXPECT_FALSE(HeadsetJackConnected(Hal(), kHeadsetTerminalObject));
    ASSERT_TRUE(headset->PlugJack(BrandedHeadset::kHeadsetOutputTerminal, 0x3));
    Settle();
    EXPECT_TRUE(HeadsetJackConnected(Hal(), kHeadsetTerminalObject));
    EXPECT_TRUE(Notified().empty()) << "a terminal sends no control-change record";
}

TEST_F(HalStatusTest, InterruptErrorEndsTheThreadAndRemovalStillCompletes) {
    size_t threads = host::LiveSystemThreadCount();
    headset->FailTransfers(BrandedHeadset::kStatusEndpoint, 1);
    headset->SendStatusInterrupt(BrandedHeadset::kRenderFeatureUnit);
    Settle();
    EXPECT_EQ(host::LiveSystemThreadCount(), threads - 1) << "the status thread still runs";
    ClearNotified();
    ASSERT_TRUE(headset->ChangeControlOnDevice(BrandedHeadset::kRenderFeatureUnit,
                                               sim::uac1::kVolume, 1, -30 * 256));
    Settle();
    EXPECT_TRUE(Notified().empty()) << "a change followed after the thread ended";
    StopListening();
    EXPECT_EQ(pnp->Remove(node), STATUS_SUCCESS);
}

// How the status thread's transfer can end, and whether the driver reports a failure:
// only an error of the pipe itself is one; the device's stop or departure is not.
struct StatusEndingCase {
    const char* name;
    void (*end)(HalTest& t);
    bool failureReported;
};

void PrintTo(const StatusEndingCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusEndings : public HalTest, public ::testing::WithParamInterface<StatusEndingCase> {};

TEST_P(StatusEndings, OnlyAPipeErrorIsReportedAsAFailedStatusTransfer) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    ASSERT_TRUE(Hal()->HasStatusThread());
    Settle();
    host::DebugLog::Clear();
    GetParam().end(*this);
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(host::DebugLog::Contains("status transfer failed"), GetParam().failureReported);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, StatusEndings,
    ::testing::Values(
        StatusEndingCase{
            "Removal", [](HalTest& t) { ASSERT_EQ(t.pnp->Remove(t.node), STATUS_SUCCESS); }, false},
        StatusEndingCase{"Unplug", [](HalTest& t) { t.bus->Unplug(t.port); }, false},
        StatusEndingCase{"InterruptError",
                         [](HalTest& t) {
                             t.headset->FailTransfers(BrandedHeadset::kStatusEndpoint, 1);
                             t.headset->SendStatusInterrupt(BrandedHeadset::kRenderFeatureUnit);
                             HalTest::Settle();
                         },
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// The hub says the device is not connected, so the driver marks it gone and refuses
// every request from then on, the abort of the status pipe too; the bus still holds the
// status transfer. Stopping the thread (at the removal) cancels the transfer instead.
TEST_F(HalStatusTest, StatusTransferOfADeviceMarkedGoneIsCancelledWhenTheThreadStops) {
    port->SetPortState(host::UsbPortState::NotConnected);
    ASSERT_TRUE(Adapter()->CheckPortStatus()) << "the device was not marked gone";
    StopListening();
    EXPECT_EQ(pnp->Remove(node), STATUS_SUCCESS);
    EXPECT_TRUE(bus->Log().ForFunction(URB_FUNCTION_ABORT_PIPE).empty())
        << "a device marked gone was sent the abort";
    auto transfers = bus->Log().ForFunction(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.back().status, STATUS_CANCELLED)
        << "the status transfer was not cancelled by the driver";
}

TEST_F(HalTest, StatusEndpointWithEightBytePacketsStartsNoThread) {
    sim::DescriptorSet set = HeadsetDescriptors();
    SetStatusPacketSize(set, 8);
    size_t threads = host::LiveSystemThreadCount();
    ASSERT_EQ(StartHeadset(std::make_shared<BrandedHeadset>(set)), STATUS_SUCCESS);
    ASSERT_NE(Hal(), nullptr);
    EXPECT_FALSE(Hal()->HasStatusThread());
    EXPECT_EQ(host::LiveSystemThreadCount(), threads + Hal()->GetStreamEngineCount())
        << "the engines' streaming threads only";
    EXPECT_EQ(Hal()->GetObjectCount(), 13u) << "the rest of the HAL works without it";
}

TEST_F(HalTest, StatusThreadThatCannotStartFailsTheStartWithoutHangingTheRemoval) {
    size_t threads = host::LiveSystemThreadCount();
    host::FailNextSystemThreads(1);
    EXPECT_EQ(StartHeadset(), STATUS_INSUFFICIENT_RESOURCES);
    host::FailNextSystemThreads(0);
    // The failed start removed the device: Stop found no thread to wait for.
    EXPECT_EQ(Adapter(), nullptr);
    EXPECT_EQ(host::LiveSystemThreadCount(), threads);
}

TEST_F(HalTest, PowerDownEndsTheStatusThreadAndD0StartsItAgainWithTheValues) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    CUsbHalUac1* hal = Hal();
    ASSERT_NE(hal, nullptr);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    hal->PowerChangeState(state);
    EXPECT_FALSE(hal->HasStatusThread());
    headset->ClearControlLog();
    state.DeviceState = PowerDeviceD0;
    hal->PowerChangeState(state);
    EXPECT_TRUE(hal->HasStatusThread());
    sim::RequestMatch setCur;
    setCur.requestType = 0x21;
    setCur.request = sim::uac1::kSetCur;
    EXPECT_FALSE(headset->ControlLog(setCur).empty()) << "no value was sent on the way to D0";
}

} // namespace
} // namespace hal_test
