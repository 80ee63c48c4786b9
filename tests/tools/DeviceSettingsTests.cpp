// Each device's control values under the state folder, apart from every other device's;
// what set reports is what the driver set; read-only controls are shown and refused as
// such.
#include "JsonReader.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <fstream>
#include <iterator>

namespace headset_sim_test {
namespace {

struct DeviceCase {
    const char* name;
    std::vector<std::string> device; // the options that choose it
    const char* control;
    const char* value;
    const char* kept; // what get prints for the control in a later run, range left out
};

class DeviceSettings : public ToolTest, public ::testing::WithParamInterface<DeviceCase> {
protected:
    ToolRun RunOn(std::vector<std::string> args) {
        args.insert(args.end(), GetParam().device.begin(), GetParam().device.end());
        return Run(args);
    }
};

TEST_P(DeviceSettings, SetValueIsKeptForThatDeviceAlone) {
    const DeviceCase& c = GetParam();
    const std::string kept = std::string(c.control) + ": " + c.kept;
    ToolRun before = RunOn({"get", c.control});
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_NE(before.out.rfind(kept, 0), 0u) << "the device's own value must differ";

    ToolRun set = RunOn({"set", c.control, c.value});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, kept + "\n");
    ToolRun after = RunOn({"get", c.control});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out.rfind(kept, 0), 0u) << after.out;

    // Another device, and the same device in another state folder, keep their own.
    ToolRun headset = Run({"get", "volume"});
    EXPECT_EQ(headset.out.rfind("volume: -10.0 dB (", 0), 0u) << headset.out;
    ToolRun elsewhere = RunOn({"get", c.control, "--state", Scratch("other")});
    EXPECT_EQ(elsewhere.out, before.out);
}

const std::string kWebcam = FixturePath("usb/webcam-mic-uac1.hex");
const std::string kDacAmpReplay = FixturePath("usb/uac2-dacamp-mic-feedback-highspeed.lsusb.txt");

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceSettings,
    ::testing::Values(
        DeviceCase{"Uac2", {"--generic", "--device", "uac2"}, "volume", "-20", "-20.0 dB"},
        // The chip's table has no -20 dB: the step above it is -18.7 dB.
        DeviceCase{"Chip2914", {"--generic", "--device", "chip-2914"}, "volume", "-20", "-18.7 dB"},
        DeviceCase{"Chip8137", {"--generic", "--device", "chip-8137"}, "mute", "on", "on"},
        DeviceCase{"Chip4871", {"--generic", "--device", "chip-4871"}, "virtualiser", "on", "on"},
        DeviceCase{"ReplayWithTheBrand",
                   {"--brand", "--device", kWebcam},
                   "mic-volume",
                   "-20",
                   "-20.0 dB"},
        DeviceCase{"Replay", {"--generic", "--device", kDacAmpReplay}, "mute", "on", "on"}),
    [](const auto& info) { return std::string(info.param.name); });

using DeviceSettingsApart = ToolTest;

// A replay is known by its IDs, a digest of its descriptors and the brand: the same
// descriptors in another file are the same device, kept apart from the headset's file.
TEST_F(DeviceSettingsApart, ReplaysAreKnownByTheirDescriptorsAndTheBrand) {
    ASSERT_EQ(Run({"set", "mic-volume", "-20", "--brand", "--device", kWebcam}).status, 0);
    std::string changed = Scratch("webcam-changed.hex");
    {
        std::ifstream in(kWebcam);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(changed) << text << "\n";
    }
    ToolRun same = Run({"get", "mic-volume", "--brand", "--device", changed});
    EXPECT_EQ(same.out.rfind("mic-volume: -20.0 dB", 0), 0u)
        << "the same descriptors in another file are the same device: " << same.out;
    EXPECT_FALSE(std::filesystem::exists(State() + "/settings.reg"))
        << "the headset's own file is not written for a replay";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(State() + "/devices")) {
        EXPECT_EQ(entry.path().filename().string().rfind("replay-f1b0-0a01-", 0), 0u)
            << entry.path() << " (the replay as the headset has the headset's IDs)";
        EXPECT_TRUE(entry.path().filename().string().ends_with("-brand.reg")) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// The chip-4871's virtualiser, set on, is on when the next run plays: what the device
// receives differs from what it received before.
TEST_F(DeviceSettingsApart, Chip4871PlaysWithTheEffectSetInAnEarlierRun) {
    const std::vector<std::string> chip = {"--generic", "--device", "chip-4871"};
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    auto play = [&](const std::string& out) {
        std::vector<std::string> args = {"play", input, "--out", out};
        args.insert(args.end(), chip.begin(), chip.end());
        ToolRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::ifstream file(out, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    };
    std::string plain = play(Scratch("plain.wav"));
    std::vector<std::string> set = {"set", "virtualiser", "on"};
    set.insert(set.end(), chip.begin(), chip.end());
    ASSERT_EQ(Run(set).status, 0);
    std::string virtualised = play(Scratch("virtualised.wav"));
    ASSERT_FALSE(plain.empty());
    EXPECT_NE(plain, virtualised) << "the virtualiser was not on";
}

using ControlValues = ToolTest;

// The driver sends a level truncated to the device's step toward 0 dB, or through a
// chip's own table; set and get report the level the device is then at, not the one
// asked, in this run and the next, and setting the level reported lands on it again.
TEST_F(ControlValues, LevelBetweenStepsIsReportedAndKeptAsTheDeviceGotIt) {
    struct Case {
        std::vector<std::string> args;
        const char* set;
    };
    const Case cases[] = {
        {{"set", "volume", "-12.3"}, "volume: -12.0 dB\n"},
        {{"set", "volume", "-12.7", "--generic", "--device", "uac2"}, "volume: -12.0 dB\n"},
        {{"set", "volume", "3.3dB-"}, "volume: -13.0 dB\n"}, // from -10 dB
        // The chips' tables: -12.8 dB is the chip-8137's step at or below -12.3 dB, and
        // -9.45 dB and -18.7 dB are the chip-2914's steps at or above -10 and -18.7 dB.
        {{"set", "volume", "-12.3", "--generic", "--device", "chip-8137"}, "volume: -12.8 dB\n"},
        {{"set", "volume", "-10", "--generic", "--device", "chip-2914"}, "volume: -9.5 dB\n"},
        {{"set", "volume", "-18.7", "--generic", "--device", "chip-2914"}, "volume: -18.7 dB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        std::filesystem::remove_all(State());
        ToolRun set = Run(c.args);
        ASSERT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(set.out, c.set);
        std::vector<std::string> get = c.args;
        get[0] = "get";
        get.erase(get.begin() + 2);
        std::string value = c.set;
        value.pop_back();
        ToolRun later = Run(get);
        EXPECT_EQ(later.out.rfind(value + " (", 0), 0u) << "a later run's get: " << later.out;
    }
}

// The UAC2 function's own volume, in series with its vendor volume, starts at -20 dB:
// get shows it under a name of its node right after volume, and set reaches it, in this
// run and the next, leaving the vendor volume as it was.
TEST_F(ControlValues, Uac2FunctionsOwnVolumeIsShownAndSetBesideTheVendorVolume) {
    for (const char* device : {"uac2", "uac2-fs"}) {
        SCOPED_TRACE(device);
        std::filesystem::remove_all(State());
        const std::vector<std::string> uac2 = {"--generic", "--device", device};
        auto run = [&](std::vector<std::string> args) {
            args.insert(args.end(), uac2.begin(), uac2.end());
            return Run(args);
        };
        ToolRun before = run({"get"});
        ASSERT_EQ(before.status, 0) << before.err;
        EXPECT_EQ(before.out.rfind("volume: 0.0 dB (-60.0 to 0.0 dB, step 1 dB)\n"
                                   "volume-node9: -20.0 dB (-60.0 to 0.0 dB, step 1 dB)\n"
                                   "mute: off\n",
                                   0),
                  0u)
            << before.out;

        ToolRun set = run({"set", "volume-node9", "-12.5"});
        ASSERT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(set.out, "volume-node9: -12.0 dB\n");
        ToolRun after = run({"get", "volume-node9"});
        EXPECT_EQ(after.out, "volume-node9: -12.0 dB (-60.0 to 0.0 dB, step 1 dB)\n");
        ToolRun vendor = run({"get", "volume"});
        EXPECT_EQ(vendor.out, "volume: 0.0 dB (-60.0 to 0.0 dB, step 1 dB)\n");
    }
}

// The UAC2 device's microphone level only reports: get says so instead of a range, and
// set refuses it with that word.
TEST_F(ControlValues, ReadOnlyLevelIsShownAndRefusedAsReadOnly) {
    const std::vector<std::string> uac2 = {"--generic", "--device", "uac2"};
    std::vector<std::string> args = {"get", "mic-volume"};
    args.insert(args.end(), uac2.begin(), uac2.end());
    ToolRun get = Run(args);
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "mic-volume: -12.0 dB (read-only)\n");

    args = {"get", "--json"};
    args.insert(args.end(), uac2.begin(), uac2.end());
    ToolRun json = Run(args);
    std::string error;
    std::optional<JsonValue> document = ParseJson(json.out, &error);
    ASSERT_TRUE(document.has_value()) << error;
    std::map<std::string, bool> readOnly;
    for (const JsonValue& control : (*document)["controls"].array) {
        readOnly[control["name"].string] = control["readOnly"].boolean;
        if (control["name"].string == "mic-volume") {
            EXPECT_FALSE(control["channels"].array.at(0).Has("min")) << "no range";
        }
    }
    EXPECT_EQ(readOnly, (std::map<std::string, bool>{{"volume", false},
                                                     {"volume-node9", false},
                                                     {"mute", false},
                                                     {"output-type", false},
                                                     {"mic-volume", true},
                                                     {"mic-mute", false},
                                                     {"volume-node3", false},
                                                     {"mute-node4", false}}));

    args = {"set", "mic-volume", "6"};
    args.insert(args.end(), uac2.begin(), uac2.end());
    ToolRun set = Run(args);
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "headset-sim: set: mic-volume is read-only: the device reports it but "
                       "takes no value\n");
}

} // namespace
} // namespace headset_sim_test
