// Modification: new contents with the conflict rule, renames and moves, date writes, and the
// conflicted copy's name and writing; and the creation of a file, which meets the same rule when
// its name is taken.
#include <cmath>
#include <ctime>

#include "CorvaneProvider/ProviderItem.hpp"
#include "CorvaneProvider/S3ItemWriter.hpp"
#include "CorvaneProvider/StoreWriteRetry.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

fp::FileProviderError noSuchItem() {
    return fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem);
}

bool changed(fp::ItemFields fields, fp::ItemFields field) {
    return fp::contains(fields, field);
}

// The folder part of a key, "/" included; empty for a key at the top of the bucket.
std::string keyPrefixOf(const std::string& key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
}

bool isNotFound(const S3Error& error) {
    return error.isNotFound();
}

bool isPreconditionFailed(const S3Error& error) {
    return error.statusCode == 412 || error.code == "PreconditionFailed";
}

}  // namespace

std::string S3ItemWriter::conflictFilename(const std::string& filename, platform::Date date,
                                           const std::string& mark, int number) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970()));
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    std::string tag = std::string("(conflicted copy ") + stamp;
    if (!mark.empty()) {
        tag += " " + mark;
    }
    if (number > 1) {
        tag += " " + std::to_string(number);
    }
    tag += ")";
    const std::string extension = pathExtension(filename);
    const std::string stem =
        extension.empty() ? filename : filename.substr(0, filename.size() - extension.size() - 1);
    if (stem.empty() || extension.empty()) {
        return filename + " " + tag;
    }
    return stem + " " + tag + "." + extension;
}

ItemWriter::ModifyOutcome S3ItemWriter::modifyItem(std::shared_ptr<const fp::Item> item,
                                                   const fp::ItemVersion& baseVersion,
                                                   fp::ItemFields changedFields,
                                                   const std::optional<fs::path>& contents,
                                                   std::shared_ptr<fp::Progress> progress,
                                                   std::stop_token stop,
                                                   const platform::CommitGate* gate) {
    const std::string itemId = item->itemIdentifier().rawValue();
    const bool renames = changed(changedFields, fp::ItemFields::filename) ||
                         changed(changedFields, fp::ItemFields::parentItemIdentifier);
    // The keys the change reads and writes, from the row as it is: the item's key and, for a
    // rename or move, the key it aims at (a folder's as folders). Both are held: otherwise a
    // second rename onto the freed name (the usual safe save) can run between this one's copy
    // and its deletion and lose the newly saved object. A bad name or parent holds only the
    // item's key; the change reports it.
    const auto keysOf = [&](const ItemRecord& row) {
        using Scope = KeyedSerializer::Claim::Scope;
        const Scope scope = row.isFolder && renames ? Scope::subtree : Scope::key;
        Claims keys{{row.s3Key, scope}};
        if (renames) {
            try {
                const Target target = parentContext(item->parentItemIdentifier());
                keys.push_back(
                    {target.prefix + validated(item->filename()) + (row.isFolder ? "/" : ""),
                     scope});
            } catch (const fp::FileProviderError&) {
            } catch (const platform::FileError&) {
            }
        }
        return keys;
    };
    return runClaimed<ModifyOutcome>(
        itemId,
        [&] {
            const std::optional<ItemRecord> row = store_->itemById(itemId);
            if (!row) {
                throw noSuchItem();
            }
            return keysOf(*row);
        },
        [&](const Claims& claims, std::stop_token token) -> std::optional<ModifyOutcome> {
            // Read again under the hold: an earlier move of the item or of a folder above it
            // may have changed the keys since they were planned.
            if (const std::optional<ItemRecord> row = store_->itemById(itemId)) {
                for (const KeyedSerializer::Claim& needed : keysOf(*row)) {
                    if (!holds(claims, needed)) {
                        return std::nullopt;
                    }
                }
            }
            return modifyItemSerialized(*item, baseVersion, changedFields, contents, progress,
                                        token, gate);
        },
        stop);
}

ItemWriter::ModifyOutcome S3ItemWriter::modifyItemSerialized(
    const fp::Item& item, const fp::ItemVersion& baseVersion, fp::ItemFields changedFields,
    const std::optional<fs::path>& contents, const std::shared_ptr<fp::Progress>& progress,
    std::stop_token stop, const platform::CommitGate* gate) {
    const std::optional<ItemRecord> found = store_->itemById(item.itemIdentifier().rawValue());
    if (!found) {
        throw noSuchItem();
    }
    const ItemRecord& row = *found;
    const bool renames = changed(changedFields, fp::ItemFields::filename) ||
                         changed(changedFields, fp::ItemFields::parentItemIdentifier);

    // Contents named as changed but not given mean nothing new to send: uploading an empty file
    // would wipe the object.
    if (changed(changedFields, fp::ItemFields::contents) && !row.isFolder && contents) {
        return saveContents(item, row, baseVersion, renames, *contents, progress, stop, gate);
    }
    passGate(gate, std::nullopt, row.s3Key, row.filename, std::nullopt, progress, row, stop);
    if (renames) {
        const std::string filename = validated(item.filename());
        const Target target = parentContext(item.parentItemIdentifier());
        auto moved = move(row, target.parentId, target.prefix, filename, stop);
        if (!changed(changedFields, fp::ItemFields::contentModificationDate)) {
            return Updated{std::move(moved)};
        }
        const ItemRecord current = store_->itemById(row.id).value_or(moved->record);
        if (const auto date = item.contentModificationDate()) {
            return Updated{
                std::make_shared<ProviderItem>(persistModificationDate(*date, current, stop))};
        }
        return Updated{std::make_shared<ProviderItem>(current)};
    }
    if (changed(changedFields, fp::ItemFields::contentModificationDate)) {
        if (const auto date = item.contentModificationDate()) {
            return Updated{
                std::make_shared<ProviderItem>(persistModificationDate(*date, row, stop))};
        }
    }
    return Updated{std::make_shared<ProviderItem>(row)};
}

ItemWriter::ModifyOutcome S3ItemWriter::saveContents(const fp::Item& item, const ItemRecord& found,
                                                     const fp::ItemVersion& baseVersion,
                                                     bool renames, const fs::path& contents,
                                                     const std::shared_ptr<fp::Progress>& progress,
                                                     std::stop_token stop,
                                                     const platform::CommitGate* gate) {
    ItemRecord row = found;
    // The key the first pass writes, unless its look decides otherwise.
    std::string earlyKey = row.s3Key;
    if (gate && renames) {
        earlyKey = parentContext(item.parentItemIdentifier()).prefix + validated(item.filename());
    }
    std::optional<EarlyUpload> early =
        passGate(gate, contents, earlyKey, renames ? item.filename() : row.filename,
                 modificationDate(item, contents), progress, row, stop);
    struct Drop {
        S3ItemWriter& writer;
        std::optional<EarlyUpload>& early;
        ~Drop() {
            if (early) {
                writer.dropEarly(*early);
            }
        }
    } drop{*this, early};
    for (int pass = 1;; ++pass) {
        SaveLook look;
        if (auto outcome = resolveConflict(row, baseVersion, contents, progress, look, stop)) {
            return std::move(*outcome);
        }
        std::string parentId = row.parentId;
        std::string filename = row.filename;
        std::string key = row.s3Key;
        if (renames) {
            filename = validated(item.filename());
            const Target target = parentContext(item.parentItemIdentifier());
            parentId = target.parentId;
            key = target.prefix + filename;
            refuseTakenKey(key, row.id);
        }
        const std::optional<platform::Date> date = modificationDate(item, contents);
        if (look.ownBytes && key == row.s3Key) {
            return Updated{takeLandedSave(row, *look.remote, date, stop)};
        }
        // Only what the look found may be replaced; a service that checks the condition refuses
        // a write landing after the look. A new key is not the one looked at.
        WriteCondition condition;
        if (look.looked && key == row.s3Key) {
            condition = look.remote ? WriteCondition{false, look.remote->etag}
                                    : WriteCondition{true, std::nullopt};
        }
        std::shared_ptr<ProviderItem> uploaded;
        try {
            uploaded = upload(contents, key, parentId, filename, date, progress, row, stop,
                              condition, pass < savePasses, early ? &*early : nullptr);
        } catch (const S3Error& error) {
            // If-Match on a key deleted meanwhile answers not-found.
            const bool refused =
                isPreconditionFailed(error) || (condition.etagIs && isNotFound(error));
            if (!refused || pass == savePasses) {
                throw;
            }
            log_.info("save of %{private}s refused: the object changed after the look", key);
            std::optional<ItemRecord> now = store_->itemById(row.id);
            if (!now) {
                throw noSuchItem();
            }
            row = std::move(*now);
            continue;  // decided again from what is there now
        }
        if (key != row.s3Key) {
            try {
                client_->deleteObject(row.s3Key, stop);
            } catch (...) {
                // the old object stays behind; the item itself is saved
            }
        }
        checkLandingLater(uploaded->record, contents);
        return Updated{std::move(uploaded)};
    }
}

std::shared_ptr<ProviderItem> S3ItemWriter::takeLandedSave(const ItemRecord& row,
                                                           const S3ObjectInfo& remote,
                                                           std::optional<platform::Date> date,
                                                           std::stop_token stop) {
    const ItemRecord updated =
        retryingStoreWrite(log_, storeWriteAttempts, *seams_.sleeper, stop, [&] {
            return store_->applyUpload(
                row.id, remote.etag, remote.size,
                date.value_or(remote.modificationDate().value_or(seams_.clock->wallNow())));
        });
    ownWrites_.notePut(row.id, remote.etag);
    ownWrites_.noteVersion(row.id, updated.contentVersion);
    log_.info("saved %{private}s: the object there already holds these bytes", row.s3Key);
    return std::make_shared<ProviderItem>(updated);
}

bool S3ItemWriter::holdsTheseBytes(const S3ObjectInfo& object,
                                   const std::optional<fs::path>& contents) const {
    // No contents: the empty object's.
    std::string ours = "d41d8cd98f00b204e9800998ecf8427e";
    std::int64_t size = 0;
    if (contents) {
        try {
            ours = uploader_.plainETag(*contents);
            size = static_cast<std::int64_t>(fs::file_size(*contents));
        } catch (const std::exception&) {
            return false;  // unreadable here: the upload reports it
        }
    }
    return object.etag == ours && object.size == size;
}

std::optional<ItemWriter::ModifyOutcome> S3ItemWriter::resolveConflict(
    const ItemRecord& record, const fp::ItemVersion& baseVersion,
    const std::optional<fs::path>& contents, const std::shared_ptr<fp::Progress>& progress,
    SaveLook& look, std::stop_token stop) {
    const std::string base = fp::textOf(baseVersion.contentVersion);
    if (base.empty()) {
        return std::nullopt;
    }
    look.looked = true;
    look.remote = objectAt(record.s3Key, stop);
    checkpoint("saveLooked", record.s3Key);
    if (!look.remote) {
        return std::nullopt;  // gone: the upload writes it again
    }
    const S3ObjectInfo& remote = *look.remote;
    const bool remoteKnown = remote.etag == record.etag;
    const bool baseKnown = base == record.contentVersion;
    if (remoteKnown && baseKnown) {
        return std::nullopt;
    }
    const bool remoteOwn = remoteKnown || ownWrites_.didPut(record.id, remote.etag);
    const bool baseOwn = baseKnown || ownWrites_.didProduce(record.id, record.contentVersion);
    if (remoteOwn && baseOwn) {
        log_.info("save over our own write of %{private}s; no conflict", record.s3Key);
        return std::nullopt;
    }
    if (holdsTheseBytes(remote, contents)) {
        // An upload of this very save that landed before its answer or its row was lost.
        look.ownBytes = true;
        return std::nullopt;
    }
    log_.notice(
        "conflict on %{private}s: base %{private}s vs known %{private}s/%{private}s, "
        "remote %{private}s",
        record.s3Key, base, record.contentVersion, record.etag, remote.etag);

    writeConflictedCopy(record.parentId, keyPrefixOf(record.s3Key), record.filename, contents,
                        progress, stop);
    const ItemRecord updated =
        store_->applyRemoteChange(record.id, remote.etag, remote.size, remote.modificationDate());
    return ModifyOutcome{Conflicted{std::make_shared<ProviderItem>(updated)}};
}

std::shared_ptr<ProviderItem> S3ItemWriter::writeConflictedCopy(
    const std::string& parentId, const std::string& keyPrefix, const std::string& filename,
    const std::optional<fs::path>& contents, const std::shared_ptr<fp::Progress>& progress,
    std::stop_token stop) {
    // Two conflicts in one second, or a file that already has the name, must not make one copy
    // replace another: the first free name wins, checked and written under its own key. The
    // writer's mark keeps other mounts off its names; a name taken all the same (looked at
    // first where the service ignores the condition, else refused by it) leads to the next.
    const platform::Date now = seams_.clock->wallNow();
    for (int number = 1; number <= conflictNameAttempts; ++number) {
        const std::string copyName = conflictFilename(filename, now, conflictMark_, number);
        const std::string copyKey = keyPrefix + copyName;
        std::shared_ptr<ProviderItem> written = serializer_.run(
            copyKey,
            [&](std::stop_token token) -> std::shared_ptr<ProviderItem> {
                if (store_->itemByKey(copyKey) || store_->itemByName(parentId, copyName) ||
                    objectAt(copyKey, token)) {
                    return nullptr;
                }
                checkpoint("conflictCopyLooked", copyKey);
                try {
                    return upload(contents, copyKey, parentId, copyName, std::nullopt, progress,
                                  std::nullopt, token, WriteCondition{true, std::nullopt}, true);
                } catch (const S3Error& error) {
                    if (!isPreconditionFailed(error)) {
                        throw;
                    }
                    log_.info("conflicted copy %{private}s: the name was taken meanwhile", copyKey);
                    return nullptr;
                }
            },
            stop);
        if (written) {
            return written;
        }
    }
    throw platform::FileError(platform::FileErrorCode::writeUnknown,
                              "No free name for the conflicted copy.");
}

std::optional<S3ObjectInfo> S3ItemWriter::objectAt(const std::string& key, std::stop_token stop) {
    try {
        return client_->headObject(key, stop);
    } catch (const S3Error& error) {
        if (isNotFound(error)) {
            return std::nullopt;
        }
        throw;
    }
}

std::string S3ItemWriter::conditionProbeKey() const {
    // Longer than any name a mount can show, so that no reader ever shows it, even for the
    // moment it may exist on a server that ignores the condition.
    return rootPrefix_ + ".conditional-write-probe" + std::string(280, '~');
}

bool S3ItemWriter::creationIsChecked(const std::optional<fs::path>& contents,
                                     std::stop_token stop) {
    // The probe asks about a single PUT; a completion of parts may be checked differently.
    std::error_code sizeError;
    const auto size = contents ? fs::file_size(*contents, sizeError) : 0;
    if (sizeError || size > static_cast<std::uintmax_t>(seams_.multipartThreshold)) {
        return false;
    }
    S3HTTPClient::CreateCheck check = client_->createCheck();
    if (check == S3HTTPClient::CreateCheck::unknown) {
        try {
            check = client_->probeCreateCheck(conditionProbeKey(), stop);
        } catch (const platform::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            log_.info("probe of conditional creations failed: %{public}s",
                      std::string(error.what()));
            return false;
        }
    }
    return check == S3HTTPClient::CreateCheck::honoured;
}

std::shared_ptr<const fp::Item> S3ItemWriter::createFile(
    const std::optional<fs::path>& contents, const std::string& key, const Target& target,
    const std::string& filename, std::optional<platform::Date> date,
    const std::shared_ptr<fp::Progress>& progress, std::stop_token stop,
    const platform::CommitGate* gate) {
    std::optional<EarlyUpload> early =
        passGate(gate, contents, key, filename, date, progress, std::nullopt, stop);
    struct Drop {
        S3ItemWriter& writer;
        std::optional<EarlyUpload>& early;
        ~Drop() {
            if (early) {
                writer.dropEarly(*early);
            }
        }
    } drop{*this, early};
    // A service that checks the condition refuses a write onto a taken name with 412, which
    // leads to the same decision as a look. Where it may not, the name is looked at first,
    // which leaves only the moment between the look and the write.
    std::optional<S3ObjectInfo> there;
    const bool checked = creationIsChecked(contents, stop);
    if (!checked) {
        there = objectAt(key, stop);
    }
    checkpoint("creationLooked", key);
    if (!there) {
        try {
            auto made =
                upload(contents, key, target.parentId, filename, date, progress, std::nullopt, stop,
                       WriteCondition{true, std::nullopt}, true, early ? &*early : nullptr);
            // A single PUT the server refuses onto a taken name needs no second look.
            if (!checked) {
                checkLandingLater(made->record, contents);
            }
            return made;
        } catch (const S3Error& error) {
            if (!isPreconditionFailed(error)) {
                throw;
            }
        }
        there = objectAt(key, stop);
        if (!there) {
            // Written and removed again in between: nothing is left to keep.
            auto made = upload(contents, key, target.parentId, filename, date, progress,
                               std::nullopt, stop, WriteCondition{true, std::nullopt});
            checkLandingLater(made->record, contents);
            return made;
        }
    }
    if (holdsTheseBytes(*there, contents)) {
        // The very bytes: an earlier attempt of this creation landed before its answer was lost.
        const ItemRecord row =
            retryingStoreWrite(log_, storeWriteAttempts, *seams_.sleeper, stop, [&] {
                return store_->createLocalItem(
                    target.parentId, filename, key, there->etag, there->size,
                    date.value_or(there->modificationDate().value_or(seams_.clock->wallNow())),
                    false);
            });
        ownWrites_.noteVersion(row.id, row.contentVersion);
        log_.info("created %{private}s: the object there already holds these bytes", key);
        return std::make_shared<ProviderItem>(row);
    }
    log_.notice(
        "conflict on %{private}s: base %{private}s vs known %{private}s/%{private}s, "
        "remote %{private}s",
        key, std::string(), std::string(), std::string(), there->etag);
    return writeConflictedCopy(target.parentId, target.prefix, filename, contents, progress, stop);
}

}  // namespace corvane
