#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "Platform/Errors.hpp"
#include "Platform/PartialFile.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3ResponseParser.hpp"
#include "S3Client/detail/ReplyHeaders.hpp"
#include "S3Client/detail/Text.hpp"

namespace corvane {
namespace {

// Writes a download into its file in blocks of exactly downloadBlockSize bytes and keeps
// nothing of an error reply beyond errorBodyCap bytes. A body that runs past the length the reply
// announced ends the transfer at once: a server that sends without end would otherwise fill the
// disk before the length could be compared. Without a Content-Length, `knownSize` (the caller's
// record, which may be older than the object) is only a hint: a body that runs past it asks the
// server for the object's size now, once, and that bounds the rest.
class DownloadSink final : public platform::HttpReplySink {
  public:
    DownloadSink(const std::filesystem::path& to, platform::TransferProgress* progress,
                 const std::string& key, std::optional<std::int64_t> knownSize,
                 std::function<std::int64_t()> currentSize, S3HTTPClient::ContentsPublisher publish)
        : to_(to),
          progress_(progress),
          key_(key),
          knownSize_(knownSize),
          currentSize_(std::move(currentSize)),
          publish_(std::move(publish)) {}

    ~DownloadSink() override {
        closeFile();
        if (partial_) {
            partial_->finish(false);
        }
    }

    void head(const platform::HttpResponse& response) override {
        response_ = response;
        if (response.status >= 200 && response.status <= 299) {
            startFile();
        } else if (response.status >= 100) {
            errorReply_ = true;
        }
    }

    void body(std::string_view bytes) override {
        if (errorReply_) {
            const std::size_t room = S3HTTPClient::errorBodyCap - errorBody_.size();
            errorBody_.append(bytes.substr(0, std::min(room, bytes.size())));
            return;
        }
        if (fd_ < 0) {
            return;
        }
        received_ += static_cast<std::int64_t>(bytes.size());
        if (limit_ && received_ > *limit_) {
            if (!limitFromReply_ && !askedServer_ && currentSize_) {
                askedServer_ = true;
                limit_ = currentSize_();
            }
            if (received_ > *limit_) {
                throw S3Error(0, S3ClientFailure::truncatedBody, pastLimitText(), key_);
            }
        }
        constexpr std::size_t block = S3HTTPClient::downloadBlockSize;
        while (!bytes.empty()) {
            // Whole blocks go to the file straight from the transport's buffer: a copy through
            // ours cost a tenth of a large download's time.
            if (buffer_.empty() && bytes.size() >= block) {
                writeBlock(bytes.substr(0, block));
                bytes.remove_prefix(block);
                continue;
            }
            const std::size_t take = std::min(block - buffer_.size(), bytes.size());
            buffer_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (buffer_.size() >= block) {
                flush();
            }
        }
    }

    // Writes what remains and closes the file.
    void finish() {
        if (fd_ >= 0 && !buffer_.empty()) {
            flush();
        }
        closeFile();
    }

    // Every announced byte is in the file and checked: readers of the published file may have
    // all of it.
    void markWhole() {
        if (partial_) {
            partial_->finish(true);
        }
    }

    // Removes the file if this download created it.
    void discard() {
        if (partial_) {
            partial_->finish(false);
        }
        closeFile();
        if (created_) {
            std::error_code ignored;
            std::filesystem::remove(to_, ignored);
        }
    }

    const platform::HttpResponse& response() const { return response_; }
    bool errorReply() const { return errorReply_; }
    const std::string& errorBody() const { return errorBody_; }
    std::optional<std::int64_t> expectedLength() const { return expected_; }
    std::int64_t written() const { return written_; }

  private:
    void startFile() {
        expected_ = parseSignedDecimal(response_.headers.get("Content-Length").value_or(""));
        if (expected_ && *expected_ >= 0) {
            limit_ = expected_;
            limitFromReply_ = true;
        } else if (knownSize_ && *knownSize_ >= 0) {
            limit_ = knownSize_;
        }
        if (progress_ != nullptr) {
            progress_->setTotalUnitCount(expected_ && *expected_ > 0 ? *expected_ : 0);
        }
        // No O_TRUNC on a file that is already empty (the usual case: the caller made it): ext4
        // treats a truncated file as one being replaced and, at close, pushes all its dirty
        // pages to the disk, which held up every download's end by a tenth of a second per
        // 256 MiB and made the next database sync wait for those writes too.
        fd_ = ::open(to_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            throw platform::fileErrorFromErrno(errno, "Cannot create the download file",
                                               to_.string(), true);
        }
        created_ = true;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd_, 0) != 0)) {
            throw platform::fileErrorFromErrno(errno, "Cannot empty the download file",
                                               to_.string(), true);
        }
        buffer_.reserve(S3HTTPClient::downloadBlockSize);
        if (publish_ && limitFromReply_) {
            publishFile();
        }
    }

    // Only a reply that announced its length is published: a reader is told the length before
    // the bytes come.
    void publishFile() {
        const int readFd = ::open(to_.c_str(), O_RDONLY | O_CLOEXEC);
        if (readFd < 0) {
            throw platform::fileErrorFromErrno(errno, "Cannot open the download file", to_.string(),
                                               true);
        }
        const S3ObjectInfo info = detail::objectInfoFromHeaders(response_.headers);
        partial_ =
            std::make_shared<platform::PartialFile>(readFd, *expected_, info.etag, info.mtime());
        publish_(partial_);
    }

    void flush() {
        writeBlock(buffer_);
        buffer_.clear();
    }

    void writeBlock(std::string_view block) {
        std::string_view rest = block;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw platform::fileErrorFromErrno(errno, "Cannot write the download file",
                                                   to_.string(), true);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        written_ += static_cast<std::int64_t>(block.size());
        if (progress_ != nullptr) {
            progress_->setCompletedUnitCount(written_);
        }
        if (partial_) {
            partial_->advance(written_);
        }
    }

    std::string pastLimitText() const {
        const std::string got = std::to_string(received_);
        if (limitFromReply_) {
            return "Expected " + std::to_string(*limit_) + " bytes, got " + got;
        }
        return "The body, sent without a Content-Length, ran past " + std::to_string(*limit_) +
               " bytes, " +
               (askedServer_ ? "the object's size as a HEAD request gave it"
                             : "the object's size as known before the download") +
               "; got " + got;
    }

    void closeFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    const std::filesystem::path& to_;
    platform::TransferProgress* progress_;
    const std::string& key_;
    const std::optional<std::int64_t> knownSize_;
    const std::function<std::int64_t()> currentSize_;
    const S3HTTPClient::ContentsPublisher publish_;
    std::shared_ptr<platform::PartialFile> partial_;
    platform::HttpResponse response_;
    bool errorReply_ = false;
    std::string errorBody_;
    std::optional<std::int64_t> expected_;
    // The most body bytes taken before the reply counts as corrupt; none when nothing is known.
    std::optional<std::int64_t> limit_;
    bool limitFromReply_ = false;
    bool askedServer_ = false;
    std::int64_t received_ = 0;
    int fd_ = -1;
    bool created_ = false;
    std::string buffer_;
    std::int64_t written_ = 0;
};

}  // namespace

S3ListResult S3HTTPClient::listObjects(const std::string& prefix,
                                       const std::optional<std::string>& delimiter,
                                       const std::optional<std::string>& continuationToken,
                                       std::int64_t maxKeys, std::stop_token stop) const {
    std::vector<QueryItem> query{{"list-type", "2"}, {"max-keys", std::to_string(maxKeys)}};
    if (!prefix.empty()) {
        query.push_back({"prefix", prefix});
    }
    if (delimiter) {
        query.push_back({"delimiter", *delimiter});
    }
    if (continuationToken) {
        query.push_back({"continuation-token", *continuationToken});
    }
    // Keys come back percent-encoded, so a key with a control character or a carriage return,
    // which XML cannot carry as it is, does not make its whole page unreadable.
    query.push_back({"encoding-type", "url"});
    const auto request = makeRequest("GET", std::nullopt, query, {}, sigv4::emptyPayloadHash);
    const auto reply = send(request, std::move(stop));
    check(&reply.response, reply.body, std::nullopt);
    return S3ResponseParser::listBucketResult(reply.body);
}

S3ObjectInfo S3HTTPClient::headObject(const std::string& key, std::stop_token stop) const {
    const auto request = makeRequest("HEAD", key, {}, {}, sigv4::emptyPayloadHash);
    const auto reply = send(request, std::move(stop));
    check(&reply.response, reply.body, key);
    return detail::objectInfoFromHeaders(reply.response.headers);
}

S3ObjectInfo S3HTTPClient::getObject(const std::string& key, const std::filesystem::path& to,
                                     platform::TransferProgress* progress, std::stop_token stop,
                                     std::optional<std::int64_t> knownSize,
                                     const ContentsPublisher& publish) const {
    auto request = makeRequest("GET", key, {}, {}, sigv4::emptyPayloadHash);
    request.receiveChunkBytes = downloadReceiveChunk;
    // Asked from inside the transfer, on a connection of its own.
    DownloadSink sink(
        to, progress, key, knownSize, [this, &key, stop] { return headObject(key, stop).size; },
        publish);
    platform::HttpBodyEnd end = platform::HttpBodyEnd::complete;
    try {
        end = session_->perform(request, sink, {}, std::move(stop));
        if (sink.errorReply()) {
            throw S3ResponseParser::error(sink.response().status, sink.errorBody(), key);
        }
        check(&sink.response(), std::nullopt, key);
        sink.finish();
    } catch (...) {
        sink.discard();
        throw;
    }
    // Either test alone misses a cut: a chunked reply announces no length, and a session may
    // end a short body normally.
    const auto expected = sink.expectedLength();
    const bool lengthKnown = expected && *expected >= 0;
    if (end != platform::HttpBodyEnd::complete || (lengthKnown && *expected != sink.written())) {
        sink.discard();
        const std::string got = std::to_string(sink.written());
        throw S3Error(0, S3ClientFailure::truncatedBody,
                      lengthKnown ? "Expected " + std::to_string(*expected) + " bytes, got " + got
                                  : "The body ended early, after " + got + " bytes",
                      key);
    }
    sink.markWhole();
    S3ObjectInfo info = detail::objectInfoFromHeaders(sink.response().headers);
    info.size = sink.written();
    return info;
}

void S3HTTPClient::testConnection(std::stop_token stop) const {
    listObjects("", std::nullopt, std::nullopt, 1, std::move(stop));
}

}  // namespace corvane
