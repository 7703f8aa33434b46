// The domain's real ItemWriter: every creation, modification, move, deletion and date write the
// system asks for, carried out in the bucket and then recorded in the metadata database.
//
// Multi-step remote changes (uploads, file and folder moves, deletions) keep a pending operation
// in the database from before their first request until the database holds the result, so an
// operation cut short by the end of the process is settled at the next start.
//
// Serialisation: work is serialised per object key. A creation holds its key, a deletion the
// item's key, and a modification the item's key together with the key a rename or move aims at.
// A folder's move or deletion holds its keys as folders, so work inside the folder waits for it
// and it waits for work already queued inside. Requests on one item also hold the keys that
// earlier requests on that item still hold (the item may stand there once they end). Each
// request checks under its hold that the keys it reads and writes are the ones held; when a move
// changed them meanwhile, it takes the new keys and runs then.
//
// Start-up: the constructor reads the pending operations left by an earlier process, before the
// extension answers anything; recoverPendingOps() settles exactly those, and until each is
// settled, writes on its keys (or on keys inside a folder it names) wait for it, and so do the
// listings, polls and downloads that would see it half done (awaitSettled). A folder move it
// could not finish is then named by unfinishedFolderMoves() until the process ends.
//
// Thread safety: every member may be called from any thread, several requests at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneProvider/ItemWriter.hpp"
#include "CorvaneProvider/LandingChecks.hpp"
#include "CorvaneProvider/OwnWriteMemory.hpp"
#include "CorvaneProvider/ProviderItem.hpp"
#include "CorvaneProvider/WriterParts.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Clock.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3ListingPages.hpp"
#include "S3Client/S3Uploader.hpp"
#include "SharedModels/KeyedSerializer.hpp"

namespace corvane {

class S3ItemWriter final : public ItemWriter {
  public:
    static constexpr std::int64_t multipartThreshold = 16 * 1024 * 1024;
    static constexpr std::int64_t partSize = 16 * 1024 * 1024;
    static constexpr std::int64_t uploadConcurrency = 4;
    static constexpr int storeWriteAttempts = 6;
    static constexpr std::int64_t singleCopyLimit = 5'368'709'120;
    static constexpr std::int64_t copyPartSize = 1'073'741'824;
    // The most numbered names tried for one conflicted copy.
    static constexpr int conflictNameAttempts = 100;

    // What tests replace; production leaves the defaults.
    struct Seams {
        platform::Sleeper* sleeper = &platform::Sleeper::real();
        const platform::Clock* clock = &platform::Clock::system();
        std::int64_t multipartThreshold = S3ItemWriter::multipartThreshold;
        std::int64_t partSize = S3ItemWriter::partSize;
        // Called at named points of an operation ("moveCopied", "folderCopied", "prefixDeleted",
        // "uploadIdRecorded", "settling" before recovery settles an operation, "creationLooked",
        // "saveLooked" and "deletionLooked" after a creation, a save of new contents or a file's
        // deletion looked at the object at its key, "moveTargetLooked" and "folderTargetLooked"
        // after a move looked at its new name, "moveSourceLooked" after a file move found its
        // old key still holding what it copied, "conflictCopyLooked" after a conflicted copy
        // found its name free, "folderObjectCopied" after a folder move copied one object and
        // before it deletes it, "landingChecked" once a second look after a write landed
        // ended), so a test can hold an operation there.
        // Empty: nothing.
        std::function<void(const std::string& point, const std::string& key)> checkpoint;
        // The listing bounds of the domain. A folder move or deletion takes only their page
        // size: it keeps no page, and must go on to the end (S3ListingBounds::walk).
        S3ListingBounds listingBounds;
        // What a conflicted copy's name carries besides the time, so that two mounts making a
        // copy of one file in the same second never choose one name. Empty: six random
        // hexadecimal digits, chosen when the writer is built.
        std::string conflictMark;
        // How long after a creation or save landed its key is looked at again, and what waits
        // for it (LandingChecks); zero: never.
        std::chrono::milliseconds landingCheckDelay{2000};
        platform::Sleeper* landingSleeper = &platform::Sleeper::real();
    };

    // Reads the pending operations to settle; a failed read is logged and leaves nothing to
    // settle (the rows stay for the next start).
    S3ItemWriter(const WriterParts& parts, Seams seams);
    explicit S3ItemWriter(const WriterParts& parts) : S3ItemWriter(parts, Seams{}) {}

    std::shared_ptr<const fp::Item> createItem(std::shared_ptr<const fp::Item> itemTemplate,
                                               fp::ItemFields fields,
                                               const std::optional<std::filesystem::path>& contents,
                                               fp::CreateItemOptions options,
                                               std::shared_ptr<fp::Progress> progress,
                                               std::stop_token stop,
                                               const platform::CommitGate* gate = nullptr) override;
    ModifyOutcome modifyItem(std::shared_ptr<const fp::Item> item,
                             const fp::ItemVersion& baseVersion, fp::ItemFields changedFields,
                             const std::optional<std::filesystem::path>& contents,
                             std::shared_ptr<fp::Progress> progress, std::stop_token stop,
                             const platform::CommitGate* gate = nullptr) override;
    void deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                    fp::DeleteItemOptions options, std::stop_token stop) override;
    bool recoverPendingOps(std::stop_token stop) override;
    void awaitSettled(const std::string& key, std::stop_token stop) override;
    std::vector<UnfinishedMove> unfinishedFolderMoves() const override;

    // The name of the conflicted copy of `filename` made at `date` (local time) by the writer
    // whose mark is `mark` (none when empty); `number` above 1 is added inside the tag when
    // the plain name is taken.
    static std::string conflictFilename(const std::string& filename, platform::Date date,
                                        const std::string& mark, int number = 1);
    // This writer's mark in the names of its conflicted copies.
    const std::string& conflictMark() const { return conflictMark_; }
    // Throws the invalid-file-name error for "", ".", ".." and names holding "/".
    static std::string validated(const std::string& filename);
    // The item's own date, else the contents file's modification time, else none.
    static std::optional<platform::Date> modificationDate(
        const fp::Item& item, const std::optional<std::filesystem::path>& contents);

    // Runs waiting or running on the key serializer; lets a test see that a request queued.
    std::size_t runsInFlight() const { return serializer_.runsInFlight(); }
    // Requests (writes and readers) waiting for recovery to settle one of their keys.
    std::size_t waitingForRecovery() const;

  private:
    struct Target {
        std::string parentId;
        std::string prefix;
    };

    Target parentContext(const fp::ItemIdentifier& parent);
    std::shared_ptr<const fp::Item> createItemSerialized(
        const fp::Item& itemTemplate, const std::optional<std::filesystem::path>& contents,
        fp::CreateItemOptions options, const std::shared_ptr<fp::Progress>& progress,
        const std::string& filename, const Target& target, bool isFolder, std::stop_token stop,
        const platform::CommitGate* gate);
    // A file that goes up in parts, sent up to its completion before its request's gate
    // opened. Its pending operation (with the upload ID) and its transfer are upload()'s once
    // it takes it; until then the multipart upload is aborted when the request ends.
    struct EarlyUpload {
        S3Uploader::Staged staged;
        std::int64_t opId = -1;
        std::optional<std::string> transferId;
        bool taken = false;  // by upload(), which completes or aborts it
    };
    // Waits for `gate` (none: nothing to wait for); an abandoned one ends the request with
    // platform::CancellationError. Before that, `contents` that go up in parts are sent to `key`
    // (dated `modificationDate`, for the row `existing` or a new one): the completion alone is
    // left, which upload() to that key does.
    std::optional<EarlyUpload> passGate(const platform::CommitGate* gate,
                                        const std::optional<std::filesystem::path>& contents,
                                        const std::string& key, const std::string& filename,
                                        std::optional<platform::Date> modificationDate,
                                        const std::shared_ptr<fp::Progress>& progress,
                                        const std::optional<ItemRecord>& existing,
                                        std::stop_token stop);
    // Aborts an early upload nobody took; its pending operation stays for recovery when the
    // abort failed.
    void dropEarly(EarlyUpload& early) noexcept;
    // Uploads `contents` to `key` under `condition` and records it. A write refused on its
    // condition (412, or 404 for If-Match on a key gone meanwhile) fails like any other; with
    // `callerSettlesRefusal` its transfer is withdrawn rather than failed, as the caller then
    // decides again and only what still fails may ask for attention.
    std::shared_ptr<ProviderItem> upload(const std::optional<std::filesystem::path>& contents,
                                         const std::string& key, const std::string& parentId,
                                         const std::string& filename,
                                         std::optional<platform::Date> modificationDate,
                                         const std::shared_ptr<fp::Progress>& progress,
                                         const std::optional<ItemRecord>& existing,
                                         std::stop_token stop, const WriteCondition& condition = {},
                                         bool callerSettlesRefusal = false,
                                         EarlyUpload* early = nullptr);
    // Creates a file only where no object stands: one found there (looked at first, and refused
    // by the service where it checks) stays, and the new bytes become a conflicted copy beside
    // it, unless they are the very bytes found (a creation that landed before its answer was
    // lost), which the new row then describes.
    std::shared_ptr<const fp::Item> createFile(const std::optional<std::filesystem::path>& contents,
                                               const std::string& key, const Target& target,
                                               const std::string& filename,
                                               std::optional<platform::Date> modificationDate,
                                               const std::shared_ptr<fp::Progress>& progress,
                                               std::stop_token stop,
                                               const platform::CommitGate* gate);
    // Whether a creation of `contents` may skip its look: the server is known to refuse a
    // single PUT with If-None-Match: * onto a taken name (learnt once, by a probe, on the
    // first creation that asks).
    bool creationIsChecked(const std::optional<std::filesystem::path>& contents,
                           std::stop_token stop);
    // Looks at the key of `landed` again a short time from now (LandingChecks): when another
    // writer's object replaced it unseen, `contents` goes beside it as a conflicted copy.
    void checkLandingLater(const ItemRecord& landed,
                           const std::optional<std::filesystem::path>& contents);
    void keepIfReplacedUnseen(const ItemRecord& landed, const std::string& prefix,
                              platform::Date landedAt, const std::filesystem::path& bytes,
                              std::stop_token stop);
    // The key of that probe: inside the account's prefix, and never shown by a mount.
    std::string conditionProbeKey() const;
    // The object at `key`; none when there is none.
    std::optional<S3ObjectInfo> objectAt(const std::string& key, std::stop_token stop);
    // Uploads `contents` beside `filename` in the folder (`parentId`, `keyPrefix`) under the
    // first free conflicted-copy name; returns the copy's item.
    std::shared_ptr<ProviderItem> writeConflictedCopy(
        const std::string& parentId, const std::string& keyPrefix, const std::string& filename,
        const std::optional<std::filesystem::path>& contents,
        const std::shared_ptr<fp::Progress>& progress, std::stop_token stop);

    ModifyOutcome modifyItemSerialized(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                       fp::ItemFields changedFields,
                                       const std::optional<std::filesystem::path>& contents,
                                       const std::shared_ptr<fp::Progress>& progress,
                                       std::stop_token stop, const platform::CommitGate* gate);
    // What a save's look at the item's key found.
    struct SaveLook {
        bool looked = false;                 // false: no base version, nothing was read
        std::optional<S3ObjectInfo> remote;  // none: no object there
        bool ownBytes = false;               // it holds exactly the contents being saved
    };
    // The most times a save decides again after the service refused its write.
    static constexpr int savePasses = 4;
    // New contents of a file: the conflict decision, then the write under the condition that the
    // object is still what the decision looked at. A refused write means another writer's
    // change landed meanwhile; the decision is then made again from what is there now.
    ModifyOutcome saveContents(const fp::Item& item, const ItemRecord& row,
                               const fp::ItemVersion& baseVersion, bool renames,
                               const std::filesystem::path& contents,
                               const std::shared_ptr<fp::Progress>& progress, std::stop_token stop,
                               const platform::CommitGate* gate);
    // Fills `look`; returns the conflicted outcome, or none when the save may go ahead.
    std::optional<ModifyOutcome> resolveConflict(
        const ItemRecord& record, const fp::ItemVersion& baseVersion,
        const std::optional<std::filesystem::path>& contents,
        const std::shared_ptr<fp::Progress>& progress, SaveLook& look, std::stop_token stop);
    // Records `remote`, found holding the save's very bytes, as the save's upload.
    std::shared_ptr<ProviderItem> takeLandedSave(const ItemRecord& row, const S3ObjectInfo& remote,
                                                 std::optional<platform::Date> date,
                                                 std::stop_token stop);
    // Whether `object` holds exactly `contents` (none: no bytes), as this writer's upload of
    // them leaves it: the same size and the ETag of one PUT or of the same parts.
    bool holdsTheseBytes(const S3ObjectInfo& object,
                         const std::optional<std::filesystem::path>& contents) const;

    std::shared_ptr<ProviderItem> move(const ItemRecord& record, const std::string& newParentId,
                                       const std::string& newPrefix, const std::string& newFilename,
                                       std::stop_token stop);
    // Copies a file's object only while it still holds `etag`, and only where no object stands
    // at `newKey`; a changed source is recorded as a remote change of the row (returned through
    // `record`), in the operation `opId`, and copied as it is now. An object another writer put
    // at `newKey` fails the copy with filenameCollision.
    std::string copyUnchangedFile(ItemRecord& record, const std::string& newKey, std::int64_t opId,
                                  const std::string& mark, std::stop_token stop);
    // Deletes a moved file's old key only while it holds `version`, the one copied: a save
    // landed there since stays, and the old name shows again at the next listing.
    void deleteMovedSource(const std::string& key, const std::string& version,
                           std::stop_token stop);
    // The operations earlier attempts of this very move kept because the answer to their copy
    // never came.
    std::vector<PendingOp> unsettledMoves(const ItemRecord& record, const std::string& newKey);
    // The mark a move's copy of an object uploaded in parts carries in its metadata (such a copy
    // gets an ETag of its own): the item and the operation, which no other move shares.
    static std::string moveMark(const std::optional<std::string>& itemId, std::int64_t opId);
    // Whether `there` is a copy made by the move operation `op`: the ETag of the version it
    // recorded, or its mark.
    static bool isCopyOf(const S3ObjectInfo& there, const PendingOp& op);
    // Copies `from` (listed with `etag`) to `to` under `condition`; an object uploaded in parts
    // is copied with `mark` added to its metadata, all else kept, and when `pinned` only while
    // it still holds `etag` (else S3Error 412). Returns the copy's ETag.
    std::string copyForMove(const std::string& from, const std::string& to, const std::string& etag,
                            std::int64_t size, const std::string& mark,
                            const WriteCondition& condition, bool pinned, std::stop_token stop);
    // Refuses a folder move onto a name under which the bucket holds anything but a folder
    // marker (directoryNotEmpty, as rename(2) onto a folder that is not empty).
    void lookAtFolderTarget(const std::string& key, std::stop_token stop);
    ItemRecord persistModificationDate(platform::Date date, const ItemRecord& record,
                                       std::stop_token stop);
    void deleteItemSerialized(const std::string& identifier, const fp::ItemVersion& baseVersion,
                              bool recursive, std::stop_token stop);
    // Deletes a file's object only while it holds the version the row and `baseVersion` know,
    // and the row with it; a newer one stays, the row takes it, and the deletion fails with
    // deletionRejected. Its pending operation names the version it deletes.
    void deleteFile(const ItemRecord& row, const fp::ItemVersion& baseVersion,
                    std::stop_token stop);
    // Deletes only the folder's placeholder, after a listing found nothing else below it.
    void deleteEmptyFolder(const ItemRecord& row, std::stop_token stop);
    void deletePrefix(const std::string& prefix, std::stop_token stop);
    // What a folder move knows of itself before it copies.
    struct TargetLook {
        // The move's mark (moveMark), carried by its copies of objects uploaded in parts: an
        // object found at a destination that carries it (or the very ETag of the object listed)
        // is this move's own copy, made by an earlier pass that recovery now repeats.
        std::string mark;
    };
    // Returns, by old key, the ETag of each object copied and the ETag of its copy; none when
    // nothing at all lay under `fromPrefix`. No copy replaces an object that is not the same
    // bytes: another writer's object at a destination stays, and so does the source object.
    std::optional<std::map<std::string, MetadataStore::CopiedObject>> moveEveryObject(
        const std::string& fromPrefix, const std::string& toPrefix, const TargetLook& look,
        std::stop_token stop);
    // Gives the rows of the folder moves an earlier process left half done their new place, so
    // that the old name is not shown while recovery moves the objects.
    void applyInterruptedFolderMoves();

    using Claims = std::vector<KeyedSerializer::Claim>;
    // The most times one request takes new keys because moves kept changing them.
    static constexpr int claimAttempts = 8;

    // Runs `operation` once the keys that `plan` claims are free of recovery and held in the
    // serializer. The operation returns nothing when it finds under the hold that it needs keys
    // the claims do not cover; it then runs again under a new plan. With an `itemId`, the claims
    // also take the keys held by earlier requests on that item, and later ones take these.
    template <typename Result>
    Result runClaimed(
        const std::string& itemId, const std::function<Claims()>& plan,
        const std::function<std::optional<Result>(const Claims&, std::stop_token)>& operation,
        std::stop_token stop);
    // Whether `claims` hold `needed` (a folder claim holds everything inside it).
    static bool holds(const Claims& claims, const KeyedSerializer::Claim& needed);

    // Recovery. Each returns whether it changed an item's row.
    bool settle(const PendingOp& op, std::stop_token stop);
    // Deletes the object at `key` that a settled operation was made on, only while it holds
    // that version: the operation's own, or for an older row the item row's. Anything else
    // stays, and the item row describes it.
    bool settleDeletion(const PendingOp& op, const std::string& key, std::stop_token stop);
    std::vector<std::string> keysOf(const PendingOp& op) const;
    void awaitRecovery(const std::vector<std::string>& keys, std::stop_token stop);
    void releaseRecovery(const PendingOp& op);
    // Records a folder move that recovery could not finish (unfinishedFolderMoves).
    void noteUnfinished(const PendingOp& op);
    // Names a folder move of this process to readers (unfinishedFolderMoves) from before its
    // first copy until its rows moved, so that a listing meanwhile neither gives the copies
    // rows of their own nor removes the rows of the objects already gone from the old name.
    class MoveUnderWay {
      public:
        MoveUnderWay(S3ItemWriter& writer, UnfinishedMove move);
        ~MoveUnderWay();
        MoveUnderWay(const MoveUnderWay&) = delete;
        MoveUnderWay& operator=(const MoveUnderWay&) = delete;

      private:
        S3ItemWriter& writer_;
        UnfinishedMove move_;
    };
    void checkpoint(const std::string& point, const std::string& key) const;
    // Throws filenameCollision when another item's row holds `key`: writing there would
    // replace that item's object before the database refused the move.
    void refuseTakenKey(const std::string& key, const std::string& itemId);
    // Throws filenameCollision when the bucket holds an object at `key` that is not the file
    // `record` moving there: a move there would replace what another writer put there unseen.
    // Returns the object when it is this move's own copy, landed before its answer was lost:
    // the same ETag, or the mark of one of the `earlier` attempts.
    std::optional<S3ObjectInfo> refuseUnseenObject(const std::string& key, const ItemRecord& record,
                                                   const std::vector<PendingOp>& earlier,
                                                   std::stop_token stop);
    std::int64_t addPendingOp(PendingOp::OpType type, const std::optional<std::string>& itemId,
                              const std::optional<std::string>& srcKey,
                              const std::optional<std::string>& dstKey,
                              std::optional<std::int64_t> size,
                              const std::optional<std::string>& srcEtag = std::nullopt);
    void dropPendingOp(std::int64_t id) noexcept;

    // Constant after construction.
    const std::shared_ptr<S3HTTPClient> client_;
    const std::shared_ptr<MetadataStore> store_;
    const S3Uploader uploader_;
    const std::string rootPrefix_;
    const platform::Logger log_;
    const std::shared_ptr<TransferReporter> reporter_;
    const Seams seams_;
    const std::string conflictMark_;
    KeyedSerializer serializer_;
    OwnWriteMemory ownWrites_;

    // Makes planning claims and taking a place in the serializer one step.
    std::mutex claimsMutex_;
    std::multimap<std::string, Claims> itemClaims_;  // guarded by claimsMutex_; by item id

    mutable std::mutex recoveryMutex_;
    std::condition_variable_any recoveryChanged_;
    std::vector<PendingOp> toRecover_;         // guarded by recoveryMutex_
    std::vector<std::string> recoveringKeys_;  // guarded by recoveryMutex_; one entry per hold
    std::size_t waitingForRecovery_ = 0;       // guarded by recoveryMutex_

    // Guarded by recoveryMutex_; only grows.
    std::vector<UnfinishedMove> unfinishedMoves_;
    // Folder moves of this process between their first copy and their rows' move; guarded by
    // recoveryMutex_. Readers keep their hands off them as off an unfinished move.
    std::vector<UnfinishedMove> movesUnderWay_;

    // Last: its checks use the members above, and end before they do.
    const std::unique_ptr<LandingChecks> landings_;
};

}  // namespace corvane
