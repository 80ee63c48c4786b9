// The device options: --device takes a file or the name of a built-in simulated device,
// and --generic starts the device with the generic device object instead of the branded
// adapter (which --brand needs, so the two exclude each other).
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>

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
                       "STATUS_UNSUCCESSFUL (0xC0000001)\n");
}

// The real UAC2 devices' dumps load whole; the branded adapter refuses them, saying so
// when the generic one would start the device. The generic one starts the DAC/amplifier
// and refuses the two with a clock selector, an entity its UAC2 parser does not take, and
// says so.
TEST_F(DeviceOption, Uac2DumpsStartOrFailWithTheDriversStatus) {
    struct Case {
        const char* fixture;
        const char* device;
        const char* genericStatus; // null: the generic adapter starts it
    };
    const Case cases[] = {
        {"usb/uac2-dac-clock-selector-rawdata-highspeed.lsusb.txt", "D50s (152A:8750)",
         "clock selector 40 is not supported (entity subtype 0xb at offset 26), "
         "STATUS_UNSUCCESSFUL (0xC0000001)"},
        {"usb/uac2-dacamp-mic-feedback-highspeed.lsusb.txt", "Schiit Hel (30BE:0101)", nullptr},
        {"usb/uac2-guitar-fx-clock-selector-dangling-mic.lsusb.txt", "MIGHTY PLUG USB (1FC9:8260)",
         "clock selector 40 is not supported (entity subtype 0xb at offset 26), "
         "STATUS_UNSUCCESSFUL (0xC0000001)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string prefix =
            "headset-sim: describe: the driver did not start " + std::string(c.device) + ": ";
        ToolRun branded = Run({"describe", "--device", FixturePath(c.fixture)});
        EXPECT_EQ(branded.status, 1);
        EXPECT_EQ(branded.err, prefix + "STATUS_UNSUCCESSFUL (0xC0000001)" +
                                   (c.genericStatus == nullptr ? kAddGeneric : std::string()) +
                                   "\n");
        ToolRun generic = Run({"describe", "--generic", "--device", FixturePath(c.fixture)});
        if (c.genericStatus == nullptr) {
            EXPECT_EQ(generic.status, 0) << generic.err;
            EXPECT_NE(generic.out.find("GlobalTopo"), std::string::npos) << generic.out;
        } else {
            EXPECT_EQ(generic.status, 1);
            EXPECT_EQ(generic.err, prefix + c.genericStatus + "\n");
        }
    }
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

// The built-in devices other than the headset start with the generic device object
// alone: without --generic the failure says to add it.
TEST_F(DeviceOption, BuiltInDeviceWithoutGenericIsToldToAddIt) {
    const std::pair<const char*, const char*> devices[] = {
        {"uac2", "USB Audio 2.0 Device (F1A0:2020)"},
        {"chip-4871", "USB Sound Device (F1A0:4871)"},
        {"chip-8137", "USB Audio Device (F1A0:8137)"},
    };
    for (const auto& [name, device] : devices) {
        ToolRun run = Run({"get", "--device", name});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "headset-sim: get: the driver did not start " + std::string(device) +
                               ": STATUS_UNSUCCESSFUL (0xC0000001)" + kAddGeneric + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(State())) << "the trial start writes nothing";
}

} // namespace
} // namespace headset_sim_test
