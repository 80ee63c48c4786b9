// record: the microphone's signal into a WAV file, the length asked for.
#include "ToolTestSupport.h"

#include <sndfile.h>

namespace headset_sim_test {
namespace {

using headset_sim::FirstDifference;
using headset_sim::MeasurePcm;
using headset_sim::Pcm;
using headset_sim::ReadWav;

using Record = ToolTest;

TEST_F(Record, SineFromTheMicrophoneFillsTheSecondsAsked) {
    std::string out = Scratch("mic.wav");
    ToolRun run = Run({"record", out, "--seconds", "1.5", "--signal", "sine:440"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Pcm recorded;
    std::string error;
    ASSERT_TRUE(ReadWav(out, &recorded, &error)) << error;
    EXPECT_EQ(recorded.format.channels, 1);
    EXPECT_EQ(recorded.format.rate, 48000u);
    EXPECT_EQ(recorded.format.bits, 16);
    EXPECT_EQ(recorded.Frames(), 72000u);
    headset_sim::Measure measure = MeasurePcm(recorded);
    EXPECT_NEAR(measure.peakDbfs, -6.0, 0.1);
    EXPECT_EQ(measure.gaps, 0);
    EXPECT_NE(run.out.find("72000 frames, level -6.0 dBFS, no gap"), std::string::npos) << run.out;
}

TEST_F(Record, WavSignalComesBackSampleForSample) {
    std::string signal = Scratch("signal.wav");
    std::string out = Scratch("mic.wav");
    WriteWavFile(signal, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, Sweep(1, 48000, 0.5));
    ToolRun run = Run({"record", out, "--seconds", "1", "--signal", signal});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Pcm sent;
    Pcm recorded;
    std::string error;
    ASSERT_TRUE(ReadWav(signal, &sent, &error)) << error;
    ASSERT_TRUE(ReadWav(out, &recorded, &error)) << error;
    EXPECT_EQ(FirstDifference(sent, recorded), -1);
}

TEST_F(Record, ReplayedMicrophoneWithTheBrandRecordsAt48kHzFromItsLastSetting) {
    // The webcam's microphone offers 16, 24, 32 and 48 kHz on four alternate settings.
    std::string out = Scratch("mic.wav");
    ToolRun run = Run({"record", out, "--seconds", "0.5", "--brand", "--device",
                       FixturePath("usb/webcam-mic-uac1.hex")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Pcm recorded;
    std::string error;
    ASSERT_TRUE(ReadWav(out, &recorded, &error)) << error;
    EXPECT_EQ(recorded.format.rate, 48000u);
    EXPECT_EQ(recorded.Frames(), 24000u);
    EXPECT_EQ(MeasurePcm(recorded).gaps, 0);
    EXPECT_FALSE(std::filesystem::exists(State() + "/settings.reg"))
        << "a replayed device's settings are not kept";
}

struct BadRecordCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
};

class RecordRefuses : public ToolTest, public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(RecordRefuses, BadArgumentsFailWithOneLine) {
    const BadRecordCase& c = GetParam();
    std::vector<std::string> args = {"record", Scratch("out.wav")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = Run(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(Scratch("out.wav")));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, RecordRefuses,
    ::testing::Values(
        BadRecordCase{"NoSeconds", {}, 2, "headset-sim: record: --seconds N is needed\n"},
        BadRecordCase{"SecondsThatAreNotANumber",
                      {"--seconds", "long"},
                      2,
                      "headset-sim: record: --seconds needs a number of seconds up to 3600, not "
                      "'long'\n"},
        BadRecordCase{"SineWithoutFrequency",
                      {"--seconds", "1", "--signal", "sine:"},
                      2,
                      "headset-sim: record: --signal sine:FREQ needs a frequency in Hz, not ''\n"},
        BadRecordCase{"MissingSignalFile",
                      {"--seconds", "1", "--signal", "nowhere.wav"},
                      1,
                      "headset-sim: record: nowhere.wav: no such file\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
