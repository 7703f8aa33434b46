// The domain child's own record of a domain: every item the extension described (identifier,
// parent, name, type, size, dates, the item version exactly as it came), whether its contents are
// here, whether they hold local changes not yet taken by the extension and when it was last used.
// Kept in an SQLite database in the domain's state folder, with the contents files beside it
// ("contents/<inode>"). How many handles have an item open is kept in memory only: no handle
// outlives its process, and a close must count also when the disk is too full to store anything.
//
// Items are addressed by inode (the row id; the root is inode 1, as the kernel expects). An item
// made locally has no identifier until the extension acknowledged its creation.
//
// Names: a remote name that cannot be a local name is never stored (see isUsableName); two remote
// items may not share a name in one folder, the second is left out.
//
// Thread safety: every member may be called from any thread; calls run one at a time on the
// database's serialised connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Date.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/SqliteDatabase.hpp"

namespace corvane::host {

using Inode = std::uint64_t;
inline constexpr Inode kRootInode = 1;

struct ReplicaItem {
    Inode inode = 0;
    std::optional<std::string> identifier;  // none until the extension created it
    Inode parent = kRootInode;
    std::string name;
    bool isFolder = false;
    std::int64_t size = 0;
    std::optional<platform::Date> created;
    std::optional<platform::Date> modified;
    std::optional<fp::ItemVersion> version;
    // The version a change made here goes up from, when it is not `version`: the one a process
    // here last opened or read (the local bytes, kept or gone, were made from it), or, where none
    // did, the one this mount showed before listings and polls learned newer ones. A listing or
    // a poll never moves it; a fetch, or the answer to an upload, sets it to the version they
    // bring. Changes go up from it, so that the extension sees a save made elsewhere meanwhile
    // as a conflict instead of replacing it.
    std::optional<fp::ItemVersion> baseVersion;
    bool materialised = false;
    bool dirty = false;
    int openCount = 0;    // handles of this process; never stored
    bool listed = false;  // folders: enumerated through the extension at least once
    std::optional<platform::Date> lastUsed;
    bool stale = false;  // the local bytes are an older version, kept while the file is open
    // A creation of this item made here was sent and not acknowledged: its request may have
    // reached the server all the same, so the item may exist remotely. Only set without an
    // identifier; kept across restarts, so that a removal still settles it first.
    bool creationSent = false;
    // Where that creation was sent (folder and name), when recorded: a rename here since then
    // changed only the replica, and what landed is under this place.
    struct Place {
        Inode parent = 0;
        std::string name;
    };
    std::optional<Place> sentAs;

    // The version an upload of the local contents is based on.
    std::optional<fp::ItemVersion> uploadBase() const {
        return baseVersion ? baseVersion : version;
    }
};

// A removal made here of an item whose creation may have reached the server (sent and not
// acknowledged, or on its way), or of a folder holding such a removal: the item is gone here,
// and what its creation made remotely is still to be deleted. Kept in the replica until
// settled, across restarts.
struct PendingRemoval {
    std::int64_t id = 0;
    Inode inode = 0;   // the removed item's inode: the answer to its creation on its way
    Inode parent = 0;  // its folder here, which a new item of its name waits in
    std::string parentIdentifier;
    std::string name;
    bool isFolder = false;
    std::int64_t size = 0;
    std::optional<platform::Date> modified;
    // What its creation made, once the extension said: that exact item, and no other, goes.
    std::optional<std::string> identifier;
    std::optional<fp::ItemVersion> version;
};

// True when `name` can be a file name here: not empty, not "." or "..", no "/" or NUL, at most
// 255 bytes.
bool isUsableName(std::string_view name);

class Replica {
  public:
    // Opens (creating) the database and the contents folder in `folder`. Throws DatabaseError, or
    // HostError (alreadyRunning) while another Replica, in this process or another, has the
    // folder open: the two would write the same contents files.
    explicit Replica(std::filesystem::path folder);
    ~Replica();
    Replica(const Replica&) = delete;
    Replica& operator=(const Replica&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path contentsPath(Inode inode) const;

    std::optional<ReplicaItem> item(Inode inode);
    std::optional<ReplicaItem> itemByIdentifier(const std::string& identifier);
    std::optional<ReplicaItem> child(Inode parent, std::string_view name);
    std::vector<ReplicaItem> children(Inode parent);
    // Items with local changes not yet taken by the extension.
    std::vector<ReplicaItem> dirtyItems();
    std::vector<ReplicaItem> materialisedItems();
    // How many files hold changes the extension has not taken yet: lost if the replica goes.
    std::int64_t pendingFileCount();
    // The names of at most `limit` of those files, the longest waiting first.
    std::vector<std::string> pendingFileNames(std::size_t limit);

    // What applying a remote item did, for the kernel's caches.
    struct Applied {
        Inode inode = 0;
        bool inserted = false;
        bool contentsDropped = false;    // the bytes changed remotely; the local copy went
        std::optional<Inode> oldParent;  // set when it moved or was renamed
        std::optional<std::string> oldName;
    };
    // Where an applied item comes from: the remote side, or the answer to an upload of the local
    // contents (which are then based on the version it carries).
    enum class Source { remote, upload };
    // Inserts or updates the item the extension described. Refused (none, nothing stored) when
    // its name is not usable, its parent is not known here, or another item already has its
    // name in that folder, except a remote folder named as a folder made here and not created
    // yet: that one takes it over (and is to be listed again), unless a removal of that name
    // made here is not settled yet. A remote item a removal made here waits to delete is
    // refused too. A changed content version drops local contents that hold no local changes
    // and are not open; the item keeps the version it had as its base (see
    // ReplicaItem::baseVersion) unless the item answers an upload. `localInode` ties the answer
    // to a creation to the row made locally.
    std::optional<Applied> apply(const fp::ItemProperties& item,
                                 std::optional<Inode> localInode = std::nullopt,
                                 Source source = Source::remote);
    // apply() for each item, in order, in one transaction: a listing of thousands of items costs
    // one commit. One answer per item.
    std::vector<std::optional<Applied>> applyAll(const std::vector<fp::ItemProperties>& items);

    // A new local item without identifier; none when the name is taken. It is dirty from the
    // start, so that it goes up even when nothing more can be stored: a file's upload or a
    // folder's creation is pending.
    std::optional<Inode> insertLocal(Inode parent, const std::string& name, bool isFolder,
                                     platform::Date now);
    // Removes the item, its descendants and their contents files.
    void removeTree(Inode inode);
    // What the remote side deleted: removes the item and its descendants, except those that hold
    // local changes, have open handles or were never created remotely, and the folders on the
    // way to them, which keep a place for them. What is kept no longer exists remotely: it
    // becomes a local item again (no identifier, no version), which an upload creates anew.
    // Returns the items removed.
    std::vector<ReplicaItem> removeTreeKeepingLocalWork(Inode inode);
    // Removes a folder that was never created remotely (or is no longer), holds nothing and
    // waits for no creation of its own (one made here is kept); false, with nothing changed,
    // for any other item.
    bool removeEmptyLocalFolder(Inode inode);
    void rename(Inode inode, Inode newParent, const std::string& newName);
    // A file made here (`source`, unless a creation of it waits for its answer) takes the place
    // of the file `target` the extension knows, in one step: its folder, name, identifier and
    // version, and the base an upload of its contents goes from. `target` goes with its contents
    // file; `source` keeps its own contents and is dirty, so that they go up as the target's new
    // contents. When the extension created `source` already, the same step records a removal
    // (pendingRemovals, under the inode of `target`, which nothing here has any more) of what that
    // creation made, at the version this mount made or read: the bytes go up again under the
    // target's name, and nowhere else. False, with nothing changed, for any other pair.
    bool replaceWithLocal(Inode source, Inode target);
    // rename() of an item the extension does not know; false, with nothing changed, once it has
    // an identifier (a remote folder of its name may have taken it over meanwhile).
    bool renameLocal(Inode inode, Inode newParent, const std::string& newName);
    // Gives an item made here the identifier and version of the remote item its creation made,
    // keeping its local name and folder (renamed or moved here while the creation was on its
    // way). False, with nothing changed, when it has an identifier already.
    bool acknowledgeCreation(Inode inode, const fp::ItemProperties& created);

    // Records a removal of `item` (a file or an empty folder) whose remote side is settled
    // later, with the contents of a file not created yet kept at removalContentsPath(id); the
    // caller then removes the item. `parentIdentifier`: the folder its creation was sent into.
    // Returns the record's id.
    // Throws DatabaseError or std::filesystem::filesystem_error (nothing recorded then).
    std::int64_t recordRemoval(const ReplicaItem& item, const std::string& parentIdentifier);
    std::vector<PendingRemoval> pendingRemovals();
    // The removal waiting for the answer to a creation of `inode`; none when there is none.
    std::optional<PendingRemoval> pendingRemovalOf(Inode inode);
    // True while a removal of an item in `folder` is not settled.
    bool removalPendingIn(Inode folder);
    // True while a removal of an item named `name` in `parent` is not settled: a new item of
    // that name must not be created before it, or the settlement could take it for the old one.
    bool removalPendingAt(Inode parent, std::string_view name);
    // What the removed item's creation made (its answer came, or it was sent again).
    void recordRemovalCreated(std::int64_t id, const fp::ItemProperties& created);
    // Forgets a settled removal and its kept contents.
    void dropRemoval(std::int64_t id);
    std::filesystem::path removalContentsPath(std::int64_t id) const;

    // Keeps the base version: contents emptied here or evicted change nothing of what a change
    // made here goes up from.
    void setMaterialised(Inode inode, bool materialised);
    // Fetched contents of `fetched` took the place of none: materialised, and changes go up from
    // that version from now on. Where the item has learned another version meanwhile, that one
    // stays unread here: `fetched` is kept as the base. None (a fetch that named no version):
    // the item's version.
    void setFetched(Inode inode, const std::optional<fp::ItemVersion>& fetched);
    void setDirty(Inode inode, bool dirty);
    // Recorded before a creation is sent; getting an identifier, or losing it to a remote
    // deletion, clears it.
    void setCreationSent(Inode inode, bool sent);
    // setCreationSent(inode, true), with the folder and name the creation is sent under.
    void recordCreationSent(Inode inode, Inode parent, const std::string& name);
    // The local bytes are an older version than the item's; they go at the file's last close.
    void setStale(Inode inode);
    void setSize(Inode inode, std::int64_t size);
    void setModified(Inode inode, platform::Date modified);
    void setListed(Inode inode, bool listed);
    void setLastUsed(Inode inode, platform::Date when);
    // Returns the new count. Touches memory only, so it never fails.
    int addOpen(Inode inode, int delta);

    // Called after a write was stored that followed one that failed (a full disk): what could not
    // be stored then may be stored now. Runs on the writing thread, which may hold locks of its
    // own: the handler only hands the news on. An empty handler (the default) ends the calls.
    void setWritableAgainHandler(std::function<void()> handler);

    // Grows, after the change is stored, with every change to what a listing shows other than
    // local writes to contents: a removal, a rename, a known item applied again from remote
    // (moved, new bytes, new dates). What was read while it held one value may be stale once
    // it holds another.
    std::uint64_t listingVersion() const { return listingVersion_; }

    std::optional<fp::SyncAnchor> anchor();
    void setAnchor(const std::optional<fp::SyncAnchor>& anchor);

    // Where in which bucket the items came from (ReplicaLocation.hpp); none until recorded.
    std::optional<std::string> bucketLocation();
    void setBucketLocation(const std::string& location);

  private:
    // db_->write, noting failures for the writable-again handler.
    template <class Work>
    auto write(Work&& work);
    // recordRemoval() inside a write of the caller's.
    std::int64_t recordRemovalIn(platform::SqliteConnection& c, const ReplicaItem& item,
                                 const std::string& parentIdentifier);
    // `item` with its open count filled in.
    std::optional<ReplicaItem> withOpenCount(std::optional<ReplicaItem> item);
    std::vector<ReplicaItem> withOpenCount(std::vector<ReplicaItem> items);
    int openCountOf(Inode inode);

    const std::filesystem::path folder_;
    int lockFd_ = -1;  // holds the folder's lock for as long as this object lives
    std::unique_ptr<platform::SqliteDatabase> db_;
    std::atomic<std::uint64_t> listingVersion_{0};

    std::mutex countsMutex_;                // never held while waiting for the database
    std::map<Inode, int> openCounts_;       // guarded by countsMutex_; no entry: not open
    std::atomic<bool> writeFailed_{false};  // a write failed and none succeeded since
    std::mutex handlerMutex_;               // held while the handler runs
    std::function<void()> writableAgain_;   // guarded by handlerMutex_
};

}  // namespace corvane::host
