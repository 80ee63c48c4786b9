// The formats a device's pins take, as the program shows and uses them: each format as it
// is (not the data range's bounds) in describe and in refusals, the speed a replayed dump
// runs at (which decides the rates its endpoints carry) and plays at, 32-bit files on a
// device that offers 32 bits, and the test tone of trace and the demonstration in a
// format the pin takes.
#include "JsonReader.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

namespace headset_sim_test {
namespace {

const std::vector<std::string> kChip2914 = {"--generic", "--device", "chip-2914"};
constexpr const char* kDacAmp = "usb/uac2-dacamp-mic-feedback-highspeed.lsusb.txt";
// The same device with every endpoint at bInterval 1: only the Device Qualifier lsusb
// printed shows that it runs at high speed.
constexpr const char* kDacAmpInterval1 =
    "usb/uac2-dacamp-mic-feedback-highspeed-interval1.lsusb.txt";

std::vector<std::string> WithDevice(std::vector<std::string> args,
                                    std::vector<std::string> device) {
    args.insert(args.end(), device.begin(), device.end());
    return args;
}

std::vector<std::string> Replay(const char* fixture) {
    return {"--generic", "--device", FixturePath(fixture)};
}

using OfferedFormats = ToolTest;

TEST_F(OfferedFormats, DescribeShowsEachLayoutAtTheRatesItPlaysAt) {
    ToolRun run = Run(WithDevice({"describe"}, kChip2914));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("SPKOut00Wave (AUDIO, RENDER, ENUM_PRIVATE)\n  pins:\n"
                           "    0  in  sink  AUDIO  \"Audio in\"\n"
                           "        format: PCM 2 ch, 16 bit, 44100 or 48000 Hz\n"
                           "        format: PCM 4 ch, 16 bit, 32000 or 48000 Hz\n"
                           "        format: PCM 6 ch, 16 bit, 44100 or 48000 Hz\n"
                           "    1  out"),
              std::string::npos)
        << run.out;
}

// A refusal names what the pin takes, each format as it is: a rate inside the range's
// bounds that no format has, and a layout that has other rates than the file's.
struct RefusalCase {
    const char* name;
    int channels;
    int rate;
    const char* file;
};

class OfferedFormatsRefusal : public ToolTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OfferedFormatsRefusal, RefusalListsTheFormatsThePinTakes) {
    const RefusalCase& c = GetParam();
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.channels, c.rate,
                 Sweep(c.channels, c.rate, 0.2));
    ToolRun run = Run(WithDevice({"play", input}, kChip2914));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "headset-sim: play: USB Sound Device (F1A0:2914) does not take " +
                           std::string(c.file) +
                           " (it takes PCM 2 ch, 16 bit, 44100 or 48000 Hz; PCM 4 ch, 16 bit, "
                           "32000 or 48000 Hz; PCM 6 ch, 16 bit, 44100 or 48000 Hz)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, OfferedFormatsRefusal,
    ::testing::Values(RefusalCase{"RateInsideTheRange", 2, 46000, "46000 Hz, 16-bit, 2 ch"},
                      RefusalCase{"SixChannelsAt32k", 6, 32000, "32000 Hz, 16-bit, 6 ch"}),
    [](const auto& info) { return std::string(info.param.name); });

// A dump whose endpoints all have bInterval 1 runs at the speed its Device Qualifier
// shows, and describe --json says so; at high speed its microphone's packets carry
// 96 kHz, which they cannot at full speed.
TEST_F(OfferedFormats, ReplayRunsAtTheSpeedTheDumpShows) {
    ToolRun run;
    JsonValue document = DescribeJson(*this, Replay(kDacAmpInterval1), &run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(document["device"]["speed"].string, "high");
    EXPECT_EQ(document["device"]["speedFrom"].string,
              "a Device Qualifier: the device runs at high speed");

    run = Run(WithDevice({"record", Scratch("mic.wav"), "--seconds", "1", "--rate", "96000"},
                         Replay(kDacAmpInterval1)));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    headset_sim::Pcm recorded;
    std::string error;
    ASSERT_TRUE(headset_sim::ReadWav(Scratch("mic.wav"), &recorded, &error)) << error;
    EXPECT_EQ(recorded.format.rate, 96000u);
    headset_sim::Measure measure = headset_sim::MeasurePcm(recorded);
    EXPECT_EQ(measure.frames, 96000u);
    EXPECT_EQ(measure.gaps, 0);
}

// The same high-speed dump plays: its render stream's feedback comes every microframe,
// and a 16-bit stereo file at 48 or 96 kHz reaches the device sample for sample, in one
// run without a gap.
class ReplayAtHighSpeed : public ToolTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReplayAtHighSpeed, FilePlaysSampleForSampleWithFeedbackEveryMicroframe) {
    const int rate = GetParam();
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, Sweep(2, rate, 1));

    ToolRun run = Run(WithDevice({"play", input, "--out", received}, Replay(kDacAmpInterval1)));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(" no gap; "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" in 1 run, 0 packet errors"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the same, sample for sample"), std::string::npos) << run.out;
    ExpectReceivedTheFile(input, received);
}

INSTANTIATE_TEST_SUITE_P(Rates, ReplayAtHighSpeed, ::testing::Values(48000, 96000),
                         [](const auto& info) { return std::to_string(info.param) + "Hz"; });

// The built-in devices run at their own speed, and say so.
TEST_F(OfferedFormats, BuiltInDeviceRunsAtItsOwnSpeed) {
    ToolRun run;
    JsonValue document = DescribeJson(*this, {"--generic", "--device", "uac2-fs"}, &run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(document["device"]["speed"].string, "full");
    EXPECT_EQ(document["device"]["speedFrom"].string, "the built-in device's own");
}

// The UAC2 device offers 32-bit PCM, and a 32-bit file, plain or WAVE_FORMAT_EXTENSIBLE,
// reaches it sample for sample.
struct ThirtyTwoBitCase {
    const char* name;
    int container;
};

class ThirtyTwoBitPlay : public ToolTest, public ::testing::WithParamInterface<ThirtyTwoBitCase> {};

TEST_P(ThirtyTwoBitPlay, FileReachesTheDeviceSampleForSample) {
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, GetParam().container | SF_FORMAT_PCM_32, 2, 48000, Sweep(2, 48000, 1));

    ToolRun run = Run(WithDevice({"play", input, "--out", received}, Replay(kDacAmp)));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("(48000 Hz, 32-bit, 2 ch, 1.00 s) through SPKOut00Wave\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("the same, sample for sample"), std::string::npos) << run.out;
    headset_sim::PcmFormat format;
    ExpectReceivedTheFile(input, received, &format);
    EXPECT_EQ(format.bits, 32);
}

INSTANTIATE_TEST_SUITE_P(Containers, ThirtyTwoBitPlay,
                         ::testing::Values(ThirtyTwoBitCase{"Plain", SF_FORMAT_WAV},
                                           ThirtyTwoBitCase{"Extensible", SF_FORMAT_WAVEX}),
                         [](const auto& info) { return std::string(info.param.name); });

// trace and the demonstration play their tone in a format the render pin takes: the
// chip-4871 takes only 7.1, the game controller only 4 channels.
TEST_F(OfferedFormats, TracePlaysOnAPinThatTakesNoStereo) {
    ToolRun run = Run({"trace", "--generic", "--device", "chip-4871"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("SELECT_INTERFACE interface 1 alternate 1"), std::string::npos)
        << "the tone's stream was opened\n"
        << run.out;
    EXPECT_NE(run.out.find("ISOCH_TRANSFER OUT"), std::string::npos) << "and streamed\n" << run.out;
}

TEST_F(OfferedFormats, DemonstrationPlaysOnAFourChannelPin) {
    ToolRun run =
        Run({"--brand", "--device", FixturePath("usb/gamepad-headset-4ch-highspeed.lsusb.txt")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("playing a 2 s 1 kHz tone at -6 dBFS (48000 Hz, 16-bit, 4 ch)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("received: 96000 frames, level -6.0 dBFS, no gap; the same samples "
                           "as played\n"),
              std::string::npos)
        << run.out;
}

} // namespace
} // namespace headset_sim_test
