// A fresh folder under the system's temporary folder, removed with everything inside when the
// object goes away; and a scoped override of one environment variable.
//
// A test that needs a shared container uses a TempDir as the container and hands its path to
// the code under test; nothing finds the container through the environment below a program's
// main.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::testing {

class TempDir {
  public:
    TempDir();
    // A fresh folder inside `base` (for a test that needs a particular file system).
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) an environment variable until destroyed, for process-wide
// settings that no seam can carry (the C library's time zone). Tests that use it must not run
// threads that read the environment meanwhile.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace corvane::testing
