#include "S3Client/S3Uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/TaskGroup.hpp"
#include "S3Client/S3HTTPClient.hpp"

namespace corvane {
namespace {

// No multipart upload may have more parts than this.
constexpr std::int64_t maxParts = 10'000;

std::int64_t fileSize(const std::filesystem::path& file) {
    struct stat attributes {};
    if (::stat(file.c_str(), &attributes) != 0) {
        throw platform::fileErrorFromErrno(errno, "Cannot read the attributes of the file",
                                           file.string(), false);
    }
    return static_cast<std::int64_t>(attributes.st_size);
}

class FileCloser {
  public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() { ::close(fd_); }  // a failed close of a file only read loses nothing
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

  private:
    int fd_;
};

}  // namespace

std::int64_t S3Uploader::effectivePartSize(std::int64_t size, std::int64_t partSize) {
    return std::max(partSize, (size + maxParts - 1) / maxParts);
}

std::string S3Uploader::readChunk(const std::filesystem::path& file, std::int64_t offset,
                                  std::int64_t length) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw platform::fileErrorFromErrno(errno, "Cannot open the file", file.string(), false);
    }
    FileCloser closer(fd);
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        throw platform::fileErrorFromErrno(errno, "Cannot seek in the file", file.string(), false);
    }
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw platform::fileErrorFromErrno(errno, "Cannot read the file", file.string(), false);
        }
        if (got == 0) {
            break;  // end of file
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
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
    const std::int64_t size = fileSize(file);
    if (progress) {
        progress->setTotalUnitCount(std::max<std::int64_t>(size, 1));
    }

    if (size <= multipartThreshold) {
        // The whole file as it is now, not the size read above: a file that grew meanwhile must
        // not go up cut short, or the size check after the upload would pass a truncated object.
        const std::string bytes =
            platform::readWholeFile(file, std::numeric_limits<std::size_t>::max());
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
        std::mutex mutex;
        std::vector<CompletedPart> finished;  // guarded by mutex
        std::atomic<std::int64_t> nextPart{1};
        {
            // Each sender takes the lowest part not yet started when it is free, so at most
            // `concurrency` parts are in flight and in memory, and a new part starts as soon as
            // one finishes.
            platform::TaskGroup group(stop);
            const std::int64_t senders = std::min(partCount, concurrency);
            for (std::int64_t i = 0; i < senders; ++i) {
                group.spawn([&](std::stop_token token) {
                    for (;;) {
                        platform::throwIfCancelled(token);
                        const std::int64_t number = nextPart.fetch_add(1);
                        if (number > partCount) {
                            return;
                        }
                        const std::int64_t offset = (number - 1) * part;
                        const std::int64_t length = std::min(part, size - offset);
                        const std::string bytes = readChunk(file, offset, length);
                        std::string etag = withRetry(
                            partRetry, RetryPolicy::isRetryable, {},
                            [&] { return client->uploadPart(key, uploadId, number, bytes, token); },
                            token, retryEnvironment);
                        std::lock_guard lock(mutex);
                        finished.push_back({number, std::move(etag)});
                        if (progress) {
                            progress->setCompletedUnitCount(progress->completedUnitCount() +
                                                            length);
                        }
                    }
                });
            }
            group.wait();
        }
        const std::string etag = client->completeMultipartUpload(key, uploadId, finished, stop);
        return {etag, size};
    } catch (...) {
        client->abortAfterFailure(key, uploadId);
        throw;
    }
}

}  // namespace corvane
