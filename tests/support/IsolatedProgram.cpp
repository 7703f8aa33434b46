/*
 * Runs a program through the shell under `env -i`, so it sees only the variables named here, with
 * input fed from a file and both output streams read back through one pipe. Finally it waits for
 * the exit and removes the input file.
 */
#include "support/IsolatedProgram.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::testing {

namespace {

// Wraps text in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

}  // namespace

ProgramRun runIsolatedProgram(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& home, const std::string& input,
                              const std::vector<std::string>& environment) {
    // popen reads only one direction, so the input travels through this file, redirected onto
    // standard input below.
    const std::filesystem::path inputFile = home / ".program-stdin";
    std::ofstream(inputFile) << input;
    std::string command =
        "env -i HOME=" + quoted(home.string()) + " XDG_DATA_HOME=" + quoted(home.string()) +
        " DBUS_SESSION_BUS_ADDRESS=" + quoted("unix:path=" + (home / "no-bus").string()) +
        " PATH=/usr/bin:/bin";
    // env -i drops everything else, so the sanitizer settings of the test run are passed on
    // explicitly.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) {
            command += std::string(" ") + keep + "=" + quoted(value);
        }
    }
    for (const auto& variable : environment) {
        command += " " + quoted(variable);
    }
    command += " " + quoted(program.string());
    for (const auto& arg : args) {
        command += " " + quoted(arg);
    }
    command += " <" + quoted(inputFile.string()) + " 2>&1";

    ProgramRun result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        result.output = "could not start " + program.string();
        return result;
    }
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A program killed by a signal has no exit code and reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove(inputFile);
    return result;
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace corvane::testing
