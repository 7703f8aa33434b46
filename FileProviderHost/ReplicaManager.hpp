// The domain child's file provider manager, as the extension calls it: signals start a change
// enumeration of the replica, evictions ask the replica (which refuses while a file is open or
// holds unacknowledged changes), and the temporary folder is the domain's own, beside the
// replica so that fetched files are renamed into place.
//
// The extension is built before the file operations exist, and its housekeeping may still call
// after they are gone: until attach() and after detach(), signals are remembered for the next
// attach and evictions answer noSuchItem.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>

#include "FileProviderHost/FileOperations.hpp"
#include "Platform/FileProvider/Manager.hpp"

namespace corvane::host {

class ReplicaManager final : public fp::Manager {
  public:
    // Creates `temporaryDirectory` with mode 0700 when missing (and sets that mode when not), so
    // that the extension's temporaryDirectoryURL() is a plain answer. Throws
    // std::filesystem::filesystem_error when the folder cannot be made.
    explicit ReplicaManager(std::filesystem::path temporaryDirectory);

    void attach(FileOperations* operations);
    void detach();

    void signalEnumerator(const fp::ItemIdentifier& container,
                          fp::ErrorCompletion completion) override;
    void evictItem(const fp::ItemIdentifier& identifier, fp::ErrorCompletion completion) override;
    // The folder made at construction; changes nothing.
    std::filesystem::path temporaryDirectoryURL() override;

  private:
    // Constant after construction.
    const std::filesystem::path temporaryDirectory_;
    std::mutex mutex_;
    FileOperations* operations_ = nullptr;  // guarded by mutex_
    bool signalWaiting_ = false;            // guarded by mutex_
};

}  // namespace corvane::host
