// The built-in chip-4871 device through the program: its wave filter takes 7.1 and the
// render engine folds it to the device's stereo stream, which play receives and writes.
#include "ToolTestSupport.h"

#include <sndfile.h>

namespace headset_sim_test {
namespace {

const std::vector<std::string> kChip4871 = {"--generic", "--device", "chip-4871"};

std::vector<std::string> WithChip4871(std::vector<std::string> args) {
    args.insert(args.end(), kChip4871.begin(), kChip4871.end());
    return args;
}

struct Chip4871PlayCase {
    const char* name;
    int channels;
};

class Chip4871Play : public ToolTest, public ::testing::WithParamInterface<Chip4871PlayCase> {};

TEST_P(Chip4871Play, FilePlaysAndTheFoldedStereoIsWritten) {
    const Chip4871PlayCase& c = GetParam();
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.channels, 48000,
                 Sweep(c.channels, 48000, 1));

    ToolRun run = Run(WithChip4871({"play", input, "--out", received}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("(48000 Hz, 16-bit, " + std::to_string(c.channels) +
                           " ch, 1.00 s) through HPOut00Wave\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("spread over the pin's 8 channels, the file's 2 first\n") !=
                  std::string::npos,
              c.channels == 2)
        << run.out;
    EXPECT_NE(run.out.find(", 0 packet errors"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("folded by the driver to 2 ch; compared with the file, silence "
                           "trimmed: 48000 frames of sound, as long as the file's\n"),
              std::string::npos)
        << run.out;

    headset_sim::Pcm heard;
    std::string error;
    ASSERT_TRUE(headset_sim::ReadWav(received, &heard, &error)) << error;
    EXPECT_EQ(heard.format.channels, 2);
    EXPECT_EQ(heard.format.rate, 48000u);
    EXPECT_EQ(heard.format.bits, 16);
    headset_sim::Measure measure = headset_sim::MeasurePcm(heard);
    EXPECT_EQ(measure.soundFrames, 48000u);
    EXPECT_EQ(measure.gaps, 0);
    EXPECT_GT(measure.peakDbfs, -20);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Chip4871Play,
                         ::testing::Values(Chip4871PlayCase{"EightChannels", 8},
                                           Chip4871PlayCase{"StereoSpreadOverTheFrontPair", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

using Chip4871Describe = ToolTest;

// The built-in device is headphones: its render filter is named for them and takes 7.1,
// which the driver folds to the headphones' stereo.
TEST_F(Chip4871Describe, HeadphonesTakeSevenOne) {
    ToolRun run = Run(WithChip4871({"describe"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("    1  out  none  HEADPHONES  \"Headphones out\"\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("HPOut00Wave (AUDIO, RENDER, ENUM_PRIVATE)\n  pins:\n"
                           "    0  in  sink  AUDIO  \"Audio in\"\n"
                           "        format: PCM 8 ch, 16 bit, 44100 or 48000 Hz\n"
                           "        format: PCM 8 ch, 24 bit, 44100 or 48000 Hz\n"),
              std::string::npos)
        << run.out;
}

using Chip4871Controls = ToolTest;

TEST_F(Chip4871Controls, GetListsTheEffectUnitsFromTheirNodeTypes) {
    ToolRun run = Run(WithChip4871({"get"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "volume: 0.0 dB (-60.0 to 0.0 dB, step 1 dB)\n"
                       "mute: off\n"
                       "reverb: off\n"
                       "virtualiser: off\n"
                       "virtualiser-room: 1\n");
}

// Each set answers with what the driver reads back.
struct Chip4871SetCase {
    const char* name;
    const char* control;
    const char* value;
    int status;
    const char* out;
    const char* err;
};

class Chip4871Set : public ToolTest, public ::testing::WithParamInterface<Chip4871SetCase> {};

TEST_P(Chip4871Set, EffectControlsGoThroughTheDriver) {
    const Chip4871SetCase& c = GetParam();
    ToolRun run = Run(WithChip4871({"set", c.control, c.value}));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Effects, Chip4871Set,
    ::testing::Values(
        Chip4871SetCase{"ReverbOn", "reverb", "on", 0, "reverb: on\n", ""},
        Chip4871SetCase{"VirtualiserOn", "virtualiser", "on", 0, "virtualiser: on\n", ""},
        Chip4871SetCase{"RoomSizeLarge", "virtualiser-room", "2", 0, "virtualiser-room: 2\n", ""},
        Chip4871SetCase{"RoomSizeSmall", "virtualiser-room", "0", 0, "virtualiser-room: 0\n", ""},
        Chip4871SetCase{"RoomSizeBeyondTheLast", "virtualiser-room", "3", 2, "",
                        "headset-sim: set: virtualiser-room takes 0, 1 or 2, not '3'\n"},
        Chip4871SetCase{"RoomSizeNotANumber", "virtualiser-room", "-1", 2, "",
                        "headset-sim: set: virtualiser-room takes 0, 1 or 2, not '-1'\n"},
        Chip4871SetCase{"ReverbNotASwitch", "reverb", "loud", 2, "",
                        "headset-sim: set: reverb takes on or off, not 'loud'\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
