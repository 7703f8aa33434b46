/*
 * Decides whether the bundle runs from a translocated or read-only location, and if so asks the
 * user to move it. On consent it copies the bundle into an Applications folder, clears quarantine
 * on the copy and relaunches it through a delayed shell command. Every path out of the alert ends
 * this process.
 */
#include "Corvane/Core/Translocation.hpp"

#include <sys/statvfs.h>

#include "Corvane/Core/BundleInfo.hpp"
#include "Platform/Errors.hpp"

namespace corvane::app::Translocation {

namespace {

constexpr std::string_view kMarker = "/AppTranslocation/";
constexpr std::string_view kBundleName = "Corvane.app";
// sh -c sets $0 to the executable passed after the script, so the copy starts half a second later,
// after this instance has had time to terminate.
constexpr std::string_view kRelaunchScript = "sleep 0.5; exec \"$0\"";

bool statvfsReadOnly(const std::filesystem::path& path) {
    struct statvfs info {};
    // A failing statvfs counts as writable.
    return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

void relaunch(const Environment& environment, const std::filesystem::path& bundle) {
    try {
        environment.processes->spawnDetached(
            "/bin/sh", {"-c", std::string(kRelaunchScript), bundleExecutable(bundle).string()});
    } catch (const std::exception&) {
        // The copy is in place; the user can start it by hand.
    }
}

}  // namespace

bool isTranslocated(const Environment& environment) {
    // The path marker alone decides, without touching the filesystem.
    if (environment.bundlePath.string().find(kMarker) != std::string::npos) {
        return true;
    }
    const auto& readOnly = environment.isReadOnly;
    // An injected check replaces statvfs.
    return readOnly ? readOnly(environment.bundlePath) : statvfsReadOnly(environment.bundlePath);
}

std::filesystem::path relocate(const Environment& environment) {
    const auto homeApplications = environment.homeFolder / "Applications";
    std::vector<std::filesystem::path> folders = {environment.systemApplications, homeApplications};
    std::error_code ec;
    // The system folder is tried first. When a copy exists only in the home folder, the home
    // folder goes first, so that copy is replaced rather than duplicated.
    if (std::filesystem::exists(homeApplications / kBundleName, ec) &&
        !std::filesystem::exists(environment.systemApplications / kBundleName, ec)) {
        std::swap(folders[0], folders[1]);
    }
    // Holds the latest failure. It is thrown only when every folder failed.
    platform::FileError remembered(platform::FileErrorCode::writeUnknown,
                                   "The file could not be saved.");
    for (const auto& folder : folders) {
        std::filesystem::create_directories(folder, ec);  // a failure shows in the copy
        const auto target = folder / kBundleName;
        // symlink_status also finds a dangling link at the target, which is removed too.
        if (std::filesystem::symlink_status(target, ec).type() !=
            std::filesystem::file_type::not_found) {
            std::filesystem::remove_all(target, ec);
            if (ec) {
                remembered = platform::fileErrorFromErrno(
                    ec.value(), "remove the older copy " + target.string(), target.string(), true);
                continue;
            }
        }
        // copy_symlinks keeps links inside the bundle as links rather than copying what they point
        // to.
        std::filesystem::copy(
            environment.bundlePath, target,
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
            ec);
        if (ec) {
            remembered = platform::fileErrorFromErrno(
                ec.value(), "copy Corvane to " + target.string(), target.string(), true);
            continue;
        }
        clearQuarantine(target);
        return target;
    }
    throw remembered;
}

bool offerToRelocate(const Environment& environment) {
    if (!isTranslocated(environment)) {
        return false;
    }
    // Brings the app forward before the alert is shown.
    environment.shell->activate();
    AlertContent offer;
    offer.message = "Move Corvane to the Applications folder";
    offer.informative =
        "Corvane is running from a temporary read-only copy, which blocks updates and mounts. "
        "Corvane will move itself to the Applications folder and relaunch.";
    offer.buttons = {"Move and Relaunch", "Quit"};
    // Returns true as soon as the alert is shown. Button 0 moves, any other quits. The environment
    // is captured by value, so the callback does not depend on the caller's copy.
    environment.alerts->present(offer, [environment](int button) {
        if (button != 0) {
            environment.shell->terminate();
            return;
        }
        try {
            relaunch(environment, relocate(environment));
            environment.shell->terminate();
        } catch (const std::exception& error) {
            AlertContent failure;
            failure.style = AlertContent::Style::critical;
            failure.message = "Could not move Corvane";
            failure.informative =
                "Drag Corvane.app into the Applications folder in your file manager, then open "
                "it again.\n\n(" +
                std::string(error.what()) + ")";
            // Whichever button is pressed, the app terminates.
            environment.alerts->present(failure,
                                        [environment](int) { environment.shell->terminate(); });
        }
    });
    return true;
}

}  // namespace corvane::app::Translocation
