// The program tests' fixture.
#include "ToolTestSupport.h"

#include "JsonReader.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <numbers>
#include <sstream>

namespace headset_sim_test {

// mkdtemp replaces the XXXXXX in place inside the buffer, so `pattern` then holds the unique
// folder it created. Only this root is created here; the state folder inside it is not.
void ToolTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "headset-sim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
}

void ToolTest::TearDown() {
    std::error_code ignored;
    // Errors are ignored, so a folder that cannot be removed never fails the test.
    std::filesystem::remove_all(m_root, ignored);
}

// --state is added only when the arguments do not already name one, so a test can point a run
// elsewhere. The program runs in-process through headset_sim::Run, and its two output streams are
// caught in strings.
ToolRun ToolTest::Run(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--state") == args.end()) {
        args.push_back("--state");
        args.push_back(State());
    }
    std::ostringstream out;
    std::ostringstream err;
    ToolRun run;
    run.status = headset_sim::Run(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

void ToolTest::WriteWavFile(const std::string& path, int format, int channels, int rate,
                            const std::vector<double>& samples) {
    SF_INFO info = {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // No clipping surprises: libsndfile scales doubles by the full-scale value.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    // Samples are interleaved, so frames = samples / channels. For example, Sweep(2, 48000, 0.5)
    // gives 48000 samples, which is 24000 frames. Integer division drops a trailing partial frame.
    sf_count_t frames = sf_count_t(samples.size() / size_t(channels));
    EXPECT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

void ExpectReceivedTheFile(const std::string& input, const std::string& received,
                           headset_sim::PcmFormat* format) {
    headset_sim::Pcm sent;
    headset_sim::Pcm back;
    std::string error;
    ASSERT_TRUE(headset_sim::ReadWav(input, &sent, &error)) << error;
    ASSERT_TRUE(headset_sim::ReadWav(received, &back, &error)) << error;
    if (format != nullptr) {
        *format = back.format;
    }
    EXPECT_EQ(back.format.rate, sent.format.rate);
    EXPECT_EQ(back.format.bits, sent.format.bits);
    EXPECT_EQ(back.format.channels, sent.format.channels);
    // The received file is the file with silence around it, nothing else.
    EXPECT_EQ(headset_sim::TrimSilence(back).Frames(), sent.Frames());
    // -1 from FirstDifference is taken as no sample differing.
    EXPECT_EQ(headset_sim::FirstDifference(sent, back), -1);
}

std::string FixturePath(const std::string& name) {
    return std::string(HEADSET_SIM_FIXTURES) + "/" + name;
}

std::vector<double> Sweep(int channels, int rate, double seconds) {
    // The frame count is rounded, not truncated. For example, 0.2 s at 44100 Hz gives 8820 frames.
    size_t frames = size_t(std::llround(seconds * rate));
    std::vector<double> samples(frames * size_t(channels));
    for (size_t frame = 0; frame < frames; ++frame) {
        double t = double(frame) / rate;
        // 100 Hz rising to 10 kHz; a constant offset keeps every sample away from zero.
        double phase = 2 * std::numbers::pi * (100 * t + 9900 * t * t / (2 * seconds));
        for (int c = 0; c < channels; ++c) {
            samples[frame * size_t(channels) + size_t(c)] =
                0.4 * std::sin(phase + c) + (c % 2 ? -0.1 : 0.1);
        }
    }
    return samples;
}

JsonValue DescribeJson(ToolTest& test, const std::vector<std::string>& extra, ToolRun* run) {
    std::vector<std::string> args = {"describe", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    *run = test.Run(args);
    std::string error;
    std::optional<JsonValue> document = ParseJson(run->out, &error);
    EXPECT_TRUE(document.has_value()) << error << "\n" << run->out;
    // `run` is filled even when the output is not JSON. In that case a default JsonValue is
    // returned after the failure is reported.
    return document.value_or(JsonValue{});
}

std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
    }
    // Sorted so comparisons do not depend on the order the directory lists its entries.
    std::sort(found.begin(), found.end());
    return found;
}

std::string LastLine(const std::string& text) {
    // Trailing newlines are dropped first. For example, "a\nb\n\n" becomes "a\nb" and then "b".
    // Text with no newline is returned whole, since npos + 1 is 0, and empty text stays empty.
    std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.find_last_of('\n') + 1);
}

void WriteLongTone(const std::string& path, int seconds) {
    SF_INFO info = {};
    info.channels = 2;
    info.samplerate = 48000;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // 96000 shorts is one second of 48 kHz stereo. Samples rise from 1000 to 20160 in steps of 40
    // and repeat every 480 samples, so none is 0.
    std::vector<short> second(96000);
    for (size_t i = 0; i < second.size(); ++i) {
        second[i] = short(1000 + int(i % 480) * 40); // never silent
    }
    // One second's buffer is written `seconds` times, so memory use does not grow with the length.
    for (int s = 0; s < seconds; ++s) {
        ASSERT_EQ(sf_writef_short(file, second.data(), 48000), 48000);
    }
    sf_close(file);
}

} // namespace headset_sim_test
