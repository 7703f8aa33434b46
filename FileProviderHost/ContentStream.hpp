// The contents a reader's open took while their fetch was still writing them: the download's
// reply had announced the size the kernel was told, so the open answered at once, and each read
// waits until its bytes are in the file. Reading and downloading then overlap instead of
// following each other.
//
// Every byte a stream gives comes from one reply of one version. When the download's attempt
// fails, a later attempt of the same version (ETag and size) takes over; when none comes, or it
// brings another version, the reads not yet answered fail with EIO.
//
// The stream holds its open's share of the fetch (FileOperations): the fetch is cancelled only
// when every open waiting on it and every stream has given it up before all its bytes came.
//
// The kernel reads ahead without a process waiting on the request, so a reader killed while its
// bytes are awaited never interrupts it, and the file's release waits for those reads: its close
// (the kernel's flush) ends the waits instead.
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
    // when every byte had come. `settle` waits (briefly) for the fetch to end.
    ContentStream(std::shared_ptr<platform::PartialFile> file, Successor successor,
                  std::function<void(bool whole)> release, std::function<void()> settle = {});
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

    // The reader closes: the reads waiting now end with EINTR (later ones wait again); when every
    // byte came, returns once the fetch has taken them over, so that a file read to its end is
    // here when its reader's close returns, as when the open waited for the download.
    void close();

  private:
    std::int64_t endOf(std::int64_t offset, std::size_t size) const;
    std::shared_ptr<platform::PartialFile> current();

    const Successor successor_;
    const std::function<void(bool whole)> release_;
    const std::function<void()> settle_;
    const std::int64_t total_;
    std::mutex mutex_;
    std::shared_ptr<platform::PartialFile> file_;  // guarded by mutex_
    // Every file handed out stays open: a read may still be splicing from a replaced one.
    std::vector<std::shared_ptr<platform::PartialFile>> seen_;  // guarded by mutex_
    std::stop_source waits_;                                    // guarded by mutex_
};

}  // namespace corvane::host
