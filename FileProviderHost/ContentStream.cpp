/*
 * Serves a reader's reads from a file that a fetch is still writing. ready() answers at once when
 * the bytes are already there. await() blocks on the file's growth; when that attempt stops short,
 * it asks the successor for the next attempt and moves to it only if it carries the same non-empty
 * version and the same total. The current file and the interrupted flag are kept under mutex_, and
 * every file moved to is kept in seen_. When the stream goes, release learns whether the current
 * file reached the total and whether the last wait was interrupted.
 */
#include "FileProviderHost/ContentStream.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "FileProviderHost/FileSystemError.hpp"

namespace corvane::host {

using platform::PartialFile;

// total_ and file_ are copied from `file` before seen_ moves it: members initialise in declaration
// order, and total_ and file_ come before seen_.
ContentStream::ContentStream(std::shared_ptr<PartialFile> file, Successor successor,
                             Release release, std::function<void()> settle)
    : successor_(std::move(successor)),
      release_(std::move(release)),
      settle_(std::move(settle)),
      total_(file->total()),
      file_(file),
      seen_{std::move(file)} {}

ContentStream::~ContentStream() {
    if (release_) {
        bool interrupted = false;
        {
            std::lock_guard lock(mutex_);
            interrupted = interrupted_;
        }
        // Whole means the current attempt has written the full total, for example 4096 of 4096
        // bytes.
        release_(current()->reach().written >= total_, interrupted);
    }
}

std::int64_t ContentStream::endOf(std::int64_t offset, std::size_t size) const {
    // A read past the end waits only for the version's last byte: offset 900, size 200 and total
    // 1000 give 1000.
    return std::min(total_, offset + static_cast<std::int64_t>(size));
}

std::shared_ptr<PartialFile> ContentStream::current() {
    std::lock_guard lock(mutex_);
    return file_;
}

std::optional<int> ContentStream::ready(std::int64_t offset, std::size_t size) {
    const auto file = current();
    const PartialFile::Reach reach = file->reach();
    if (reach.written >= endOf(offset, size)) {
        return file->fd();
    }
    return std::nullopt;
}

int ContentStream::await(std::int64_t offset, std::size_t size, std::stop_token stop) {
    const auto interrupted = [this] {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        return FileSystemError(EINTR, "reading contents: interrupted");
    };
    const std::int64_t end = endOf(offset, size);
    auto file = current();
    for (;;) {
        const PartialFile::Reach reach = file->waitFor(end, stop);
        if (reach.written >= end) {
            // A reader that read on after an interrupt is a reader again.
            std::lock_guard lock(mutex_);
            interrupted_ = false;
            return file->fd();
        }
        if (stop.stop_requested()) {
            throw interrupted();
        }
        // The attempt failed short of these bytes: only another of the same version goes on.
        auto next = successor_ ? successor_(file, stop) : nullptr;
        // Moving on needs a different file of the same non-empty version and total, so the bytes
        // already read and those still to come belong to one version.
        if (!next || next == file || next->version() != file->version() ||
            next->version().empty() || next->total() != total_) {
            if (stop.stop_requested()) {
                throw interrupted();
            }
            throw FileSystemError(EIO, "reading contents: the download failed");
        }
        std::lock_guard lock(mutex_);
        // Only the first waiter to meet this failure replaces file_; a waiter that finds file_
        // already replaced goes on with whatever file_ is now.
        if (file_ == file) {
            file_ = next;
            seen_.push_back(next);
        }
        file = file_;
    }
}

int ContentStream::fd() {
    return current()->fd();
}

void ContentStream::close() {
    // The brief wait for the takeover happens only when every byte has come; a reader closing
    // early returns at once.
    if (settle_ && current()->reach().written >= total_) {
        settle_();
    }
}

}  // namespace corvane::host
