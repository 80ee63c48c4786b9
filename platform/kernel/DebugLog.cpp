// Kernel debugger output: DbgPrint and DbgPrintEx keep each message, exactly as
// formatted, for tests to read; DbgBreakPoint is reported to the verifier.
#include <wdm.h>

#include "Format.h"
#include "host/HostDebugLog.h"
#include "host/HostVerifier.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host {
namespace {

struct LogState {
    std::mutex lock;
    std::vector<std::string> lines;
    bool echo = false;
};

// Never destroyed: system threads may still print while the process exits.
LogState& State() {
    static LogState* state = [] {
        auto* s = new LogState;
        const char* echo = std::getenv("GLOBALTOPO_DEBUG_ECHO");
        s->echo = echo != nullptr && std::strcmp(echo, "1") == 0;
        return s;
    }();
    return *state;
}

void Record(std::string message) {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.echo) {
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fflush(stderr);
    }
    state.lines.push_back(std::move(message));
}

} // namespace

// One entry per DbgPrint call, oldest first.
std::vector<std::string> DebugLog::Lines() {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.lines;
}

// Whether any message contains text.
bool DebugLog::Contains(const std::string& text) {
    return Count(text) != 0;
}

// The number of messages that contain text (a message counts once however often
// text appears in it).
size_t DebugLog::Count(const std::string& text) {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    size_t count = 0;
    for (const std::string& line : state.lines) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

void DebugLog::Clear() {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.lines.clear();
}

void DebugLog::SetEcho(bool echo) {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.echo = echo;
}

} // namespace host

// Formats and records one message. Any IRQL. Always STATUS_SUCCESS.
EXTERN_C ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::string message = Format != nullptr ? host::FormatToString(Format, args) : std::string();
    va_end(args);
    host::Record(std::move(message));
    return STATUS_SUCCESS;
}

// As DbgPrint. Every component and level is recorded: the host has no debug filter.
EXTERN_C ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    UNREFERENCED_PARAMETER(ComponentId);
    UNREFERENCED_PARAMETER(Level);
    va_list args;
    va_start(args, Format);
    std::string message = Format != nullptr ? host::FormatToString(Format, args) : std::string();
    va_end(args);
    host::Record(std::move(message));
    return STATUS_SUCCESS;
}

// The driver stopping in the debugger is a fault on the host: reported, then it returns.
EXTERN_C void NTAPI DbgBreakPoint(void) {
    host::Verifier::Fail(host::check::kHostMisuse, "DbgBreakPoint");
}
