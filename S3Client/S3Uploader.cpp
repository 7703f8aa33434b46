#include "S3Client/S3Uploader.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Platform/Errors.hpp"
#include "Platform/TaskGroup.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/detail/UploadFile.hpp"

namespace corvane {
namespace {

// No multipart upload may have more parts than this.
constexpr std::int64_t maxParts = 10'000;

struct FinishedPart {
    CompletedPart part;
    std::int64_t length = 0;
};

// Carries finished parts from their threads to the uploading thread, which alone keeps the list
// of finished parts and the progress, one part at a time.
class PartResults {
  public:
    void finished(FinishedPart part) {
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(part));
        }
        changed_.notify_one();
    }
    void failed() {
        {
            std::lock_guard lock(mutex_);
            failed_ = true;
        }
        changed_.notify_one();
    }
    // The next finished part; nothing once a part has failed (the task group has its error) or
    // `stop` was triggered. Every started part reports exactly once, so a wait for a started
    // part ends.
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
    std::deque<FinishedPart> finished_;
    bool failed_ = false;
};

}  // namespace

std::int64_t S3Uploader::effectivePartSize(std::int64_t size, std::int64_t partSize) {
    return std::max(partSize, (size + maxParts - 1) / maxParts);
}

S3Uploader::Result S3Uploader::upload(
    const std::filesystem::path& file, const std::string& key, const UserMetadata& metadata,
    TransferProgress* progress, const std::function<void(const std::string&)>& onUploadIdAssigned,
    std::stop_token stop) const {
    // Zero would make the part loop spin forever; refuse before anything is sent.
    if (partSize < 1) {
        throw std::invalid_argument("The part size of an upload must be at least 1 byte");
    }
    if (concurrency < 1) {
        throw std::invalid_argument("An upload must send at least one part at a time");
    }
    const detail::UploadFile source(file);
    const std::int64_t size = source.size();
    if (progress) {
        progress->setTotalUnitCount(std::max<std::int64_t>(size, 1));
    }

    if (size <= multipartThreshold) {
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
            [&] { return client->putObject(key, bytes, std::nullopt, metadata, progress, stop); },
            stop, retryEnvironment);
        if (progress) {
            progress->setCompletedUnitCount(std::max<std::int64_t>(size, 1));
        }
        return {etag, size};
    }

    const std::int64_t part = effectivePartSize(size, partSize);
    const std::int64_t partCount = (size + part - 1) / part;
    const std::string uploadId = client->createMultipartUpload(key, std::nullopt, metadata, stop);
    try {
        // Inside the try: a caller that cannot record the ID still gets the upload aborted.
        if (onUploadIdAssigned) {
            onUploadIdAssigned(uploadId);
        }
        std::vector<CompletedPart> finished;
        {
            PartResults results;
            platform::TaskGroup group(stop);
            const auto start = [&](std::int64_t number) {
                group.spawn([&, number](std::stop_token token) {
                    try {
                        const std::int64_t offset = (number - 1) * part;
                        const std::int64_t length = std::min(part, size - offset);
                        // Read once, however often it is sent.
                        const std::string bytes = source.read(offset, length);
                        if (static_cast<std::int64_t>(bytes.size()) != length) {
                            throw source.changedError();  // it shrank under us
                        }
                        std::string etag = withRetry(
                            partRetry, RetryPolicy::isRetryable, {},
                            [&] { return client->uploadPart(key, uploadId, number, bytes, token); },
                            token, retryEnvironment);
                        results.finished({{number, std::move(etag)}, length});
                    } catch (...) {
                        results.failed();
                        throw;
                    }
                });
            };
            // Parts start in order; each finished part lets the lowest one not yet started go,
            // so at most `concurrency` parts are in flight and in memory.
            std::int64_t nextPart = 1;
            std::int64_t inFlight = 0;
            for (; nextPart <= std::min(partCount, concurrency); ++nextPart, ++inFlight) {
                start(nextPart);
            }
            while (inFlight > 0) {
                std::optional<FinishedPart> done = results.next(stop);
                --inFlight;
                if (!done) {
                    break;  // the group stops the others and reports the failure below
                }
                finished.push_back(std::move(done->part));
                if (progress) {
                    progress->setCompletedUnitCount(progress->completedUnitCount() + done->length);
                }
                if (nextPart <= partCount) {
                    start(nextPart++);
                    ++inFlight;
                }
            }
            group.wait();
            platform::throwIfCancelled(stop);
        }
        // Parts read after an in-place save hold the new version, those before it the old one;
        // and a file renamed over the path is another file. Either way this object is not the
        // file as it is, and must not be completed.
        source.checkUnchanged();
        const std::string etag = client->completeMultipartUpload(key, uploadId, finished, stop);
        return {etag, size};
    } catch (...) {
        client->abortAfterFailure(key, uploadId);
        throw;
    }
}

}  // namespace corvane
