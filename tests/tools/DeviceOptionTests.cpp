// The device options: --device takes a file or the name of a built-in simulated device,
// and --generic starts the device with the generic device object instead of the branded
// adapter (which --brand needs, so the two exclude each other).
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace headset_sim_test {
namespace {

using DeviceOption = ToolTest;

// The working directory changed for one test, and back.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& path)
        : m_saved(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(m_saved); }

private:
    std::filesystem::path m_saved;
};

const std::string kAddGeneric = "; the generic device object starts it: add --generic";
const std::string kUac2Refused =
    "the audio function is USB Audio Class 2.0 (protocol 0x20): not the branded headset, ";

TEST_F(DeviceOption, BadDeviceLinesAreRefusedAsUsageErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* err;
    };
    const std::string dump = FixturePath("usb/webcam-mic-uac1.hex");
    const Case cases[] = {
        {"--generic with --brand",
         {"describe", "--generic", "--brand", "--device", dump},
         "headset-sim: --generic and --brand exclude each other (--brand is for the branded "
         "adapter)\n"},
        {"a word that is neither a file nor a device",
         {"describe", "--device", "speaker"},
         "headset-sim: --device speaker: no such file and no built-in device (headset, uac2, "
         "uac2-fs, chip-2914, chip-8137, chip-2926, chip-4871)\n"},
        {"--brand on a built-in device",
         {"describe", "--brand", "--device", "headset"},
         "headset-sim: --brand needs --device FILE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = Run(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(DeviceOption, HelpListsTheBuiltInDevices) {
    ToolRun run = Run({"--help"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("  --generic        start the device with the generic device object "
                           "instead of the\n                   branded adapter\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("built-in devices:\n  headset        the branded headset"),
              std::string::npos)
        << run.out;
}

// The headset by name, and the headset on the generic path (its chip gets the plain UAC1
// HAL), show the filters the default run shows.
TEST_F(DeviceOption, HeadsetByNameAndOnTheGenericPathDescribesAsTheDefault) {
    ToolRun plain = Run({"describe", "--json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--device", "headset"}, std::vector<std::string>{"--generic"}}) {
        SCOPED_TRACE(extra[0]);
        std::vector<std::string> args = {"describe", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        ToolRun run = Run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, plain.out);
    }
}

// A file of that name in the working directory is the file, not the device.
TEST_F(DeviceOption, ExistingFileWinsOverTheDeviceName) {
    std::filesystem::create_directories(Scratch("cwd"));
    std::filesystem::copy_file(FixturePath("usb/webcam-mic-uac1.hex"), Scratch("cwd/headset"));
    WorkingDirectory cwd(Scratch("cwd"));
    ToolRun run = Run({"describe", "--device", "headset"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "headset-sim: describe: the driver did not start device 0000:0000: "
                       "the device has no chip string (string 50): not the branded headset, "
                       "STATUS_UNSUCCESSFUL (0xC0000001); presented as the branded headset it "
                       "starts: add --brand\n");
}

// A UAC2 function plays and records on the generic path as the headset does: the
// built-in device at both speeds and the replayed dump, 24-bit stereo, sample for sample.
TEST_F(DeviceOption, Uac2DevicesPlayAndRecordOnTheGenericPath) {
    struct Case {
        const char* name;
        std::string device;
    };
    const Case cases[] = {
        {"high speed", "uac2"},
        {"full speed", "uac2-fs"},
        {"the replayed dump", FixturePath("usb/uac2-dacamp-mic-feedback-highspeed.lsusb.txt")},
    };
    std::vector<double> samples;
    for (int i = 0; i < 48000; ++i) {
        double v = 0.5 * std::sin(2.0 * M_PI * 997.0 * i / 48000.0);
        samples.push_back(v);
        samples.push_back(-v);
    }
    const std::string file = Scratch("tone.wav");
    WriteWavFile(file, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, samples);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun play = Run({"play", file, "--generic", "--device", c.device});
        EXPECT_EQ(play.status, 0) << play.err;
        EXPECT_NE(play.out.find("the same, sample for sample"), std::string::npos) << play.out;
        ToolRun record = Run(
            {"record", Scratch("mic.wav"), "--seconds", "1", "--generic", "--device", c.device});
        EXPECT_EQ(record.status, 0) << record.err;
        EXPECT_NE(record.out.find("no gap"), std::string::npos) << record.out;
    }
}

// A dump is a few kilobytes: a file larger than 4 MiB (a device node, a wrong file) is
// refused once that much is read, however large it is; a dump padded to the limit loads.
TEST_F(DeviceOption, FileLargerThanAnyDumpIsRefusedWithoutReadingItWhole) {
    constexpr size_t kLimit = 4 * 1024 * 1024;
    std::ifstream fixture(FixturePath("usb/gamepad-headset-4ch-highspeed.lsusb.txt"));
    std::string dump((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
    ASSERT_LT(dump.size(), kLimit);
    std::string padded = Scratch("padded.txt");
    std::ofstream(padded) << dump << std::string(kLimit - dump.size(), '\n');
    ToolRun loads = Run({"describe", "--brand", "--device", padded});
    EXPECT_EQ(loads.status, 0) << loads.err;

    std::string over = Scratch("over.txt");
    std::ofstream(over) << dump << std::string(kLimit - dump.size() + 1, '\n');
    std::string sparse = Scratch("sparse.bin");
    std::ofstream{sparse};
    std::filesystem::resize_file(sparse, 64 * kLimit);
    for (const std::string& file : {over, sparse}) {
        ToolRun run = Run({"describe", "--brand", "--device", file});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "headset-sim: describe: " + file +
                               ": larger than 4 MiB, more than any descriptor dump\n");
    }
}

// What --device names is told for what it is: a FIFO (refused at once, not waited for
// a writer) and a folder, by a path or by a bare name; a folder named as a built-in
// device does not hide the device.
TEST_F(DeviceOption, DeviceThatIsNoFileIsToldForWhatItIs) {
    std::filesystem::create_directories(Scratch("cwd/folder"));
    std::filesystem::create_directories(Scratch("cwd/headset"));
    ASSERT_EQ(::mkfifo(Scratch("cwd/fifo").c_str(), 0600), 0);
    WorkingDirectory cwd(Scratch("cwd"));
    const std::pair<std::string, std::string> cases[] = {
        {"fifo", "is a FIFO, not a descriptor dump"},
        {Scratch("cwd/fifo"), "is a FIFO, not a descriptor dump"},
        {"folder", "Is a directory"},
        {Scratch("cwd/folder"), "Is a directory"},
    };
    for (const auto& [device, reason] : cases) {
        SCOPED_TRACE(device);
        ToolRun run = Run({"describe", "--device", device});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "headset-sim: describe: " + device + ": " + reason + "\n");
    }
    ToolRun headset = Run({"get", "volume", "--device", "headset"});
    EXPECT_EQ(headset.status, 0) << headset.err;
}

// The built-in devices other than the headset start with the generic device object
// alone: without --generic the failure says to add it.
TEST_F(DeviceOption, BuiltInDeviceWithoutGenericIsToldToAddIt) {
    const std::string chip = "the chip string does not start with OVK930B: not the branded "
                             "headset, ";
    const std::tuple<const char*, const char*, std::string> devices[] = {
        {"uac2", "USB Audio 2.0 Device (F1A0:2020)", kUac2Refused},
        {"chip-4871", "USB Sound Device (F1A0:4871)", chip},
        {"chip-8137", "USB Audio Device (F1A0:8137)", chip},
    };
    for (const auto& [name, device, reason] : devices) {
        ToolRun run = Run({"get", "--device", name});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "headset-sim: get: the driver did not start " + std::string(device) +
                               ": " + reason + "STATUS_UNSUCCESSFUL (0xC0000001)" + kAddGeneric +
                               "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(State())) << "the trial start writes nothing";
}

// Every refusal of a real device's dump names the driver's reason (also the branded
// adapter's for a UAC2 function, and the UAC1 HAL's for a device without the chip
// string) and the flag that starts the device, tried as the program can: a UAC1 device
// that is not the branded headset starts with --brand, the UAC2 DAC/amplifier with
// --generic; a device no flag starts says why the generic device object refuses it too.
// The real UAC2 devices' dumps load whole: the generic device object refuses the two with
// a clock selector, an entity its UAC2 parser does not take, with that reason (and starts
// the DAC/amplifier: TheFlagARefusalNamesStartsTheDevice).
TEST_F(DeviceOption, EachRefusalNamesTheReasonAndTheFlagThatStartsTheDevice) {
    struct Case {
        const char* fixture;
        const char* flag; // empty: neither --generic nor --brand
        const char* device;
        const char* reason;
        const char* flagLine; // what follows the status
    };
    const char* const noChip = "the device has no chip string (string 50): not the branded headset";
    const char* const noChipHal = "the device has no chip string (string 50 or 32), which the "
                                  "UAC1 HAL takes its capabilities from";
    const char* const uac2 =
        "the audio function is USB Audio Class 2.0 (protocol 0x20): not the branded headset";
    const char* const clockSelectorReason =
        "clock selector 40 is not supported (entity subtype 0xb at offset 26)";
    const std::string clockSelectorLine =
        std::string("; the generic device object refuses it too: ") + clockSelectorReason;
    const char* const clockSelector = clockSelectorLine.c_str();
    const char* const addBrand = "; presented as the branded headset it starts: add --brand";
    const char* const brandNotGeneric =
        "; presented as the branded headset it starts: use --brand instead of --generic";
    const char* const gamepad = "usb/gamepad-headset-4ch-highspeed.lsusb.txt";
    const char* const webcam = "usb/webcam-mic-uac1.hex";
    const char* const sidetone = "usb/sidetone-headset-uac1.hex";
    const char* const malformed = "usb/malformed-feature-unit-control-size-0.hex";
    const char* const dac = "usb/uac2-dac-clock-selector-rawdata-highspeed.lsusb.txt";
    const char* const guitar = "usb/uac2-guitar-fx-clock-selector-dangling-mic.lsusb.txt";
    const char* const amp = "usb/uac2-dacamp-mic-feedback-highspeed.lsusb.txt";
    const char* const ampEveryMicroframe =
        "usb/uac2-dacamp-mic-feedback-highspeed-interval1.lsusb.txt";
    const Case cases[] = {
        {gamepad, "", "Wireless Controller (054C:0CE6)", noChip, addBrand},
        {gamepad, "--generic", "Wireless Controller (054C:0CE6)", noChipHal, brandNotGeneric},
        {webcam, "", "device 0000:0000", noChip, addBrand},
        {webcam, "--generic", "device 0000:0000", noChipHal, brandNotGeneric},
        {sidetone, "", "device F1B0:0A01", noChip, addBrand},
        {sidetone, "--generic", "device F1B0:0A01", noChipHal, brandNotGeneric},
        // Malformed: nothing starts it.
        {malformed, "", "device 0000:0000", noChip,
         "; the generic device object refuses it too: the device has no chip string (string 50 "
         "or 32), which the UAC1 HAL takes its capabilities from"},
        {malformed, "--brand", "device F1B0:0A01",
         "malformed entity descriptor length 7 at offset 17",
         "; the generic device object refuses it too: the device has no chip string (string 50 "
         "or 32), which the UAC1 HAL takes its capabilities from"},
        {malformed, "--generic", "device 0000:0000", noChipHal, ""},
        {dac, "", "D50s (152A:8750)", uac2, clockSelector},
        {dac, "--brand", "D50s (F1B0:0A01)", uac2, clockSelector},
        {dac, "--generic", "D50s (152A:8750)", clockSelectorReason, ""},
        {guitar, "", "MIGHTY PLUG USB (1FC9:8260)", uac2, clockSelector},
        {guitar, "--brand", "MIGHTY PLUG USB (F1B0:0A01)", uac2, clockSelector},
        {guitar, "--generic", "MIGHTY PLUG USB (1FC9:8260)", clockSelectorReason, ""},
        {amp, "", "Schiit Hel (30BE:0101)", uac2, kAddGeneric.c_str()},
        {amp, "--brand", "Schiit Hel (F1B0:0A01)", uac2,
         "; the generic device object starts it: use --generic instead of --brand"},
        {ampEveryMicroframe, "--brand", "Schiit Hel (F1B0:0A01)", uac2,
         "; the generic device object starts it: use --generic instead of --brand"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.flag);
        std::vector<std::string> args = {"describe", "--device", FixturePath(c.fixture)};
        if (*c.flag != '\0') {
            args.push_back(c.flag);
        }
        ToolRun run = Run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "headset-sim: describe: the driver did not start " +
                               std::string(c.device) + ": " + c.reason +
                               ", STATUS_UNSUCCESSFUL (0xC0000001)" + c.flagLine + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(State())) << "the trial starts write nothing";
}

// The flag the failure names starts the device: the line is advice that works.
TEST_F(DeviceOption, TheFlagARefusalNamesStartsTheDevice) {
    const std::pair<const char*, const char*> cases[] = {
        {"usb/webcam-mic-uac1.hex", "--brand"},
        {"usb/gamepad-headset-4ch-highspeed.lsusb.txt", "--brand"},
        {"usb/uac2-dacamp-mic-feedback-highspeed.lsusb.txt", "--generic"},
    };
    for (const auto& [fixture, flag] : cases) {
        SCOPED_TRACE(fixture);
        ToolRun refused = Run({"describe", "--device", FixturePath(fixture)});
        ASSERT_EQ(refused.status, 1);
        ASSERT_NE(refused.err.find(std::string("add ") + flag + "\n"), std::string::npos)
            << refused.err;
        ToolRun started = Run({"describe", "--device", FixturePath(fixture), flag});
        EXPECT_EQ(started.status, 0) << started.err;
        EXPECT_NE(started.out.find("GlobalTopo"), std::string::npos) << started.out;
    }
}

} // namespace
} // namespace headset_sim_test
