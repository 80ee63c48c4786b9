// The reliability report: runs the hostile-device tables of this program (the headset's,
// and the UAC2 and chip devices' through the generic start), the fault sweeps of
// the generic start and the UAC2 device's faults while streaming in a child process,
// and prints one line per fault class with its result, then one line per libFuzzer
// target with the result of its last run, how long it was fuzzed and how fast
// (build/fuzz/fuzz-results.txt, which scripts/test-all writes: a comment line, then
// "<name> <passed|failed> <seconds> <runs> <exec/s> <date>" per target). It fails when a
// fault class failed or the table did not run; fuzz results are printed, not judged
// (scripts/test-all fails its own fuzz step). The table takes longer than a test may on
// a loaded machine, so it runs as kParts tests, each running one gtest shard of it (the
// shards take every kParts-th fault class, so the long sweeps spread over them) and
// printing its part; the fuzz table is printed by the last part. See it with
//   ctest --preset default -R ReliabilityReport -V
#include "HardeningSupport.h"
#include "sim/DescriptorLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hardening_test {
namespace reliability_report {

// The gtest filter of the hostile-device tables, the generic start's sweeps and the UAC2
// streams' faults, and the
// variable that tells the child process not to report again.
constexpr const char* kTableFilter = "*HostileDevice*:*FamilyStartSweep*:*Uac2Streams*";
constexpr const char* kChildVariable = "GLOBALTOPO_RELIABILITY_REPORT_CHILD";
constexpr int kParts = 6;

struct ClassResult {
    std::string name;
    bool passed = false;
};

// Runs part `part` of the table in a child process of this program; its output, or empty.
std::string RunTable(int part) {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    std::string command =
        std::string(kChildVariable) + "=1 GTEST_TOTAL_SHARDS=" + std::to_string(kParts) +
        " GTEST_SHARD_INDEX=" + std::to_string(part) + " '" + self.string() + "' --gtest_filter='" +
        kTableFilter + ":-ReliabilityReport.*' --gtest_color=no 2>&1";
    std::FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return {};
    }
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), child)) > 0) {
        output.append(buffer, n);
    }
    ::pclose(child);
    return output;
}

// "[       OK ] Suite.Test/Case (12 ms)" and "[  FAILED  ] Suite.Test/Case, where
// GetParam() = ... (12 ms)"; the closing summary repeats the failed names without a time.
std::vector<ClassResult> ParseResults(const std::string& output) {
    std::vector<ClassResult> results;
    std::istringstream lines(output);
    std::string line;
    const std::string ok = "[       OK ] ";
    const std::string failed = "[  FAILED  ] ";
    while (std::getline(lines, line)) {
        bool passed = line.rfind(ok, 0) == 0;
        if ((!passed && line.rfind(failed, 0) != 0) || line.size() < 4 ||
            line.compare(line.size() - 4, 4, " ms)") != 0) {
            continue;
        }
        std::string name = line.substr(ok.size());
        name = name.substr(0, name.find_first_of(" ,"));
        // A table row is known by its case name; a plain test by Suite.Test.
        size_t slash = name.rfind('/');
        results.push_back({slash == std::string::npos ? name : name.substr(slash + 1), passed});
    }
    return results;
}

// The repository's build/fuzz/fuzz-results.txt (or GLOBALTOPO_FUZZ_RESULTS).
std::filesystem::path FuzzResultsPath() {
    if (const char* given = std::getenv("GLOBALTOPO_FUZZ_RESULTS")) {
        return given;
    }
    // sim::UsbFixturePath gives "<repository>/tests/fixtures/usb/<name>".
    std::filesystem::path fixtures = sim::UsbFixturePath("x");
    return fixtures.parent_path().parent_path().parent_path().parent_path() / "build" / "fuzz" /
           "fuzz-results.txt";
}

std::string Pad(std::string text, size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

// The fuzz table's first column: the longest target name and a space.
constexpr size_t kTargetWidth = 25;

std::string FuzzTable() {
    std::ostringstream out;
    out << "libFuzzer targets (AddressSanitizer and UndefinedBehaviorSanitizer, run side by "
           "side by scripts/test-all):\n";
    std::filesystem::path path = FuzzResultsPath();
    std::ifstream in(path);
    if (!in) {
        out << "  no results yet: scripts/test-all writes them to " << path.string() << "\n";
        return out.str();
    }
    out << "  " << Pad("target", kTargetWidth) << Pad("result", 8) << Pad("fuzzed", 9)
        << Pad("runs", 10) << Pad("exec/s", 8) << "date\n";
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string name, result, seconds, runs, speed, date;
        if (!(fields >> name >> result >> seconds >> runs >> speed >> date)) {
            out << "  (unreadable line: " << line << ")\n";
            continue;
        }
        out << "  " << Pad(name, kTargetWidth) << Pad(result == "passed" ? result : "FAILED", 8)
            << Pad(seconds + " s", 9) << Pad(runs, 10) << Pad(speed, 8) << date << "\n";
    }
    return out.str();
}

class ReliabilityReport : public ::testing::TestWithParam<int> {};

TEST_P(ReliabilityReport, EveryFaultClassPassesAndTheFuzzResultsArePrinted) {
    if (std::getenv(kChildVariable) != nullptr) {
        GTEST_SKIP() << "running inside the report";
    }
    if (kSanitized) {
        GTEST_SKIP() << "the default build prints the report; this build runs the table's "
                        "tests one by one";
    }
    const int part = GetParam();
    std::vector<ClassResult> classes = ParseResults(RunTable(part));
    size_t passed = std::count_if(classes.begin(), classes.end(),
                                  [](const ClassResult& c) { return c.passed; });
    size_t width = 20;
    for (const ClassResult& c : classes) {
        width = std::max(width, c.name.size() + 2);
    }
    std::ostringstream report;
    if (part == 0) {
        report << "\nReliability report\n==================\n";
    }
    report << "\nHostile devices (" << kTableFilter << " in hardening_tests), part " << part + 1
           << " of " << kParts << ": " << passed << " of " << classes.size()
           << " fault classes pass\n"
           << "  " << Pad("fault class", width) << "result\n";
    for (const ClassResult& c : classes) {
        report << "  " << Pad(c.name, width) << (c.passed ? "passed" : "FAILED") << "\n";
    }
    if (part == kParts - 1) {
        report << "\n" << FuzzTable();
    }
    std::printf("%s\n", report.str().c_str());

    ASSERT_FALSE(classes.empty()) << "part " << part + 1 << " of the hostile-device table ("
                                  << kTableFilter << ") did not run";
    for (const ClassResult& c : classes) {
        EXPECT_TRUE(c.passed) << "fault class " << c.name << " failed";
    }
}

INSTANTIATE_TEST_SUITE_P(, ReliabilityReport, ::testing::Range(0, kParts),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Part" + std::to_string(info.param + 1) + "Of" +
                                    std::to_string(kParts);
                         });

} // namespace reliability_report
} // namespace hardening_test
