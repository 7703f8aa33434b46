// What the application knows about its own installed bundle: the version it runs, an optional
// manifest address configured at build time, and where the bundle lies ("Corvane.app", the
// folder that holds bin/corvane).
//
// Thread safety: a value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::app {

struct BundleInfo {
    std::optional<std::string> shortVersion;
    std::optional<std::string> manifestURL;
    std::filesystem::path bundlePath;

    // The bundle that holds the program at `executable` (".../Corvane.app/bin/corvane" gives
    // ".../Corvane.app"), with the version built in.
    static BundleInfo forExecutable(const std::filesystem::path& executable);
};

// The program the bundle starts: "<bundle>/bin/corvane".
std::filesystem::path bundleExecutable(const std::filesystem::path& bundle);

}  // namespace corvane::app
