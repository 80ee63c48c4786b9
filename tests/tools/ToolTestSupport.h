// The program's tests run headset-sim in-process through its library, each in a fresh
// state folder, and read the WAV files it writes with libsndfile.
#pragma once
#include "Audio.h"
#include "JsonReader.h"
#include "HeadsetSim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace headset_sim_test {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

class ToolTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Runs one command line with --state pointing at the test's own folder (unless the
    // line names its own).
    ToolRun Run(std::vector<std::string> args);
    // A path inside the test's scratch folder.
    std::string Scratch(const std::string& name) const { return (m_root / name).string(); }
    std::string State() const { return (m_root / "state").string(); }

    // Writes the samples (interleaved, full scale 1) as a WAV file with libsndfile (any sample
    // format it takes).
    void WriteWavFile(const std::string& path, int sndfileFormat, int channels, int rate,
                      const std::vector<double>& samples);

private:
    std::filesystem::path m_root;
};

// Table rows print as their name in test output.
template <class Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// What the device received (a play's --out file) is the input file: the same rate,
// sample size and channels and, silence trimmed, the same samples. *Format, when given,
// receives the received file's format.
void ExpectReceivedTheFile(const std::string& input, const std::string& received,
                           headset_sim::PcmFormat* format = nullptr);

// A fixture file of the project ("usb/webcam-mic-uac1.hex").
// describe --json with `extra` options: the document, empty when it is not JSON (a
// failure reported with the output); `run` gets the run to check its status.
JsonValue DescribeJson(ToolTest& test, const std::vector<std::string>& extra, ToolRun* run);

// A file's bytes ("" when it cannot be read).
std::string FileText(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> FolderNames(const std::string& folder);
// The last line of a program's stderr (progress lines may come before it).
std::string LastLine(const std::string& text);
// A long 16-bit stereo tone at 48 kHz, never silent, written a second at a time.
void WriteLongTone(const std::string& path, int seconds);
std::string FixturePath(const std::string& name);

// Samples of a signal that no silence trimming can shorten: a sweep that starts and
// ends on non-zero samples, different on each channel. Full scale is 1.
std::vector<double> Sweep(int channels, int rate, double seconds);

} // namespace headset_sim_test
