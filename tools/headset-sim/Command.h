// The command table and what a command is given. Each command lives in its own file and
// exports one `Command`; Commands.cpp lists them.
#pragma once
#include "Audio.h"
#include "Rig.h"

#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace headset_sim {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A command's failure: its one-line reason and the exit status. Thrown by a command,
// printed by Run as "headset-sim: <command>: <reason>".
// `details`: more lines about it, printed after it with -v only.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(const std::string& reason, int status = kExitFailed,
                          std::string details = {})
        : std::runtime_error(reason), m_status(status), m_details(std::move(details)) {}
    int Status() const { return m_status; }
    const std::string& Details() const { return m_details; }

private:
    int m_status;
    std::string m_details;
};

// The command's own arguments, with the common options already taken out.
class Arguments {
public:
    explicit Arguments(std::vector<std::string> words) : m_words(std::move(words)) {}

    // Takes "--name" when present, and its short spelling ("-v") with it, so that
    // neither is left as an unknown option.
    bool Flag(const std::string& name, const std::string& shortName = {});
    // Takes "--name VALUE" or "--name=VALUE"; a usage error when the value is missing.
    std::optional<std::string> Value(const std::string& name);
    // Takes the first word when it is not an option: the command's name.
    std::optional<std::string> TakeCommandName();
    // What is left once the options are taken: a usage error for an unknown option or
    // for fewer than `minimum` or more than `maximum` words.
    std::vector<std::string> Rest(size_t minimum, size_t maximum);

private:
    std::vector<std::string> m_words;
};

struct Context {
    std::ostream& out;
    std::ostream& err;
    bool interactive;
    CommonOptions common;
    Arguments args;
};

struct Command {
    const char* name;
    const char* synopsis; // "play FILE.wav [--out RECEIVED.wav] [--realtime]"
    const char* summary;  // one line for the command list
    const char* help;     // the rest of its --help: what it does, its own options
    int (*run)(Context& context);
};

// Every command, in the order the help lists them.
std::span<const Command* const> Commands();

// The commands, one per file.
extern const Command kDemoCommand;
extern const Command kDescribeCommand;
extern const Command kPlayCommand;
extern const Command kRecordCommand;
extern const Command kGetCommand;
extern const Command kSetCommand;
extern const Command kTraceCommand;
extern const Command kAsioCommand;

// The ASIO rate and latency an earlier `asio --rate`/`--latency` left in the device's
// settings, a line each ("asio-rate: 44100 Hz (kept from asio --rate)"); empty when none.
std::string KeptAsioSettings(const Rig& rig);

// A whole number from an option's value, within [low, high]; a usage error otherwise.
uint32_t WholeNumber(const std::string& option, const std::string& text, uint32_t low,
                     uint32_t high);

// Starts the rig with the context's common options, or throws the reason it did not.
void StartRig(Rig& rig);
// Finishes the run; throws when it left pool, threads or verifier reports behind.
RunReport FinishRig(Rig& rig);

// Reads a WAV file a command was given, or throws why not ("FILE: no such file", or
// ReadWav's reason).
Pcm ReadWavArgument(const std::string& path);
// Opens it to be read a block at a time, or throws why not, as ReadWavArgument does.
void OpenWavArgument(const std::string& path, WavReader& reader);

// The shape of the commands that print what they found: starts the rig, lets `read`
// collect the text from it, and prints that text once the run finished clean. Throws as
// StartRig and FinishRig do (nothing is printed then) and whatever `read` throws.
template <typename Read>
int PrintFromRig(Context& c, Read read, SettingsAccess access = SettingsAccess::ReadOnly) {
    Rig rig(c.common);
    rig.SetSettingsAccess(access);
    StartRig(rig);
    std::string text = read(rig);
    FinishRig(rig);
    c.out << text;
    return kExitOk;
}

} // namespace headset_sim
