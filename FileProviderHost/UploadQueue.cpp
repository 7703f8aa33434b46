#include "FileProviderHost/UploadQueue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "FileProviderHost/detail/ExtensionAnswers.hpp"
#include "FileProviderHost/detail/ItemDescription.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {
namespace {

using detail::Answer;
using detail::WriteResult;

void copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(
        to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// True when another name (a snapshot's) links to the file at `path`.
bool isShared(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_nlink > 1;
}

}  // namespace

UploadQueue::UploadQueue(std::shared_ptr<fp::ReplicatedExtension> extension,
                         std::shared_ptr<Replica> replica, Callbacks callbacks,
                         platform::Sleeper* sleeper)
    : extension_(std::move(extension)),
      replica_(std::move(replica)),
      callbacks_(std::move(callbacks)),
      sleeper_(sleeper),
      stagingDirectory_(replica_->folder() / "staging") {
    std::filesystem::create_directories(stagingDirectory_);
    std::filesystem::permissions(stagingDirectory_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Snapshots left by a process that ended during an upload: no upload reads them any more,
    // and a linked one would make its contents file look shared.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(stagingDirectory_, ignored)) {
        std::filesystem::remove(entry.path(), ignored);
    }
}

UploadQueue::~UploadQueue() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        for (auto& [inode, state] : states_) {
            state.cancelRequested = true;
            if (state.progress) {
                state.progress->cancel();
            }
            if (state.retryWait) {
                state.retryWait->request_stop();
            }
        }
        threads = std::move(threads_);
    }
    for (auto& thread : threads) {
        thread.request_stop();
    }
    threads.clear();  // joins
}

void UploadQueue::noteWritten(Inode inode) {
    // Called for every write: the database is only touched for the first change since the last
    // acknowledged upload.
    std::lock_guard lock(mutex_);
    State& state = states_[inode];
    ++state.generation;
    if (!state.dirtyRecorded) {
        replica_->setDirty(inode, true);
        state.dirtyRecorded = true;
    }
}

void UploadQueue::schedule(Inode inode) {
    std::lock_guard lock(mutex_);
    State& state = states_[inode];
    if (state.running) {
        return;  // the running upload sees the newer generation and goes again
    }
    // A failed upload waiting to go again goes now, on a thread of its own.
    if (state.retryWait) {
        state.retryWait->request_stop();
        state.retryWait.reset();
    }
    state.running = true;
    state.cancelRequested = false;
    // Finished threads are joined here, so the list stays as long as the uploads running.
    std::erase_if(threads_, [](std::jthread& t) { return !t.joinable(); });
    threads_.emplace_back([this, inode](std::stop_token stop) { loop(inode, stop); });
}

void UploadQueue::scheduleLeftovers() {
    for (const ReplicaItem& item : replica_->dirtyItems()) {
        if (!item.isFolder) {
            schedule(item.inode);
        }
    }
}

void UploadQueue::loop(Inode inode, std::stop_token stop) {
    std::chrono::seconds delay = kFirstRetry;
    for (;;) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = states_[inode].generation;
        }
        // Whether it went up or failed, writes that came during the upload are not in it. A
        // failure may even come from them (a multipart upload refuses a file that changed), and
        // their close found this upload running: nothing else sends them.
        Outcome outcome = Outcome::failed;
        try {
            outcome = uploadOnce(inode, generation, stop);
        } catch (const std::exception& e) {
            // A full disk under the replica: the file stays dirty and is tried again as any
            // failed upload is; the process goes on serving.
            log_.error("An upload could not be recorded: %{public}s", std::string(e.what()));
        }
        bool retry = false;
        {
            std::lock_guard lock(mutex_);
            State& state = states_[inode];
            std::optional<ReplicaItem> item;
            try {
                item = replica_->item(inode);
            } catch (const std::exception& e) {
                log_.error("An upload's file could not be read back: %{public}s",
                           std::string(e.what()));
            }
            const bool closed =
                !stop.stop_requested() && !state.cancelRequested && item && item->openCount == 0;
            if (closed && state.generation != generation) {
                delay = kFirstRetry;
                continue;
            }
            // An open file goes up at its last close, never half-written in between.
            retry = closed && outcome == Outcome::failed && item->dirty;
            state.running = false;
            state.progress.reset();
            changed_.notify_all();
        }
        if (!retry || !waitToRetry(inode, delay, stop)) {
            return;
        }
        delay = std::min(delay * 2, kLastRetry);
    }
}

bool UploadQueue::waitToRetry(Inode inode, std::chrono::seconds delay, std::stop_token stop) {
    auto wait = std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(mutex_);
        State& state = states_[inode];
        if (state.running) {
            return false;  // a close started another upload meanwhile
        }
        state.retryWait = wait;
    }
    log_.notice("Trying the failed upload again in %lld s", static_cast<long long>(delay.count()));
    {
        std::stop_callback endWithThread(stop, [wait] { wait->request_stop(); });
        try {
            sleeper_->sleep(delay, wait->get_token());
        } catch (const platform::CancellationError&) {
            // Woken: cancelled, or another upload took over; decided below.
        }
    }
    std::lock_guard lock(mutex_);
    State& state = states_[inode];
    if (state.retryWait != wait || state.running || state.cancelRequested ||
        stop.stop_requested()) {
        return false;
    }
    state.retryWait.reset();
    const auto item = replica_->item(inode);
    if (!item || !item->dirty || item->openCount > 0) {
        return false;  // sent or gone meanwhile, or it goes at its last close
    }
    state.running = true;
    return true;
}

UploadQueue::Outcome UploadQueue::uploadOnce(Inode inode, std::uint64_t generation,
                                             std::stop_token stop) {
    const auto item = replica_->item(inode);
    if (!item || item->isFolder || !item->dirty || stop.stop_requested()) {
        return Outcome::nothing;
    }
    const auto parent = replica_->item(item->parent);
    if (!parent || !parent->identifier) {
        log_.error("An upload waits for its folder to exist remotely");
        return Outcome::failed;
    }
    // The extension reads a snapshot that no later write can change under it.
    const std::filesystem::path snapshot =
        stagingDirectory_ / (std::to_string(inode) + "-" + std::to_string(generation));
    try {
        takeSnapshot(inode, snapshot);
    } catch (const std::exception& e) {
        log_.error("No snapshot for an upload: %{public}s", std::string(e.what()));
        return Outcome::failed;
    }
    struct stat st {};
    ::stat(snapshot.c_str(), &st);
    fp::ItemProperties properties = detail::propertiesOf(*item, *parent->identifier);
    properties.documentSize = st.st_size;
    Answer<WriteResult> answer;
    auto completion = detail::completionInto(answer);
    std::shared_ptr<fp::Progress> progress;
    if (!item->identifier) {
        progress = extension_->createItem(
            detail::itemFrom(properties),
            fp::ItemFields::contents | fp::ItemFields::filename |
                fp::ItemFields::parentItemIdentifier | fp::ItemFields::contentModificationDate,
            snapshot, fp::CreateItemOptions::none, fp::Request{}, completion);
    } else {
        progress = extension_->modifyItem(
            detail::itemFrom(properties), item->uploadBase().value_or(fp::ItemVersion{}),
            fp::ItemFields::contents | fp::ItemFields::contentModificationDate, snapshot,
            fp::ModifyItemOptions::none, fp::Request{}, completion);
    }
    {
        std::lock_guard lock(mutex_);
        State& state = states_[inode];
        state.progress = progress;
        if ((state.cancelRequested || stop.stop_requested()) && progress) {
            progress->cancel();
        }
    }
    std::stop_callback cancelOnStop(stop, [progress] {
        if (progress) {
            progress->cancel();
        }
    });
    const WriteResult result = answer.wait();
    std::error_code ignored;
    std::filesystem::remove(snapshot, ignored);
    if (result.error) {
        log_.error("Upload failed: %{public}s", fp::localizedDescription(result.error));
        return Outcome::failed;
    }
    if (result.item) {
        callbacks_.applyUploaded(fp::ItemProperties::of(*result.item), inode);
    }
    bool unchanged = false;
    {
        // Checked and cleared together, so that a write in between keeps the flag.
        std::lock_guard lock(mutex_);
        State& state = states_[inode];
        unchanged = state.generation == generation;
        if (unchanged) {
            state.dirtyRecorded = false;
            replica_->setDirty(inode, false);
        }
    }
    if (unchanged && result.shouldFetchContent && callbacks_.contentsReplaced) {
        callbacks_.contentsReplaced(inode);
    }
    return Outcome::sent;
}

void UploadQueue::setPassHook(std::function<void(std::string_view point)> hook) {
    passHook_ = std::move(hook);
}

void UploadQueue::takeSnapshot(Inode inode, const std::filesystem::path& snapshot) {
    const std::filesystem::path contents = replica_->contentsPath(inode);
    std::error_code ignored;
    std::filesystem::remove(snapshot, ignored);
    {
        std::lock_guard lock(shareMutex_);
        // A handle open now may write at any time without unsharing again: only a file nobody
        // has open may be shared. A handle opened after this decision unshares first.
        const auto item = replica_->item(inode);
        if (passHook_) {
            passHook_("snapshot: decided");
        }
        if (item && item->openCount == 0 && ::link(contents.c_str(), snapshot.c_str()) == 0) {
            return;
        }
    }
    copyFile(contents, snapshot);
}

void UploadQueue::unshare(Inode inode, bool keepBytes) {
    std::lock_guard lock(shareMutex_);
    unshareLocked(inode, keepBytes);
}

void UploadQueue::writeUnshared(Inode inode, const std::function<void()>& write) {
    std::lock_guard lock(shareMutex_);
    unshareLocked(inode, true);
    write();
}

void UploadQueue::unshareLocked(Inode inode, bool keepBytes) {
    const std::filesystem::path contents = replica_->contentsPath(inode);
    if (!isShared(contents)) {
        return;
    }
    // A copy (or an empty file) renamed over the contents: the snapshot keeps the old file to
    // itself, and a process killed at any point leaves a contents file behind, never none.
    const std::filesystem::path copy = stagingDirectory_ / ("unshared-" + std::to_string(inode));
    try {
        if (keepBytes) {
            copyFile(contents, copy);
        } else {
            const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "creating " + copy.string());
            }
            ::close(fd);
        }
        std::filesystem::rename(copy, contents);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(copy, ignored);
        throw;
    }
}

bool UploadQueue::running(Inode inode) const {
    std::lock_guard lock(mutex_);
    const auto found = states_.find(inode);
    return found != states_.end() && found->second.running;
}

void UploadQueue::cancelAndWait(Inode inode) {
    std::unique_lock lock(mutex_);
    auto found = states_.find(inode);
    if (found == states_.end()) {
        return;
    }
    found->second.cancelRequested = true;
    if (found->second.progress) {
        found->second.progress->cancel();
    }
    if (found->second.retryWait) {
        found->second.retryWait->request_stop();
        found->second.retryWait.reset();
    }
    changed_.wait(lock, [&] { return !states_[inode].running; });
}

void UploadQueue::waitIdle(Inode inode) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
        const auto found = states_.find(inode);
        return found == states_.end() || !found->second.running;
    });
}

bool UploadQueue::waitForAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& [inode, state] : states_) {
            if (state.running) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace corvane::host
