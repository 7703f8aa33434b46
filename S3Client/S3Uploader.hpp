// S3Uploader sends one local file to one object key: a file up to the multipart threshold in a
// single PUT retried as a whole, a larger one as a multipart upload whose parts are read once,
// sent several at a time on threads of their own and retried one by one. It hands the upload ID
// to the caller as soon as it exists, so that an upload interrupted by a crash can be aborted
// later, and aborts the multipart upload itself when anything fails.
//
// Thread safety: a value; upload() may run on several threads at once for different files. The
// client is shared and itself thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/TransferProgress.hpp"
#include "S3Client/RetryPolicy.hpp"
#include "S3Client/S3RequestBodies.hpp"
#include "S3Client/S3Results.hpp"

namespace corvane {

class S3HTTPClient;
namespace detail {
class UploadFile;
}

class S3Uploader {
  public:
    struct Result {
        std::string etag;       // of the single PUT or the completed upload, without quotes
        std::int64_t size = 0;  // the file size the upload started with
    };

    // A multipart upload whose parts all went up, not completed yet: nothing of it shows in the
    // bucket until complete().
    struct Staged {
        std::string key;
        std::string uploadId;
        std::int64_t size = 0;
        std::vector<CompletedPart> parts;
        std::shared_ptr<const detail::UploadFile>
            source;                                     // the descriptor every part was read from
        std::chrono::steady_clock::time_point started;  // for the log's timeline
    };

    std::shared_ptr<S3HTTPClient> client;
    // Files of at most this many bytes go up in one PUT, held whole in memory.
    std::int64_t multipartThreshold;
    // The smallest part; larger when a file would need more than 10,000 parts.
    std::int64_t partSize;
    // The most parts in flight (and in memory) at once. Each still waits for a slot of the
    // process-wide transfer budget, so fewer may actually be sending.
    std::int64_t concurrency;
    RetryPolicy objectRetry;
    RetryPolicy partRetry;
    // Where retries wait and draw their jitter; tests inject a sleeper that does not wait.
    RetryEnvironment retryEnvironment = {};

    // Uploads `file` to `key` with the user metadata `metadata`. `progress` (may be null) gets
    // the file size as total (1 for an empty file) and advances as bytes are sent (single PUT)
    // or as parts finish (multipart). `onUploadIdAssigned` (may be empty) is called once, before
    // any part starts, from the calling thread.
    //
    // The file is opened once and every byte is read through that one descriptor. The single
    // PUT reads at most one byte more than the threshold; a multipart upload is completed only
    // when the path still names the file that was opened, unchanged since.
    //
    // Throws: std::invalid_argument before anything is sent when partSize or concurrency is
    // below 1; platform::FileError when the file cannot be read, is not a regular file, or
    // changed while it was being uploaded (never retried); the last error of a request;
    // platform::CancellationError when `stop` was triggered. After a failure on the multipart
    // road the abort has been sent, outside `stop`, and its own failure ignored.
    //
    // `condition` goes with the single PUT and with the completion of a multipart upload.
    Result upload(const std::filesystem::path& file, const std::string& key,
                  const UserMetadata& metadata, platform::TransferProgress* progress,
                  const std::function<void(const std::string&)>& onUploadIdAssigned,
                  std::stop_token stop, const WriteCondition& condition = {}) const;

    // Whether upload() sends a file of `size` bytes in parts.
    bool inParts(std::int64_t size) const { return size > multipartThreshold; }
    // upload() of a file that goes in parts (inParts of its size; else FileError
    // featureUnsupported), up to its completion: creates the multipart upload and sends every
    // part. Throws as upload() does, after the abort was sent.
    Staged stage(const std::filesystem::path& file, const std::string& key,
                 const UserMetadata& metadata, platform::TransferProgress* progress,
                 const std::function<void(const std::string&)>& onUploadIdAssigned,
                 std::stop_token stop) const;
    // The rest of upload() for `staged`: completes it under `condition` when the path still names
    // the file it read, unchanged. After a failure the abort has been sent, its own failure
    // ignored.
    Result complete(const Staged& staged, std::stop_token stop,
                    const WriteCondition& condition = {}) const;
    // Aborts `staged` instead of completing it, as a failed upload is aborted (under a stop token
    // and a time limit of its own). False when the abort failed: the upload ID is then still the
    // only way to it.
    bool abandon(const Staged& staged) const noexcept;

    // The ETag a service that derives ETags from MD5 digests (as S3 does for unencrypted objects)
    // gives `file` uploaded by upload(): the hexadecimal MD5 of a single PUT, or that of the
    // parts' digests followed by "-" and the number of parts. Lets a caller recognise its own
    // bytes in an object it meets. Throws platform::FileError when the file cannot be read.
    std::string plainETag(const std::filesystem::path& file) const;

    // The part size for a file of `size` bytes: at least `partSize`, and large enough that no
    // upload needs more than 10,000 parts.
    static std::int64_t effectivePartSize(std::int64_t size, std::int64_t partSize);

  private:
    // stage() of a file opened already.
    Staged stageOpened(const std::shared_ptr<const detail::UploadFile>& source,
                       const std::string& key, const UserMetadata& metadata,
                       platform::TransferProgress* progress,
                       const std::function<void(const std::string&)>& onUploadIdAssigned,
                       std::stop_token stop) const;
};

}  // namespace corvane
