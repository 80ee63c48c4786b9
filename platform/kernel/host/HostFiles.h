// Files the driver opens under "\SystemRoot\": the host folder that stands for the
// system root, and what tests observe of the driver's file handles. Host-only.
#pragma once
#include <cstddef>
#include <string>

namespace host {

namespace check {
// A driver that opens a file without OBJ_KERNEL_HANDLE gets a handle in the table of
// whichever process it runs in, which that process can then use or close.
inline constexpr const char* kUserHandle = "file handle opened without OBJ_KERNEL_HANDLE";
} // namespace check

// The host folder that "\SystemRoot\" names; empty (the default) leaves every
// "\SystemRoot\..." path unresolved (STATUS_OBJECT_PATH_NOT_FOUND). The bench, the
// tool and tests choose it; handles already open keep their files.
void SetSystemRoot(const std::string& folder);
std::string SystemRoot();

// Files the driver holds open through ZwCreateFile handles.
size_t OpenFileCount();

} // namespace host
