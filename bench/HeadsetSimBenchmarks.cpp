// headset-sim's play of a 60 s WAV file, the whole command as a user runs it: the
// driver started on the simulated headset, the file streamed through the render wave
// filter in virtual time, the received file written and compared. Goal: well under 2 s
// of wall time in the default build, since time jumps between events and nothing polls.
//
// And the peak memory of the built program playing a 10-minute file with --out, which
// must not grow with the file's length. Goal: under 64 MB; and, for play on the headset
// and on the UAC2 device at high speed and for asio, under 1 MB more than for 10 s.
#include "Audio.h"
#include "HeadsetSim.h"
#include "Tone.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

// A scratch folder with the 60 s file, made once for the program's run.
class PlayFiles {
public:
    PlayFiles() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "headset-sim-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        m_root = pattern;
        headset_sim::PcmFormat format{2, 48000, 16, false};
        std::string error;
        m_ready =
            headset_sim::WriteWav(Input(), headset_sim::MakeSine(format, 997, -3, 60), &error);
    }
    ~PlayFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    bool Ready() const { return m_ready; }
    std::string Input() const { return (m_root / "input.wav").string(); }
    std::string Received() const { return (m_root / "received.wav").string(); }
    std::string State() const { return (m_root / "state").string(); }

private:
    std::filesystem::path m_root;
    bool m_ready = false;
};

// `headset-sim play` of the 60 s file, with these options after the command's own.
void PlaySixtySeconds(benchmark::State& state, const std::vector<std::string>& options) {
    static PlayFiles files;
    if (!files.Ready()) {
        state.SkipWithError("cannot write the 60 s WAV file");
        return;
    }
    for (auto _ : state) {
        std::ostringstream out;
        std::ostringstream err;
        std::vector<std::string> args = {"play",           files.Input(), "--out",
                                         files.Received(), "--state",     files.State()};
        args.insert(args.end(), options.begin(), options.end());
        int status = headset_sim::Run(args, out, err);
        if (status != 0 || out.str().find("the same, sample for sample") == std::string::npos) {
            state.SkipWithError(
                ("play failed or the device heard something else: " + out.str() + err.str())
                    .c_str());
            break;
        }
    }
    state.counters["audio_seconds"] = 60;
}

void BM_PlaySixtySecondWav(benchmark::State& state) {
    PlaySixtySeconds(state, {});
}
BENCHMARK(BM_PlaySixtySecondWav)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on the simulated UAC2 device at high speed, its render stream following the
// device's clock through explicit feedback (goal: under 2 s of wall time too).
void BM_PlaySixtySecondWavOnUac2(benchmark::State& state) {
    PlaySixtySeconds(state, {"--generic", "--device", "uac2"});
}
BENCHMARK(BM_PlaySixtySecondWavOnUac2)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr double kPeakMemoryGoalMb = 64;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer builds only check that the benchmark runs: a shorter file.
constexpr int kLongPlaySeconds = 20;
#else
constexpr int kLongPlaySeconds = 600;
#endif
constexpr int kShortPlaySeconds = 10;
// What a long run's peak may exceed a short one's by: a stream keeps nothing per packet
// or per second, so the difference is noise (a high-speed device's 8000 packets a second
// at two bytes each would be 9 MB over the ten minutes).
constexpr double kGrowthGoalMb = 1;

// The long file, written a second at a time so that making it takes no memory either.
class LongPlayFiles {
public:
    LongPlayFiles() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "headset-sim-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        m_root = pattern;
        m_ready = Write(Input(), kLongPlaySeconds) && Write(ShortInput(), kShortPlaySeconds);
    }
    ~LongPlayFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    bool Ready() const { return m_ready; }
    std::string Root() const { return m_root.string(); }
    std::string Input() const { return (m_root / "long.wav").string(); }
    std::string ShortInput() const { return (m_root / "short.wav").string(); }

private:
    static bool Write(const std::string& path, int seconds) {
        headset_sim::PcmFormat format{2, 48000, 16, false};
        headset_sim::Pcm second = headset_sim::MakeSine(format, 1000, -3, 1);
        headset_sim::WavWriter writer;
        std::string error;
        bool ok = writer.Open(path, format, &error);
        for (int s = 0; ok && s < seconds; ++s) {
            ok = writer.Write(second.bytes, &error);
        }
        return ok && writer.Close(&error);
    }

    std::filesystem::path m_root;
    bool m_ready = false;
};

// Runs the built program on its own (its peak memory is then its alone) and returns its
// exit status and peak resident memory in kB, from wait4.
std::pair<int, long> RunProgramForPeakMemory(std::vector<std::string> args,
                                             const std::string& folder) {
    args.insert(args.begin(), HEADSET_SIM_PROGRAM);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0 && ::chdir(folder.c_str()) == 0 && ::dup2(null, STDOUT_FILENO) >= 0 &&
            ::dup2(null, STDERR_FILENO) >= 0) {
            ::execv(argv[0], argv.data());
        }
        ::_exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) {
        return {-1, 0};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

void BM_PlayTenMinutesPeakMemory(benchmark::State& state) {
    static LongPlayFiles files;
    if (!files.Ready()) {
        state.SkipWithError("cannot write the long WAV file");
        return;
    }
    long peakKb = 0;
    for (auto _ : state) {
        auto [status, kb] =
            RunProgramForPeakMemory({"play", files.Input(), "--out", files.Root() + "/received.wav",
                                     "--state", files.Root() + "/state"},
                                    files.Root());
        if (status != 0) {
            state.SkipWithError("headset-sim play failed");
            break;
        }
        peakKb = std::max(peakKb, kb);
    }
    double peakMb = double(peakKb) / 1024;
    state.counters["audio_seconds"] = kLongPlaySeconds;
    state.counters["peak_MB"] = peakMb;
    state.counters["goal_MB"] = kPeakMemoryGoalMb;
    if (peakMb >= kPeakMemoryGoalMb) {
        state.SkipWithError("peak memory over the goal");
    }
}
BENCHMARK(BM_PlayTenMinutesPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same command streaming kShortPlaySeconds and kLongPlaySeconds: the peak memory must
// not grow with the length (goal: by less than kGrowthGoalMb, in the default build; the
// sanitizer builds' long run is too short to tell). `{}` in the arguments stands for the
// length: the file to play, or the seconds.
void BM_PeakMemoryGrowth(benchmark::State& state, std::vector<std::string> args, bool file) {
    static LongPlayFiles files;
    if (!files.Ready()) {
        state.SkipWithError("cannot write the WAV files");
        return;
    }
    auto peak = [&](bool longRun) {
        std::vector<std::string> run = args;
        for (std::string& arg : run) {
            if (arg == "{}") {
                arg = file ? (longRun ? files.Input() : files.ShortInput())
                           : std::to_string(longRun ? kLongPlaySeconds : kShortPlaySeconds);
            }
        }
        run.insert(run.end(), {"--state", files.Root() + "/state"});
        return RunProgramForPeakMemory(run, files.Root());
    };
    double growthMb = 0;
    for (auto _ : state) {
        auto [shortStatus, shortKb] = peak(false);
        auto [longStatus, longKb] = peak(true);
        if (shortStatus != 0 || longStatus != 0) {
            state.SkipWithError("headset-sim failed");
            break;
        }
        growthMb = std::max(growthMb, double(longKb - shortKb) / 1024);
    }
    state.counters["short_seconds"] = kShortPlaySeconds;
    state.counters["long_seconds"] = kLongPlaySeconds;
    state.counters["growth_MB"] = growthMb;
    state.counters["goal_MB"] = kGrowthGoalMb;
    if (kLongPlaySeconds == 600 && growthMb >= kGrowthGoalMb) {
        state.SkipWithError("peak memory grows with the stream's length");
    }
}
BENCHMARK_CAPTURE(BM_PeakMemoryGrowth, play_headset, {"play", "{}"}, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakMemoryGrowth, play_uac2_high_speed,
                  {"play", "{}", "--generic", "--device", "uac2"}, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakMemoryGrowth, asio_headset, {"asio", "--seconds", "{}"}, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
