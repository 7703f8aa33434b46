// What the tests of mounts and daemons ask of the running system: is a folder mounted, which
// processes run with a given argument.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// True when `path` is the mount point of something in this process's mount namespace.
bool isMounted(const std::filesystem::path& path);

// The threads this process has now (its entries in /proc/self/task).
std::size_t threadsOfThisProcess();

// True while process `pid` runs; a zombie, which its parent has not reaped yet, counts as gone.
bool isAlive(pid_t pid);

// The state letter of a process or thread from its /proc entry ("/proc/<pid>" or
// "/proc/self/task/<tid>"); none when it is gone, also when it ends while being read.
std::optional<char> processState(const std::filesystem::path& entry);

// The process ids whose command line holds `needle` as one whole argument.
std::vector<pid_t> processesWithArgument(const std::string& needle);

}  // namespace corvane::testing
