// The built-in chip-4871 device through the program: its wave filter takes 7.1 and the
// render engine folds it to the device's stereo stream, which play receives and writes.
#include "ToolTestSupport.h"

#include <mmreg.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>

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
    EXPECT_EQ(run.out.find("placed in the pin's 8 channels: FL FR (the usual layout of a plain "
                           "2-channel file)\n") != std::string::npos,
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
                                           Chip4871PlayCase{"StereoInTheFrontPair", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// With an effect on (kept from a set), the driver's output outlasts the file by the
// effect's tail: play says that the longer sound is that tail, and succeeds.
struct Chip4871TailCase {
    const char* name;
    std::vector<const char*> effects; // set on before the play
    const char* named;                // as play names them
};

class Chip4871Tail : public ToolTest, public ::testing::WithParamInterface<Chip4871TailCase> {};

TEST_P(Chip4871Tail, LongerSoundIsNamedTheEffectsTail) {
    for (const char* effect : GetParam().effects) {
        ToolRun set = Run(WithChip4871({"set", effect, "on"}));
        ASSERT_EQ(set.status, 0) << set.err;
    }
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 1));
    ToolRun run = Run(WithChip4871({"play", input}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(
        run.out, said,
        std::regex("silence trimmed: ([0-9]+) frames of sound, the file has 48000, the last "
                   "([0-9]+) being the tail of the driver's ([a-z ]+)\n")))
        << run.out;
    uint64_t sound = std::stoull(said[1]);
    uint64_t tail = std::stoull(said[2]);
    EXPECT_GT(tail, 0u);
    EXPECT_EQ(sound, 48000 + tail) << "the tail is what the sound has beyond the file's";
    EXPECT_EQ(said[3], GetParam().named);
}

INSTANTIATE_TEST_SUITE_P(
    Effects, Chip4871Tail,
    ::testing::Values(Chip4871TailCase{"Reverb", {"reverb"}, "reverb"},
                      Chip4871TailCase{"Virtualiser", {"virtualiser"}, "virtualiser"},
                      Chip4871TailCase{
                          "Both", {"reverb", "virtualiser"}, "reverb and virtualiser"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of one tone per channel (channel c at 250 × (c + 1) Hz, a tenth of full
// scale), written as the WAV header says: a plain WAVEFORMATEX for mask 0, else a
// WAVE_FORMAT_EXTENSIBLE naming that mask (libsndfile names only some layouts).
void WriteToneFile(const std::string& path, int channels, uint32_t mask, int bits) {
    constexpr uint32_t kRate = 48000;
    int bytes = bits / 8;
    std::string data;
    for (uint32_t frame = 0; frame < kRate; ++frame) {
        for (int c = 0; c < channels; ++c) {
            double v = 0.1 * std::cos(2 * std::numbers::pi * 250 * (c + 1) * frame / kRate);
            int32_t sample = int32_t(std::lround(v * double((1 << (bits - 1)) - 1)));
            for (int b = 0; b < bytes; ++b) {
                data.push_back(char(uint32_t(sample) >> (8 * b)));
            }
        }
    }
    auto le = [](uint32_t value, int size) {
        std::string out;
        for (int b = 0; b < size; ++b) {
            out.push_back(char(value >> (8 * b)));
        }
        return out;
    };
    uint32_t blockAlign = uint32_t(channels * bytes);
    std::string fmt = le(mask == 0 ? WAVE_FORMAT_PCM : WAVE_FORMAT_EXTENSIBLE, 2) +
                      le(uint32_t(channels), 2) + le(kRate, 4) + le(kRate * blockAlign, 4) +
                      le(blockAlign, 2) + le(uint32_t(bits), 2);
    if (mask != 0) {
        // cbSize, valid bits, the mask and the PCM subformat GUID.
        fmt += le(22, 2) + le(uint32_t(bits), 2) + le(mask, 4) + le(1, 4) + le(0x00100000, 4) +
               le(0xAA000080, 4) + le(0x719B3800, 4);
    }
    std::string body = "WAVEfmt " + le(uint32_t(fmt.size()), 4) + fmt + "data" +
                       le(uint32_t(data.size()), 4) + data;
    std::ofstream(path, std::ios::binary) << "RIFF" << le(uint32_t(body.size()), 4) << body;
}

// How loud a file channel's tone reached each ear, relative to the file.
struct Ears {
    double left;
    double right;
};
// Where the driver's fold to stereo (its virtualiser off) takes each 7.1 position.
constexpr Ears kLeft{1, 0};           // FL, BL, SL
constexpr Ears kRight{0, 1};          // FR, BR, SR
constexpr Ears kCentre{0.707, 0.707}; // FC
constexpr Ears kBoth{1, 1};           // LFE, or a channel placed in both front slots

struct EarCase {
    const char* name;
    int channels;
    uint32_t mask; // 0: a plain file
    int bits;
    std::vector<Ears> ears; // per file channel; empty when the play is refused
    const char* err;        // the one line of a refusal
};

class Chip4871Placement : public ToolTest, public ::testing::WithParamInterface<EarCase> {};

// Each file channel carries its own tone; what the headset received is taken apart tone
// by tone (a whole number of cycles in the second of sound, so the tones do not leak
// into each other) to see in which ear, and how loud, each channel arrived.
TEST_P(Chip4871Placement, EachChannelReachesTheEarsOfItsPosition) {
    const EarCase& c = GetParam();
    std::string input = Scratch("tones.wav");
    std::string received = Scratch("received.wav");
    WriteToneFile(input, c.channels, c.mask, c.bits);

    ToolRun run = Run(WithChip4871({"play", input, "--out", received}));
    if (c.ears.empty()) {
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(received));
        return;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    headset_sim::Pcm heard;
    std::string error;
    ASSERT_TRUE(headset_sim::ReadWav(received, &heard, &error)) << error;
    ASSERT_EQ(heard.format.channels, 2);
    headset_sim::Span sound = headset_sim::TrimSilence(heard);
    ASSERT_EQ(sound.Frames(), 48000u) << run.out;
    double fullScale = double(1 << (heard.format.bits - 1));
    for (int channel = 0; channel < c.channels; ++channel) {
        double frequency = 250.0 * (channel + 1);
        double level[2];
        for (int ear = 0; ear < 2; ++ear) {
            double re = 0;
            double im = 0;
            for (uint64_t frame = sound.first; frame < sound.last; ++frame) {
                double x = heard.Sample(size_t(frame * 2 + uint64_t(ear))) / fullScale;
                double phase =
                    2 * std::numbers::pi * frequency * double(frame - sound.first) / 48000;
                re += x * std::cos(phase);
                im += x * std::sin(phase);
            }
            level[ear] = 2 * std::hypot(re, im) / double(sound.Frames()) / 0.1;
        }
        EXPECT_NEAR(level[0], c.ears[size_t(channel)].left, 0.02) << "file channel " << channel;
        EXPECT_NEAR(level[1], c.ears[size_t(channel)].right, 0.02) << "file channel " << channel;
    }
}

// Which slot each file channel takes is the placement's own table (SlotPlacement in
// ChannelPlacementTests.cpp); these show it wired end to end: a plain mono file, a 24-bit
// file whose mask places it elsewhere than a plain file's layout would, the 7.1 the pin
// takes as it is (every position's fold), and the two refusals, of a mask and of a plain
// file's usual layout, each with its own line.
INSTANTIATE_TEST_SUITE_P(
    Files, Chip4871Placement,
    ::testing::Values(
        EarCase{"PlainMonoInBothEars", 1, 0, 16, {kBoth}, ""},
        EarCase{"MaskFrontRightAndCentre24Bit", 2, 0x06, 24, {kRight, kCentre}, ""},
        EarCase{"PlainEightChannelsAre7Point1",
                8,
                0,
                16,
                {kLeft, kRight, kCentre, kBoth, kLeft, kRight, kLeft, kRight},
                ""},
        EarCase{"MaskWithBackCentreRefused",
                2,
                0x104,
                16,
                {},
                "headset-sim: play: USB Sound Device (F1A0:4871) does not take 48000 Hz, "
                "16-bit, 2 ch, channel mask 0x104 (it takes PCM 8 ch, 16 bit, 44100 or "
                "48000 Hz; PCM 8 ch, 24 bit, 44100 or 48000 Hz, channel mask 0x63F): the "
                "pin has no BC\n"},
        EarCase{"PlainSevenChannelsRefused",
                7,
                0,
                16,
                {},
                "headset-sim: play: USB Sound Device (F1A0:4871) does not take 48000 Hz, "
                "16-bit, 7 ch, channel mask 0x13F, the usual layout of a plain 7-channel "
                "file (it takes PCM 8 ch, 16 bit, 44100 or 48000 Hz; PCM 8 ch, 24 bit, "
                "44100 or 48000 Hz, channel mask 0x63F): the pin has no BC\n"}),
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
                        "headset-sim: set: reverb takes on or off (or 1, true, yes; 0, false, "
                        "no), not 'loud'\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
