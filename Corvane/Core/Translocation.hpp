// Relocation out of a copy that can never update itself: a bundle under a "/AppTranslocation/"
// folder or on a read-only file system. At the first start-up step the application offers to
// copy itself into an applications folder ("/opt", then "~/Applications"), starts the copy and
// ends, whatever the user chose and whether the copy worked.
//
// Paths, the read-only test, the alerts, the shell and the process runner are injected, so tests
// run the whole offer in temporary folders.
//
// Thread safety: main thread only.
#pragma once

#include <filesystem>
#include <functional>

#include "Corvane/Core/AppShell.hpp"
#include "Corvane/Core/ProcessRunner.hpp"

namespace corvane::app::Translocation {

struct Environment {
    std::filesystem::path bundlePath;
    std::filesystem::path homeFolder;
    std::filesystem::path systemApplications = "/opt";
    // Whether the file system holding a path is mounted read-only; empty: statvfs.
    std::function<bool(const std::filesystem::path&)> isReadOnly;
    AlertPresenter* alerts = nullptr;
    AppShell* shell = nullptr;
    ProcessRunner* processes = nullptr;
};

// Whether `bundle` is a copy that must be relocated.
bool isTranslocated(const Environment& environment);

// False, doing nothing, when the bundle is not translocated. Otherwise shows the offer and
// returns true; the answer is handled when it comes (copy, relaunch, failure alert) and always
// ends with the application asked to terminate. `environment`'s pointees must outlive the alert.
bool offerToRelocate(const Environment& environment);

// Copies the running bundle into the first applications folder that takes it and returns the
// new bundle's path; throws the last failure's platform::FileError when none does.
std::filesystem::path relocate(const Environment& environment);

// Quarantine attributes do not exist on this platform; kept so the updater and the relocation
// read as one procedure.
inline void clearQuarantine(const std::filesystem::path&) {}

}  // namespace corvane::app::Translocation
