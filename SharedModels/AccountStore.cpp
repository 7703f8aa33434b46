#include "SharedModels/AccountStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "Platform/ContainerLayout.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"

namespace corvane::AccountStore {
namespace {

namespace fs = std::filesystem;
using platform::FileError;

// Writes `bytes` to a new file at `path`, never replacing an existing one. Returns false when
// the file already exists.
bool createExclusively(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw platform::fileErrorFromErrno(errno, "Could not keep the unreadable accounts file",
                                           path, true);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || ::fsync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw platform::fileErrorFromErrno(err, "Could not keep the unreadable accounts file",
                                               path, true);
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    try {
        return platform::readWholeFile(a) == platform::readWholeFile(b);
    } catch (const FileError&) {
        return false;
    }
}

// How many damaged files may be kept side by side before saving is refused. Each one is a
// file the user may still want; the bound only stops an endless series of copies.
constexpr int kMaxUnreadableCopies = 20;

// Keeps a damaged accounts file before it is replaced: as "accounts.json.unreadable", or, when
// that already holds an earlier damaged file, as "accounts.json.unreadable.2" and so on. A kept
// copy is never replaced. A hard link costs nothing and fails with EEXIST when the name is
// taken; a file system without hard links gets a byte copy made with O_EXCL for the same
// reason. A copy with the same bytes (kept by an earlier save that then failed) is enough.
void keepIfUnreadable(const fs::path& accountsFile) {
    struct stat st {};
    if (::lstat(accountsFile.c_str(), &st) != 0) {
        return;  // nothing to lose
    }
    std::optional<std::string> bytes;
    try {
        bytes = platform::readWholeFile(accountsFile);
        decodeAccountList(*bytes);
        return;
    } catch (const std::exception&) {
        // unreadable: keep it below
    }
    for (int n = 1; n <= kMaxUnreadableCopies; ++n) {
        std::string name(unreadableCopyName);
        if (n > 1) {
            name += "." + std::to_string(n);
        }
        const fs::path copy = accountsFile.parent_path() / name;
        if (::link(accountsFile.c_str(), copy.c_str()) == 0) {
            return;
        }
        bool taken = errno == EEXIST;
        if (!taken) {
            if (!bytes) {
                throw FileError(platform::FileErrorCode::writeUnknown,
                                "The unreadable accounts file could not be kept.",
                                accountsFile.string());
            }
            taken = !createExclusively(copy, *bytes);
        }
        if (!taken || sameBytes(copy, accountsFile)) {
            return;
        }
    }
    throw FileError(platform::FileErrorCode::writeUnknown,
                    "The accounts file cannot be read, and too many earlier unreadable accounts "
                    "files are already kept beside it; move them away to save.",
                    accountsFile.string(), EEXIST);
}

}  // namespace

fs::path corvaneFolderURL(const fs::path& container) {
    return platform::ContainerLayout(container).createCorvaneFolder();
}

fs::path configsURL(const fs::path& container) {
    corvaneFolderURL(container);
    return platform::ContainerLayout(container).accountsFile();
}

LoadResult loadResult(const fs::path& container) noexcept {
    LoadResult result;
    fs::path path;
    try {
        path = configsURL(container);
    } catch (const std::exception&) {
        result.state = AccountFileState::unavailable;
        return result;
    }
    std::string text;
    try {
        text = platform::readWholeFile(path);
    } catch (const FileError& e) {
        result.state = e.code() == platform::FileErrorCode::noSuchFile
                           ? AccountFileState::missing
                           : AccountFileState::unreadable;
        return result;
    } catch (const std::exception&) {
        result.state = AccountFileState::unreadable;
        return result;
    }
    try {
        result.accounts = decodeAccountList(text);
        result.state = AccountFileState::ok;
    } catch (const std::exception&) {
        result.accounts.clear();
        result.state = AccountFileState::unreadable;
    }
    return result;
}

std::vector<AccountConfig> load(const fs::path& container) noexcept {
    return loadResult(container).accounts;
}

void save(const fs::path& container, const std::vector<AccountConfig>& accounts) {
    const std::string bytes = encodeAccountList(accounts);
    const fs::path path = configsURL(container);
    keepIfUnreadable(path);
    platform::writeFileAtomically(path, bytes);
}

std::optional<AccountConfig> config(const fs::path& container, const platform::Uuid& id) noexcept {
    for (AccountConfig& account : loadResult(container).accounts) {
        if (account.id == id) {
            return std::move(account);
        }
    }
    return std::nullopt;
}

}  // namespace corvane::AccountStore
