// A fresh folder under the system's temporary folder, removed with everything inside when the
// object goes away; and a scoped override of one environment variable.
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

// Sets (or, with no value, unsets) an environment variable until destroyed. Tests that use it
// must not run threads that read the environment meanwhile.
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

// Points the shared container at a temporary folder for the life of the object.
class ScopedContainer {
  public:
    ScopedContainer();
    // The data folder that holds the container (XDG_DATA_HOME).
    const std::filesystem::path& dataHome() const { return dir_.path(); }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace corvane::testing
