// Real devices' layouts replayed with the headset's identity (--brand): the headset with a
// sidetone mixer and the 4-channel game controller. The wave filters bridge to the
// streaming terminals' pins, the controls are the output's and the microphone's, the
// controller's microphone records though its endpoint has no sampling-frequency control,
// and 4-channel files play at the controller's own channel mask.
#include "JsonReader.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <map>
#include <regex>
#include <sstream>

namespace headset_sim_test {
namespace {

using headset_sim::MeasurePcm;
using headset_sim::Pcm;
using headset_sim::ReadWav;

constexpr const char* kGamepad = "usb/gamepad-headset-4ch-highspeed.lsusb.txt";
constexpr const char* kSidetoneHeadset = "usb/sidetone-headset-uac1.hex";

struct ReplayCase {
    const char* name;
    const char* fixture;
    std::vector<std::string> controls; // what get lists, in order
};

class ReplayedDevice : public ToolTest, public ::testing::WithParamInterface<ReplayCase> {
protected:
    ToolRun RunOnDevice(std::vector<std::string> args) {
        args.insert(args.end(), {"--brand", "--device", FixturePath(GetParam().fixture)});
        return Run(args);
    }
};

// Each wave filter is wired to the topology pin of its streaming terminal (category AUDIO),
// the render filter to an input pin, the capture filter to an output pin; no other pin.
TEST_P(ReplayedDevice, WaveFiltersBridgeToTheStreamingTerminalsPins) {
    ToolRun run = RunOnDevice({"describe", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string error;
    std::optional<JsonValue> document = ParseJson(run.out, &error);
    ASSERT_TRUE(document.has_value()) << error;
    std::map<std::string, std::string> waves; // name -> RENDER or CAPTURE
    for (const JsonValue& filter : (*document)["filters"].array) {
        for (const char* direction : {"RENDER", "CAPTURE"}) {
            if (HasCategory(filter, direction)) {
                waves[filter["name"].string] = direction;
            }
        }
    }
    std::map<std::string, std::string> bridged; // RENDER or CAPTURE -> "AUDIO in" etc.
    for (const JsonValue& filter : (*document)["filters"].array) {
        if (!HasCategory(filter, "TOPOLOGY")) {
            continue;
        }
        for (const JsonValue& pin : filter["pins"].array) {
            std::string wave = pin["connectedTo"].string;
            if (wave.empty()) {
                continue;
            }
            std::string direction = waves[wave.substr(0, wave.find(' '))];
            EXPECT_EQ(bridged.count(direction), 0u) << direction << " bridged twice\n" << run.out;
            bridged[direction] = pin["category"].string + " " + pin["direction"].string;
        }
    }
    EXPECT_EQ(bridged, (std::map<std::string, std::string>{{"RENDER", "AUDIO in"},
                                                           {"CAPTURE", "AUDIO out"}}))
        << run.out;
}

TEST_P(ReplayedDevice, GetListsTheOutputsAndTheMicrophonesControls) {
    ToolRun run = RunOnDevice({"get"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(names, GetParam().controls) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ReplayedDevice,
    ::testing::Values(ReplayCase{"SidetoneHeadset",
                                 kSidetoneHeadset,
                                 {"volume", "mute", "mic-volume", "mic-mute", "agc", "volume-node3",
                                  "mute-node4"}},
                      ReplayCase{
                          "Gamepad", kGamepad, {"volume", "mute", "mic-volume", "mic-mute"}}),
    [](const auto& info) { return std::string(info.param.name); });

using SidetoneHeadset = ToolTest;

// The sidetone path (the microphone's terminal through feature unit 8 into the mixer
// before the output's unit) has a volume and a mute of its own, on neither the output's
// path nor the microphone's: get lists them under their nodes' names, set reaches them,
// get shows the new values, and the next start sends them to the unit.
TEST_F(SidetoneHeadset, SidetoneVolumeAndMuteAreControlsThatSetReaches) {
    auto run = [this](std::vector<std::string> args) {
        args.insert(args.end(), {"--brand", "--device", FixturePath(kSidetoneHeadset)});
        return Run(args);
    };
    auto controls = [&run]() {
        std::map<std::string, JsonValue> byName;
        ToolRun json = run({"get", "--json"});
        EXPECT_EQ(json.status, 0) << json.err;
        std::string error;
        std::optional<JsonValue> document = ParseJson(json.out, &error);
        EXPECT_TRUE(document.has_value()) << error << "\n" << json.out;
        for (const JsonValue& control :
             document ? (*document)["controls"].array : std::vector<JsonValue>()) {
            byName[control["name"].string] = control;
        }
        return byName;
    };
    std::map<std::string, JsonValue> before = controls();
    ASSERT_TRUE(before.count("volume-node3") && before.count("mute-node4"));
    EXPECT_EQ(before["volume-node3"]["node"].number, 3);
    EXPECT_EQ(before["volume-node3"]["kind"].string, "level");
    EXPECT_EQ(before["volume-node3"]["value"].real, 0.0);
    EXPECT_EQ(before["mute-node4"]["node"].number, 4);
    EXPECT_EQ(before["mute-node4"]["kind"].string, "switch");
    EXPECT_FALSE(before["mute-node4"]["value"].boolean);

    ToolRun volume = run({"set", "volume-node3", "-20"});
    ASSERT_EQ(volume.status, 0) << volume.err;
    EXPECT_EQ(volume.out, "volume-node3: -20.0 dB\n");
    ToolRun mute = run({"set", "mute-node4", "on"});
    ASSERT_EQ(mute.status, 0) << mute.err;
    EXPECT_EQ(mute.out, "mute-node4: on\n");

    ToolRun get = run({"get"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "volume: 0.0 dB (-60.0 to 0.0 dB, step 1 dB)\n"
                       "mute: off\n"
                       "mic-volume: 0.0 dB (-60.0 to 0.0 dB, step 1 dB)\n"
                       "mic-mute: off\n"
                       "agc: off\n"
                       "volume-node3: -20.0 dB (-60.0 to 0.0 dB, step 1 dB)\n"
                       "mute-node4: on\n");
    std::map<std::string, JsonValue> after = controls();
    EXPECT_EQ(after["volume-node3"]["value"].real, -20.0);
    EXPECT_TRUE(after["mute-node4"]["value"].boolean);

    // -20 dB is the word 0xEC00 in 1/256 dB.
    ToolRun trace = run({"trace", "--no-iso"});
    ASSERT_EQ(trace.status, 0) << trace.err;
    EXPECT_TRUE(std::regex_search(trace.out,
                                  std::regex("SET_CUR feature unit 8 VOLUME master .* data 00 ec")))
        << trace.out;
    EXPECT_TRUE(
        std::regex_search(trace.out, std::regex("SET_CUR feature unit 8 MUTE master .* data 01")))
        << trace.out;
}

using Gamepad = ToolTest;

// The controller's capture endpoint declares no sampling-frequency control (and would stall
// the request): the microphone records all the same, through a pin and through ASIO.
TEST_F(Gamepad, MicrophoneWithoutARateControlRecords) {
    std::string out = Scratch("mic.wav");
    ToolRun run =
        Run({"record", out, "--seconds", "0.5", "--brand", "--device", FixturePath(kGamepad)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Pcm recorded;
    std::string error;
    ASSERT_TRUE(ReadWav(out, &recorded, &error)) << error;
    EXPECT_EQ(recorded.format.channels, 2);
    EXPECT_EQ(recorded.format.rate, 48000u);
    EXPECT_EQ(recorded.Frames(), 24000u);
    EXPECT_EQ(MeasurePcm(recorded).gaps, 0);
    EXPECT_NEAR(MeasurePcm(recorded).peakDbfs, -6.0, 0.1);
}

TEST_F(Gamepad, AsioStreamsTheMicrophoneWithoutARateControl) {
    ToolRun run = Run({"asio", "--seconds", "1", "--brand", "--device", FixturePath(kGamepad)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("4 outputs, 2 inputs, 48000 Hz"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("received as sent"), std::string::npos) << run.out;
}

// A 4-channel file opens the controller's pin with the format its data intersection
// proposes: the controller's own channel mask when the file names none or the same one;
// a file naming other speakers is refused with both masks.
struct QuadCase {
    const char* name;
    int sndfileFormat;
    std::vector<int> channelMap; // empty: none written (libsndfile's WAVEX speaker names)
    int status;
    const char* err; // the one line of a refusal
};

class GamepadPlays : public ToolTest, public ::testing::WithParamInterface<QuadCase> {};

TEST_P(GamepadPlays, FourChannelFileTakesTheControllersChannelMask) {
    const QuadCase& c = GetParam();
    std::string input = Scratch("quad.wav");
    {
        SF_INFO info = {};
        info.channels = 4;
        info.samplerate = 48000;
        info.format = c.sndfileFormat;
        SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        if (!c.channelMap.empty()) {
            std::vector<int> map = c.channelMap;
            ASSERT_EQ(sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                                 int(map.size() * sizeof(int))),
                      SF_TRUE);
        }
        std::vector<double> samples = Sweep(4, 48000, 1);
        sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
        EXPECT_EQ(sf_writef_double(file, samples.data(), 48000), 48000);
        sf_close(file);
    }
    std::string received = Scratch("received.wav");
    ToolRun run =
        Run({"play", input, "--out", received, "--brand", "--device", FixturePath(kGamepad)});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status != 0) {
        EXPECT_EQ(run.err, c.err);
        return;
    }
    EXPECT_NE(run.out.find("the same, sample for sample"), std::string::npos) << run.out;
    headset_sim::PcmFormat format;
    ExpectReceivedTheFile(input, received, &format);
    EXPECT_EQ(format.channels, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GamepadPlays,
    ::testing::Values(
        QuadCase{"WithoutChannelMask", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, 0, ""},
        QuadCase{"WithTheControllersMask",
                 SF_FORMAT_WAVEX | SF_FORMAT_PCM_16,
                 {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
                  SF_CHANNEL_MAP_REAR_RIGHT},
                 0,
                 ""},
        QuadCase{
            "WithOtherSpeakers",
            SF_FORMAT_WAVEX | SF_FORMAT_PCM_16,
            {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE},
            1,
            "headset-sim: play: the headset does not take 48000 Hz, 16-bit, 4 ch, channel "
            "mask 0x0F (it takes PCM 4 ch, 16 bit, 48000 Hz, channel mask 0x33)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
