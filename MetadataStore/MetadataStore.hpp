// One account's metadata database: the item tree that mirrors the bucket, the change journal
// behind sync anchors, the remote operations in progress, the transfer rows and a few stats.
//
// The extension and the application may open the same file at the same time from two
// processes: the file is in WAL mode and a writer waits up to 5 s for the other's write.
// Every operation is one read unit (one snapshot) or one write transaction (atomic); a failed
// write leaves nothing behind. Failures throw DatabaseError (with SQLite's extended code, which
// callers match for busy and locked) or one of its kinds from StoreErrors.hpp: DecodingError for
// a row that cannot be read, RecordNotFoundError for a missing row, ExpiredAnchorError from
// changes(). Nothing here logs.
//
// Thread safety: one instance may be shared by any number of threads (hold it in a
// std::shared_ptr); calls run one at a time on its one connection, in the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MetadataStore/ChangeSet.hpp"
#include "MetadataStore/ItemRecord.hpp"
#include "MetadataStore/PendingOp.hpp"
#include "MetadataStore/StoreErrors.hpp"
#include "MetadataStore/TransferRecord.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Date.hpp"
#include "Platform/SqliteDatabase.hpp"
#include "Platform/Uuid.hpp"

namespace corvane {

class MetadataStore {
  public:
    // Opens or creates the database file at `databasePath`: creates the folder that holds it
    // (FileError on failure, before any file is touched), opens the file with WAL and a 5 s busy
    // timeout, and applies the migrations not yet recorded (DatabaseError on failure; the file
    // then keeps the migrations before the failing one). `clock` supplies "now" for stored
    // stamps and must outlive the store.
    explicit MetadataStore(const std::filesystem::path& databasePath,
                           const platform::Clock& clock = platform::Clock::system());

    MetadataStore(const MetadataStore&) = delete;
    MetadataStore& operator=(const MetadataStore&) = delete;

    // "<container>/Corvane/Domains/<UUID>/metadata.sqlite" for the shared container's folder
    // `container`. Built from a parsed UUID only, so no identifier text can lead the path out of
    // the Domains folder.
    static std::filesystem::path databasePath(const std::filesystem::path& container,
                                              const platform::Uuid& domain);

    // ---- Item tree and change journal ----

    std::optional<ItemRecord> itemById(std::string_view id);
    std::optional<ItemRecord> itemByKey(std::string_view s3Key);
    // A row with exactly this parent and name; the first one the database returns.
    std::optional<ItemRecord> itemByName(std::string_view parentId, std::string_view filename);
    // Ascending by filename in byte order ("B.txt" before "a.txt").
    std::vector<ItemRecord> children(std::string_view parentId);
    // The largest journal seq, 0 for an empty journal.
    std::int64_t currentAnchor();
    // Folders whose lastEnumerated is at or after `since`, most recently listed first.
    std::vector<ItemRecord> enumeratedFolders(platform::Date since, std::int64_t limit);
    // Rows with an access stamp, most recently accessed first.
    std::vector<ItemRecord> recentlyAccessedItems(std::int64_t limit);

    // Folds the complete listing of one folder ("ROOT" for the top) into the tree, journalling
    // every insert, change and removal. An entry whose key gives no name is skipped. A row whose
    // etag, size, folder flag and name match its entry is left as it is (the listing's date is
    // not compared); a row that differs takes the entry's values, and a new etag also brings a
    // new content version and the entry's date; an entry without a row gets a new row with a
    // fresh id; rows missing from the listing are removed with everything below them. With
    // `stampEnumerated` and a parent other than "ROOT", the parent row's lastEnumerated becomes
    // now (not journalled). Returns the new and changed rows in listing order, the removed ids
    // and the current anchor.
    //
    // `listingAnchor` is currentAnchor() as read before the first request of the listing. A
    // listing is a snapshot older than the local writes made while it was fetched; rows changed
    // after that anchor (seq > listingAnchor) are left alone, neither overwritten nor removed,
    // so a local create, move or upload is never undone by a stale listing. The journal does not
    // keep old keys, so a key that such a listing still names after a local move or delete gets
    // a new row, which the next listing removes again. Without the anchor every row of the
    // folder is taken as the listing says.
    //
    // A listing of a folder whose row is gone, or was changed after `listingAnchor` (moved by
    // itself or with a folder above it), writes nothing and returns no changes and the current
    // anchor: its entries belong to a folder that no longer stands where the listing saw it.
    //
    // Two entries with the same key, or a key owned by a row of another folder, fail on the
    // unique key and change nothing.
    ChangeSet reconcileDirectory(std::string_view parentId, const std::vector<RemoteEntry>& entries,
                                 bool stampEnumerated,
                                 std::optional<std::int64_t> listingAnchor = std::nullopt);

    // Display name of a key: its last non-empty "/"-separated component; "" when there is none, or
    // when it is "." or "..", or holds a NUL character. Never contains "/".
    static std::string filenameForKey(std::string_view s3Key);

    // Removes `record` and, for a folder, every row below it, descendants first; journals each
    // removal and appends each id to `deletedIds`. Runs inside the caller's write transaction.
    // Each row is taken once and the walk keeps no stack frame per level, so a parent cycle
    // ends it; a row already gone is neither journalled nor listed.
    static void deleteSubtree(platform::SqliteConnection& db, const ItemRecord& record,
                              std::vector<std::string>& deletedIds);

    // The changes after `since`: at most `limit` journal rows in ascending seq, one entry per
    // item in the state of its latest row read (rows that vanished since are left out). The
    // anchor is the largest seq read, or `since` when none was read.
    // Throws ExpiredAnchorError when the journal no longer holds every change after `since`
    // (pruned), or `since` is beyond the current anchor: the caller must start over.
    ChangeSet changes(std::int64_t since, std::int64_t limit);

    // ---- Item mutations (each one write transaction; journal first, seq = the journal's) ----

    // Inserts a new row for `s3Key`, or, when the key has a row, gives that row a fresh content
    // version and the new etag, size and date (its parent, name and folder flag stay). A folder's
    // row gets lastEnumerated = now (not journalled), as a listing would give it.
    ItemRecord createLocalItem(std::string_view parentId, std::string_view filename,
                               std::string_view s3Key, std::string_view etag, std::int64_t size,
                               std::optional<platform::Date> lastModified, bool isFolder);
    // The four below throw RecordNotFoundError ("no item <id>") when the row is missing.
    ItemRecord applyUpload(std::string_view itemId, std::string_view etag, std::int64_t size,
                           std::optional<platform::Date> lastModified);
    ItemRecord applyRemoteChange(std::string_view itemId, std::string_view etag, std::int64_t size,
                                 std::optional<platform::Date> lastModified);
    ItemRecord applyModificationDate(std::string_view itemId, platform::Date lastModified,
                                     std::optional<std::string> etag);
    // For a folder, every other row whose key begins with the old key (byte-exact) gets the new
    // key in its place, each with its own journal row. A move whose new parent is the item or
    // lies below it throws DatabaseError and changes nothing. `copies`, by old key: the ETag each
    // object of a folder move had and the one its copy got; a row that still describes the
    // object it was copied from takes the copy's ETag (its content version stays: same bytes).
    // `listedSince`, the anchor read before the move's first copy: a row written after it at a
    // new key (a listing that saw the copy there before the move was recorded) gives way to the
    // moving row, which keeps its identifier; rows listed below a folder row that gave way move
    // under the folder that took its key. Any other row at a new key fails the move on the
    // unique key, changing nothing.
    struct CopiedObject {
        std::string etag;
        std::string copyEtag;
    };
    ItemRecord applyMove(std::string_view itemId, std::string_view newParentId,
                         std::string_view newFilename, std::string_view newKey,
                         std::optional<std::string> newEtag,
                         const std::map<std::string, CopiedObject>& copies = {},
                         std::optional<std::int64_t> listedSince = std::nullopt);
    // The removed ids, descendants first; empty when the row is missing.
    std::vector<std::string> applyDelete(std::string_view itemId);
    // Stamps lastAccessed = now; not journalled. A missing row is no error.
    void touchAccess(std::string_view itemId);
    // ---- Transfers and stats ----

    // Stores a copy of `record` with updatedAt = now, replacing the row with its id or adding one.
    void upsertTransfer(const TransferRecord& record);
    // Only while the row is active.
    void updateTransferProgress(std::string_view id, std::int64_t bytesDone);
    // "failed" when an error text is given (also ""), else "done"; whatever the row's state.
    void finishTransfer(std::string_view id, std::int64_t bytesDone,
                        std::optional<std::string> error);
    // The rows to display: of the 200 newest, active rows older than `staleAfter` seconds show
    // as failed "Interrupted"; one row per file name (canonically equivalent names are one);
    // done rows within `showDoneFor` and failed rows within `showFailedFor` seconds of `now`;
    // active first, then newest first; at most `limit`.
    std::vector<TransferRecord> recentTransfers(std::size_t limit, double staleAfter,
                                                double showDoneFor, double showFailedFor,
                                                platform::Date now);
    void clearFinishedTransfers();
    // Removes the rows still marked active: a starting reporter calls it, as no transfer of an
    // earlier process runs any more. A file that still waits goes up again under a row of its
    // own; one deleted meanwhile would otherwise show as interrupted for an hour.
    void dropUnfinishedTransfers();
    // Removes the row with this id, whatever its state; a missing row is no error.
    void removeTransfer(std::string_view id);
    // Journal rows that both programs' pruning keeps; far more than a system falls behind.
    static constexpr std::int64_t kKeptJournalRows = 100'000;
    // Removes finished transfer rows a day old and active ones an hour old (by SQLite's own
    // clock), then change-journal rows more than `keepJournalRows` below the newest seq.
    void pruneTransfersAndJournal(std::int64_t keepJournalRows);
    void setStat(std::string_view key, std::string_view value);
    std::optional<std::string> stat(std::string_view key);

    // ---- Pending operations ----

    // Returns `op` with the new row's id.
    PendingOp addPendingOp(const PendingOp& op);
    void setPendingOpUploadId(std::int64_t id, std::string_view uploadId);
    // Records the version a move goes on with when its source changed after the row was made.
    void setPendingOpSourceEtag(std::int64_t id, std::string_view etag);
    void removePendingOp(std::int64_t id);
    // Oldest first. A row of an unknown type throws DecodingError: no row is skipped.
    std::vector<PendingOp> allPendingOps();

    // ---- Another bucket ----

    // Forgets every item, the journal, the pending operations and the transfer rows, in one
    // transaction, for a domain that now lists another bucket: nothing of the old one may be
    // shown or carried on. Stats stay (the sweeper measures the cache again).
    void forgetBucketContents();

  private:
    void migrate();
    std::string nowText() const;

    // Constant after construction.
    const platform::Clock& clock_;
    platform::SqliteDatabase db_;
};

}  // namespace corvane
