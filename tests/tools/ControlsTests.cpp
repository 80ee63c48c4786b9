// get and set: controls by name through the topology filter, kept across runs in the
// settings file under one state folder.
#include "JsonReader.h"
#include "ToolTestSupport.h"

#include <fstream>
#include <map>

namespace headset_sim_test {
namespace {

using Controls = ToolTest;

// The ranges `get` shows with the levels.
#define VOLUME_RANGE     " (-45.0 to 0.0 dB, step 0.5 dB)"
#define MIC_VOLUME_RANGE " (-12.0 to 30.0 dB, step 0.5 dB)"

// The microphone's range runs from -12.0 dB to 30.0 dB, so a boost such as 6 dB lies inside it,
// while -40 is set to the bottom, -12.0 dB.
struct SetCase {
    const char* name;
    const char* control;
    const char* value;
    // Carries any clamp note; for volume 20 it is "0.0 dB (clamped from 20.0 dB ...)", while a
    // later get shows only the level kept.
    const char* set; // what set prints after the name
    const char* get; // what get prints in a later run
};

class ControlsKept : public ToolTest, public ::testing::WithParamInterface<SetCase> {};

// Each Run is its own run of the tool, so the final get can only see what set left in the state
// folder.
TEST_P(ControlsKept, SetValueIsReadBackInANewRun) {
    const SetCase& c = GetParam();
    ToolRun before = Run({"get", c.control});
    ASSERT_EQ(before.status, 0) << before.err;
    // Without this guard, a target the device already held would pass the round trip even if set
    // did nothing; mute, for one, starts off, so "on" proves a change.
    ASSERT_NE(before.out, std::string(c.control) + ": " + c.get + "\n")
        << "the value must differ from the device's own to prove anything";

    ToolRun set = Run({"set", c.control, c.value});
    ASSERT_EQ(set.status, 0) << set.err;
    // Steps count from the starting -10 dB: 3dB+ gives -7.0, 2.5dB- gives -12.5, and 15dB+ gives
    // 5.0, which the range brings down to 0.0.
    EXPECT_EQ(set.out, std::string(c.control) + ": " + c.set + "\n");

    ToolRun get = Run({"get", c.control});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, std::string(c.control) + ": " + c.get + "\n");
}

// Levels as amixer takes them: absolute unless written as a step in dB; one outside the
// range is set to its nearest end, and set says so. The headset starts at -10 dB.
INSTANTIATE_TEST_SUITE_P(
    Values, ControlsKept,
    ::testing::Values(
        SetCase{"Volume", "volume", "-12", "-12.0 dB", "-12.0 dB" VOLUME_RANGE},
        SetCase{"VolumeWithUnit", "volume", "-7.5dB", "-7.5 dB", "-7.5 dB" VOLUME_RANGE},
        SetCase{"VolumeBetweenSteps", "volume", "-12.3", "-12.0 dB", "-12.0 dB" VOLUME_RANGE},
        SetCase{"VolumeStepUp", "volume", "3dB+", "-7.0 dB", "-7.0 dB" VOLUME_RANGE},
        SetCase{"VolumeStepDown", "volume", "2.5dB-", "-12.5 dB", "-12.5 dB" VOLUME_RANGE},
        SetCase{"VolumeAboveTheRange", "volume", "20",
                "0.0 dB (clamped from 20.0 dB to the range -45.0 to 0.0 dB)",
                "0.0 dB" VOLUME_RANGE},
        SetCase{"VolumeStepPastTheTop", "volume", "15dB+",
                "0.0 dB (clamped from 5.0 dB to the range -45.0 to 0.0 dB)", "0.0 dB" VOLUME_RANGE},
        SetCase{"MicrophoneVolumeBelowTheRange", "mic-volume", "-40",
                "-12.0 dB (clamped from -40.0 dB to the range -12.0 to 30.0 dB)",
                "-12.0 dB" MIC_VOLUME_RANGE},
        SetCase{"Mute", "mute", "on", "on", "on"}, SetCase{"Agc", "agc", "on", "on", "on"},
        // The other words a switch takes, as its refusal lists them.
        SetCase{"MuteYes", "mute", "yes", "on", "on"}, SetCase{"MuteOne", "mute", "1", "on", "on"},
        SetCase{"AgcTrue", "agc", "true", "on", "on"},
        SetCase{"MicrophoneVolume", "mic-volume", "6", "6.0 dB", "6.0 dB" MIC_VOLUME_RANGE},
        SetCase{"OutputType", "output-type", "headphones", "headphones (of headset, headphones)",
                "headphones (of headset, headphones)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The volume is set in the default folder, and then read through the folder "other", which must
// still show the headset's starting -10 dB.
TEST_F(Controls, SettingsOfOneStateFolderDoNotReachAnother) {
    ASSERT_EQ(Run({"set", "volume", "-12"}).status, 0);
    ToolRun fresh = Run({"get", "volume", "--state", Scratch("other")});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, "volume: -10.0 dB" VOLUME_RANGE "\n") << "the headset's own volume";
}

// The exact listing: the output controls (volume, mute, output-type) come before the input ones
// (mic-volume, mic-mute, agc), each at the headset's starting value.
TEST_F(Controls, GetListsEveryControlOutputFirst) {
    ToolRun run = Run({"get"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "volume: -10.0 dB" VOLUME_RANGE "\n"
                       "mute: off\n"
                       "output-type: headset (of headset, headphones)\n"
                       "mic-volume: 0.0 dB" MIC_VOLUME_RANGE "\n"
                       "mic-mute: off\n"
                       "agc: off\n");
}

// Both runs take --unplug-jack; set still succeeds, and get still lists the output and input
// controls, so a missing output plug hides none of them.
TEST_F(Controls, OutputControlsStayUsableWithTheOutputPlugOut) {
    ToolRun set = Run({"set", "volume", "-20", "--unplug-jack"});
    ASSERT_EQ(set.status, 0) << set.err;
    // With no clamp, set prints the level alone, with no range after it.
    EXPECT_EQ(set.out, "volume: -20.0 dB\n");
    ToolRun get = Run({"get", "--unplug-jack"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out.rfind("volume: -20.0 dB", 0), 0u) << get.out;
    EXPECT_NE(get.out.find("\nmute: off"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("\nmic-volume: "), std::string::npos) << get.out;
}

// -12.5 sits on the 0.5 dB step, so it is kept exactly and can be compared as a double with ==.
TEST_F(Controls, GetJsonGivesEachControlsValueChannelsAndRange) {
    ASSERT_EQ(Run({"set", "volume", "-12.5"}).status, 0);
    ToolRun run = Run({"get", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string error;
    std::optional<JsonValue> document = ParseJson(run.out, &error);
    ASSERT_TRUE(document.has_value()) << error << "\n" << run.out;
    EXPECT_EQ((*document)["device"]["product"].string, "TAVORIN GAMING HEADSET");
    // The controls are indexed by name, so the checks do not depend on their order in the array; a
    // repeated name would overwrite an entry and bring the count below 6.
    std::map<std::string, const JsonValue*> controls;
    for (const JsonValue& control : (*document)["controls"].array) {
        controls[control["name"].string] = &control;
    }
    // This is asserted before the lookups below, because std::map's operator[] inserts a null
    // pointer for a missing name, and dereferencing it would crash.
    ASSERT_EQ(controls.size(), 6u) << run.out;
    const JsonValue& volume = *controls["volume"];
    EXPECT_EQ(volume["kind"].string, "level");
    EXPECT_EQ(volume["value"].real, -12.5);
    // The stereo volume has one entry per channel, and each entry repeats the control's value and
    // range.
    ASSERT_EQ(volume["channels"].array.size(), 2u);
    for (const JsonValue& channel : volume["channels"].array) {
        EXPECT_EQ(channel["value"].real, -12.5);
        EXPECT_EQ(channel["min"].real, -45);
        EXPECT_EQ(channel["max"].real, 0);
        EXPECT_EQ(channel["step"].real, 0.5);
    }
    EXPECT_EQ((*controls["mic-volume"])["channels"].array.at(0)["max"].real, 30);
    EXPECT_EQ((*controls["mute"])["kind"].string, "switch");
    // A switch's value is a JSON boolean, not the on or off that plain get prints.
    EXPECT_EQ((*controls["mute"])["value"].kind, JsonValue::Kind::Bool);
    EXPECT_EQ((*controls["output-type"])["value"].string, "headset");
    EXPECT_EQ((*controls["output-type"])["choices"].array.size(), 2u);
}

// A command line that must be refused, with its exit status and the exact single line expected on
// stderr.
struct BadSetCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
};

class ControlsRefuse : public ToolTest, public ::testing::WithParamInterface<BadSetCase> {};

// After the refusal, a later get must still show the starting -10 dB, so a bad name or value
// leaves the kept settings as they were.
TEST_P(ControlsRefuse, BadNameOrValueFailsWithOneLineAndChangesNothing) {
    const BadSetCase& c = GetParam();
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    // A refusal writes nothing to stdout; the whole message goes to stderr.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    ToolRun get = Run({"get", "volume"});
    EXPECT_EQ(get.out, "volume: -10.0 dB" VOLUME_RANGE "\n");
}

// Each case here exits with 2, the same status the command-line tests expect when a value is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Refused, ControlsRefuse,
    ::testing::Values(
        BadSetCase{"UnknownControl",
                   {"set", "bass", "3"},
                   2,
                   "headset-sim: set: no control 'bass'; the device has: volume, mute, "
                   "output-type, mic-volume, mic-mute, agc\n"},
        BadSetCase{"LevelThatIsNotANumber",
                   {"set", "volume", "loud"},
                   2,
                   "headset-sim: set: volume takes a level in dB (like -12) or a step (like 3dB+ "
                   "or 3dB-), not 'loud'\n"},
        // amixer's relative form needs the unit, and a sign in front is no step.
        BadSetCase{"StepWithoutUnit",
                   {"set", "volume", "3+"},
                   2,
                   "headset-sim: set: volume takes a level in dB (like -12) or a step (like 3dB+ "
                   "or 3dB-), not '3+'\n"},
        BadSetCase{"PlusSignIsUnclear",
                   {"set", "volume", "+3"},
                   2,
                   "headset-sim: set: '+3' is unclear: write 3 to set volume to 3 dB, or 3dB+ to "
                   "raise it by 3 dB\n"},
        BadSetCase{"SwitchThatIsNotOnOrOff",
                   {"set", "mute", "maybe"},
                   2,
                   "headset-sim: set: mute takes on or off (or 1, true, yes; 0, false, no), "
                   "not 'maybe'\n"},
        // Only the words listed, as written.
        BadSetCase{"SwitchInCapitals",
                   {"set", "mute", "ON"},
                   2,
                   "headset-sim: set: mute takes on or off (or 1, true, yes; 0, false, no), "
                   "not 'ON'\n"},
        BadSetCase{"OutputTypeTheDeviceLacks",
                   {"set", "output-type", "hdmi"},
                   2,
                   "headset-sim: set: output-type takes one of: headset, headphones (not "
                   "'hdmi')\n"},
        BadSetCase{"MissingValue",
                   {"set", "volume"},
                   2,
                   "headset-sim: set: missing arguments (see --help)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The INI file is copied in before any run, so the first get is the first start, and it takes the
// file's -12 dB instead of the headset's -10 dB.
TEST_F(Controls, IniFileInTheStateFolderIsImportedOnceAtTheFirstStart) {
    std::filesystem::create_directories(State() + "/ini");
    std::filesystem::copy_file(FixturePath("ini/TAVORINQ47C.INI"),
                               State() + "/ini/TAVORINQ47C.INI");
    ToolRun first = Run({"get", "volume"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "volume: -12.0 dB" VOLUME_RANGE "\n")
        << "the file's value, not the headset's -10 dB";
    // After a set to -3 dB, the next get must keep -3 dB and not read the INI file again, which
    // would bring it back to -12 dB.
    ASSERT_EQ(Run({"set", "volume", "-3"}).status, 0);
    ToolRun later = Run({"get", "volume"});
    EXPECT_EQ(later.out, "volume: -3.0 dB" VOLUME_RANGE "\n")
        << "a file already imported is not imported again";
}

TEST_F(Controls, DamagedSettingsFileFailsWithItsName) {
    std::filesystem::create_directories(State());
    // The settings file holds only a section header with no closing bracket, which is enough for
    // it to be rejected as damaged.
    std::ofstream(State() + "/settings.reg") << "[\\Registry\\Machine\n";
    ToolRun run = Run({"get", "volume"});
    // A damaged file fails with 1 rather than 2, and the message gives the full path so the user
    // knows which file to delete.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "headset-sim: get: the settings file " + State() +
                           "/settings.reg is damaged (delete it to start afresh)\n");
}

} // namespace
} // namespace headset_sim_test
