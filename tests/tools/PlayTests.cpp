// play: what reaches the headset is the file, sample for sample, at each format the
// headset takes; files it cannot take are refused with the reason and nothing played.
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <fstream>

namespace headset_sim_test {
namespace {

struct FormatCase {
    const char* name;
    int sndfileFormat;
    int rate;
    uint16_t bits;
};

class PlayFormats : public ToolTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PlayFormats, HeadsetReceivesTheFileSampleForSample) {
    const FormatCase& c = GetParam();
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, SF_FORMAT_WAV | c.sndfileFormat, 2, c.rate, Sweep(2, c.rate, 3));

    ToolRun run = Run({"play", input, "--out", received});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("the same, sample for sample"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", 0 packet errors"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" through HeadSetOut00Wave\n"), std::string::npos) << run.out;

    headset_sim::PcmFormat format;
    ExpectReceivedTheFile(input, received, &format);
    EXPECT_EQ(format.rate, uint32_t(c.rate));
    EXPECT_EQ(format.bits, c.bits);
    EXPECT_EQ(format.channels, 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayFormats,
                         ::testing::Values(FormatCase{"Pcm16At48k", SF_FORMAT_PCM_16, 48000, 16},
                                           FormatCase{"Pcm24At44k1", SF_FORMAT_PCM_24, 44100, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files the headset has no stream for: refused with what it is and what the headset takes.
struct RefusedCase {
    const char* name;
    int sndfileFormat;
    int channels;
    int rate;
    const char* reason;
};

class PlayRefuses : public ToolTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PlayRefuses, UnsupportedWavFailsWithTheFormatsTheHeadsetTakes) {
    const RefusedCase& c = GetParam();
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | c.sndfileFormat, c.channels, c.rate,
                 Sweep(c.channels, c.rate, 0.2));
    ToolRun run = Run({"play", input});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::string expected = "headset-sim: play: the headset does not take " + std::string(c.reason) +
                           " (it takes PCM 2 ch, 16 bit, 44100 or 48000 Hz; PCM 2 ch, 24 bit, "
                           "44100 or 48000 Hz)\n";
    EXPECT_EQ(run.err, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, PlayRefuses,
                         ::testing::Values(RefusedCase{"FloatSamples", SF_FORMAT_FLOAT, 2, 48000,
                                                       "48000 Hz, 32-bit float, 2 ch"},
                                           RefusedCase{"Mono", SF_FORMAT_PCM_16, 1, 48000,
                                                       "48000 Hz, 16-bit, 1 ch"},
                                           RefusedCase{"RateTheHeadsetLacks", SF_FORMAT_PCM_16, 2,
                                                       22050, "22050 Hz, 16-bit, 2 ch"}),
                         [](const auto& info) { return std::string(info.param.name); });

using Play = ToolTest;

TEST_F(Play, MissingFileFailsBeforeTheDeviceStarts) {
    ToolRun run = Run({"play", Scratch("missing.wav")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "headset-sim: play: " + Scratch("missing.wav") + ": no such file\n");
    EXPECT_FALSE(std::filesystem::exists(State())) << "nothing ran, nothing was kept";
}

TEST_F(Play, FileThatIsNotWavIsRefused) {
    std::string path = Scratch("notes.wav");
    std::ofstream(path) << "not a sound file\n";
    ToolRun run = Run({"play", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("headset-sim: play: " + path + ": not a readable sound file", 0), 0u)
        << run.err;
}

// The stream recovers from damaged packets: the headset misses those packets' frames and
// hears the rest, and the play fails for what it missed. (An unplug ends the play early:
// EarlyEndTests.cpp.)
struct FaultCase {
    const char* name;
    const char* fault;
    const char* said;
};

class PlayFaults : public ToolTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PlayFaults, FaultHalfWayIsReportedAndFailsThePlay) {
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    ToolRun run = Run({"play", input, "--fault", GetParam().fault});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("\nheadset-sim: play: the headset did not receive the file as "
                           "played: it differs from frame "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find(GetParam().said), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("differs from frame"), std::string::npos)
        << "the headset cannot have heard all of it\n"
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlayFaults,
    ::testing::Values(FaultCase{"PacketError", "packet-error", "fault: 3 packets failed"},
                      FaultCase{"Stall", "stall", "fault: the endpoint stalled"}),
    [](const auto& info) { return std::string(info.param.name); });

// The UAC2 device's vendor volume is applied by the device and, by design, by the driver
// in software: a play at that level reads clean against the file at that gain (and what
// arrives is that much quieter), while a damaged play still reads damaged.
struct VendorVolumeCase {
    const char* name;
    const char* device;
    int sndfileFormat;
    int rate;
    const char* set;   // the level asked
    const char* level; // the level the driver applies, as play names it
    double db;         // and in dB
};

class PlayAtTheVendorVolume : public ToolTest,
                              public ::testing::WithParamInterface<VendorVolumeCase> {};

TEST_P(PlayAtTheVendorVolume, CleanPlayReadsTheSameAndADamagedOneStillDiffers) {
    const VendorVolumeCase& c = GetParam();
    const std::vector<std::string> device = {"--generic", "--device", c.device};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), device.begin(), device.end());
        return Run(args);
    };
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, SF_FORMAT_WAV | c.sndfileFormat, 2, c.rate, Sweep(2, c.rate, 2));
    ToolRun set = run({"set", "volume", c.set});
    ASSERT_EQ(set.status, 0) << set.err;

    ToolRun clean = run({"play", input, "--out", received});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const std::string compared = std::string("compared with the file at the ") + c.level +
                                 " of the device's vendor volume, which the driver applies "
                                 "too, silence trimmed: ";
    EXPECT_NE(clean.out.find(compared + "the same, sample for sample\n"), std::string::npos)
        << clean.out;
    headset_sim::Pcm sent, heard;
    std::string error;
    ASSERT_TRUE(headset_sim::ReadWav(input, &sent, &error)) << error;
    ASSERT_TRUE(headset_sim::ReadWav(received, &heard, &error)) << error;
    auto peak = [](const headset_sim::Pcm& pcm) {
        headset_sim::PcmMeter meter(pcm.format);
        meter.Feed(pcm.bytes);
        return meter.Result().peakDbfs;
    };
    EXPECT_NEAR(peak(heard) - peak(sent), c.db, 0.1) << "the gain was not applied";

    ToolRun damaged = run({"play", input, "--fault", "packet-error"});
    // A damaged play fails, whatever gain the comparison allowed for.
    ASSERT_EQ(damaged.status, 1) << damaged.out << damaged.err;
    EXPECT_NE(damaged.out.find(compared + "differs from frame"), std::string::npos) << damaged.out;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, PlayAtTheVendorVolume,
    ::testing::Values(VendorVolumeCase{"HighSpeed16BitBetweenSteps", "uac2", SF_FORMAT_PCM_16,
                                       48000, "-6.5", "-6.0 dB", -6.0},
                      VendorVolumeCase{"FullSpeed24Bit", "uac2-fs", SF_FORMAT_PCM_24, 96000, "-37",
                                       "-37.0 dB", -37.0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
