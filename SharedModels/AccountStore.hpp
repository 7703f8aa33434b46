// The account list in the shared container: "Corvane/accounts.json". The application is its only
// writer; both programs read it. Reading is lenient (a missing or damaged file reads as an empty
// list), but loadResult() tells a missing file from a damaged one, and save() never destroys a
// damaged file: it keeps it beside the new file as "accounts.json.unreadable".
//
// Thread safety: no state of its own; any thread. Readers in either process see a whole file,
// the old or the new, because writes replace the file atomically. One writer at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Uuid.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane::AccountStore {

inline constexpr std::string_view folderName = "Corvane";
inline constexpr std::string_view filename = "accounts.json";
// Where save() keeps an accounts file it could not read before replacing it.
inline constexpr std::string_view unreadableCopyName = "accounts.json.unreadable";

enum class AccountFileState {
    ok,           // the file was read and decoded
    missing,      // there is no accounts file: the list really is empty
    unreadable,   // a file exists but cannot be read or decoded
    unavailable,  // no shared container, or the folder "Corvane" cannot be made
};

struct LoadResult {
    std::vector<AccountConfig> accounts;
    AccountFileState state = AccountFileState::missing;

    // Whether the list may be trusted to say which accounts are gone. Code that removes
    // domains (and with them local files not yet uploaded) for accounts missing from the list
    // must act only when this is true: an empty list read from a damaged file removes nothing.
    bool isAuthoritative() const {
        return state == AccountFileState::ok || state == AccountFileState::missing;
    }
};

// The shared container. Throws platform::FileError with the no-such-file code when there is no
// usable location.
std::filesystem::path containerURL();

// The folder "Corvane" in the container, created (with mode 0700, an existing one set to 0700)
// when missing. Throws the container's error or the platform's file error.
std::filesystem::path corvaneFolderURL();

// "Corvane/accounts.json" in the container; creates the folder as corvaneFolderURL() does.
std::filesystem::path configsURL();

// The accounts in file order; the empty list when the container is unavailable or the file is
// missing, unreadable or does not decode. Never throws.
std::vector<AccountConfig> load() noexcept;

// As load(), and why the list is what it is.
LoadResult loadResult() noexcept;

// Replaces the accounts file with `accounts`, whole, without merging. When the file in place
// cannot be read or decoded, it is first kept as "accounts.json.unreadable", or, when that
// name already holds another damaged file, as "accounts.json.unreadable.2" and so on (up to
// 20). A kept copy is never replaced; with all names taken save() throws FileError and changes
// nothing. Throws CodingError, the container's error,
// or platform::FileError; a failed save leaves the previous file in place.
void save(const std::vector<AccountConfig>& accounts);

// The first stored account with this id; none when there is none or the file cannot be read.
std::optional<AccountConfig> config(const platform::Uuid& id) noexcept;

}  // namespace corvane::AccountStore
