// The file operations of a mounted domain, in terms of the extension: what the FUSE front end
// calls for each request, kept free of FUSE so that it can be driven in-process.
//
// - lookup, getattr and readdir answer from the replica; the first readdir (or lookup) in a
//   folder lists it through the extension, and a readdir, or a lookup of a name it does not
//   show, lists it again once its last listing is older than the change poll's interval
//   (FolderFreshness).
// - open of a file without local contents fetches them (ContentFetcher: one fetch per item,
//   which a reader may stream; an interrupt ends the open's wait).
// - writes go to the local contents; release hands the file to the UploadQueue, which sends a
//   snapshot of it through createItem or modifyItem. Writes made while an upload runs are not
//   lost: another upload follows once the file is closed.
// - mkdir makes the folder here; the UploadQueue creates it in its turn, or earlier for a file
//   below it or an item moved into it. Until then a rename or removal of it changes the replica
//   alone, and so does a rename while its creation is on its way; a removal then waits for that
//   creation (or sends a failed one again, as it may have landed) and deletes what it made.
// - rename, unlink, rmdir and utimens of an item the extension knows wait for its answer before
//   they return, and apply the item it returns (after a conflict that may not be the asked-for
//   name).
// - A file not uploaded yet renamed over a file the extension knows becomes that file's new
//   contents, settled in the replica (FileReplacement.cpp). Any other rename onto an existing
//   name first deletes what holds that name and goes on only once the deletion was
//   acknowledged; the contents flag is only sent with a contents file.
// - A removal of a file whose first upload runs waits for that upload, whose bytes may be on
//   the server already, and then deletes what it made.
// - Change enumeration runs on the ChangeFeed's thread when requested (requestSync, from the
//   manager's signalEnumerator); its rounds are applied here. The kernel is told what changed
//   through the KernelNotifier.
// - A file unlinked (or replaced by a rename) while open keeps its bytes and attributes for its
//   open handles until the last one closes, as on a local file system; they may still truncate
//   it and set its date. Nothing written through them goes up.
// - A full disk under the replica fails what must be stored with a DatabaseError, yet a close
//   always counts, and the uploads it could not record go once a later write is stored again.
// - A remote deletion keeps files that hold local changes or are open, and the folders on their
//   way, as local items: a kept edit goes up as a creation (its folders created first), also
//   when its upload is what finds the item gone; a kept file that was only open goes at its
//   last close.
// - Eviction is refused while the file is open (nonEvictable) or holds changes the extension has
//   not acknowledged (unsyncedEdits).
//
// Errors: every operation throws FileSystemError with the errno the front end answers with.
//
// Thread safety: every member may be called from any thread, also at the same time. The
// destructor cancels uploads and the change thread and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FileProviderHost/ChangeFeed.hpp"
#include "FileProviderHost/ContentFetcher.hpp"
#include "FileProviderHost/ContentStream.hpp"
#include "FileProviderHost/FileSystemError.hpp"
#include "FileProviderHost/FolderFreshness.hpp"
#include "FileProviderHost/FolderRelister.hpp"
#include "FileProviderHost/Interruption.hpp"
#include "FileProviderHost/RemovalSettler.hpp"
#include "FileProviderHost/Replica.hpp"
#include "FileProviderHost/UploadQueue.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::host {

// Tells the kernel to forget what it cached. Also called inside a request of the front end (a
// folder listed again at a look), so it must not wait for the kernel on the caller's thread: the
// kernel may hold the folder for that request.
class KernelNotifier {
  public:
    virtual ~KernelNotifier() = default;
    virtual void invalidateInode(Inode inode) = 0;
    virtual void invalidateEntry(Inode parent, const std::string& name) = 0;
    // Drops the attributes the kernel holds of `inode` before it returns, its pages left alone:
    // safe on any thread, inside a request too.
    virtual void forgetAttributes(Inode) {}
};

struct Attributes {
    Inode inode = 0;
    bool isFolder = false;
    std::int64_t size = 0;
    platform::Date modified;
    platform::Date created;
    bool unlinked = false;  // its name is gone; its bytes stay until the last handle closes
};

struct DirectoryEntry {
    Inode inode;
    std::string name;
    bool isFolder;
    // Read with the listing, so that a listing with attributes needs no lookup per entry.
    Attributes attributes;
    // Files: where local contents would be. Their size is read from there again when the
    // listing is answered, since writes may have come after the listing was taken.
    std::filesystem::path contents;
};

class FileOperations : private ChangeFeed::Target {
  public:
    // The extension leaves fetched files in its manager's temporary folder, which must be on the
    // file system of the replica: they are renamed into place. `clock` and `sleeper` (the waits
    // before failed uploads go again) must outlive this object. `settleDelay`: how long a closed
    // file stays quiet before its upload starts (UploadQueue).
    FileOperations(std::shared_ptr<fp::ReplicatedExtension> extension,
                   std::shared_ptr<Replica> replica,
                   const platform::Clock* clock = &platform::Clock::system(),
                   platform::Sleeper* sleeper = &platform::Sleeper::real(),
                   std::chrono::milliseconds settleDelay = std::chrono::milliseconds::zero());
    ~FileOperations() override;
    FileOperations(const FileOperations&) = delete;
    FileOperations& operator=(const FileOperations&) = delete;

    // Set before the first request; may stay unset (nothing is told then). Unset, it waits for
    // a notification on its way, so that the notifier may go once it returns.
    void setKernelNotifier(KernelNotifier* notifier);
    // What folders age on (FolderFreshness); the operations' clock until set. Set before the
    // first request.
    void setFolderClock(const platform::Clock* clock);
    // For tests: `hook` runs with the name of each point below as a thread passes it, so that a
    // test can hold that thread there while another one runs. Set before the first request.
    //   "evict: decided"     eviction found the file evictable; its contents go next
    //   "snapshot: decided"  an upload chose to link or copy the contents for its snapshot
    //   "rename: read"       a rename read the item it moves
    //   "open: emptied"      an emptying open truncated the contents; it marks them here next
    //   "list: answered"     a folder's listing came; it is applied next, under the tree lock
    // and the upload queue's points (UploadQueue::setPassHook).
    void setPassHook(std::function<void(std::string_view point)> hook);

    // Stores the current anchor when none is stored, hands every item with local changes left
    // by an earlier process to an upload, and asks for the changes made while none ran.
    void start();

    Attributes lookup(Inode parent, const std::string& name);
    Attributes getattr(Inode inode);
    std::vector<DirectoryEntry> readdir(Inode folder);
    // Changes whenever a name went away or moved or the remote side changed an item; a listing
    // taken while it held another value asks currentEntry for each of its names before handing
    // out their attributes.
    std::uint64_t listingVersion() const;
    // What `name` in `folder` is now; none when nothing has that name any more.
    std::optional<DirectoryEntry> currentEntry(Inode folder, const std::string& name);

    // Opens a file: fetches its contents when there are none here (unless `truncate`, which
    // empties them). Returns the contents file to read and write: no upload's snapshot shares
    // it then, also for a reader, which must see what a later writer of the file writes.
    std::filesystem::path open(Inode inode, bool truncate, Interruption* interruption = nullptr);
    // What an open that only reads gets: the contents file, or, while their fetch still writes
    // them, the stream of that fetch.
    struct Opened {
        std::filesystem::path contents;
        std::shared_ptr<ContentStream> stream;  // none when the contents are here
    };
    // open() for a reader: a fetch whose reply announced the size the item has (the size the
    // kernel was told) answers as soon as its first attempt has begun, with its stream.
    Opened openToRead(Inode inode, Interruption* interruption = nullptr);
    // A write reached the contents file of `inode`.
    void noteWritten(Inode inode);
    // A handle closed; `wrote`: it wrote. Uploads when the file holds changes and nothing else
    // has it open.
    void release(Inode inode, bool wrote);

    // Creates and opens an empty local file; it goes up at release.
    std::pair<Attributes, std::filesystem::path> create(Inode parent, const std::string& name);
    Attributes mkdir(Inode parent, const std::string& name);
    void unlink(Inode parent, const std::string& name);
    void rmdir(Inode parent, const std::string& name);
    // `noReplace`: fail with EEXIST when the new name is taken.
    void rename(Inode parent, const std::string& name, Inode newParent, const std::string& newName,
                bool noReplace);
    Attributes setModified(Inode inode, platform::Date modified);
    Attributes truncate(Inode inode, std::int64_t size);

    // The manager's side.
    void requestSync();
    // Runs the change enumeration now, on the caller's thread.
    void syncChanges();
    // Answers null on success, else the error the extension's evictItem completes with.
    std::exception_ptr evict(const std::string& identifier);

    // Waits until no upload runs and every removal left to settle was tried; for tests and
    // shutdown. False when `limit` passed first.
    bool waitForUploads(std::chrono::milliseconds limit);

  private:
    ReplicaItem require(Inode inode);
    ReplicaItem requireChild(Inode parent, const std::string& name);
    void ensureListed(const ReplicaItem& folder);
    // Lists a listed folder again when its listing is older than one poll interval, telling
    // the kernel what changed; waits for it a moment only (FolderRelister). True when it is
    // listed now; a failure or a slow server leaves the replica's view.
    bool relistIfDue(const ReplicaItem& folder);
    // relistIfDue's listing, on the relister's thread.
    void relistNow(Inode folder);
    // Lists the folder through the extension without the tree lock and applies what came under
    // it. `notify`: tell the kernel (a first listing has nothing cached to forget).
    void listFolder(const ReplicaItem& folder, bool notify);
    Attributes attributesOf(const ReplicaItem& item);
    DirectoryEntry entryOf(const ReplicaItem& child);
    Opened openContents(Inode inode, bool truncate, Interruption* interruption, bool streamOk);
    // evict(), with what the replica throws.
    std::exception_ptr evictOrThrow(const std::string& identifier);
    // False when the extension kept the item because it changed elsewhere (deletionRejected);
    // the caller asks the change feed for its newer version once its own step is done.
    bool removeRemote(const ReplicaItem& item);
    // Removes the item from the replica; an open file keeps its bytes for its handles.
    void removeLocal(const ReplicaItem& item);
    // An open file about to lose its name keeps its bytes for its handles.
    void keepForOpenHandles(const ReplicaItem& item);
    // A rename of `source`, a file the extension does not know yet, over `target`, a file it
    // knows: settled in the replica alone (FileReplacement.cpp). `source` takes the target's
    // place and identity, and its bytes go up as the target's new contents from the version the
    // mount held, so that a newer save made elsewhere ends beside them as a conflicted copy
    // instead of being deleted. False, with nothing changed, for any other pair (the source
    // may have been created meanwhile).
    bool replaceWithLocalFile(Inode source, const ReplicaItem& target);
    // The same for a `source` the extension created already, once the deletion of the target
    // was refused because it changed elsewhere: its bytes go up as the target's, and what its
    // creation made is deleted (RemovalSettler). Fetches its bytes first when they were evicted.
    // False, with nothing changed, for any other pair; throws FileSystemError when the fetch
    // fails.
    bool replaceWithCreatedFile(Inode source, const ReplicaItem& target);
    // The replica step of both, with the source read under its upload hold.
    bool takePlaceOf(const ReplicaItem& source, const ReplicaItem& target);
    // Before a file made here is renamed: a creation of it that was sent and not acknowledged
    // is sent again and its answer applied, so that the rename moves what it may have left on
    // the server (CreationAnswers.cpp). Throws FileSystemError when that creation fails; nothing
    // is renamed then. settleLandedCreation holds the upload meanwhile, and leaves a creation on
    // its way to the holds that follow; settleHeldCreation is for a caller holding it.
    void settleLandedCreation(Inode file);
    void settleHeldCreation(Inode file);
    // The remote side deleted `item`: it goes with what is below it, except what holds local
    // changes or is open (and the folders on the way there), which a deletion never throws away.
    void removeDeleted(const ReplicaItem& item, bool notify);
    // An upload of `inode` was answered with noSuchItem: the outermost item on its path the
    // extension no longer has is treated as deleted remotely, which turns the file and the
    // folders above it into local items. True when the next upload can make progress.
    bool makeGoneItemsLocal(Inode inode, const std::optional<std::string>& sentIdentifier);
    // False only when the extension answers that it has no item `identifier`.
    bool existsRemotely(const std::string& identifier);
    // A file whose creation was answered with `item` while another file here already showed
    // that item and kept it (for its own edits or handles), and which holds nothing newer than
    // what it sent: it goes (at its last close when open), and what its name hid in its folder
    // shows (CreationAnswers.cpp).
    void dropSecondShowing(const fp::ItemProperties& item, Inode inode);
    // A file kept after a remote deletion only because it was open, closed for the last time:
    // it goes, with the kept folders that held nothing else.
    void removeClosedOrphan(const ReplicaItem& item);
    void applyAndNotify(const fp::ItemProperties& item, std::optional<Inode> localInode,
                        bool notify);
    // Logs a refused name once, and tells the kernel what an applied item changed.
    void afterApply(const fp::ItemProperties& item, const std::optional<Replica::Applied>& applied,
                    bool notify);
    void notifyEntry(Inode parent, const std::string& name);
    void notifyInode(Inode inode);
    // ChangeFeed::Target.
    void applyChanges(const std::vector<fp::ItemIdentifier>& deleted,
                      const fp::ItemList& updated) override;
    void relist(const ReplicaItem& folder) override;
    void retryUploads() override;
    // truncate or setModified of a file whose name is gone but whose handles keep it; none when
    // `inode` is not such a file.
    std::optional<Attributes> changeUnlinked(Inode inode, std::optional<std::int64_t> size,
                                             std::optional<platform::Date> modified);
    void logRefusedName(const fp::ItemProperties& item);

    // Constant after construction.
    const std::shared_ptr<fp::ReplicatedExtension> extension_;
    const std::shared_ptr<Replica> replica_;
    const platform::Clock* clock_;
    FolderFreshness freshness_;
    const platform::Logger log_{std::string(CorvaneConstants::daemonSubsystem), "FileOperations"};
    std::mutex notifierMutex_;  // held while notifier_ is told of a change
    KernelNotifier* notifier_ = nullptr;
    std::function<void(std::string_view)> passHook_;  // set before the first request

    // Serialises the application of listings and changes: both rewrite children of folders.
    // Never held while the extension is asked for a listing (FolderListing.cpp): a server that
    // hangs would hold every rename and change of the mount for the listing's time-outs.
    std::mutex treeMutex_;
    // Serialises the open-count checks of eviction with opens.
    std::mutex openMutex_;

    // Set in the constructor, reset first in the destructor.
    std::unique_ptr<UploadQueue> uploads_;
    // Set in the constructor after uploads_; stopped before it goes, and reset after.
    std::unique_ptr<RemovalSettler> removals_;

    // Files whose name went while handles had them open: their bytes, through a descriptor of
    // our own, stay until the last handle closes.
    struct Unlinked {
        Attributes attributes;
        int fd = -1;
        int openCount = 0;
    };
    std::mutex unlinkedMutex_;
    std::map<Inode, Unlinked> unlinked_;  // guarded by unlinkedMutex_

    // Open files dated through setattr since their last write: their close keeps that date, as
    // a local file system does (cp -p dates the copy before it closes it).
    std::mutex datedMutex_;
    std::set<Inode> datedSinceWrite_;  // guarded by datedMutex_

    std::mutex refusedMutex_;
    std::set<std::string> refusedNames_;  // guarded by refusedMutex_: logged once each

    // Set in the constructor after uploads_, stopped first in the destructor.
    std::unique_ptr<ChangeFeed> changes_;
    // Set in the constructor, stopped before anything else in the destructor.
    std::unique_ptr<FolderRelister> relister_;
    // Set in the constructor; stopped in the destructor before the uploads go.
    std::unique_ptr<ContentFetcher> fetcher_;
};

}  // namespace corvane::host
