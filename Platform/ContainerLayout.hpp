// Where everything lives in the shared container: the one place that names its folders and
// files. Both programs, the stores and the metadata database build their paths here.
//
//   <container>/                     ${XDG_DATA_HOME:-$HOME/.local/share}/<kAppGroupIdentifier>
//     Corvane/
//       accounts.json                the account list
//       settings.json                the transfer setting
//       secrets/<UUID>               fallback secret file of one account
//       Domains/<UUID>/metadata.sqlite
//       import-account.json          an account file to import at the application's start
//       force-remount                a marker: its presence asks for a remount at start
//       notifications/               one file per posted notification name
//
// <UUID> is the account's canonical upper-case UUID text, taken from a parsed Uuid only, so no
// identifier text can lead a path out of its folder.
//
// Thread safety: a value; pure path computations, no file system access.
#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/Uuid.hpp"

namespace corvane::platform {

// The application group's identifier, which names the container folder.
inline constexpr std::string_view kAppGroupIdentifier = "K2MW7QX4TB.com.pellmoorsoftware.corvane";

class ContainerLayout {
  public:
    static constexpr std::string_view corvaneFolderName = "Corvane";
    static constexpr std::string_view accountsFileName = "accounts.json";
    static constexpr std::string_view settingsFileName = "settings.json";
    static constexpr std::string_view secretsFolderName = "secrets";
    static constexpr std::string_view domainsFolderName = "Domains";
    static constexpr std::string_view metadataDatabaseName = "metadata.sqlite";
    static constexpr std::string_view importAccountFileName = "import-account.json";
    static constexpr std::string_view forceRemountMarkerName = "force-remount";
    static constexpr std::string_view notificationsFolderName = "notifications";

    // `container` is the container folder itself (see sharedContainerPath()).
    explicit ContainerLayout(std::filesystem::path container) : root_(std::move(container)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path corvaneFolder() const { return root_ / corvaneFolderName; }
    std::filesystem::path accountsFile() const { return corvaneFolder() / accountsFileName; }
    std::filesystem::path settingsFile() const { return corvaneFolder() / settingsFileName; }
    std::filesystem::path secretsFolder() const { return corvaneFolder() / secretsFolderName; }
    std::filesystem::path fallbackSecretFile(const Uuid& account) const {
        return secretsFolder() / account.string();
    }
    std::filesystem::path domainsFolder() const { return corvaneFolder() / domainsFolderName; }
    std::filesystem::path domainFolder(const Uuid& account) const {
        return domainsFolder() / account.string();
    }
    std::filesystem::path metadataDatabase(const Uuid& account) const {
        return domainFolder(account) / metadataDatabaseName;
    }
    std::filesystem::path importAccountFile() const {
        return corvaneFolder() / importAccountFileName;
    }
    std::filesystem::path forceRemountMarker() const {
        return corvaneFolder() / forceRemountMarkerName;
    }
    std::filesystem::path notificationsFolder() const {
        return corvaneFolder() / notificationsFolderName;
    }

    // The folder "Corvane", created with mode 0700 when missing (an existing one is set to
    // 0700). The container itself must exist: it is never created here, and a missing one
    // throws FileError with the no-such-file code, as a process without the container sees.
    // Other failures throw FileError (for example a file where the folder should be).
    std::filesystem::path createCorvaneFolder() const;

  private:
    std::filesystem::path root_;
};

}  // namespace corvane::platform
