// The command line: common options, the command table, help, and the one-line failures.
#include "Command.h"
#include "HeadsetSim.h"
#include "Printable.h"
#include "SimDevices.h"

#include "miniports/PrivatePropertySets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace headset_sim {

namespace {

// The commands in the order the help lists them. A new command adds its line here.
const Command* const kCommands[] = {
    &kDemoCommand, &kDescribeCommand, &kPlayCommand,  &kRecordCommand,
    &kGetCommand,  &kSetCommand,      &kTraceCommand, &kAsioCommand,
};

const char* const kFaults[] = {"packet-error", "stall", "unplug"};

// The commands that stream, where --fault has something to act on.
const Command* const kStreamingCommands[] = {
    &kDemoCommand, &kPlayCommand, &kRecordCommand, &kTraceCommand, &kAsioCommand,
};

const char* const kCommonHelp =
    "common options:\n"
    "  --state DIR      where the settings file and the INI folder live\n"
    "                   (default ~/.headset-sim; ./.headset-sim without HOME)\n"
    "  --device FILE    replay another device's descriptors (raw hex or lsusb -v text)\n"
    "  --device NAME    a built-in simulated device (listed below)\n"
    "  --brand          present the replayed device as the branded headset\n"
    "  --generic        start the device with the generic device object instead of the\n"
    "                   branded adapter\n"
    "  --unplug-jack    start with the headset's output plug out\n"
    "  --fault KIND     while streaming: packet-error, stall or unplug\n"
    "  -v               the driver's debugger messages on stderr\n"
    "  -q               print nothing but a failure's line (the exit status tells)\n"
    "  --help           this help\n"
    "  --version        the program's and the driver's versions\n";

// The common options' help with the built-in devices.
std::string CommonHelp() {
    std::string help = std::string(kCommonHelp) + "\nbuilt-in devices:\n";
    for (const NamedDevice& device : NamedDevices()) {
        std::string name = device.name;
        help += "  " + name + std::string(name.size() < 15 ? 15 - name.size() : 1, ' ') +
                device.summary + "\n";
    }
    return help;
}

// --device VALUE: a file when it is a path or names something that exists (a FIFO too,
// which the loader then refuses as what it is), otherwise the name of a built-in device;
// a folder of a built-in device's name does not hide the device.
void TakeDevice(const std::string& value, CommonOptions& options) {
    std::error_code code;
    std::filesystem::file_status found = std::filesystem::status(value, code);
    bool exists = std::filesystem::exists(found) &&
                  !(std::filesystem::is_directory(found) && FindNamedDevice(value) != nullptr);
    if (value.find('/') != std::string::npos || exists) {
        options.device = value;
        return;
    }
    if (FindNamedDevice(value) == nullptr) {
        throw CommandError("--device " + value + ": no such file and no built-in device (" +
                               NamedDeviceNames() + ")",
                           kExitUsage);
    }
    options.builtIn = value;
}

void PrintUsage(std::ostream& out) {
    out << "usage: headset-sim [COMMAND] [OPTIONS]\n\n"
           "Runs the driver against a simulated USB headset, in virtual time.\n"
           "Without a command: a short demonstration.\n\ncommands:\n";
    for (const Command* command : kCommands) {
        std::string name = command->name;
        out << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ')
            << command->summary << "\n";
    }
    out << "\n" << CommonHelp() << "\n'headset-sim COMMAND --help' tells more about one command.\n";
}

void PrintCommandHelp(const Command& command, std::ostream& out) {
    out << "usage: headset-sim " << command.synopsis << " [COMMON OPTIONS]\n\n"
        << command.summary << ".\n"
        << command.help << "\n"
        << CommonHelp();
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
    // An empty folder would put the state in the current one: refused before any write.
    if (state.has_value() && state->empty()) {
        throw CommandError("--state needs a folder, not an empty word", kExitUsage);
    }
    options.state = state.has_value() ? std::filesystem::path(*state) : Rig::DefaultState();
    if (std::optional<std::string> device = args.Value("--device")) {
        TakeDevice(*device, options);
    }
    options.brand = args.Flag("--brand");
    options.generic = args.Flag("--generic");
    options.unplugJack = args.Flag("--unplug-jack");
    options.fault = args.Value("--fault").value_or("");
    options.verbose = args.Flag("--verbose", "-v");
    options.quiet = args.Flag("--quiet", "-q");
    if (!options.fault.empty() &&
        std::find(std::begin(kFaults), std::end(kFaults), options.fault) == std::end(kFaults)) {
        throw CommandError("unknown fault '" + options.fault + "' (packet-error, stall or unplug)",
                           kExitUsage);
    }
    if (options.brand && options.device.empty()) {
        throw CommandError("--brand needs --device FILE", kExitUsage);
    }
    if (options.brand && options.generic) {
        throw CommandError("--generic and --brand exclude each other (--brand is for the "
                           "branded adapter)",
                           kExitUsage);
    }
    return options;
}

} // namespace

std::span<const Command* const> Commands() {
    return kCommands;
}

bool Arguments::Flag(const std::string& name, const std::string& shortName) {
    // A flag given twice is the flag given once.
    size_t before = m_words.size();
    std::erase_if(m_words, [&](const std::string& word) {
        return word == name || (!shortName.empty() && word == shortName);
    });
    return m_words.size() != before;
}

std::optional<std::string> Arguments::Value(const std::string& name) {
    // An option given again overrides the earlier value, as most tools take it.
    std::optional<std::string> value;
    for (size_t i = 0; i < m_words.size();) {
        if (m_words[i] == name) {
            if (i + 1 >= m_words.size()) {
                throw CommandError(name + " needs a value", kExitUsage);
            }
            value = m_words[i + 1];
            m_words.erase(m_words.begin() + std::ptrdiff_t(i),
                          m_words.begin() + std::ptrdiff_t(i + 2));
        } else if (m_words[i].rfind(name + "=", 0) == 0) {
            value = m_words[i].substr(name.size() + 1);
            m_words.erase(m_words.begin() + std::ptrdiff_t(i));
        } else {
            ++i;
        }
    }
    return value;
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

uint32_t WholeNumber(const std::string& option, const std::string& text, uint32_t low,
                     uint32_t high) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != '\0' || value < low || value > high) {
        throw CommandError(option + " needs a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high) + ", not '" + text + "'",
                           kExitUsage);
    }
    return uint32_t(value);
}

namespace {

void RequireFile(const std::string& path) {
    std::error_code code;
    if (!std::filesystem::exists(path, code)) {
        throw CommandError(path + ": no such file");
    }
}

} // namespace

void OpenWavArgument(const std::string& path, WavReader& reader) {
    RequireFile(path);
    std::string error;
    if (!reader.Open(path, &error)) {
        throw CommandError(error);
    }
}

Pcm ReadWavArgument(const std::string& path) {
    RequireFile(path);
    Pcm pcm;
    std::string error;
    if (!ReadWav(path, &pcm, &error)) {
        throw CommandError(error);
    }
    return pcm;
}

namespace {

// One way to start a device: which adapter takes it and how it is presented.
struct StartChoice {
    bool generic;
    bool brand;
};

bool SameChoice(const StartChoice& choice, const CommonOptions& options) {
    return choice.generic == options.generic && choice.brand == options.brand;
}

// What the failure line adds when `choice` starts the device that `given` did not.
std::string StartsWith(const StartChoice& choice, const CommonOptions& given) {
    if (choice.generic) {
        return std::string("; the generic device object starts it: ") +
               (given.brand ? "use --generic instead of --brand" : "add --generic");
    }
    if (choice.brand) {
        return std::string("; presented as the branded headset it starts: ") +
               (given.generic ? "use --brand instead of --generic" : "add --brand");
    }
    return given.generic ? "; the branded adapter starts it: drop --generic"
                         : "; it starts as itself: drop --brand";
}

// Tries the other ways to start a device the driver refused, each a quiet start that
// reads the settings and writes nothing, and says which one starts it; when none does,
// why the generic device object refuses it too (the branded adapter's reason for
// another device is only that it is not the headset). The first that starts it wins:
// the generic device object, which keeps the device's own identity, before --brand.
std::string OtherWaysToStart(const CommonOptions& given) {
    const StartChoice choices[] = {{true, false}, {false, false}, {false, true}};
    std::string genericRefusal;
    for (const StartChoice& choice : choices) {
        // --brand replays a dump; a built-in device has its own identity.
        if (SameChoice(choice, given) || (choice.brand && given.device.empty())) {
            continue;
        }
        CommonOptions options = given;
        options.generic = choice.generic;
        options.brand = choice.brand;
        options.verbose = false;
        Rig probe(options);
        probe.SetSettingsAccess(SettingsAccess::ReadOnly);
        std::string error;
        if (probe.Start(&error)) {
            return StartsWith(choice, given);
        }
        if (choice.generic && probe.DriverRefused()) {
            genericRefusal = probe.RefusalReason().empty() ? StatusText(probe.StartStatus())
                                                           : probe.RefusalReason();
        }
    }
    return genericRefusal.empty() ? std::string()
                                  : "; the generic device object refuses it too: " + genericRefusal;
}

} // namespace

void StartRig(Rig& rig) {
    std::string error;
    if (rig.Start(&error)) {
        return;
    }
    if (rig.DriverRefused()) {
        CommonOptions given = rig.Options();
        // The probes need the machine this run set up.
        rig.Finish();
        error += OtherWaysToStart(given);
    }
    throw CommandError(error);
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

namespace {

// Passes what is written to another stream's buffer, unbuffered, and keeps the system's
// reason (errno) of the first write into it that failed.
class ReasonKeepingBuffer : public std::streambuf {
public:
    explicit ReasonKeepingBuffer(std::streambuf* target) : m_target(target) {}
    // 0 while no write failed, or when the failure did not say why.
    int Reason() const { return m_reason; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        if (m_target == nullptr) {
            return traits_type::eof();
        }
        errno = 0;
        int_type put = m_target->sputc(traits_type::to_char_type(c));
        if (traits_type::eq_int_type(put, traits_type::eof())) {
            Keep();
        }
        return put;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        if (m_target == nullptr) {
            return 0;
        }
        errno = 0;
        std::streamsize done = m_target->sputn(text, count);
        if (done < count) {
            Keep();
        }
        return done;
    }
    int sync() override {
        if (m_target == nullptr) {
            return -1;
        }
        errno = 0;
        int result = m_target->pubsync();
        if (result != 0) {
            Keep();
        }
        return result;
    }

private:
    void Keep() {
        if (m_reason == 0) {
            m_reason = errno;
        }
    }

    std::streambuf* m_target;
    int m_reason = 0;
};

// Parses the line, runs the command and turns its CommandError into the one-line
// failure and the exit status. `command` is the command found, if any.
int RunLine(const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
            bool interactive, const Command*& command) {
    // The common options may stand anywhere, so they come out first; the command is
    // then the first word left, or the demonstration when none is.
    bool verbose = false;
    try {
        Arguments args(words);
        CommonOptions common = TakeCommonOptions(args);
        verbose = common.verbose;
        bool help = args.Flag("--help", "-h");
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
        if (!common.fault.empty() &&
            std::find(std::begin(kStreamingCommands), std::end(kStreamingCommands), command) ==
                std::end(kStreamingCommands)) {
            throw CommandError("--fault acts on a stream: play, record, asio, trace or the "
                               "demonstration take it",
                               kExitUsage);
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
        // The reason may quote a device's strings or a file's text.
        err << "headset-sim: " << (command != nullptr ? std::string(command->name) + ": " : "")
            << Printable(error.what()) << "\n";
        if (verbose) {
            std::string_view details = error.Details();
            while (!details.empty()) {
                size_t end = std::min(details.find('\n'), details.size());
                err << Printable(details.substr(0, end)) << "\n";
                details.remove_prefix(std::min(end + 1, details.size()));
            }
        }
        return error.Status();
    }
}

} // namespace

int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
        bool interactive) {
    const Command* command = nullptr;
    // Results that never reached their reader (a full disk, a closed pipe) are no
    // success. The commands write through a buffer that keeps the reason of the first
    // write that failed: by the end, a stream that failed long before no longer knows it.
    ReasonKeepingBuffer kept(out.rdbuf());
    std::ostream watched(&kept);
    watched.setstate(out.rdstate());
    int status = RunLine(words, watched, err, interactive, command);
    bool written = watched.good() && !watched.flush().fail();
    int reason = kept.Reason();
    out.setstate(watched.rdstate());
    if (written || status != kExitOk) {
        return status;
    }
    err << "headset-sim: " << (command != nullptr ? std::string(command->name) + ": " : "")
        << "cannot write to standard output"
        << (reason != 0 ? std::string(" (") + std::strerror(reason) + ")" : "") << "\n";
    return kExitFailed;
}

} // namespace headset_sim
