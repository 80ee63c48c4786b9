// headset-sim's play of a 60 s WAV file, the whole command as a user runs it: the
// driver started on the simulated headset, the file streamed through the render wave
// filter in virtual time, the received file written and compared. Goal: well under 2 s
// of wall time in the default build, since time jumps between events and nothing polls.
#include "Audio.h"
#include "HeadsetSim.h"
#include "Tone.h"

#include <benchmark/benchmark.h>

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

void BM_PlaySixtySecondWav(benchmark::State& state) {
    static PlayFiles files;
    if (!files.Ready()) {
        state.SkipWithError("cannot write the 60 s WAV file");
        return;
    }
    for (auto _ : state) {
        std::ostringstream out;
        std::ostringstream err;
        int status = headset_sim::Run(
            {"play", files.Input(), "--out", files.Received(), "--state", files.State()}, out, err);
        if (status != 0 || out.str().find("the same, sample for sample") == std::string::npos) {
            state.SkipWithError(
                ("play failed or the headset heard something else: " + out.str() + err.str())
                    .c_str());
            break;
        }
    }
    state.counters["audio_seconds"] = 60;
}
BENCHMARK(BM_PlaySixtySecondWav)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
