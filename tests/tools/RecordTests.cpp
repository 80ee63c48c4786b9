// record: the microphone's signal into a WAV file, the length asked for.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

namespace headset_sim_test {
namespace {

using headset_sim::FirstDifference;
using headset_sim::MeasurePcm;
using headset_sim::Pcm;
using headset_sim::ReadWav;

using Record = ToolTest;

// At the default 48000 Hz mono 16-bit, 1.5 s is 1.5 × 48000 = 72000 frames, and the sine's peak is
// expected at -6 dBFS.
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

// The 0.5 s sweep is played as the microphone's signal into a 1 s recording; the test expects -1
// from FirstDifference for a recording that matches the signal.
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

// A failed (or stalled) packet of the microphone loses the frames it carried, as a real
// device's does: the recording is the signal with exactly those frames missing, the rest
// in place, and the run says so and fails.
class RecordLosesFailedPackets : public ToolTest,
                                 public ::testing::WithParamInterface<const char*> {};

// 2 s at 48000 Hz is 96000 frames; the fault makes the run exit 1.
TEST_P(RecordLosesFailedPackets, RecordingLacksExactlyTheLostFrames) {
    std::string signal = Scratch("signal.wav");
    std::string out = Scratch("mic.wav");
    WriteWavFile(signal, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, Sweep(1, 48000, 2));
    ToolRun run = Run({"record", out, "--seconds", "2", "--signal", signal, "--fault", GetParam()});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    // Three 1 ms packets of 48 frames.
    constexpr size_t kLost = 144;
    EXPECT_NE(run.out.find("96000 frames, level "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" dBFS, 1 gap\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" in 2 runs, 3 packet errors; 144 frames lost on the bus\n"),
              std::string::npos)
        << run.out;
    // rfind takes the last "headset-sim: " line, so only the final error message is compared
    // whatever was printed before it.
    EXPECT_EQ(run.err.substr(run.err.rfind("headset-sim: ")),
              "headset-sim: record: the recording is not what the microphone sent: 3 packet "
              "errors lost 144 frames in 1 gap\n");

    Pcm sent;
    Pcm recorded;
    std::string error;
    ASSERT_TRUE(ReadWav(signal, &sent, &error)) << error;
    ASSERT_TRUE(ReadWav(out, &recorded, &error)) << error << ": the recording is kept";
    // The recording keeps the full length: the lost frames shift the rest of the signal earlier
    // and the end is filled.
    ASSERT_EQ(recorded.Frames(), 96000u);
    size_t at = 0;
    // `at` is the first frame that differs, expected at 48000 ± 4800, that is 1 s ± 0.1 s into the
    // 2 s run.
    while (at < recorded.Frames() && recorded.Sample(at) == sent.Sample(at)) {
        ++at;
    }
    EXPECT_NEAR(double(at), 48000.0, 4800.0) << "the frames are lost half-way, at the fault";
    // After the gap recorded frame f is sent frame f + 144; if `at` were 48000, recorded frame
    // 48000 would hold sent frame 48144; the loop stops where f + 144 reaches the signal's end.
    for (size_t frame = at; frame + kLost < sent.Frames(); ++frame) {
        ASSERT_EQ(recorded.Sample(frame), sent.Sample(frame + kLost))
            << "frame " << frame << " is not the signal's " << frame + kLost
            << ": not exactly the lost packets' frames are missing";
    }
    // The last 144 frames, 95856 to 95999, have no signal left to carry and must be zero.
    for (size_t frame = sent.Frames() - kLost; frame < recorded.Frames(); ++frame) {
        ASSERT_EQ(recorded.Sample(frame), 0) << "after the signal's end, frame " << frame;
    }
}

// "stall" is named Stall and any other parameter PacketError.
INSTANTIATE_TEST_SUITE_P(Faults, RecordLosesFailedPackets,
                         ::testing::Values("packet-error", "stall"), [](const auto& info) {
                             return std::string(info.param == std::string("stall") ? "Stall"
                                                                                   : "PacketError");
                         });

// 0.5 s at 48000 Hz is 24000 frames; the run must also leave no settings.reg in the state folder.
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
        << "a replayed device's settings are not in the headset's file";
}

// `args` follow "record out.wav"; the cases expect status 2 for arguments that cannot be used and
// 1 for a signal file that is missing.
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
    // A refused run must not have created the output file.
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

// The sine's frequency in a mono recording, from its rising zero crossings.
double MeasuredFrequency(const Pcm& pcm) {
    // A rising crossing is a negative sample followed by one at or above zero, so each full sine
    // cycle counts once.
    int rising = 0;
    for (size_t i = 1; i < pcm.Frames(); ++i) {
        rising += pcm.Sample(i - 1) < 0 && pcm.Sample(i) >= 0;
    }
    // A 440 Hz sine over 1 s gives about 440 crossings; one crossing more or less at the ends
    // stays within the 1.5 Hz the test allows.
    return rising / pcm.Seconds();
}

// The format asked for, and the microphone's sine at its own pitch in it.
struct RecordFormatCase {
    const char* name;
    std::vector<std::string> options;
    uint32_t rate;
};

class RecordFormats : public ToolTest, public ::testing::WithParamInterface<RecordFormatCase> {};

TEST_P(RecordFormats, SineKeepsItsPitchAtTheRateAskedFor) {
    std::string out = Scratch("mic.wav");
    std::vector<std::string> args = {"record",   out,        "--seconds", "1",
                                     "--signal", "sine:440", "--state",   State()};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    // Runs the built program as its own process with the scratch folder as working folder and
    // HOME, the state path passed explicitly with --state.
    ProgramRun run = RunProgram(args, Scratch(""));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Pcm recorded;
    std::string error;
    ASSERT_TRUE(ReadWav(out, &recorded, &error)) << error;
    EXPECT_EQ(recorded.format.rate, GetParam().rate);
    EXPECT_EQ(recorded.format.bits, 16);
    EXPECT_EQ(recorded.format.channels, 1);
    // One second at the asked rate is exactly `rate` frames, e.g. 44100 at 44.1 kHz.
    EXPECT_EQ(recorded.Frames(), GetParam().rate);
    EXPECT_NEAR(MeasuredFrequency(recorded), 440, 1.5);
}

// The webcam case replays the fixture device with --brand to record at 16 kHz.
INSTANTIATE_TEST_SUITE_P(
    Rates, RecordFormats,
    ::testing::Values(RecordFormatCase{"HeadsetAt44k1", {"--rate", "44100"}, 44100},
                      RecordFormatCase{"HeadsetAt48kWithEveryOption",
                                       {"--rate", "48000", "--bits", "16", "--channels", "1"},
                                       48000},
                      RecordFormatCase{"WebcamAt16k",
                                       {"--rate", "16000", "--brand", "--device",
                                        FixturePath("usb/webcam-mic-uac1.hex")},
                                       16000}),
    [](const auto& info) { return std::string(info.param.name); });

// Formats the microphone does not offer, and sines it cannot record: one line, no file.
class RecordFormatRefused : public ToolTest, public ::testing::WithParamInterface<BadRecordCase> {};

// Same shape as the refusals above, but through the separate process with --seconds 1 and the
// state path given.
TEST_P(RecordFormatRefused, FailsWithOneLineAndWritesNothing) {
    const BadRecordCase& c = GetParam();
    std::vector<std::string> args = {"record", Scratch("out.wav"), "--seconds",
                                     "1",      "--state",          State()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = RunProgram(args, Scratch(""));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(Scratch("out.wav")));
}

// Formats the microphone lacks exit 1; an unusable rate or a sine at or above half the rate exits
// 2; 22050 Hz at 44100 Hz is refused, so the bound is strictly below half, and without --rate the
// limit comes from 48000 Hz as 24000.
INSTANTIATE_TEST_SUITE_P(
    Refused, RecordFormatRefused,
    ::testing::Values(
        BadRecordCase{"RateTheMicrophoneLacks",
                      {"--rate", "96000"},
                      1,
                      "headset-sim: record: the microphone does not record 96000 Hz (it takes PCM "
                      "1 ch, 16 bit, 44100 or 48000 Hz)\n"},
        BadRecordCase{"BitsAndChannelsTheMicrophoneLacks",
                      {"--bits", "24", "--channels", "2"},
                      1,
                      "headset-sim: record: the microphone does not record 24-bit, 2 ch (it takes "
                      "PCM 1 ch, 16 bit, 44100 or 48000 Hz)\n"},
        BadRecordCase{"RateThatIsNotANumber",
                      {"--rate", "fast"},
                      2,
                      "headset-sim: record: --rate needs a whole number from 1000 to 384000, not "
                      "'fast'\n"},
        BadRecordCase{"SineAboveHalfTheRate",
                      {"--signal", "sine:30000"},
                      2,
                      "headset-sim: record: --signal sine:FREQ needs a frequency below 24000 Hz "
                      "(half the rate of 48000 Hz), not '30000'\n"},
        BadRecordCase{"SineAtHalfTheRate",
                      {"--rate", "44100", "--signal", "sine:22050"},
                      2,
                      "headset-sim: record: --signal sine:FREQ needs a frequency below 22050 Hz "
                      "(half the rate of 44100 Hz), not '22050'\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
