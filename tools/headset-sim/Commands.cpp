// The command line: common options, the command table, help, and the one-line failures.
#include "Command.h"
#include "HeadsetSim.h"

#include "miniports/PrivatePropertySets.h"

#include <algorithm>
#include <filesystem>

namespace headset_sim {

namespace {

// The commands in the order the help lists them. A new command adds its line here.
const Command* const kCommands[] = {
    &kDemoCommand, &kDescribeCommand, &kPlayCommand,  &kRecordCommand,
    &kGetCommand,  &kSetCommand,      &kTraceCommand, &kAsioCommand,
};

const char* const kFaults[] = {"packet-error", "stall", "unplug"};

const char* const kCommonHelp =
    "common options:\n"
    "  --state DIR      where the settings file and the INI folder live\n"
    "                   (default ~/.headset-sim)\n"
    "  --device FILE    replay another device's descriptors (raw hex or lsusb -v text)\n"
    "  --brand          present the replayed device as the branded headset\n"
    "  --unplug-jack    start with the headset's output plug out\n"
    "  --fault KIND     while streaming: packet-error, stall or unplug\n"
    "  -v               the driver's debugger messages on stderr\n"
    "  -q               print nothing but a failure's line (the exit status tells)\n"
    "  --help           this help\n"
    "  --version        the program's and the driver's versions\n";

void PrintUsage(std::ostream& out) {
    out << "usage: headset-sim [COMMAND] [OPTIONS]\n\n"
           "Runs the driver against a simulated USB headset, in virtual time.\n"
           "Without a command: a short demonstration.\n\ncommands:\n";
    for (const Command* command : kCommands) {
        std::string name = command->name;
        out << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ')
            << command->summary << "\n";
    }
    out << "\n" << kCommonHelp << "\n'headset-sim COMMAND --help' tells more about one command.\n";
}

void PrintCommandHelp(const Command& command, std::ostream& out) {
    out << "usage: headset-sim " << command.synopsis << " [COMMON OPTIONS]\n\n"
        << command.summary << ".\n"
        << command.help << "\n"
        << kCommonHelp;
}

const Command* FindCommand(const std::string& name) {
    for (const Command* command : kCommands) {
        if (name == command->name) {
            return command;
        }
    }
    return nullptr;
}

std::string CommandNames() {
    std::string names;
    for (const Command* command : kCommands) {
        names += (names.empty() ? "" : ", ") + std::string(command->name);
    }
    return names;
}

// Takes the common options out of the words, wherever they stand.
CommonOptions TakeCommonOptions(Arguments& args) {
    CommonOptions options;
    std::optional<std::string> state = args.Value("--state");
    options.state = state.has_value() ? std::filesystem::path(*state) : Rig::DefaultState();
    options.device = args.Value("--device").value_or("");
    options.brand = args.Flag("--brand");
    options.unplugJack = args.Flag("--unplug-jack");
    options.fault = args.Value("--fault").value_or("");
    options.verbose = args.Flag("-v") || args.Flag("--verbose");
    options.quiet = args.Flag("-q") || args.Flag("--quiet");
    if (!options.fault.empty() &&
        std::find(std::begin(kFaults), std::end(kFaults), options.fault) == std::end(kFaults)) {
        throw CommandError("unknown fault '" + options.fault + "' (packet-error, stall or unplug)",
                           kExitUsage);
    }
    if (options.brand && options.device.empty()) {
        throw CommandError("--brand needs --device FILE", kExitUsage);
    }
    return options;
}

} // namespace

std::span<const Command* const> Commands() {
    return kCommands;
}

bool Arguments::Flag(const std::string& name) {
    auto it = std::find(m_words.begin(), m_words.end(), name);
    if (it == m_words.end()) {
        return false;
    }
    m_words.erase(it);
    return true;
}

std::optional<std::string> Arguments::Value(const std::string& name) {
    for (size_t i = 0; i < m_words.size(); ++i) {
        if (m_words[i] == name) {
            if (i + 1 >= m_words.size()) {
                throw CommandError(name + " needs a value", kExitUsage);
            }
            std::string value = m_words[i + 1];
            m_words.erase(m_words.begin() + std::ptrdiff_t(i),
                          m_words.begin() + std::ptrdiff_t(i + 2));
            return value;
        }
        if (m_words[i].rfind(name + "=", 0) == 0) {
            std::string value = m_words[i].substr(name.size() + 1);
            m_words.erase(m_words.begin() + std::ptrdiff_t(i));
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Arguments::TakeCommandName() {
    if (m_words.empty() || m_words[0].empty() || m_words[0][0] == '-') {
        return std::nullopt;
    }
    std::string name = m_words[0];
    m_words.erase(m_words.begin());
    return name;
}

std::vector<std::string> Arguments::Rest(size_t minimum, size_t maximum) {
    for (const std::string& word : m_words) {
        // "-12" is a value (a volume), not an option.
        if (word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9')) {
            throw CommandError("unknown option '" + word + "'", kExitUsage);
        }
    }
    if (m_words.size() < minimum) {
        throw CommandError("missing arguments (see --help)", kExitUsage);
    }
    if (m_words.size() > maximum) {
        throw CommandError("too many arguments: '" + m_words[maximum] + "'", kExitUsage);
    }
    return m_words;
}

Pcm ReadWavArgument(const std::string& path) {
    std::error_code code;
    if (!std::filesystem::exists(path, code)) {
        throw CommandError(path + ": no such file");
    }
    Pcm pcm;
    std::string error;
    if (!ReadWav(path, &pcm, &error)) {
        throw CommandError(error);
    }
    return pcm;
}

void StartRig(Rig& rig) {
    std::string error;
    if (!rig.Start(&error)) {
        throw CommandError(error);
    }
}

RunReport FinishRig(Rig& rig) {
    RunReport report = rig.Finish();
    if (report.leaks.empty() && report.verifier.empty() && report.threadsLeft == 0) {
        if (!report.settingsError.empty()) {
            throw CommandError(report.settingsError);
        }
    } else {
        throw CommandError("the run was not clean: " + report.Summary() + " (-v tells more)",
                           kExitFailed, report.Details());
    }
    return report;
}

// Parses the line, runs the command and turns its CommandError into the one-line
// failure and the exit status.
int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
        bool interactive) {
    // The common options may stand anywhere, so they come out first; the command is
    // then the first word left, or the demonstration when none is.
    const Command* command = nullptr;
    bool verbose = false;
    try {
        Arguments args(words);
        CommonOptions common = TakeCommonOptions(args);
        verbose = common.verbose;
        bool help = args.Flag("--help") || args.Flag("-h");
        if (args.Flag("--version")) {
            out << "headset-sim " << HEADSET_SIM_VERSION << ", driver version "
                << (TOPOLOGY_DRIVER_VERSION >> 16) << "." << (TOPOLOGY_DRIVER_VERSION & 0xFFFF)
                << "\n";
            return kExitOk;
        }
        std::optional<std::string> name = args.TakeCommandName();
        if (name == "help") {
            PrintUsage(out);
            return kExitOk;
        }
        command = name.has_value() ? FindCommand(*name) : &kDemoCommand;
        if (command == nullptr) {
            err << "headset-sim: unknown command '" << *name << "'; commands: " << CommandNames()
                << "\n";
            return kExitUsage;
        }
        if (help) {
            if (name.has_value()) {
                PrintCommandHelp(*command, out);
            } else {
                PrintUsage(out);
            }
            return kExitOk;
        }
        // Quiet: the command's results and progress go nowhere; a failure still
        // reaches `err` below.
        std::ostream nowhere(nullptr);
        bool quiet = common.quiet;
        Context context{quiet ? nowhere : out, quiet ? nowhere : err, interactive && !quiet,
                        std::move(common), std::move(args)};
        return command->run(context);
    } catch (const CommandError& error) {
        out.flush();
        err << "headset-sim: " << (command != nullptr ? std::string(command->name) + ": " : "")
            << error.what() << "\n";
        if (verbose) {
            err << error.Details();
        }
        return error.Status();
    }
}

} // namespace headset_sim
