// Runs a built program the way a user on a fresh machine meets it: an empty environment but for
// HOME and XDG_DATA_HOME in a folder of the test's own, a session bus address nobody listens on
// (so no keyring of the machine is touched) and the sanitizers' options.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProgramRun {
    int status = -1;     // the exit status; -1 when the program did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs `program` with `args`, `input` on its standard input, in `home`, with `environment`
// ("NAME=value" each) added. Blocks until it ends.
ProgramRun runIsolatedProgram(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& home, const std::string& input = "",
                              const std::vector<std::string>& environment = {});

// The whole contents of a file; "" when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace corvane::testing
