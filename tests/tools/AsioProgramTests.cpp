// asio as a user meets it: a long stream stays intact past the point where a kept
// history would have run out, Ctrl-C ends it, each device says what its interface offers
// and why a step failed, and the ASIO settings an earlier run kept are named.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

#include "kernel/host/HostIo.h"

#include <sndfile.h>

#include <csignal>

namespace headset_sim_test {
namespace {

using AsioProgram = ToolTest;

// 180 s of 96 kHz 16-bit stereo from the UAC2 function's microphone is 2^24 frames and
// a little more: past 64 MB, where the headset's mono microphone gets at 2^25 frames
// (700 s). What the client read is still what the microphone sent.
TEST_F(AsioProgram, LongStreamIsReceivedAsSentPastSixtyFourMegabytes) {
    ToolRun run =
        Run({"asio", "--generic", "--device", "uac2", "--rate", "96000", "--seconds", "180"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("microphone sent: 172"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" frames, received as sent\n"), std::string::npos) << run.out;
}

TEST_F(AsioProgram, StopSignalEndsTheStreamWithHowMuchWentThrough) {
    ProgramRun run = RunProgramAndSignal({"asio", "--seconds", "600", "--state", State()},
                                         Scratch(""), "streaming 10.0 / 600.0 s", SIGINT);
    EXPECT_EQ(run.killedBy, 0) << "the signal ended the program instead of the stream";
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    std::string last = run.err.substr(run.err.rfind("headset-sim: "));
    EXPECT_EQ(last.rfind("headset-sim: asio: stopped by SIGINT at ", 0), 0u) << run.err;
    EXPECT_NE(last.find(": the headset played "), std::string::npos) << last;
    EXPECT_NE(last.find(" of 600 s\n"), std::string::npos) << last;
}

// What each device's interface offers, and the step that failed with its reason.
struct OfferCase {
    const char* name;
    std::vector<std::string> device;
    int status;
    std::vector<std::string> said; // on stdout, or the error line on stderr
};

class AsioOffers : public ToolTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(AsioOffers, SaysWhatTheInterfaceOffersAndWhyAStepFailed) {
    const OfferCase& c = GetParam();
    std::vector<std::string> args = c.device;
    args.push_back("asio");
    ToolRun run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const std::string& said : c.said) {
        EXPECT_NE((run.out + run.err).find(said), std::string::npos) << run.out << run.err;
    }
    EXPECT_EQ(run.out.find("played: 0 frames, as sent"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AsioOffers,
    ::testing::Values(
        OfferCase{"Uac2RenderNotOffered",
                  {"--generic", "--device", "uac2"},
                  0,
                  {"0 outputs, 2 inputs",
                   "the ASIO interface offers no outputs on USB Audio 2.0 Device (F1A0:2020): its "
                   "render stream is not one the driver gives to ASIO\n",
                   "USB Audio 2.0 Device (F1A0:2020) played: nothing (no ASIO outputs)\n",
                   "received as sent\n"}},
        OfferCase{"ChipWithoutInterface",
                  {"--generic", "--device", "chip-2914"},
                  1,
                  {"headset-sim: asio: the driver offers no ASIO interface for USB Sound Device "
                   "(F1A0:2914): none of its streams is one the driver gives to ASIO "
                   "(STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034))\n"}},
        OfferCase{"Uac2DumpWithoutThe16BitFormat",
                  {"--generic", "--device",
                   FixturePath("usb/uac2-dacamp-mic-feedback-highspeed.lsusb.txt")},
                  1,
                  {"headset-sim: asio: creating the buffers failed: STATUS_NO_MATCH (0xC0000272): "
                   "the capture stream has no 2 ch, 48000 Hz format in 16-bit samples, the ASIO "
                   "sample type (it takes PCM 2 ch, 24 bit, "}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsioProgram, RateAndLatencyKeptFromAnEarlyRunAreNamed) {
    ToolRun set = Run({"asio", "--rate", "44100", "--latency", "2", "--seconds", "1"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_NE(set.out.find("44100 Hz, buffer"), std::string::npos) << "asked for, not kept";
    ToolRun next = Run({"asio", "--seconds", "1"});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find(" inputs, 44100 Hz (kept from an earlier --rate), buffer 352 frames "
                            "(latency 8 ms, kept from an earlier --latency)\n"),
              std::string::npos)
        << next.out;
    ToolRun get = Run({"get"});
    ASSERT_EQ(get.status, 0) << get.out << get.err;
    EXPECT_NE(get.out.find("asio-rate: 44100 Hz (kept from asio --rate)\n"
                           "asio-latency: 8 ms (kept from asio --latency 2)\n"),
              std::string::npos)
        << get.out;
}

// A driver image not linked with the integrity-check flag is refused the process-exit
// notification. The headset still starts and plays; only the ASIO interface is off, and
// both the driver and the program say why.
TEST_F(AsioProgram, WithoutTheProcessExitNotificationOnlyTheAsioInterfaceIsOff) {
    struct Refused {
        Refused() { host::RefuseProcessNotifyRegistrations(true); }
        ~Refused() { host::RefuseProcessNotifyRegistrations(false); }
    } refused;
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 1));
    ToolRun play = Run({"play", input, "--out", received});
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    ExpectReceivedTheFile(input, received);

    ToolRun asio = Run({"asio"});
    EXPECT_EQ(asio.status, 1) << asio.out << asio.err;
    EXPECT_EQ(asio.err, "headset-sim: asio: the driver offers no ASIO interface for TAVORIN "
                        "GAMING HEADSET (F1B0:0A01): the process-exit notification, which it "
                        "needs to end a client whose owner exits, could not be registered "
                        "(STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034))\n");
}

} // namespace
} // namespace headset_sim_test
