// The program's WAV files as a user's data: an output never overwrites the input it
// comes from, a failed run leaves an existing file of the output's name as it was, a
// file cut short is said to be so, and a microphone signal file at another rate than
// the recording is refused.
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <fstream>
#include <iterator>

namespace headset_sim_test {
namespace {

// No temporary file left beside the outputs.
void ExpectOnlyFiles(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

// --out naming the input file, however it is spelled.
struct SameFileCase {
    const char* name;
    const char* out; // relative to the scratch folder; "song.wav" is the input
    bool link;       // "link.wav" is made a symbolic link to the input first
};

class PlayOutput : public ToolTest, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(PlayOutput, ThatIsTheInputFileIsRefusedAndTheInputKept) {
    std::filesystem::create_directories(Scratch("x"));
    std::string input = Scratch("x/song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    if (GetParam().link) {
        std::filesystem::create_symlink(input, Scratch("link.wav"));
    }
    std::string before = FileText(input);
    std::string out = Scratch(GetParam().out);
    ToolRun run = Run({"play", input, "--out", out});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "headset-sim: play: --out " + out + " is the file being played (" + input +
                           "): give another name\n");
    EXPECT_EQ(FileText(input), before) << "the input is untouched";
    ExpectOnlyFiles(Scratch("x"), {"song.wav"});
}

INSTANTIATE_TEST_SUITE_P(Spellings, PlayOutput,
                         ::testing::Values(SameFileCase{"SameName", "x/song.wav", false},
                                           SameFileCase{"OtherPath", "x/../x/./song.wav", false},
                                           SameFileCase{"SymbolicLink", "link.wav", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, PlayThatFailsLeavesAnExistingOutputFileAsItWas) {
    // The headset has no 96 kHz stream: the pin refuses the file once --out is open.
    std::string input = Scratch("hires.wav");
    std::string out = Scratch("kept.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 96000, Sweep(2, 96000, 0.2));
    WriteWavFile(out, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.2));
    std::string before = FileText(out);
    ToolRun run = Run({"play", input, "--out", out});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(FileText(out), before) << "the old file is neither removed nor half-written";
    ExpectOnlyFiles(Scratch(""), {"hires.wav", "kept.wav", "state"});
}

TEST_F(ToolTest, PlayWritesItsOutputWholeUnderItsNameAndThroughALink) {
    std::string input = Scratch("song.wav");
    std::filesystem::create_directories(Scratch("out"));
    std::string target = Scratch("out/received.wav");
    WriteWavFile(target, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {0.5, 0.5});
    std::filesystem::create_symlink(target, Scratch("link.wav"));
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    ToolRun run = Run({"play", input, "--out", Scratch("link.wav")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(Scratch("link.wav"))) << "the link stays a link";
    ExpectReceivedTheFile(input, target);
    ExpectOnlyFiles(Scratch("out"), {"received.wav"});
}

TEST_F(ToolTest, PlayOfAFileCutShortSaysHowMuchIsMissingAndFails) {
    std::string full = Scratch("full.wav");
    std::string cut = Scratch("cut.wav");
    WriteWavFile(full, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    // The header still gives 96000 frames; the last quarter of the data is gone.
    std::string bytes = FileText(full);
    size_t missing = 24000 * 4;
    std::ofstream(cut, std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size() - missing));
    ToolRun run = Run({"play", cut});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "headset-sim: play: " + cut +
                           ": the file is cut short: its header gives 96000 frames (2.00 s), it "
                           "holds 72000; 24000 frames (0.50 s) are missing\n");
    ToolRun whole = Run({"play", full});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
}

TEST_F(ToolTest, RecordRefusesASignalFileAtAnotherRateNamingBoth) {
    std::string signal = Scratch("signal.wav");
    WriteWavFile(signal, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, Sweep(1, 44100, 0.2));
    ToolRun run = Run({"record", Scratch("mic.wav"), "--seconds", "1", "--signal", signal});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "headset-sim: record: " + signal +
                           ": the file is at 44100 Hz and the recording at 48000 Hz (--rate "
                           "chooses the recording's rate)\n");
    EXPECT_FALSE(std::filesystem::exists(Scratch("mic.wav")));
    // At the file's own rate it is the microphone's signal.
    ToolRun matched = Run(
        {"record", Scratch("mic.wav"), "--seconds", "1", "--signal", signal, "--rate", "44100"});
    EXPECT_EQ(matched.status, 0) << matched.out << matched.err;
}

} // namespace
} // namespace headset_sim_test
