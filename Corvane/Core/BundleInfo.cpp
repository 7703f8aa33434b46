/*
 * Derives the bundle's facts from the running program's path and the build settings.
 */
#include "Corvane/Core/BundleInfo.hpp"

#include "Corvane/Core/BuildConfig.hpp"

namespace corvane::app {

BundleInfo BundleInfo::forExecutable(const std::filesystem::path& executable) {
    BundleInfo info;
    info.shortVersion = std::string(BuildConfig::version());
    info.manifestURL = BuildConfig::manifestURL();
    // Assumes the bin/corvane layout that bundleExecutable builds; a program lying elsewhere still
    // yields its grandparent folder.
    info.bundlePath = executable.parent_path().parent_path();
    return info;
}

std::filesystem::path bundleExecutable(const std::filesystem::path& bundle) {
    return bundle / "bin" / "corvane";
}

}  // namespace corvane::app
