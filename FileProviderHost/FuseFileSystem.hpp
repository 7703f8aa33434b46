// The FUSE 3 front end of a domain: mounts a folder, answers the kernel's requests with
// FileOperations on libfuse's worker threads, and tells the kernel what changed remotely.
//
// The folder it mounts at is readied and closed to writes underneath with MountPoint.hpp.
//
// Kernel notifications are queued and sent from a thread of their own: the kernel may hold a
// folder's lock for a request (a rename) that waits for work (an upload) that notifies about
// that folder, and a notification sent from that work would wait for the lock for ever.
//
// Thread safety: serve() runs on one thread; the stop token may be triggered from any other.
// Kernel notifications may come from any thread at any time; they are dropped when not mounted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "FileProviderHost/FileOperations.hpp"
#include "FileProviderHost/MountPoint.hpp"

struct fuse_session;

namespace corvane::host {

class FuseFileSystem final : public KernelNotifier {
  public:
    FuseFileSystem(FileOperations& operations, std::string fsName);
    ~FuseFileSystem() override;
    FuseFileSystem(const FuseFileSystem&) = delete;
    FuseFileSystem& operator=(const FuseFileSystem&) = delete;

    // Mounts at `mountPoint` (prepared first), serves until `stop` is triggered or the mount is
    // taken away, then unmounts. `onMounted` runs once the mount answers. Throws
    // std::runtime_error when the mount cannot be made.
    void serve(const std::filesystem::path& mountPoint, std::stop_token stop,
               const std::function<void()>& onMounted = {});

    void invalidateInode(Inode inode) override;
    void invalidateEntry(Inode parent, const std::string& name) override;
    // Tells the kernel at once, on the caller's thread, that the attributes it holds of `inode`
    // are stale; its cached pages stay. Safe inside a request. Nothing when not mounted.
    void forgetAttributesNow(Inode inode);
    // The same from any thread: the mount does not end meanwhile.
    void forgetAttributes(Inode inode) override;

    FileOperations& operations() { return operations_; }
    // Stopped when serving is to end: requests waiting for a download end then, or the workers
    // that answer them, and so the unmount, would wait for it.
    std::stop_token servingToken() const;

    // Open handles, so that those whose release never came (the mount went first) are closed
    // and released when serving ends. For the request handlers.
    void track(std::uint64_t handle, std::function<void()> cleanup);
    void untrack(std::uint64_t handle);

  private:
    FileOperations& operations_;
    const std::string fsName_;
    struct Notification {
        Inode inode;
        std::optional<std::string> name;  // an entry of folder `inode`; none: the inode itself
    };
    void notifyLoop(fuse_session* session, std::stop_token stop);

    std::mutex handlesMutex_;
    std::map<std::uint64_t, std::function<void()>> handles_;  // guarded by handlesMutex_

    std::atomic<fuse_session*> session_{nullptr};  // while requests are served
    mutable std::mutex mutex_;
    std::stop_source serving_;  // guarded by mutex_; a new one for each serve()
    std::condition_variable_any queued_;
    bool mounted_ = false;              // guarded by mutex_
    std::deque<Notification> pending_;  // guarded by mutex_
};

}  // namespace corvane::host
