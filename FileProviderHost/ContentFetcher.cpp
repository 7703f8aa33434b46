#include "FileProviderHost/ContentFetcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "FileProviderHost/FileSystemError.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {
namespace {

[[noreturn]] void fail(int errnoValue, const std::string& what) {
    throw FileSystemError(errnoValue, what);
}

[[noreturn]] void failFromExtension(const std::exception_ptr& error, const std::string& what) {
    fail(errnoForExtensionError(error), what + ": " + fp::localizedDescription(error));
}

}  // namespace

// One fetch of an item's contents, shared by every open waiting for it. Guarded by the
// fetcher's mutex_.
struct ContentFetcher::Fetch {
    // The item as the fetch began: what it brings applies only while the replica still holds
    // this version, under this name.
    ReplicaItem asked;
    std::shared_ptr<fp::Progress> progress;
    int waiters = 0;  // opens and streams still waiting for it
    // A reader took some of its bytes and closed without being interrupted: the download goes on
    // to its end, so that the next open finds the file here instead of fetching it again.
    bool kept = false;
    bool abandoned = false;  // every waiter was interrupted: it is cancelled
    // The replica moved on (another version, name or folder) while it ran: it only serves the
    // readers it has, and its bytes are taken over only when they are the replica's version.
    bool outdated = false;
    bool done = false;
    std::exception_ptr error;  // when done
    // The fetched bytes, whole, when they could not take the place of older ones still open
    // here (stale): an open over those reads them from here.
    std::shared_ptr<platform::PartialFile> leftover;
};

namespace {

// Whether the replica's `now` is still the item a fetch of `asked` was for.
bool sameAsAsked(const ReplicaItem& now, const ReplicaItem& asked) {
    return now.identifier == asked.identifier && now.version == asked.version &&
           now.parent == asked.parent && now.name == asked.name;
}

}  // namespace

ContentFetcher::ContentFetcher(std::shared_ptr<fp::ReplicatedExtension> extension,
                               std::shared_ptr<Replica> replica, Callbacks callbacks)
    : extension_(std::move(extension)),
      replica_(std::move(replica)),
      callbacks_(std::move(callbacks)) {}

ContentFetcher::~ContentFetcher() {
    stop();
}

void ContentFetcher::stop() {
    // A fetch every open gave up on may still answer; its answer uses the callbacks.
    std::vector<std::shared_ptr<fp::Progress>> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [inode, fetch] : fetches_) {
            if (fetch->progress) {
                running.push_back(fetch->progress);
            }
        }
        for (const auto& fetch : outdated_) {
            if (fetch->progress) {
                running.push_back(fetch->progress);
            }
        }
    }
    for (const auto& progress : running) {
        progress->cancel();
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30),
                      [this] { return fetches_.empty() && outdated_.empty(); });
}

void ContentFetcher::changeContents(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
}

std::shared_ptr<ContentStream> ContentFetcher::ensure(const ReplicaItem& item,
                                                      Interruption* interruption, bool streamOk) {
    return obtain(item, interruption, streamOk, false);
}

std::shared_ptr<ContentStream> ContentFetcher::streamOverStale(const ReplicaItem& item,
                                                               Interruption* interruption) {
    return obtain(item, interruption, true, true);
}

std::shared_ptr<ContentStream> ContentFetcher::obtain(const ReplicaItem& item,
                                                      Interruption* interruption, bool streamOk,
                                                      bool overStale) {
    // A fetch that every earlier open gave up on ends cancelled; an open that came after them
    // starts another, once that one is over.
    constexpr int kMaxAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        std::shared_ptr<Fetch> fetch;
        bool start = false;
        std::shared_ptr<fp::Progress> cancelAside;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                const auto found = fetches_.find(item.inode);
                return found == fetches_.end() || !found->second->abandoned;
            });
            // Checked under the lock that the fetch's end takes: contents taken over are never
            // replaced under a handle that has them open.
            const auto fresh = replica_->item(item.inode);
            if (!fresh) {
                fail(ENOENT, "no item with inode " + std::to_string(item.inode));
            }
            if (fresh->materialised && !(overStale && fresh->stale && !fresh->dirty)) {
                return nullptr;
            }
            if (!fresh->identifier) {
                fail(EIO, "a local file without contents");
            }
            auto& slot = fetches_[item.inode];
            // A fetch of a version the replica no longer holds goes on for its readers alone;
            // this open fetches the version it was told of.
            if (slot && !sameAsAsked(*fresh, slot->asked)) {
                cancelAside = setAside(slot);
                slot.reset();
            }
            if (!slot) {
                slot = std::make_shared<Fetch>();
                slot->asked = *fresh;
                start = true;
            }
            fetch = slot;
            ++fetch->waiters;
        }
        if (cancelAside) {
            cancelAside->cancel();
        }
        if (start) {
            const Inode inode = item.inode;
            auto progress = extension_->fetchContents(
                fp::ItemIdentifier(*fetch->asked.identifier), fetch->asked.version, fp::Request{},
                [this, inode, fetch](std::optional<std::filesystem::path> contents,
                                     std::shared_ptr<const fp::Item> fetched,
                                     std::exception_ptr error) {
                    finish(inode, fetch, std::move(contents), std::move(fetched), error);
                });
            bool cancelNow = false;
            bool running = false;
            {
                std::lock_guard lock(mutex_);
                // An answer that came already has no use for it.
                if (!fetch->done) {
                    fetch->progress = progress;
                    cancelNow = fetch->abandoned;
                    running = true;
                }
            }
            if (cancelNow && progress) {
                progress->cancel();
            }
            // Readers waiting for the fetch may take the file it is writing.
            if (running && progress) {
                progress->setContentsHandler([this] {
                    std::lock_guard lock(mutex_);
                    changed_.notify_all();
                });
            }
        }
        auto gaveUp = std::make_shared<bool>(false);  // guarded by mutex_
        if (interruption) {
            interruption->setCanceller([this, fetch, gaveUp] {
                std::shared_ptr<fp::Progress> cancel;
                {
                    std::lock_guard lock(mutex_);
                    if (fetch->done || *gaveUp) {
                        return;
                    }
                    *gaveUp = true;
                    if (--fetch->waiters == 0 && (!fetch->kept || fetch->outdated)) {
                        fetch->abandoned = true;
                        cancel = fetch->progress;
                    }
                    changed_.notify_all();
                }
                if (cancel) {
                    cancel->cancel();
                }
            });
        }
        std::exception_ptr error;
        bool interrupted = false;
        bool othersGaveUp = false;
        bool outdated = false;
        std::shared_ptr<platform::PartialFile> partial;
        std::shared_ptr<fp::Progress> streaming;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                if (fetch->done || *gaveUp) {
                    return true;
                }
                partial = streamOk ? streamableContents(*fetch, item.inode) : nullptr;
                return partial != nullptr;
            });
            if (!fetch->done && !*gaveUp && partial) {
                // The stream holds this waiter's share now; an interrupt of the open comes too
                // late to give it up.
                *gaveUp = true;
                streaming = fetch->progress;
                // The date the version stores, which a listing does not show, is the file's
                // from this open on (the fetch's end applies it too); the caller tells the kernel.
                const auto now = replica_->item(item.inode);
                if (now && partial->modified() &&
                    (!now->modified ||
                     std::llabs(partial->modified()->microsecondsSince1970() -
                                now->modified->microsecondsSince1970()) >= 1000)) {
                    replica_->setModified(item.inode, *partial->modified());
                }
            } else if (fetch->done && !*gaveUp && overStale && !fetch->error && !fetch->outdated &&
                       fetch->leftover) {
                partial = fetch->leftover;
                --fetch->waiters;
            } else {
                partial.reset();
                interrupted = !fetch->done;
                error = fetch->error;
                outdated = fetch->done && fetch->outdated;
                othersGaveUp = fetch->abandoned && !*gaveUp;
                if (!*gaveUp) {
                    --fetch->waiters;
                }
            }
        }
        if (interruption) {
            interruption->setCanceller(nullptr);
        }
        if (partial) {
            return streamOf(fetch, std::move(streaming), std::move(partial));
        }
        if (interrupted) {
            fail(EINTR, "fetching contents: interrupted");
        }
        if (!error && outdated) {
            // It brought a version the replica no longer holds: the one it holds now is fetched.
            if (attempt < kMaxAttempts) {
                continue;
            }
            fail(EIO, "the file kept changing while its contents were fetched");
        }
        if (!error) {
            return nullptr;
        }
        if (othersGaveUp && attempt < kMaxAttempts) {
            continue;
        }
        try {
            std::rethrow_exception(error);
        } catch (const FileSystemError&) {
            throw;
        } catch (...) {
            failFromExtension(std::current_exception(), "fetching contents");
        }
    }
}

std::shared_ptr<platform::PartialFile> ContentFetcher::streamableContents(const Fetch& fetch,
                                                                          Inode inode) {
    if (!fetch.progress) {
        return nullptr;
    }
    auto file = fetch.progress->contents();
    if (!file || file->reach().state == platform::PartialFile::State::failed) {
        return nullptr;
    }
    // The kernel reads up to the size it was told, the item's: another size is another version,
    // whose attributes the kernel learns when the fetch ends.
    const auto now = replica_->item(inode);
    if (!now || now->size != file->total()) {
        return nullptr;
    }
    return file;
}

std::shared_ptr<ContentStream> ContentFetcher::streamOf(
    const std::shared_ptr<Fetch>& fetch, std::shared_ptr<fp::Progress> progress,
    std::shared_ptr<platform::PartialFile> file) {
    auto successor = [this, fetch, progress](
                         const std::shared_ptr<platform::PartialFile>& failed,
                         std::stop_token stop) -> std::shared_ptr<platform::PartialFile> {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [&] {
            const auto now = progress ? progress->contents() : nullptr;
            return fetch->done || (now && now != failed);
        });
        const auto now = progress ? progress->contents() : nullptr;
        return now != failed ? now : nullptr;
    };
    auto release = [this, fetch](bool whole, bool interrupted) {
        std::shared_ptr<fp::Progress> cancel;
        {
            std::lock_guard lock(mutex_);
            if (fetch->done) {
                return;
            }
            // A reader that read in part and closed goes on to be wanted: the file is kept once
            // opened. Only readers that were all interrupted while they waited (Ctrl-C) stop it.
            // A download whose bytes all came is only checked and taken over now: it is kept.
            if (!interrupted) {
                fetch->kept = true;
            }
            if (--fetch->waiters == 0 && !whole && (!fetch->kept || fetch->outdated)) {
                fetch->abandoned = true;
                cancel = fetch->progress;
            }
            changed_.notify_all();
        }
        if (cancel) {
            cancel->cancel();
        }
    };
    // What is left once every byte came is local work: checks, the store, the file's rename.
    auto settle = [this, fetch] {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return fetch->done; });
    };
    return std::make_shared<ContentStream>(std::move(file), std::move(successor),
                                           std::move(release), std::move(settle));
}

std::shared_ptr<fp::Progress> ContentFetcher::setAside(const std::shared_ptr<Fetch>& fetch) {
    fetch->outdated = true;
    outdated_.insert(fetch);
    if (fetch->waiters > 0 || fetch->done) {
        return nullptr;
    }
    // Kept going for readers that are gone: nobody wants that version any more.
    fetch->abandoned = true;
    return fetch->progress;
}

void ContentFetcher::finish(Inode inode, const std::shared_ptr<Fetch>& fetch,
                            std::optional<std::filesystem::path> contents,
                            std::shared_ptr<const fp::Item> fetched, std::exception_ptr error) {
    std::exception_ptr outcome = error;
    bool outdated = false;
    if (!outcome) {
        try {
            if (!contents) {
                fail(EIO, "the extension answered a fetch without a file");
            }
            // Checked and applied at once: a listing or the poll applying a newer version, or a
            // rename here, in between would be undone by what the fetch brings.
            callbacks_.underTree(
                [&] { outdated = !takeOver(inode, *fetch, *contents, std::move(fetched)); });
        } catch (...) {
            outcome = std::current_exception();
        }
    }
    std::lock_guard lock(mutex_);
    fetch->done = true;
    fetch->error = outcome;
    fetch->outdated = fetch->outdated || outdated;
    // The progress may hold this answer, and the answer holds the fetch.
    fetch->progress.reset();
    const auto found = fetches_.find(inode);
    if (found != fetches_.end() && found->second == fetch) {
        fetches_.erase(found);
    }
    outdated_.erase(fetch);
    changed_.notify_all();
}

bool ContentFetcher::takeOver(Inode inode, Fetch& fetch, const std::filesystem::path& contents,
                              std::shared_ptr<const fp::Item> fetched) {
    const auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove(contents, ignored);
    };
    // Removed meanwhile, here or by the poll: the answer would bring the item back. Its readers
    // have the fetched file open.
    const auto before = replica_->item(inode);
    if (!before) {
        discard();
        fail(ENOENT, "removed while its contents were fetched");
    }
    if (!sameAsAsked(*before, fetch.asked)) {
        // Another version, name or folder came while it ran (the poll, a listing, a rename
        // here): what the fetch describes is older than what the replica holds, and stays
        // out. Its bytes are kept only when they are the version it asked for and the
        // replica still holds that version (a rename that moved the same bytes). The item
        // an answer describes may be the extension's record as it is now, not the one the
        // bytes came from.
        bool sameBytes = false;
        if (fetched && fetch.asked.version && before->version) {
            const fp::ItemProperties brought = fp::ItemProperties::of(*fetched);
            const auto& asked = fetch.asked.version->contentVersion;
            sameBytes = brought.itemVersion && brought.itemVersion->contentVersion == asked &&
                        asked == before->version->contentVersion;
        }
        if (!sameBytes) {
            discard();
            return false;
        }
    } else if (fetched) {
        callbacks_.applyFetched(fp::ItemProperties::of(*fetched), inode);
        // A reader's open may have answered with the size of a version the fetch did not
        // bring: the kernel would read no further than that.
        const auto after = replica_->item(inode);
        if (after && (after->size != before->size || after->modified != before->modified)) {
            callbacks_.forgetAttributes(inode);
        }
    }
    // Under the lock that emptying a file takes too: contents emptied here while the fetch
    // ran are newer than what it brings, and a handle may be writing to them.
    std::lock_guard lock(mutex_);
    const auto now = replica_->item(inode);
    if (now && now->materialised && now->stale && !now->dirty) {
        // The older bytes are still open here and stay until their last close; an open that
        // asked for this version reads it from the fetched file.
        const int fd = ::open(contents.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            discard();
            fail(EIO, "keeping fetched contents: " + std::string(std::strerror(error)));
        }
        fetch.leftover = std::make_shared<platform::PartialFile>(fd, st.st_size, std::string());
        fetch.leftover->advance(st.st_size);
        fetch.leftover->finish(true);
        discard();
    } else if (now && now->materialised) {
        discard();
    } else {
        std::error_code renamed;
        std::filesystem::rename(contents, replica_->contentsPath(inode), renamed);
        if (renamed) {
            fail(EIO, "taking over fetched contents: " + renamed.message());
        }
        replica_->setFetched(inode, fetched ? fetched->itemVersion() : std::nullopt);
    }
    return true;
}

}  // namespace corvane::host
