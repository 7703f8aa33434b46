// Every change the system asks of the bucket goes through the domain's ItemWriter (S3ItemWriter
// in production): creations, modifications (with their conflict handling), deletions, and the
// settling at start of the operations an unclean shutdown left behind. The extension calls it from
// each request's own task and completes the request with what it returns or throws.
//
// Contract for implementations: every call blocks its caller until done and takes the request's
// stop token; a triggered token ends the call with platform::CancellationError wherever the work
// waits. Work on one object key is serialised inside the writer. A creation or modification
// given a `gate` (Platform/CommitGate.hpp) makes nothing of itself visible before the gate
// opened: neither the object nor its row. It may send what shows nothing meanwhile (the parts
// of a file that goes up in parts), and fails with platform::CancellationError, leaving
// nothing, when the gate is abandoned.
//
// Thread safety: implementations are called from any thread, several requests at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/Progress.hpp"
#include "Platform/FileProvider/Types.hpp"

namespace corvane {

class ItemWriter {
  public:
    // The item took the change as asked.
    struct Updated {
        std::shared_ptr<const fp::Item> item;
    };
    // The bucket held a change the system had not seen: the local bytes went to a conflicted
    // copy, and the item now describes the remote object.
    struct Conflicted {
        std::shared_ptr<const fp::Item> remote;
    };
    using ModifyOutcome = std::variant<Updated, Conflicted>;

    virtual ~ItemWriter() = default;

    virtual std::shared_ptr<const fp::Item> createItem(
        std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
        const std::optional<std::filesystem::path>& contents, fp::CreateItemOptions options,
        std::shared_ptr<fp::Progress> progress, std::stop_token stop,
        const platform::CommitGate* gate = nullptr) = 0;

    // Fails with noSuchItem when the item has no row.
    virtual ModifyOutcome modifyItem(std::shared_ptr<const fp::Item> item,
                                     const fp::ItemVersion& baseVersion,
                                     fp::ItemFields changedFields,
                                     const std::optional<std::filesystem::path>& contents,
                                     std::shared_ptr<fp::Progress> progress, std::stop_token stop,
                                     const platform::CommitGate* gate = nullptr) = 0;

    // An identifier without a row succeeds without remote work. A folder goes with everything
    // below it only with DeleteItemOptions::recursive; without it, a folder whose prefix holds any
    // object but its own placeholder fails with directoryNotEmpty and nothing is deleted. A file
    // goes only from the version `baseVersion` names (an empty one: the version the row knows):
    // when the bucket or the row holds a newer one, it stays and the deletion fails with
    // deletionRejected.
    virtual void deleteItem(const fp::ItemIdentifier& identifier,
                            const fp::ItemVersion& baseVersion, fp::DeleteItemOptions options,
                            std::stop_token stop) = 0;

    // Settles the operations of an earlier process, once, at start. Returns whether it changed
    // an item's row (a removal that found a newer save keeps the item, which then describes that
    // save), so that the caller lets the system see it.
    virtual bool recoverPendingOps(std::stop_token stop) = 0;

    // For readers of the bucket (listings, polls, downloads): blocks while an operation of an
    // earlier process is being settled where reading `key` would see it half done: on `key`
    // itself, on a folder holding it, or, for a folder key ("" or ending in "/", as listed), on
    // an entry directly in that folder. Throws platform::CancellationError once `stop` is
    // triggered. Default: returns at once.
    virtual void awaitSettled(const std::string& /*key*/, std::stop_token /*stop*/) {}

    // A folder move of an earlier process that recovery could not finish in this process (the
    // next start tries again), or one of this process still copying its objects. Its objects
    // lie under both keys; the rows stand where the move put them (under `to` for an earlier
    // process's, under `from` until this process's move ends), and a listing must move them
    // neither back nor away. A listing reads them again once its answer came: a move begun
    // while it was on the wire counts too.
    struct UnfinishedMove {
        std::string from;
        std::string to;
    };
    // For readers of the bucket, once awaitSettled has returned. Default: none.
    virtual std::vector<UnfinishedMove> unfinishedFolderMoves() const { return {}; }
};

}  // namespace corvane
