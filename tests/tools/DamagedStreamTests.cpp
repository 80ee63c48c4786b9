// A stream that did not arrive as sent fails the run, whichever command streamed it, so
// that a script tells a damaged run from a clean one by the exit status alone; and the
// demonstration counts what the headset received as play does.
#include "ToolTestSupport.h"
#include "Tone.h"

#include <sndfile.h>

#include <filesystem>
#include <regex>

namespace headset_sim_test {
namespace {

struct DamagedCase {
    const char* name;
    std::vector<std::string> args; // "IN" stands for a 2 s stereo 48 kHz file, "OUT" for a
                                   // file to record into
    const char* resultLine;        // in the output: the result line saying what differed
    const char* failure;           // the start of the failure's line
};

class DamagedStream : public ToolTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedStream, FailsWithTheResultSayingWhatDiffered) {
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    std::vector<std::string> args = GetParam().args;
    std::replace(args.begin(), args.end(), std::string("IN"), input);
    std::replace(args.begin(), args.end(), std::string("OUT"), Scratch("out.wav"));
    ToolRun run = Run(args);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(GetParam().resultLine), std::string::npos) << run.out;
    // The failure's one line comes after the progress lines; a run that was not clean
    // would fail with another.
    size_t last = run.err.rfind('\n', run.err.size() - 2);
    std::string failure = run.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(failure.rfind(GetParam().failure, 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DamagedStream,
    ::testing::Values(
        DamagedCase{"PlayPacketError",
                    {"play", "IN", "--fault", "packet-error"},
                    "compared with the file, silence trimmed: differs from frame ",
                    "headset-sim: play: the headset did not receive the file as played: it "
                    "differs from frame "},
        DamagedCase{"PlayStallOnUac2",
                    {"play", "IN", "--fault", "stall", "--generic", "--device", "uac2"},
                    "compared with the file, silence trimmed: differs from frame ",
                    "headset-sim: play: USB Audio 2.0 Device (F1A0:2020) did not receive the "
                    "file as played: it differs from frame "},
        // The driver's fold-down makes the samples: a stream with frames missing is
        // shorter than the file.
        DamagedCase{"PlayFoldedPacketError",
                    {"play", "IN", "--fault", "packet-error", "--generic", "--device", "chip-4871"},
                    "compared with the file, silence trimmed: ",
                    "headset-sim: play: USB Sound Device (F1A0:4871) did not receive the file "
                    "as played: "},
        DamagedCase{"DemoPacketError",
                    {"demo", "--fault", "packet-error"},
                    "headset received: ",
                    "headset-sim: demo: the headset did not receive the tone as played: it "
                    "differs from frame "},
        DamagedCase{"DemoStallOnUac2",
                    {"--generic", "--device", "uac2", "--fault", "stall"},
                    "; NOT the samples played (it differs from frame ",
                    "headset-sim: demo: USB Audio 2.0 Device (F1A0:2020) did not receive the "
                    "tone as played: it differs from frame "},
        DamagedCase{"DemoFoldedStall",
                    {"demo", "--fault", "stall", "--generic", "--device", "chip-4871"},
                    "folded by the driver to 2 ch (",
                    "headset-sim: demo: USB Sound Device (F1A0:4871) did not receive the tone "
                    "as played: "},
        DamagedCase{"DemoUnplug",
                    {"demo", "--fault", "unplug"},
                    "fault: the device was unplugged at 1.10 s\n",
                    "headset-sim: demo: the device was unplugged at 1.10 s: the headset "
                    "received "},
        DamagedCase{"AsioPacketError",
                    {"asio", "--fault", "packet-error"},
                    "headset played: ",
                    "headset-sim: asio: the headset did not play what was sent"},
        // A failed IN packet's frames are lost: the recording lacks them.
        DamagedCase{"RecordPacketError",
                    {"record", "OUT", "--seconds", "2", "--fault", "packet-error"},
                    " dBFS, 1 gap\n",
                    "headset-sim: record: the recording is not what the microphone sent: 3 "
                    "packet errors lost 144 frames in 1 gap\n"},
        DamagedCase{"RecordStall",
                    {"record", "OUT", "--seconds", "2", "--fault", "stall"},
                    " dBFS, 1 gap\n",
                    "headset-sim: record: the recording is not what the microphone sent: 3 "
                    "packet errors lost 144 frames in 1 gap\n"},
        DamagedCase{"DemoRecordingPacketError",
                    {"demo", "--fault", "packet-error"},
                    "  recorded: 96000 frames, level -6.0 dBFS, 1 gap; NOT what the microphone "
                    "sent (3 packet errors lost 144 frames in 1 gap)\n",
                    "headset-sim: demo: "},
        // The UAC2 function's ASIO interface takes its microphone alone: 6 frames a
        // microframe.
        DamagedCase{"AsioCaptureOnlyPacketError",
                    {"asio", "--fault", "packet-error", "--generic", "--device", "uac2"},
                    " frames, NOT received as sent (3 packet errors lost 18 frames in 1 gap)\n",
                    "headset-sim: asio: the microphone's frames were not received as sent: 3 "
                    "packet errors lost 18 frames in 1 gap\n"},
        DamagedCase{"AsioCaptureOnlyStall",
                    {"asio", "--fault", "stall", "--generic", "--device", "uac2"},
                    " frames, NOT received as sent (3 packet errors lost 18 frames in 1 gap)\n",
                    "headset-sim: asio: the microphone's frames were not received as sent: 3 "
                    "packet errors lost 18 frames in 1 gap\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A clean run of the same commands succeeds: the rule fails nothing that arrived.
TEST_F(DamagedStream, CleanRunsSucceed) {
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"play", input},
             {"play", input, "--generic", "--device", "chip-4871"},
             {"demo"},
             {"demo", "--generic", "--device", "chip-4871"},
             {"record", Scratch("mic.wav"), "--seconds", "1"},
             {"record", Scratch("mic.wav"), "--seconds", "1", "--generic", "--device", "uac2"},
             {"asio"},
             {"asio", "--generic", "--device", "uac2"}}) {
        ToolRun run = Run(args);
        EXPECT_EQ(run.status, 0) << args[0] << "\n" << run.out << run.err;
    }
}

// Every built-in device with a microphone loses what its failed or stalled packets
// carried, and record says so (the packet errors, the frames lost and the gap) and fails.
struct LostCaptureCase {
    const char* name;
    std::vector<std::string> device;
    const char* fault;
    const char* lost; // what the three packets carried
};

class LostCapture : public ToolTest, public ::testing::WithParamInterface<LostCaptureCase> {};

TEST_P(LostCapture, RecordReportsTheLostPacketsAndFails) {
    const LostCaptureCase& c = GetParam();
    std::vector<std::string> args = {"record", Scratch("mic.wav"), "--seconds",
                                     "1",      "--fault",          c.fault};
    args.insert(args.end(), c.device.begin(), c.device.end());
    ToolRun run = Run(args);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("48000 frames, level -6.0 dBFS, 1 gap\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string(" in 2 runs, 3 packet errors; ") + c.lost +
                           " frames lost on the bus\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err.substr(run.err.rfind("headset-sim: ")),
              std::string("headset-sim: record: the recording is not what the microphone sent: "
                          "3 packet errors lost ") +
                  c.lost + " frames in 1 gap\n");
    EXPECT_TRUE(std::filesystem::exists(Scratch("mic.wav"))) << "the recording is kept";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, LostCapture,
    ::testing::Values(
        LostCaptureCase{"HeadsetPacketError", {}, "packet-error", "144"},
        LostCaptureCase{"HeadsetStall", {}, "stall", "144"},
        LostCaptureCase{"Uac2PacketError", {"--generic", "--device", "uac2"}, "packet-error", "18"},
        LostCaptureCase{"Uac2Stall", {"--generic", "--device", "uac2"}, "stall", "18"},
        LostCaptureCase{"Uac2FullSpeedPacketError",
                        {"--generic", "--device", "uac2-fs"},
                        "packet-error",
                        "144"},
        LostCaptureCase{"Uac2FullSpeedStall", {"--generic", "--device", "uac2-fs"}, "stall", "144"},
        LostCaptureCase{
            "Chip2914PacketError", {"--generic", "--device", "chip-2914"}, "packet-error", "144"},
        LostCaptureCase{"Chip2914Stall", {"--generic", "--device", "chip-2914"}, "stall", "144"},
        LostCaptureCase{
            "Chip8137PacketError", {"--generic", "--device", "chip-8137"}, "packet-error", "144"},
        LostCaptureCase{"Chip8137Stall", {"--generic", "--device", "chip-8137"}, "stall", "144"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the headset received, as the received line counts it: "95982 frames, level -6.0
// dBFS, 1 gap".
std::string ReceivedCount(const std::string& out) {
    std::smatch received;
    if (!std::regex_search(out, received, std::regex(" received: ([^;]*);"))) {
        return "no received line in:\n" + out;
    }
    return received[1];
}

// The demonstration's tone played as a file, under the same fault on the same device:
// the same frames and gaps (a break in the packet stream is a gap in both).
TEST_F(DamagedStream, DemonstrationCountsWhatWasReceivedAsPlayDoes) {
    headset_sim::PcmFormat format;
    format.channels = 2;
    format.rate = 48000;
    format.bits = 16;
    std::string tone = Scratch("tone.wav");
    std::string error;
    ASSERT_TRUE(headset_sim::WriteWav(tone, headset_sim::MakeSine(format, 1000, -6, 2), &error))
        << error;
    for (const char* fault : {"packet-error", "stall"}) {
        std::vector<std::string> device = {"--generic", "--device", "uac2", "--fault", fault};
        std::vector<std::string> play = {"play", tone};
        play.insert(play.end(), device.begin(), device.end());
        std::vector<std::string> demo = {"demo"};
        demo.insert(demo.end(), device.begin(), device.end());
        ToolRun played = Run(play);
        ToolRun demonstrated = Run(demo);
        EXPECT_NE(ReceivedCount(played.out).find(" 1 gap"), std::string::npos) << fault << "\n"
                                                                               << played.out;
        EXPECT_EQ(ReceivedCount(demonstrated.out), ReceivedCount(played.out))
            << fault << "\n"
            << demonstrated.out << played.out;
    }
}

} // namespace
} // namespace headset_sim_test
