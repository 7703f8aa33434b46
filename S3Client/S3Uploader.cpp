#include "S3Client/S3Uploader.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Platform/Errors.hpp"
#include "Platform/Logger.hpp"
#include "Platform/TaskGroup.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/detail/Digest.hpp"
#include "S3Client/detail/UploadFile.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane {
namespace {

// No multipart upload may have more parts than this.
constexpr std::int64_t maxParts = 10'000;

struct FinishedPart {
    CompletedPart part;
    std::int64_t length = 0;
};

// Carries part numbers from the uploading thread to the senders, and finished parts back. The
// uploading thread alone keeps the list of finished parts and the progress, one part at a
// time, and starts the next part only after it recorded the one that finished.
class PartExchange {
  public:
    // Uploading thread: queues a part for the next free sender.
    void start(std::int64_t number) {
        {
            std::lock_guard lock(mutex_);
            toSend_.push_back(number);
        }
        changed_.notify_all();
    }
    // Uploading thread: no more parts will be started.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    // Sender: the next part to send; none once closed and drained, or when `stop` is triggered.
    std::optional<std::int64_t> take(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [this] { return closed_ || !toSend_.empty(); });
        if (toSend_.empty() || stop.stop_requested()) {
            return std::nullopt;
        }
        const std::int64_t number = toSend_.front();
        toSend_.pop_front();
        return number;
    }
    // Sender: a part went up.
    void finished(FinishedPart part) {
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(part));
        }
        changed_.notify_all();
    }
    // Sender: a part failed; the task group has its error.
    void failed() {
        {
            std::lock_guard lock(mutex_);
            failed_ = true;
        }
        changed_.notify_all();
    }
    // Uploading thread: the next finished part; none once a part has failed or `stop` was
    // triggered. Every started part reports exactly once, so a wait for a started part ends.
    std::optional<FinishedPart> next(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [this] { return failed_ || !finished_.empty(); });
        if (failed_ || stop.stop_requested()) {
            return std::nullopt;
        }
        FinishedPart part = std::move(finished_.front());
        finished_.pop_front();
        return part;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    // Guarded by mutex_.
    std::deque<std::int64_t> toSend_;
    bool closed_ = false;
    std::deque<FinishedPart> finished_;
    bool failed_ = false;
};

// When the steps of one multipart upload happened, from the upload's start, for the log: where
// the time of a slow upload went (creation, waiting for the first part, sending, completion).
class UploadTimeline {
  public:
    using Clock = std::chrono::steady_clock;

    // Milliseconds since the upload started.
    long long now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    }
    // Senders: a part's first try begins; a part was answered.
    void partStarted() {
        std::lock_guard lock(mutex_);
        if (firstSent_ < 0) {
            firstSent_ = now();
        }
    }
    void partAnswered() {
        std::lock_guard lock(mutex_);
        lastAnswered_ = now();
    }
    void report(std::int64_t parts, std::int64_t size) const {
        static const platform::Logger log(std::string(CorvaneConstants::subsystem), "Upload");
        std::lock_guard lock(mutex_);
        log.debug(
            "multipart upload of %lld bytes in %lld parts, in ms from its start: created "
            "%lld, first part sent %lld, last part answered %lld, all parts recorded %lld",
            static_cast<long long>(size), static_cast<long long>(parts), created, firstSent_,
            lastAnswered_, now());
    }

    long long created = 0;

  private:
    const Clock::time_point start_ = Clock::now();
    mutable std::mutex mutex_;
    long long firstSent_ = -1;    // guarded by mutex_
    long long lastAnswered_ = 0;  // guarded by mutex_
};

}  // namespace

std::int64_t S3Uploader::effectivePartSize(std::int64_t size, std::int64_t partSize) {
    return std::max(partSize, (size + maxParts - 1) / maxParts);
}

std::string S3Uploader::plainETag(const std::filesystem::path& file) const {
    const auto hexMD5 = [](std::string_view bytes) {
        const std::string raw = detail::digest(detail::DigestAlgorithm::md5, bytes);
        return sigv4::hexEncode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    };
    const detail::UploadFile source(file);
    const std::int64_t size = source.size();
    if (size <= multipartThreshold) {
        return hexMD5(source.read(0, size));
    }
    const std::int64_t part = effectivePartSize(size, std::max<std::int64_t>(partSize, 1));
    std::string digests;
    std::int64_t parts = 0;
    for (std::int64_t offset = 0; offset < size; offset += part, ++parts) {
        digests += detail::digest(detail::DigestAlgorithm::md5,
                                  source.read(offset, std::min(part, size - offset)));
    }
    return hexMD5(digests) + "-" + std::to_string(parts);
}

S3Uploader::Result S3Uploader::upload(
    const std::filesystem::path& file, const std::string& key, const UserMetadata& metadata,
    platform::TransferProgress* progress,
    const std::function<void(const std::string&)>& onUploadIdAssigned, std::stop_token stop,
    const WriteCondition& condition) const {
    // Zero would make the part loop spin forever; refuse before anything is sent.
    if (partSize < 1) {
        throw std::invalid_argument("The part size of an upload must be at least 1 byte");
    }
    if (concurrency < 1) {
        throw std::invalid_argument("An upload must send at least one part at a time");
    }
    const auto opened = std::make_shared<const detail::UploadFile>(file);
    const detail::UploadFile& source = *opened;
    const std::int64_t size = source.size();
    if (progress) {
        progress->setTotalUnitCount(std::max<std::int64_t>(size, 1));
    }

    if (!inParts(size)) {
        // The whole file as it is now, not only the size read above, or a file that grew
        // meanwhile would go up cut short and pass the size check after the upload; but one byte
        // past the threshold at most, so that it is never one request of any size.
        const std::int64_t limit = multipartThreshold < std::numeric_limits<std::int64_t>::max()
                                       ? multipartThreshold + 1
                                       : multipartThreshold;
        const std::string bytes = source.read(0, limit);
        if (static_cast<std::int64_t>(bytes.size()) > multipartThreshold) {
            throw source.changedError();
        }
        const std::string etag = withRetry(
            objectRetry, RetryPolicy::isRetryable, {},
            [&] {
                return client->putObject(key, bytes, std::nullopt, metadata, progress, stop,
                                         condition);
            },
            stop, retryEnvironment);
        if (progress) {
            progress->setCompletedUnitCount(std::max<std::int64_t>(size, 1));
        }
        return {etag, size};
    }

    return complete(stageOpened(opened, key, metadata, progress, onUploadIdAssigned, stop), stop,
                    condition);
}

S3Uploader::Staged S3Uploader::stage(
    const std::filesystem::path& file, const std::string& key, const UserMetadata& metadata,
    platform::TransferProgress* progress,
    const std::function<void(const std::string&)>& onUploadIdAssigned, std::stop_token stop) const {
    if (partSize < 1) {
        throw std::invalid_argument("The part size of an upload must be at least 1 byte");
    }
    if (concurrency < 1) {
        throw std::invalid_argument("An upload must send at least one part at a time");
    }
    return stageOpened(std::make_shared<const detail::UploadFile>(file), key, metadata, progress,
                       onUploadIdAssigned, stop);
}

S3Uploader::Staged S3Uploader::stageOpened(
    const std::shared_ptr<const detail::UploadFile>& source, const std::string& key,
    const UserMetadata& metadata, platform::TransferProgress* progress,
    const std::function<void(const std::string&)>& onUploadIdAssigned, std::stop_token stop) const {
    Staged staged;
    staged.started = std::chrono::steady_clock::now();
    staged.key = key;
    staged.source = source;
    const std::int64_t size = source->size();
    staged.size = size;
    if (!inParts(size)) {
        throw platform::FileError(platform::FileErrorCode::featureUnsupported,
                                  "A file this small goes up in one request.");
    }
    if (progress) {
        progress->setTotalUnitCount(size);
    }
    const std::int64_t part = effectivePartSize(size, partSize);
    const std::int64_t partCount = (size + part - 1) / part;
    UploadTimeline timeline;
    const std::string uploadId = client->createMultipartUpload(key, std::nullopt, metadata, stop);
    staged.uploadId = uploadId;
    timeline.created = timeline.now();
    try {
        // Inside the try: a caller that cannot record the ID still gets the upload aborted.
        if (onUploadIdAssigned) {
            onUploadIdAssigned(uploadId);
        }
        std::vector<CompletedPart>& finished = staged.parts;
        {
            PartExchange exchange;
            platform::TaskGroup group(stop);
            const std::int64_t senders = std::min(partCount, concurrency);
            for (std::int64_t i = 0; i < senders; ++i) {
                group.spawn([&](std::stop_token token) {
                    try {
                        while (const auto number = exchange.take(token)) {
                            const std::int64_t offset = (*number - 1) * part;
                            const std::int64_t length = std::min(part, size - offset);
                            // Read once, however often it is sent.
                            const std::string bytes = source->read(offset, length);
                            if (static_cast<std::int64_t>(bytes.size()) != length) {
                                throw source->changedError();  // it shrank under us
                            }
                            timeline.partStarted();
                            std::string etag = withRetry(
                                partRetry, RetryPolicy::isRetryable, {},
                                [&] {
                                    return client->uploadPart(key, uploadId, *number, bytes, token);
                                },
                                token, retryEnvironment);
                            timeline.partAnswered();
                            exchange.finished({{*number, std::move(etag)}, length});
                        }
                        platform::throwIfCancelled(token);
                    } catch (...) {
                        exchange.failed();
                        throw;
                    }
                });
            }
            // Parts start in order, the first `senders` at once; each finished part lets the
            // lowest one not yet started go, so at most `concurrency` are in flight and in memory.
            std::int64_t nextPart = 1;
            for (; nextPart <= senders; ++nextPart) {
                exchange.start(nextPart);
            }
            for (std::int64_t received = 0; received < partCount; ++received) {
                std::optional<FinishedPart> done = exchange.next(stop);
                if (!done) {
                    break;  // the group stops the others and reports the failure below
                }
                finished.push_back(std::move(done->part));
                if (progress) {
                    progress->setCompletedUnitCount(progress->completedUnitCount() + done->length);
                }
                if (nextPart <= partCount) {
                    exchange.start(nextPart++);
                }
            }
            exchange.close();
            group.wait();
            platform::throwIfCancelled(stop);
        }
        timeline.report(partCount, size);
        return staged;
    } catch (...) {
        client->abortAfterFailure(key, uploadId);
        throw;
    }
}

S3Uploader::Result S3Uploader::complete(const Staged& staged, std::stop_token stop,
                                        const WriteCondition& condition) const {
    try {
        // Parts read after an in-place save hold the new version, those before it the old one;
        // and a file renamed over the path is another file. Either way this object is not the
        // file as it is, and must not be completed.
        staged.source->checkUnchanged();
        const std::string etag = client->completeMultipartUpload(staged.key, staged.uploadId,
                                                                 staged.parts, stop, condition);
        static const platform::Logger log(std::string(CorvaneConstants::subsystem), "Upload");
        log.debug("multipart upload of %lld bytes completed %lld ms from its start",
                  static_cast<long long>(staged.size),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - staged.started)
                                             .count()));
        return {etag, staged.size};
    } catch (...) {
        client->abortAfterFailure(staged.key, staged.uploadId);
        throw;
    }
}

bool S3Uploader::abandon(const Staged& staged) const noexcept {
    return client->abortAfterFailure(staged.key, staged.uploadId);
}

}  // namespace corvane
