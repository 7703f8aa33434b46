// The contents a reader's open took while their fetch was still writing them: the download's
// reply had announced the size the kernel was told, so the open answered at once, and each read
// waits until its bytes are in the file. Reading and downloading then overlap instead of
// following each other.
//
// Every byte a stream gives comes from one reply of one version. When the download's attempt
// fails, a later attempt of the same version (ETag and size) takes over; when none comes, or it
// brings another version, the reads not yet answered fail with EIO.
//
// The stream holds its open's share of the fetch (ContentFetcher), and says when it goes whether
// its reader was interrupted while it waited: a download is kept going for readers that closed,
// and stopped only when every one of them was interrupted.
//
// The front end opens such a file for direct reads: each read is the reading process's own
// request, which a signal interrupts, and never the kernel's read-ahead, which no process waits
// for. A close (of any duplicate of the descriptor) ends no other holder's waits.
//
// Thread safety: every member may be called from any thread; reads may overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/PartialFile.hpp"

namespace corvane::host {

class ContentStream {
  public:
    // The attempt that follows `failed`, once there is one or the fetch ended: none when the
    // fetch ended without another attempt of the same version, or on `stop`.
    using Successor = std::function<std::shared_ptr<platform::PartialFile>(
        const std::shared_ptr<platform::PartialFile>& failed, std::stop_token stop)>;

    // `release` runs once, when the stream goes: its open no longer needs the fetch; `whole`
    // when every byte had come, `interrupted` when its reader's last wait was interrupted.
    // `settle` waits (briefly) for the fetch to end.
    using Release = std::function<void(bool whole, bool interrupted)>;
    ContentStream(std::shared_ptr<platform::PartialFile> file, Successor successor, Release release,
                  std::function<void()> settle = {});
    ~ContentStream();
    ContentStream(const ContentStream&) = delete;
    ContentStream& operator=(const ContentStream&) = delete;

    // The descriptor to read [offset, offset + size) from when those bytes (or the rest of the
    // version, near its end) are already in the file; none when a read would wait.
    std::optional<int> ready(std::int64_t offset, std::size_t size);
    // The same, waiting for the bytes. Throws FileSystemError: EIO when the version cannot be
    // had whole any more, EINTR on `stop`. The descriptor lives as long as the stream.
    int await(std::int64_t offset, std::size_t size, std::stop_token stop);

    // A descriptor of the file the stream reads now, for what needs one (fsync).
    int fd();

    // A reader closes (one of the descriptors of the file): when every byte came, returns once
    // the fetch has taken them over, so that a file read to its end is here when its reader's
    // close returns, as when the open waited for the download. Reads still waiting go on.
    void close();

  private:
    std::int64_t endOf(std::int64_t offset, std::size_t size) const;
    std::shared_ptr<platform::PartialFile> current();

    const Successor successor_;
    const Release release_;
    const std::function<void()> settle_;
    const std::int64_t total_;
    std::mutex mutex_;
    std::shared_ptr<platform::PartialFile> file_;  // guarded by mutex_
    // Every file handed out stays open: a read may still be splicing from a replaced one.
    std::vector<std::shared_ptr<platform::PartialFile>> seen_;  // guarded by mutex_
    bool interrupted_ = false;                                  // guarded by mutex_
};

}  // namespace corvane::host
