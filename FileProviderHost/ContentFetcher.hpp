// How a file's contents come to the replica: one fetch through the extension per item, shared by
// every open that waits for it, taken over into the item's contents file when it ends. A reader's
// open may take the file the fetch is still writing (ContentStream) instead of waiting for it.
//
// What a fetch brings applies only while the replica still holds the version, name and folder it
// was asked for: a fetch that ends after the poll or a listing took in a newer version, or after
// a rename here, keeps its bytes only when they are the version the replica holds now. An open
// that comes after the replica moved on fetches the version it holds; the older fetch goes on for
// the readers it has.
//
// An interrupt ends only its caller's wait. Once an open started a download, it goes on to its
// end, also after its readers closed: a file read in part is not fetched again at the next open.
// It is cancelled only when every reader waiting for it was interrupted (Ctrl-C) before any
// closed otherwise, or when nobody reads the version it brings any more.
//
// Thread safety: every member may be called from any thread. The destructor (or stop()) cancels
// the fetches under way and waits for their answers.
#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "FileProviderHost/ContentStream.hpp"
#include "FileProviderHost/Interruption.hpp"
#include "FileProviderHost/Replica.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"

namespace corvane::host {

class ContentFetcher {
  public:
    struct Callbacks {
        // Applies the item a fetch's answer describes to the replica (no kernel notice).
        std::function<void(const fp::ItemProperties& item, Inode inode)> applyFetched;
        // Drops the attributes the kernel holds of `inode`: a fetch changed its size or date.
        std::function<void(Inode inode)> forgetAttributes;
        // Runs `work` under the lock that serialises listings, the poll's changes and renames.
        std::function<void(const std::function<void()>& work)> underTree;
    };

    ContentFetcher(std::shared_ptr<fp::ReplicatedExtension> extension,
                   std::shared_ptr<Replica> replica, Callbacks callbacks);
    ~ContentFetcher();
    ContentFetcher(const ContentFetcher&) = delete;
    ContentFetcher& operator=(const ContentFetcher&) = delete;

    // Cancels every fetch under way and waits (a bounded time) for their answers, which use the
    // callbacks. Nothing may be fetched afterwards.
    void stop();

    // Fetches the contents of `item` unless they are here. Returns none once they are here; with
    // `streamOk`, a fetch whose reply has begun with the item's size answers with its stream
    // instead (which then holds the caller's share of the fetch). Throws FileSystemError.
    std::shared_ptr<ContentStream> ensure(const ReplicaItem& item, Interruption* interruption,
                                          bool streamOk = false);
    // For a reader's open of a file whose bytes here are an older version, kept for the handles
    // that have them open (stale): fetches the version the replica holds into a file of its own
    // and answers with its stream, so that the open never reads the older bytes. Returns none
    // when the file here is the replica's version (again). Throws FileSystemError.
    std::shared_ptr<ContentStream> streamOverStale(const ReplicaItem& item,
                                                   Interruption* interruption);

    // Runs `change` (which empties or cuts the contents file of an item here) under the lock a
    // fetch's end takes: a fetch ending later keeps its older bytes out of that file.
    void changeContents(const std::function<void()>& change);

  private:
    struct Fetch;
    // ensure(), or with `overStale` streamOverStale().
    std::shared_ptr<ContentStream> obtain(const ReplicaItem& item, Interruption* interruption,
                                          bool streamOk, bool overStale);
    // The file `fetch` is writing when an open may read it as it grows. Under mutex_.
    std::shared_ptr<platform::PartialFile> streamableContents(const Fetch& fetch, Inode inode);
    // A stream of `fetch` from `file`, holding one waiter's share of the fetch.
    std::shared_ptr<ContentStream> streamOf(const std::shared_ptr<Fetch>& fetch,
                                            std::shared_ptr<fp::Progress> progress,
                                            std::shared_ptr<platform::PartialFile> file);
    // Moves `fetch` out of the fetches new opens join: the replica no longer holds the version
    // it brings. Returns its progress when nobody reads it any more, to be cancelled. Under
    // mutex_.
    std::shared_ptr<fp::Progress> setAside(const std::shared_ptr<Fetch>& fetch);
    // Ends `fetch` (called once, with the extension's answer).
    void finish(Inode inode, const std::shared_ptr<Fetch>& fetch,
                std::optional<std::filesystem::path> contents,
                std::shared_ptr<const fp::Item> fetched, std::exception_ptr error);
    // Takes the fetched file over and applies the item the fetch describes; false, with the file
    // thrown away, when the replica moved on to another version meanwhile. Under the tree lock.
    bool takeOver(Inode inode, Fetch& fetch, const std::filesystem::path& contents,
                  std::shared_ptr<const fp::Item> fetched);

    // Constant after construction.
    const std::shared_ptr<fp::ReplicatedExtension> extension_;
    const std::shared_ptr<Replica> replica_;
    const Callbacks callbacks_;

    // The fetches under way, by inode: an item is either materialised or has at most one here.
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<Inode, std::shared_ptr<Fetch>> fetches_;  // guarded by mutex_
    // Fetches set aside (setAside) that still run for their readers.
    std::set<std::shared_ptr<Fetch>> outdated_;  // guarded by mutex_
};

}  // namespace corvane::host
