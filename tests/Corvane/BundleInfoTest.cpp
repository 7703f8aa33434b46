#include "Corvane/Core/BundleInfo.hpp"

#include <gtest/gtest.h>

#include "Corvane/Core/BuildConfig.hpp"

namespace corvane::app {
namespace {

TEST(BundleInfoTest, TheBundleIsTheFolderAboveTheProgramsBin) {
    const auto info = BundleInfo::forExecutable("/opt/Corvane.app/bin/corvane");
    EXPECT_EQ(info.bundlePath, "/opt/Corvane.app");
    EXPECT_EQ(info.shortVersion, std::string(BuildConfig::version()));
    EXPECT_EQ(info.manifestURL, BuildConfig::manifestURL());
    EXPECT_EQ(bundleExecutable(info.bundlePath), "/opt/Corvane.app/bin/corvane");
}

TEST(BuildConfigTest, ABuildWithoutAPinnedKeyRefusesEveryUpdate) {
    // Test builds pin no key: there is no release key anywhere near the repository.
    EXPECT_EQ(BuildConfig::updatePublicKey(), std::nullopt);
    EXPECT_FALSE(BuildConfig::updateHost().empty());
}

}  // namespace
}  // namespace corvane::app
