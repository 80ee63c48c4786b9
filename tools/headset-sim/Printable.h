// Text from a device or a file made safe to print to a terminal. Host code.
#pragma once
#include <string>
#include <string_view>

namespace headset_sim {

// `text` with every byte a terminal could take for a command written out: the control
// characters (below 0x20, and 0x7F) as C escapes ("\x1b", "\a", "\n"), the C1 controls
// (U+0080 to U+009F) as "\u009b" and each byte of malformed UTF-8 as "\xff". Everything
// else, other UTF-8 included, stays as it is, so printable text comes back unchanged.
// Every string that a device or a file gave goes through it before it is printed (JSON
// output escapes its strings itself).
std::string Printable(std::string_view text);

} // namespace headset_sim
