// The UAC1 render and capture engines streaming on the simulated headset in virtual
// time, built by the stream parser from the headset's own descriptors: ten seconds of a
// client's 1 kHz sine reach the headset's sink bit-exact, ten seconds of the headset's
// microphone reach the capture client without a lost or repeated frame, and both go on
// after injected packet errors through recovery.
#include "StreamingTestSupport.h"

#include "framework/AudioHal.h"
#include "usb/DescriptorWalker.h"
#include "usb/IUsbDevice.h"
#include "usb/Uac1ControlParser.h"
#include "usb/Uac1StreamParser.h"
#include "usb/streaming/UsbStreamEngine.h"

#include "sim/BrandedHeadset.h"
#include "support/EntityListHal.h"
#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostDebugLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace streaming_test {
namespace {

// The UAC1 HAL's configuration as far as the engines need it: the control entities and
// the streams of the device below, parsed by the driver's parsers. Aggregated with the
// bench's device object, which answers IUsbDevice.
class CUac1BenchHal : public CEntityListHal {
public:
    explicit CUac1BenchHal(PUNKNOWN outer) : CEntityListHal(nullptr, outer) {}
    // The control entities, as the UAC1 HAL's start parses them.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override {
        // Interface class 1 is audio, and subclass 1 is its control interface.
        PUSB_INTERFACE_DESCRIPTOR control = FindInterface(1);
        if (control == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        // The parser gets the bytes from the control interface to the end of the configuration
        // descriptor, so it can read the class-specific descriptors that follow it.
        return Uac1ParseControlEntities(control, Remaining(control), this, this);
    }
    // The streams, once the device has started: the bench's adapter installs no wave
    // filters, so the engines come after the start.
    NTSTATUS ParseStreams() {
        // Subclass 2 is audio streaming. FindInterface also refreshes m_configuration, which is
        // handed to Uac1ParseStreams next to the interface found.
        PUSB_INTERFACE_DESCRIPTOR streaming = FindInterface(2);
        if (streaming == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        return Uac1ParseStreams(m_configuration, streaming, Remaining(streaming), this, this);
    }

private:
    // Each call queries IUsbDevice through the aggregate, stores the configuration descriptor and
    // its length in the members that Remaining depends on, and releases the interface before
    // searching. A failed query returns null, which both callers turn into STATUS_UNSUCCESSFUL.
    PUSB_INTERFACE_DESCRIPTOR FindInterface(LONG subClass) {
        IUsbDevice* device = nullptr;
        if (!NT_SUCCESS(QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device)))) {
            return nullptr;
        }
        m_configuration = device->GetConfigurationDescriptor();
        m_length = device->GetConfigurationDescriptorLength();
        device->Release();
        return UsbFindInterfaceDescriptor(m_configuration, m_length, -1, -1, 1, subClass, -1);
    }
    // Gives the byte count from `at` to the end of the configuration last stored by FindInterface.
    // For example, a 300-byte configuration with the interface 18 bytes in leaves 282.
    ULONG Remaining(PUSB_INTERFACE_DESCRIPTOR at) {
        return m_length -
               ULONG(reinterpret_cast<PUCHAR>(at) - reinterpret_cast<PUCHAR>(m_configuration));
    }

    PUSB_CONFIGURATION_DESCRIPTOR m_configuration = nullptr;
    ULONG m_length = 0;
};

// 16-bit stereo render frames of a 1 kHz sine at 44.1 kHz, the channels told apart.
int16_t SineSample(uint64_t frame, int channel) {
    // At 44100 frames a second, a 1000 Hz sine spans 44.1 frames per cycle. The amplitude of
    // 12000, plus at most 1 for the channel, stays well inside int16_t. The one-step offset of
    // channel 1 exposes swapped or duplicated channels.
    double phase = 2.0 * M_PI * 1000.0 * double(frame) / 44100.0;
    return int16_t(std::lround(12000.0 * std::sin(phase)) + channel);
}

// One client of an engine: what it supplied (render) or received (capture).
struct StreamClient {
    PCYCLIC_CLIENT record = nullptr;
    // Guards the fields below, because OnNotify fills them on the engine's side while the test
    // reads them.
    std::mutex lock;
    uint64_t framesToSupply = 0; // render: the client stops supplying after these
    uint64_t framesSupplied = 0;
    // When source is not empty, it is consumed from sourceAt onward. Once it runs out, pulls get
    // zero bytes instead of the sine.
    std::vector<uint8_t> source; // render: these bytes instead of the sine, once
    size_t sourceAt = 0;
    std::vector<uint8_t> captured;
    int transfersDone = 0;
};

class Uac1HeadsetStreamingTest : public usbdevice_test::UsbDeviceTest {
protected:
    void SetUp() override {
        UsbDeviceTest::SetUp();
        // The bench calls this to create its HAL. NonDelegatingAddRef gives the device object its
        // reference, and the fixture keeps only a borrowed pointer in hal.
        bench.createHal = [this](PUNKNOWN outer, CAudioHal** created) {
            auto* testHal = new (NonPagedPoolNx, kTestTag) CUac1BenchHal(outer);
            if (testHal == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            testHal->NonDelegatingAddRef();
            hal = testHal;
            *created = testHal;
            return STATUS_SUCCESS;
        };
        headset = std::make_shared<sim::BrandedHeadset>();
        ASSERT_EQ(PlugAndStart(headset), STATUS_SUCCESS) << DebugText();
        ASSERT_NE(hal, nullptr);
        bus->Log().SetLogIsochronous(false);
        ASSERT_EQ(hal->ParseStreams(), STATUS_SUCCESS) << DebugText();
        // The tests rely on engine 0 being render and engine 1 being capture.
        ASSERT_EQ(hal->GetStreamEngineCount(), 2u) << "one engine per streaming interface";
    }
    void TearDown() override {
        // Leaves a client that is still joined, so an assertion failing mid-test does not leave it
        // registered when the device goes away. The cyclic-control reference is released
        // afterwards.
        if (control != nullptr && client.record != nullptr) {
            Leave();
        }
        if (control != nullptr) {
            control->Release();
            control = nullptr;
        }
        UsbDeviceTest::TearDown();
    }

    static std::string DebugText() {
        std::string text;
        for (const std::string& line : host::DebugLog::Lines()) {
            text += line;
        }
        return text;
    }

    // Registers, opens and starts the wave client on engine `index`.
    void Join(ULONG index, const WAVEFORMATEXTENSIBLE& format, ULONG msPerUrb, ULONG urbCount) {
        IStreamEngine* engine = nullptr;
        ASSERT_EQ(hal->GetStreamEngine(index, &engine), STATUS_SUCCESS);
        ASSERT_EQ(engine->QueryInterface(IID_ICyclicControl, reinterpret_cast<PVOID*>(&control)),
                  STATUS_SUCCESS);
        // RegisterClient takes a non-const pointer, so it gets a copy rather than the caller's
        // format.
        WAVEFORMATEXTENSIBLE wanted = format;
        ASSERT_EQ(control->RegisterClient(CYCLIC_CLIENT_WAVE, &wanted, msPerUrb, urbCount, OnNotify,
                                          &client, &client.record),
                  STATUS_SUCCESS);
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(control->OpenClient(client.record->Registration, &ms, &frame), STATUS_SUCCESS);
        // Starts the client two frames after the frame number that OpenClient reports.
        // Registration, open and start must come in this order.
        ASSERT_EQ(control->StartClient(client.record->Registration, frame + 2, &ms, nullptr),
                  STATUS_SUCCESS);
    }
    void Leave() {
        // Undoes Join in reverse order: stop, close, unregister. Clearing record keeps TearDown
        // from leaving a second time. The control reference stays held until TearDown or the
        // caller releases it.
        PVOID handle = client.record->Registration;
        EXPECT_EQ(control->StopClient(handle, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(control->CloseClient(handle), STATUS_SUCCESS);
        EXPECT_EQ(control->UnregisterClient(handle), STATUS_SUCCESS);
        client.record = nullptr;
    }

    static void NTAPI OnNotify(PVOID context, PVOID argument1, PVOID) {
        auto* self = static_cast<StreamClient*>(context);
        auto* notify = static_cast<PCYCLIC_NOTIFY>(argument1);
        // Notifications for another client, or for this one while it is inactive, are ignored, so
        // nothing is supplied or recorded for them.
        if (notify->Client == nullptr || notify->Client != self->record || !self->record->Active) {
            return;
        }
        std::lock_guard<std::mutex> guard(self->lock);
        if (notify->Type == CYCLIC_NOTIFY_RENDER_PULL && !self->source.empty()) {
            // Copies at most what is left of source, and shortens DataBytes to the amount copied.
            size_t bytes =
                std::min<size_t>(notify->DataBytes, self->source.size() - self->sourceAt);
            std::memcpy(notify->u.Data, self->source.data() + self->sourceAt, bytes);
            notify->DataBytes = ULONG(bytes);
            self->sourceAt += bytes;
        } else if (notify->Type == CYCLIC_NOTIFY_RENDER_PULL) {
            auto* samples = static_cast<int16_t*>(notify->u.Data);
            // The sine path assumes 16-bit stereo frames of 4 bytes. When fewer frames remain than
            // the engine asked for, DataBytes shrinks: with 10 frames left and 44 asked, 40 bytes
            // are supplied.
            uint64_t frames = notify->DataBytes / 4;
            uint64_t left = self->framesToSupply - self->framesSupplied;
            if (frames > left) {
                frames = left;
                notify->DataBytes = ULONG(frames * 4);
            }
            for (uint64_t i = 0; i < frames; ++i) {
                samples[2 * i] = SineSample(self->framesSupplied + i, 0);
                samples[2 * i + 1] = SineSample(self->framesSupplied + i, 1);
            }
            self->framesSupplied += frames;
        } else if (notify->Type == CYCLIC_NOTIFY_CAPTURE_PUSH) {
            auto* data = static_cast<uint8_t*>(notify->u.Data);
            // Capture bytes are appended in arrival order, which the tests compare against what
            // the device sent.
            self->captured.insert(self->captured.end(), data, data + notify->DataBytes);
        } else if (notify->Type == CYCLIC_NOTIFY_TRANSFER_DONE) {
            ++self->transfersDone;
        }
    }

    std::shared_ptr<sim::BrandedHeadset> headset;
    CUac1BenchHal* hal = nullptr; // borrowed: the device object owns it
    ICyclicControl* control = nullptr;
    StreamClient client;
};

constexpr UCHAR kRenderEndpoint = sim::BrandedHeadset::kRenderEndpoint;
constexpr UCHAR kCaptureEndpoint = sim::BrandedHeadset::kCaptureEndpoint;

TEST_F(Uac1HeadsetStreamingTest, HeadsetInterfacesOfferTheirFormatsOnTheirOwnAltSettings) {
    struct Case {
        ULONG engine;
        WAVEFORMATEXTENSIBLE format;
        ULONG alt;
    };
    WAVEFORMATEXTENSIBLE monoMasked = ExtensibleFormat(WAVE_FORMAT_PCM, 1, 48000, 16);
    monoMasked.dwChannelMask = KSAUDIO_SPEAKER_MONO;
    const Case cases[] = {
        {0, ExtensibleFormat(WAVE_FORMAT_PCM, 2, 44100, 16), sim::BrandedHeadset::kRender16BitAlt},
        {0, ExtensibleFormat(WAVE_FORMAT_PCM, 2, 48000, 16), sim::BrandedHeadset::kRender16BitAlt},
        {0, ExtensibleFormat(WAVE_FORMAT_PCM, 2, 48000, 24), sim::BrandedHeadset::kRender24BitAlt},
        {1, ExtensibleFormat(WAVE_FORMAT_PCM, 1, 44100, 16), sim::BrandedHeadset::kCaptureAlt},
        {1, monoMasked, sim::BrandedHeadset::kCaptureAlt},
    };
    for (const Case& c : cases) {
        IStreamEngine* engine = nullptr;
        ASSERT_EQ(hal->GetStreamEngine(c.engine, &engine), STATUS_SUCCESS);
        // The casts go through CStreamEngine to reach CUsbStreamEngine, which is where
        // FindAltSetting is called.
        auto* usb = static_cast<CUsbStreamEngine*>(static_cast<CStreamEngine*>(engine));
        ULONG alt = 0;
        // 44.1 kHz and 48 kHz at 16 bits share one render alternate setting, while 24 bits has its
        // own. Mono capture matches with or without an explicit mono channel mask.
        EXPECT_EQ(usb->FindAltSetting(&c.format, &alt), STATUS_SUCCESS)
            << c.format.Format.nChannels << " ch " << c.format.Format.nSamplesPerSec << " Hz "
            << c.format.Format.wBitsPerSample << " bits";
        EXPECT_EQ(alt, c.alt);
    }
    IStreamEngine* render = nullptr;
    ASSERT_EQ(hal->GetStreamEngine(0, &render), STATUS_SUCCESS);
    EXPECT_EQ(render->IsCapture(), 0u);
    EXPECT_GT(render->GetObjectCount(), 2u) << "the feature unit's controls are on the path";
}

TEST_F(Uac1HeadsetStreamingTest, TenSecondsOfRenderReachTheSinkBitExact) {
    // 441000 frames are ten seconds at 44.1 kHz. Running 100 ms past that lets the last frames
    // leave before Leave stops the stream.
    client.framesToSupply = 441000;
    Join(0, ExtensibleFormat(WAVE_FORMAT_PCM, 2, 44100, 16), 5, 3);
    EXPECT_EQ(headset->SamplingFrequency(kRenderEndpoint), 44100u) << "SET_CUR 44 AC 00";
    RunMs(10100);
    Leave();

    sim::IsoSink sink = headset->Sink(kRenderEndpoint);
    EXPECT_EQ(sink.Errors(), 0) << (sink.ErrorMessages().empty() ? "" : sink.ErrorMessages()[0]);
    EXPECT_EQ(sink.Runs(), 1);
    const std::vector<uint8_t>& received = sink.Received(sim::BrandedHeadset::kRender16BitAlt);
    // 441000 frames of 4 bytes is the least that must have arrived.
    ASSERT_GE(received.size(), 441000u * 4);
    std::vector<int16_t> expected(441000 * 2);
    for (uint64_t frame = 0; frame < 441000; ++frame) {
        expected[2 * frame] = SineSample(frame, 0);
        expected[2 * frame + 1] = SineSample(frame, 1);
    }
    EXPECT_EQ(std::memcmp(received.data(), expected.data(), expected.size() * 2), 0)
        << "the sink did not receive the client's frames bit for bit";
    EXPECT_TRUE(std::all_of(received.begin() + 441000 * 4, received.end(), [](uint8_t byte) {
        return byte == 0;
    })) << "after the client's last frame only silence goes out";
    // Every packet of whole frames: nine of 44 frames, then one of 45.
    const std::vector<uint16_t>& packets = sink.PacketFrames();
    ASSERT_GE(packets.size(), 10000u);
    // 1000 packets at one per millisecond make one second, so whole-frame packets must add up to
    // exactly 44100 frames.
    uint64_t firstSecond = 0;
    for (size_t i = 0; i < 1000; ++i) {
        firstSecond += packets[i];
    }
    EXPECT_EQ(firstSecond, 44100u);
}

// The headset's render nodes leave the audio as it is, so the engine leaves out the trip
// to float and back; what reaches the sink is bit for bit what it was when a node made
// the engine convert, and what the client supplied: every 16-bit value and 24-bit full
// scale included, in both sample sizes the headset takes.
TEST_F(Uac1HeadsetStreamingTest, RenderSkipsTheFloatRoundTripOnlyWhereItIsBitExact) {
    IStreamEngine* render = nullptr;
    ASSERT_EQ(hal->GetStreamEngine(0, &render), STATUS_SUCCESS);
    auto* engine = static_cast<CStreamEngine*>(render);
    CRecordingNode* node = NewNode();
    ASSERT_NE(node, nullptr);
    node->changesAudio = false;
    ASSERT_EQ(engine->AddEffectNode(node), STATUS_SUCCESS);
    struct Case {
        WORD bits;
        UCHAR alt;
    };
    const Case cases[] = {{16, sim::BrandedHeadset::kRender16BitAlt},
                          {24, sim::BrandedHeadset::kRender24BitAlt}};
    for (bool converting : {false, true}) {
        node->changesAudio = converting;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.bits) + " bits, " +
                         (converting ? "a node converting" : "no node changing the audio"));
            // 48000 frames times 2 channels times bytes per sample, halved: 96000 bytes at 16 bits
            // and 144000 at 24, half a second each.
            const size_t bytes = 48000u * 2 * (c.bits / 8) / 2; // half a second
            client.source.assign(bytes, 0);
            client.sourceAt = 0;
            for (size_t i = 0; i < bytes / 2; ++i) {
                // Every 16-bit value in turn; in 24 bits every pattern of the top bytes.
                uint16_t value = uint16_t(i * 40503u);
                client.source[2 * i] = uint8_t(value);
                client.source[2 * i + 1] = uint8_t(value >> 8);
            }
            if (c.bits == 24) {
                const uint8_t fullScale[] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80,
                                             0x01, 0x00, 0x80, 0xFF, 0xFF, 0xFF};
                // The first twelve bytes, four 24-bit samples, are overwritten with the full-scale
                // values the multiplied pattern need not produce.
                std::memcpy(client.source.data(), fullScale, sizeof(fullScale));
            }
            node->calls.clear();
            // Clearing the node's calls and the headset's streams makes each case's checks see
            // only its own run.
            headset->ClearStreams();
            client.framesToSupply = ~0ull;
            Join(0, ExtensibleFormat(WAVE_FORMAT_PCM, 2, 48000, c.bits), 5, 3);
            // 700 ms is longer than the half-second source, so all of it reaches the sink.
            RunMs(700);
            Leave();
            // Each round's Join queries ICyclicControl again, so the previous reference is
            // released here.
            control->Release();
            control = nullptr;

            size_t processed = 0;
            for (const NodeCall& call : node->calls) {
                processed += call.operation == "Process" ? 1 : 0;
            }
            // With changesAudio false the engine must not call the node's Process at all. With it
            // true, the converted audio must still match the source bit for bit.
            if (converting) {
                EXPECT_GT(processed, 0u) << "the converting node never ran";
            } else {
                EXPECT_EQ(processed, 0u) << "a node that changes nothing still ran";
            }
            sim::IsoSink sink = headset->Sink(kRenderEndpoint);
            const std::vector<uint8_t>& received = sink.Received(c.alt);
            ASSERT_GE(received.size(), bytes);
            EXPECT_EQ(std::memcmp(received.data(), client.source.data(), bytes), 0)
                << "the sink did not receive the client's bytes as they were";
        }
    }
    client.source.clear();
    node->NonDelegatingRelease();
}

TEST_F(Uac1HeadsetStreamingTest, RenderGoesOnAfterPacketErrorsThroughRecovery) {
    client.framesToSupply = ~0ull;
    Join(0, ExtensibleFormat(WAVE_FORMAT_PCM, 2, 48000, 16), 5, 3);
    RunMs(500);
    // The headset fails two packets. The whole second afterwards is allowed for recovery, and the
    // rate is measured only over the second after that.
    headset->FailPackets(kRenderEndpoint, 2);
    RunMs(1000);
    uint64_t before = headset->Sink(kRenderEndpoint).Frames();
    RunMs(1000);
    sim::IsoSink sink = headset->Sink(kRenderEndpoint);
    // More than one run at the sink shows that the stream was restarted rather than carried on.
    EXPECT_GE(sink.Runs(), 2) << "the stream was never restarted";
    EXPECT_NEAR(double(sink.Frames() - before), 48000.0, 48000.0 * 0.02)
        << "a second after recovery the stream runs at its rate";
    EXPECT_EQ(headset->SamplingFrequency(kRenderEndpoint), 48000u);
}

TEST_F(Uac1HeadsetStreamingTest, TenSecondsOfCaptureArriveWithoutLostOrRepeatedFrames) {
    headset->PlaySine(kCaptureEndpoint, 1000.0, -6.0);
    Join(1, ExtensibleFormat(WAVE_FORMAT_PCM, 1, 44100, 16), 5, 3);
    // 5 ms x 3 = 15 ms already covers 10 ms, so the URB count is not raised.
    EXPECT_EQ(client.record->UrbCount, 3u) << "5 ms x 3 already covers 10 ms";
    RunMs(10000);
    Leave();

    sim::IsoSource source = headset->Source(kCaptureEndpoint);
    const std::vector<uint8_t>& sent = source.Sent();
    std::lock_guard<std::mutex> guard(client.lock);
    // Ten seconds at 44.1 kHz mono 16-bit is 882000 bytes. The allowance for data still in flight
    // is 44 frames x 2 bytes x 20 packets = 1760 bytes.
    ASSERT_GE(client.captured.size(), 441000u * 2 - 44 * 2 * 20) << "ten seconds, less in flight";
    ASSERT_LE(client.captured.size(), sent.size());
    // The client's bytes must equal a prefix of what the device sent, which rules out lost,
    // repeated or reordered frames.
    EXPECT_EQ(std::memcmp(client.captured.data(), sent.data(), client.captured.size()), 0)
        << "the client's frames are not the device's, in order";
    EXPECT_EQ(client.captured.size() % 2, 0u) << "whole blocks only";
}

TEST_F(Uac1HeadsetStreamingTest, ShortTransfersOfACaptureClientAreRaisedToTenMilliseconds) {
    headset->PlaySine(kCaptureEndpoint, 1000.0, -6.0);
    Join(1, ExtensibleFormat(WAVE_FORMAT_PCM, 1, 48000, 16), 1, 2);
    // 1 ms x 2 is only 2 ms, so the count is raised to ceil(10 / 1) = 10.
    EXPECT_EQ(client.record->UrbCount, 10u) << "written back into the client record";
    RunMs(1000);
    std::lock_guard<std::mutex> guard(client.lock);
    // One second of 48 kHz mono 16-bit is 96000 bytes, allowed within 2%.
    EXPECT_NEAR(double(client.captured.size()), 96000.0, 96000.0 * 0.02);
}

TEST_F(Uac1HeadsetStreamingTest, CaptureGoesOnAfterPacketErrorsThroughRecovery) {
    headset->PlaySine(kCaptureEndpoint, 1000.0, -6.0);
    Join(1, ExtensibleFormat(WAVE_FORMAT_PCM, 1, 48000, 16), 5, 3);
    RunMs(500);
    headset->FailPackets(kCaptureEndpoint, 2);
    RunMs(1000);
    // captured is read under the lock, because the engine keeps pushing while the stream runs.
    size_t before = 0;
    {
        std::lock_guard<std::mutex> guard(client.lock);
        before = client.captured.size();
    }
    RunMs(1000);
    std::lock_guard<std::mutex> guard(client.lock);
    EXPECT_NEAR(double(client.captured.size() - before), 96000.0, 96000.0 * 0.02)
        << "a second after recovery capture runs at its rate";
}

TEST_F(Uac1HeadsetStreamingTest, RefusedSamplingFrequencyFailsCaptureOpenButNotRender) {
    // SET_CUR to an endpoint (class, endpoint recipient, host to device) stalls.
    sim::RequestMatch setCur;
    setCur.requestType = 0x22;
    // Request 0x01 is SET_CUR. With kAlways, every matching request stalls, including the
    // sampling-frequency request that each open sends.
    setCur.request = 0x01;
    headset->InjectControlFault(setCur, sim::ControlFaultKind::Stall, sim::kAlways);
    struct Case {
        const char* name;
        ULONG engine;
        WAVEFORMATEXTENSIBLE format;
        uint8_t interfaceNumber;
        bool opens;
    };
    const Case cases[] = {
        {"render keeps the device's rate", 0, ExtensibleFormat(WAVE_FORMAT_PCM, 2, 48000, 16),
         sim::BrandedHeadset::kRenderInterface, true},
        {"capture cannot run at another rate", 1, ExtensibleFormat(WAVE_FORMAT_PCM, 1, 48000, 16),
         sim::BrandedHeadset::kCaptureInterface, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IStreamEngine* engine = nullptr;
        ICyclicControl* cyclic = nullptr;
        ASSERT_EQ(hal->GetStreamEngine(c.engine, &engine), STATUS_SUCCESS);
        ASSERT_EQ(engine->QueryInterface(IID_ICyclicControl, reinterpret_cast<PVOID*>(&cyclic)),
                  STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE format = c.format;
        PCYCLIC_CLIENT record = nullptr;
        ASSERT_EQ(
            cyclic->RegisterClient(CYCLIC_CLIENT_WAVE, &format, 5, 3, OnNotify, &client, &record),
            STATUS_SUCCESS);
        ULONG ms = 0, frame = 0;
        // Render opens despite the stall, while capture's open fails. Only an opened interface is
        // expected on alternate setting 1; the one that failed stays on 0.
        NTSTATUS status = cyclic->OpenClient(record->Registration, &ms, &frame);
        EXPECT_EQ(NT_SUCCESS(status), c.opens) << std::hex << status;
        EXPECT_EQ(headset->AlternateSetting(c.interfaceNumber), c.opens ? 1 : 0)
            << "a failed open leaves the interface streaming";
        // Only a client that opened is closed, but each registered client is unregistered and each
        // cyclic-control reference released.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(cyclic->CloseClient(record->Registration), STATUS_SUCCESS);
        }
        EXPECT_EQ(cyclic->UnregisterClient(record->Registration), STATUS_SUCCESS);
        cyclic->Release();
    }
    // Nothing counts as streaming any more: the device may idle again.
    EXPECT_EQ(Usb()->IncrementActiveStreams(), 1);
    EXPECT_EQ(Usb()->DecrementActiveStreams(), 0);
}

} // namespace
} // namespace streaming_test
