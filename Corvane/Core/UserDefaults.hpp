// The application's user defaults: a small JSON object of named values in
// "${XDG_CONFIG_HOME:-$HOME/.config}/com.pellmoorsoftware.corvane/defaults.json". The path is
// chosen by main (userDefaultsPath()); nothing below main reads the environment.
//
// An absent key is not false: boolValue() tells "never set" from a stored false, because
// several defaults mean true when absent. The file is written with mode 0600 in a 0700 folder,
// atomically, on every change. A file that exists but cannot be read or decoded reads as empty
// and is never overwritten: the first write keeps it beside the new one as
// "defaults.json.unreadable", or "defaults.json.unreadable-2" and so on when an earlier copy is
// there.
//
// Thread safety: main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Corvane/Core/Signal.hpp"

namespace corvane::app {

// The defaults file for the given environment values (each absent or empty when unset).
std::filesystem::path userDefaultsPath(const std::optional<std::string>& xdgConfigHome,
                                       const std::optional<std::string>& home);

class UserDefaults {
  public:
    // Reads the file at once; a missing or unreadable file gives no values.
    explicit UserDefaults(std::filesystem::path file);

    // The stored value when the key holds a value of that type; none otherwise.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Store and write the file, then emit `changed`. Throw platform::FileError when it cannot be
    // written; the value in memory is then left as it was and nothing is emitted.
    void setBool(std::string_view key, bool value);
    void setString(std::string_view key, std::string_view value);
    void remove(std::string_view key);

    const std::filesystem::path& file() const { return file_; }

    // Emitted after every successful set or remove, also when the value stayed the same: several
    // views read the same key (the settings' switch writes what the tray icon reads).
    Signal changed;

  private:
    // Moves the damaged file (or whatever stands in its place) aside under a name not yet taken.
    void keepUnreadable() const;
    void write(const nlohmann::json& values);

    std::filesystem::path file_;
    nlohmann::json values_ = nlohmann::json::object();
    bool unreadableOnDisk_ = false;
};

}  // namespace corvane::app
