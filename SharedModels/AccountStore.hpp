// The account list in the shared container: "Corvane/accounts.json". The application is its only
// writer; both programs read it. Every function takes the shared container's folder (from
// platform::sharedContainerPath() in a program's main; a temporary folder in tests); the
// container must exist, and the folder "Corvane" inside it is created as needed. Reading is lenient
// (a missing or damaged file reads as an empty list), but loadResult() tells a missing file from a
// damaged one, and save() never destroys a damaged file: it keeps it beside the new file as
// "accounts.json.unreadable".
//
// Thread safety: no state of its own; any thread. Readers in either process see a whole file,
// the old or the new, because writes replace the file atomically. One writer at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/ContainerLayout.hpp"
#include "Platform/Uuid.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane::AccountStore {

inline constexpr std::string_view filename = platform::ContainerLayout::accountsFileName;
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

// The folder "Corvane" in the container, created (with mode 0700, an existing one set to 0700)
// when missing. Throws platform::FileError: with the no-such-file code when the container does
// not exist.
std::filesystem::path corvaneFolderURL(const std::filesystem::path& container);

// "Corvane/accounts.json" in the container; creates the folder as corvaneFolderURL() does.
std::filesystem::path configsURL(const std::filesystem::path& container);

// The accounts in file order; the empty list when the container is unavailable or the file is
// missing, unreadable or does not decode. Never throws.
std::vector<AccountConfig> load(const std::filesystem::path& container) noexcept;

// As load(), and why the list is what it is.
LoadResult loadResult(const std::filesystem::path& container) noexcept;

// Replaces the accounts file with `accounts`, whole, without merging. When the file in place
// cannot be read or decoded, it is first kept as "accounts.json.unreadable", or, when that
// name already holds another damaged file, as "accounts.json.unreadable.2" and so on (up to
// 20). A kept copy is never replaced; with all names taken save() throws FileError and changes
// nothing. Throws CodingError or platform::FileError (the no-such-file code when the container
// does not exist); a failed save leaves the previous file in place.
void save(const std::filesystem::path& container, const std::vector<AccountConfig>& accounts);

// The first stored account with this id; none when there is none or the file cannot be read.
std::optional<AccountConfig> config(const std::filesystem::path& container,
                                    const platform::Uuid& id) noexcept;

}  // namespace corvane::AccountStore
