#include "Corvane/Core/UserDefaults.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"

namespace corvane::app {

namespace {

constexpr std::string_view kFolderName = "com.pellmoorsoftware.corvane";
constexpr std::string_view kFileName = "defaults.json";
// Defaults are a handful of short values; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// Copies of damaged files kept side by side before a write is refused; the bound only stops an
// endless series.
constexpr int kMaxKeptCopies = 100;

}  // namespace

std::filesystem::path userDefaultsPath(const std::optional<std::string>& xdgConfigHome,
                                       const std::optional<std::string>& home) {
    std::filesystem::path base;
    // The XDG rules ignore a relative value: it would depend on the working folder.
    if (xdgConfigHome && !xdgConfigHome->empty() && xdgConfigHome->front() == '/') {
        base = *xdgConfigHome;
    } else {
        base = std::filesystem::path(home.value_or("")) / ".config";
    }
    return base / kFolderName / kFileName;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    std::string text;
    try {
        text = platform::readWholeFile(file_, kMaxFileBytes);
    } catch (const platform::FileError& error) {
        unreadableOnDisk_ = error.code() != platform::FileErrorCode::noSuchFile;
        return;
    }
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
    } else {
        unreadableOnDisk_ = true;
    }
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

bool UserDefaults::contains(std::string_view key) const {
    return values_.contains(key);
}

void UserDefaults::setBool(std::string_view key, bool value) {
    auto next = values_;
    next[std::string(key)] = value;
    write(next);
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
    auto next = values_;
    next[std::string(key)] = std::string(value);
    write(next);
}

void UserDefaults::remove(std::string_view key) {
    auto next = values_;
    next.erase(std::string(key));
    write(next);
}

void UserDefaults::keepUnreadable() const {
    // Someone's hand edit may be in there; keep it rather than write over it, and never in place
    // of a copy kept before.
    for (int number = 1; number <= kMaxKeptCopies; ++number) {
        auto kept = file_;
        kept += number == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(number);
        int moved = ::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // A file system without the no-replace rename: look first.
            struct stat existing {};
            if (::lstat(kept.c_str(), &existing) == 0) {
                errno = EEXIST;
            } else {
                moved = ::rename(file_.c_str(), kept.c_str());
            }
        }
        if (moved == 0 || errno == ENOENT) {
            return;
        }
        if (errno != EEXIST) {
            throw platform::fileErrorFromErrno(errno, "keep unreadable defaults", file_.string(),
                                               true);
        }
    }
    throw platform::fileErrorFromErrno(EEXIST, "keep unreadable defaults", file_.string(), true);
}

void UserDefaults::write(const nlohmann::json& values) {
    const auto folder = file_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        throw platform::fileErrorFromErrno(ec.value(), "create folder", folder.string(), true);
    }
    ::chmod(folder.c_str(), 0700);
    if (unreadableOnDisk_) {
        keepUnreadable();
        unreadableOnDisk_ = false;
    }
    platform::writeFileAtomically(file_, values.dump(2) + "\n", 0600);
    values_ = values;
    changed.emit();
}

}  // namespace corvane::app
