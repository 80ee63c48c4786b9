// Captured kernel debugger output (DbgPrint and DbgPrintEx). Host-only.
#pragma once
#include <string>
#include <vector>

namespace host {

class DebugLog {
public:
    static std::vector<std::string> Lines();
    static bool Contains(const std::string& text);
    static size_t Count(const std::string& text);
    static void Clear();
    // Also write each message to stderr (off by default; GLOBALTOPO_DEBUG_ECHO=1 turns it on).
    static void SetEcho(bool echo);
};

} // namespace host
