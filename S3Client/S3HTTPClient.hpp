// S3HTTPClient is the one object through which every request of one account reaches its bucket.
// It offers the operations of the S3 REST interface that the system uses: listing, metadata and
// download; object writes and multipart uploads; copies and deletes. Nothing here retries
// (retrying is the caller's business) and nothing here logs, except what the client learns of
// the server's write conditions.
//
// Thread safety: constant after construction but for what it learns of the server's write
// conditions (atomics); any number of threads may call any operation at once. Every operation
// blocks its caller and takes a stop token; a triggered token ends it with
// platform::CancellationError.
//
// Failures: S3Error for what the service reports and what the client finds itself, among them
// requests refused before anything is sent (status 0: "InvalidObjectKey" for an empty object
// key, "InvalidRequestHeader" for a header that cannot be sent, "InvalidArgument" for an
// unusable argument, "DigestFailed" when OpenSSL cannot hash or sign); platform::UrlError for
// transport failures; platform::FileError for local files; platform::CancellationError for
// cancellation. The client throws no other type itself;
// the standard library's std::bad_alloc and std::system_error (out of memory or threads) pass
// through.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/HttpMessage.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/Logger.hpp"
#include "Platform/PartialFile.hpp"
#include "Platform/TransferProgress.hpp"
#include "S3Client/S3Error.hpp"
#include "S3Client/S3RequestBodies.hpp"
#include "S3Client/S3Results.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/TransferBudget.hpp"
#include "S3Client/detail/RequestPlan.hpp"

namespace corvane {

struct AccountConfig;
namespace detail {
struct ClientPipeline;
}

// What tests replace. Production code leaves every member at its default.
struct S3ClientSeams {
    // Signing time and the stall check's idle time. Null: the system clock.
    const platform::Clock* clock = nullptr;
    // How the time limit of an abort after a failure is waited out. Null: real sleeping.
    platform::Sleeper* sleeper = nullptr;
    // How long an upload body may send nothing before it counts as stalled. Long enough for a
    // congested uplink; short enough that a dead connection does not keep its transfer slot.
    std::chrono::nanoseconds stallTimeout{std::chrono::seconds(90)};
    // The budget body uploads take their slot from. Null: TransferBudget::shared().
    TransferBudget* budget = nullptr;
};

class S3HTTPClient {
  public:
    // Construction.

    // Throws S3Error(0, "BadEndpoint", "Invalid endpoint URL: " + endpoint) when the endpoint is
    // not a URL with a host, and S3Error(0, "BadEndpoint", "Invalid bucket name: \"" + bucket +
    // "\"") when the bucket name is empty or cannot stand in a URL as it is. The endpoint in the
    // message never shows a user-information part ("user:password@" becomes "<private>@").
    // With `session` given it carries every request, uploads included; without, two libcurl
    // sessions are built.
    S3HTTPClient(std::string endpoint, std::string region, std::string bucket,
                 std::string accessKeyID, std::string secretAccessKey, bool pathStyle,
                 std::shared_ptr<platform::HttpSession> session, S3ClientSeams seams = {});
    // The client of an account: effectiveEndpoint, region, bucket, accessKeyID and
    // usePathStyle; the secret comes from the caller.
    S3HTTPClient(const AccountConfig& config, const std::string& secretAccessKey);

    S3HTTPClient(const S3HTTPClient&) = delete;
    S3HTTPClient& operator=(const S3HTTPClient&) = delete;

    const std::string& bucket() const { return bucket_; }

    // Every operation that names an object refuses an empty key (S3Error(0, "InvalidObjectKey"))
    // before anything is sent: the request would address the bucket itself.

    // Reads.

    // One ListObjectsV2 page; never follows further pages. Asks for URL-encoded keys so that
    // keys XML cannot carry (control characters) list like any other.
    S3ListResult listObjects(const std::string& prefix, const std::optional<std::string>& delimiter,
                             const std::optional<std::string>& continuationToken,
                             std::int64_t maxKeys, std::stop_token stop = {}) const;
    // The metadata of one object (a missing one gives status 404 without a code).
    S3ObjectInfo headObject(const std::string& key, std::stop_token stop = {}) const;
    // Streams the object into `to` (its folder must exist; an existing file is replaced). A body
    // cut short, or whose length differs from the reply's Content-Length, fails with
    // "TruncatedBody". Without a Content-Length, `knownSize` (the object's size as the caller
    // knows it, when not negative) bounds the body until the body passes it; then one HEAD
    // request gives the object's size now, which bounds the rest, since the object may have
    // grown since the caller learnt its size (the HEAD's own failure ends the download). A
    // body past its bound fails with "TruncatedBody" naming the bound, as soon as it passes it,
    // not at its end. On every failure after the file was created it is removed. `size` of the
    // result is the bytes written. With `publish`, a reply that announces its length hands its
    // file, readable as it grows, to `publish` before the first byte is written; the file ends
    // whole only once every check above passed.
    using ContentsPublisher = std::function<void(std::shared_ptr<platform::PartialFile>)>;
    S3ObjectInfo getObject(const std::string& key, const std::filesystem::path& to,
                           platform::TransferProgress* progress, std::stop_token stop = {},
                           std::optional<std::int64_t> knownSize = std::nullopt,
                           const ContentsPublisher& publish = {}) const;
    // A one-key listing that proves endpoint, credentials and bucket together.
    void testConnection(std::stop_token stop = {}) const;

    // Writes.

    // Stores `data` as the object `key` in one request, with the user metadata and, when
    // given, the content type; the body goes through sendBody(). Returns the ETag without
    // quotes (empty when the reply has none).
    std::string putObject(const std::string& key, std::string_view data,
                          const std::optional<std::string>& contentType,
                          const UserMetadata& metadata, platform::TransferProgress* progress,
                          std::stop_token stop = {}, const WriteCondition& condition = {}) const;
    // Starts a multipart upload and returns its upload ID. Throws S3Error(200,
    // "MalformedResponse") when the reply holds no usable UploadId.
    std::string createMultipartUpload(const std::string& key,
                                      const std::optional<std::string>& contentType,
                                      const UserMetadata& metadata,
                                      std::stop_token stop = {}) const;
    // Sends one part (unsigned payload, no progress) and returns its ETag without quotes.
    std::string uploadPart(const std::string& key, const std::string& uploadId,
                           std::int64_t partNumber, std::string_view data,
                           std::stop_token stop = {}) const;
    // Assembles the upload from `parts` (sorted by number here) and returns the object's ETag.
    // An Error document inside a 200 reply is a failure (S3Error with status 200). A result
    // that names no ETag (an empty element, or none) is followed by a HEAD of the key, whose
    // ETag is returned when it is the one the parts make (the MD5 of their MD5 digests, "-" and
    // their count); any other (an older version, no object, parts whose ETags are no MD5
    // digests) fails with S3Error(200, "MalformedResponse", "No ETag in
    // CompleteMultipartUpload response"), and a HEAD failing otherwise with its own error.
    std::string completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                        std::vector<CompletedPart> parts, std::stop_token stop = {},
                                        const WriteCondition& condition = {}) const;
    void abortMultipartUpload(const std::string& key, const std::string& uploadId,
                              std::stop_token stop = {}) const;
    // Stores the empty object that marks a folder; `key` ends in "/" already.
    void putFolderPlaceholder(const std::string& key, std::stop_token stop = {}) const;

    // Copies and deletes.

    // A half-open byte range [lowerBound, upperBound) of an object; never empty.
    struct ByteRange {
        std::int64_t lowerBound = 0;
        std::int64_t upperBound = 0;
    };

    // Fills part `partNumber` of an upload at `destinationKey` from `range` of `sourceKey`.
    // Returns the part's ETag; any reply but a CopyPartResult with an ETag is S3Error(200,
    // "MalformedResponse").
    std::string uploadPartCopy(const std::string& sourceKey, const std::string& destinationKey,
                               const std::string& uploadId, std::int64_t partNumber,
                               ByteRange range, std::stop_token stop = {}) const;
    // Copies `from` to `to` in one request. Without `replacingMetadata` the copy keeps the
    // source's metadata and content type (and `contentType` is not used); with it (even empty),
    // the copy carries exactly that user metadata and `contentType` when given.
    // `destination` is sent for the object at `to` (If-None-Match / If-Match, as on a PUT); a
    // service that checks it answers 412 "PreconditionFailed" when it does not hold.
    std::string copyObject(const std::string& from, const std::string& to,
                           const std::optional<UserMetadata>& replacingMetadata,
                           const std::optional<std::string>& contentType, std::stop_token stop = {},
                           const WriteCondition& destination = {}) const;
    // Copies `from` to `to` in one request, keeping the source's metadata, that the service
    // carries out only while the source's ETag is still `sourceETag` (unquoted); a source
    // changed meanwhile fails with the service's S3Error (412 "PreconditionFailed"). Returns
    // the new ETag.
    std::string copyObjectIfMatch(const std::string& from, const std::string& to,
                                  const std::string& sourceETag, std::stop_token stop = {},
                                  const WriteCondition& destination = {}) const;
    // Copies an object of any size inside the bucket and returns the new ETag: up to
    // `singleCopyLimit` bytes by one copy, above it by part copies of `copyPartSize` bytes,
    // pinned to the source's ETag so a source that changes midway fails the copy. A copy with
    // replaced metadata keeps the source's Content-Encoding, Content-Disposition,
    // Content-Language, Cache-Control and Expires. A failed multipart copy is aborted.
    // Throws S3Error(0, "InvalidArgument", ..., to) before any request when `copyPartSize` is
    // below 1. `destination` goes with the copy request, or with the completion of a copy in
    // parts (where some services ignore it).
    std::string serverSideCopy(const std::string& from, const std::string& to, std::int64_t size,
                               const std::optional<UserMetadata>& replacingMetadata,
                               const std::optional<std::string>& contentType,
                               std::int64_t singleCopyLimit, std::int64_t copyPartSize,
                               std::stop_token stop = {},
                               const WriteCondition& destination = {}) const;
    // Deletes one object; any 2xx reply is success.
    void deleteObject(const std::string& key, std::stop_token stop = {},
                      const WriteCondition& condition = {}) const;
    // Deletes `keys` in quiet mode, 1000 per request, one request after another. The first key
    // the service reports as failed, or an Error document in a 200 reply, ends it with
    // S3Error(200, ...); later batches are then not sent. An empty key among them is refused
    // before the first request.
    void deleteObjects(const std::vector<std::string>& keys, std::stop_token stop = {}) const;

    // Write conditions (If-None-Match: *, If-Match on a PUT, a multipart completion, a copy's
    // destination or a DELETE, whoever sends them).
    //
    // A server may check one condition and not another, or on one kind of write and not
    // another, so the client learns what to send for each kind of write and condition apart.
    enum class ConditionalWrite { put, completion, copy, deletion };
    enum class ConditionHeader { ifNoneMatch, ifMatch };
    enum class ConditionUse {
        sent,      // as S3 specifies it: If-None-Match: *, If-Match with the ETag in quotes
        sentBare,  // If-Match with the bare ETag, the only form the server compares rightly
        dropped,   // not sent: the server refuses it, or misreads it in every form
    };
    //
    // Refused: a server that does not support a condition refuses the request (501, or 400
    // whose error names the condition or its header, in its message or in its Header or
    // ArgumentName element) instead of the write. Such a request is sent once more without
    // its condition, and from then on, for the client's life, that kind of write goes without
    // that condition: the refusal is paid once. Noted once in the log for each, at notice.
    //
    // Misread: a 412 to If-Match whose look (a HEAD of the key) finds the very ETag that was
    // sent is the server misreading the condition, not the condition failing: the write goes
    // again with the bare ETag, which is kept for that kind of write when it passes; when the
    // bare form meets a 412 over the same ETag too, the write goes without If-Match and that
    // kind of write does from then on (noted once, at notice). A 412 whose look finds another
    // ETag, or no object, stays a 412.
    //
    // Callers look at the object first wherever the server may not honour a condition, so the
    // write without it is as safe as that look.
    ConditionUse conditionUse(ConditionalWrite write, ConditionHeader condition) const;

    // What this server does with If-None-Match: * on a single PUT, as far as this client knows.
    enum class CreateCheck {
        unknown,   // not learnt yet: look first
        honoured,  // a PUT onto an existing key is refused with 412: no look needed
        ignored,   // the PUT replaces the object: look first
        refused,   // the condition is refused (see above): look first
        unclear,   // the probe's answers proved nothing: look first, probe no more
    };
    CreateCheck createCheck() const;
    // Learns createCheck() once, with requests to `probeKey`, which must be a key no reader
    // shows (a name longer than a mount can show, inside the account's prefix): a PUT with
    // If-None-Match: *, the same again (honoured: 412; ignored: replaced; refused: 501/400),
    // then a DELETE of whatever landed, so that nothing stays behind. Returns at once with what
    // is known when it is known, or while another thread probes (unknown then). A probe the
    // server fails with a passing status (5xx, 429, 408) leaves it unknown, the
    // `probeAttempts`th such probe unclear; transport failures and cancellation propagate and
    // leave it unknown.
    CreateCheck probeCreateCheck(const std::string& probeKey, std::stop_token stop = {}) const;
    static constexpr int probeAttempts = 3;

    // Idle time-outs: every request's own, and the upload session's while a body is still going
    // out, long so that the stall check, not the transport, decides when a quiet upload is dead.
    static constexpr std::chrono::seconds requestIdleTimeout{60};
    static constexpr std::chrono::seconds uploadIdleTimeout{900};
    static constexpr std::chrono::seconds resourceTimeout{21'600};
    // At most this many bytes of an error reply's body are kept and parsed.
    static constexpr std::size_t errorBodyCap = 65'536;
    // Downloads are written to their file in blocks of exactly this size. Larger writes make the
    // kernel cache the file in larger pages, which were slower to fill than the calls saved: at
    // 1 MiB the kernel's copy into the cache made a 256 MiB download take two to three times as
    // long as at 128 KiB, and longer than curl's.
    static constexpr std::size_t downloadBlockSize = 131'072;
    // How much of a download's body the transport takes at a time.
    static constexpr std::size_t downloadReceiveChunk = 512 * 1024;
    // How much of a large body the transport sends at a time.
    static constexpr std::size_t uploadSendChunk = 512 * 1024;

    // Parses a "Last-Modified" style HTTP date.
    static std::optional<platform::Date> parseHttpDate(std::string_view text);

  private:
    // The request pipeline: the steps every operation above is made of. Only the client's own
    // upload driver (S3Uploader) and the tests of each step (through detail::ClientPipeline)
    // reach it; everyone else goes through the operations, which check what they send.
    friend class S3Uploader;
    friend struct detail::ClientPipeline;

    // The signed request (URL, method, headers, time-out) without a body, signed at the
    // clock's current time. The key is percent-encoded keeping "/", query names and values
    // keeping only the unreserved set, in the given order. Throws S3Error(0,
    // "InvalidObjectKey") for a present but empty key and S3Error(0, "InvalidRequestHeader")
    // when a header name is not an HTTP token or a value holds CR, LF or NUL; nothing else.
    platform::HttpRequest makeRequest(std::string_view method,
                                      const std::optional<std::string>& key,
                                      const std::vector<QueryItem>& query,
                                      const RequestHeaders& headers,
                                      std::string_view payloadHash) const;
    platform::HttpRequest makeRequest(const RequestPlan& requestPlan) const;

    // Returns `response` when its status is 2xx. Throws the S3Error of the reply for any other
    // status, and S3Error(0, "NoResponse", "No HTTP response", key) when there is no HTTP
    // response (null, or no status line).
    static const platform::HttpResponse& check(const platform::HttpResponse* response,
                                               std::optional<std::string_view> data,
                                               const std::optional<std::string>& key);

    // Sends a built request (with any body attached after signing) on the request session and
    // returns the whole reply, whatever its status. A request with a write condition goes out
    // without it once the server is known to refuse conditions, and once more without it when
    // this reply refuses it (see conditionUse()).
    platform::HttpReply send(const platform::HttpRequest& request, std::stop_token stop) const;
    // Sends the request as it is, once.
    platform::HttpReply sendOnce(const platform::HttpRequest& request, std::stop_token stop) const;
    // One try of a conditional write, sent with `conditions` (the write conditions in the
    // forms to send; none, some or all of those the operation set).
    using ConditionalTry = std::function<platform::HttpReply(const RequestHeaders& conditions)>;
    // The ETag a HEAD of the written key finds (without quotes); none when the HEAD finds no
    // object or fails with an HTTP status.
    using LookAtKey = std::function<std::optional<std::string>()>;
    // Sends a write of kind `write` whose operation set `conditions`, in the forms this client
    // learnt for that kind, and learns from its replies (see conditionUse()): a refusal goes
    // again without, a 412 over the very ETag sent goes again bare, then without. Returns the
    // last reply whatever its status.
    platform::HttpReply sendConditional(ConditionalWrite write, const RequestHeaders& conditions,
                                        const ConditionalTry& send, const LookAtKey& look) const;
    // Remembers that `condition` is not to be sent on `write` any more; logs it, the first
    // time, with `why`.
    void dropCondition(ConditionalWrite write, ConditionHeader condition, int status,
                       const char* why) const;
    std::atomic<ConditionUse>& useOf(ConditionalWrite write, ConditionHeader condition) const;
    // The ETag of a HEAD reply for a look; none for a status outside 2xx.
    std::optional<std::string> lookedETag(const platform::HttpRequest& head,
                                          std::stop_token stop) const;

    // Sends an upload body: refuses the request as makeRequest() would, then waits for a slot
    // of the transfer budget for `body.size()` bytes, builds and signs the request from
    // `requestPlan`, sends it on the upload session under the stall check and returns the
    // reply whatever its status. `body` must stay alive until the call returns. Fails with
    // S3Error "Stalled", the transport's error, or CancellationError; the slot is released
    // before any return. Write conditions are dropped as send() drops them.
    platform::HttpReply sendBody(const RequestPlan& requestPlan, std::string_view body,
                                 const std::optional<std::string>& key,
                                 platform::TransferProgress* progress, std::stop_token stop) const;
    // sendBody() of the plan as it is, once.
    platform::HttpReply sendBodyOnce(const RequestPlan& requestPlan, std::string_view body,
                                     const std::optional<std::string>& key,
                                     platform::TransferProgress* progress,
                                     std::stop_token stop) const;

    // Sends the abort of a failed upload or copy under a stop token of its own, so that an
    // upload ended by cancellation is still aborted, and gives up after a short time limit
    // (30 s, slept on the seams' sleeper).
    // Never throws: the failure being reported matters more. True when the abort was answered
    // with success.
    bool abortAfterFailure(const std::string& key, const std::string& uploadId) const noexcept;

    const platform::Clock& clock() const;
    TransferBudget& budget() const;

    // What a copy needs to know of its source.
    struct CopySource {
        std::string etag;
        std::int64_t size = 0;
        std::optional<std::string> contentType;
        UserMetadata userMetadata;
        RequestHeaders standardHeaders;  // the stored headers a replacing copy keeps
    };
    CopySource headCopySource(const std::string& key, std::stop_token stop) const;
    std::string createMultipartUploadWithHeaders(const std::string& key,
                                                 const RequestHeaders& headers,
                                                 std::stop_token stop) const;
    std::string copyObjectWithHeaders(const std::string& from, const std::string& to,
                                      RequestHeaders headers, std::stop_token stop) const;
    std::string uploadPartCopyIfMatch(const std::string& sourceKey,
                                      const std::string& destinationKey,
                                      const std::string& uploadId, std::int64_t partNumber,
                                      ByteRange range, const std::optional<std::string>& sourceETag,
                                      std::stop_token stop) const;
    // The value of "x-amz-copy-source"; refuses an empty source key like makeRequest().
    std::string copySourceHeader(const std::string& sourceKey) const;

    // Constant after construction.
    std::string bucket_;
    platform::HttpUrl baseURL_;
    bool pathStyle_;
    SigV4Signer signer_;
    std::shared_ptr<platform::HttpSession> session_;
    std::shared_ptr<platform::HttpSession> transferSession_;
    S3ClientSeams seams_;
    platform::Logger log_;

    // What the client learnt of the server's write conditions, for its life: the use of each
    // condition on each kind of write (ConditionalWrite major, ConditionHeader minor).
    static constexpr std::size_t conditionKinds = 4 * 2;
    mutable std::array<std::atomic<ConditionUse>, conditionKinds> conditionUses_{};
    mutable std::atomic<CreateCheck> createCheck_{CreateCheck::unknown};
    mutable std::mutex probeMutex_;  // held by the one probe under way
    mutable int probesFailed_ = 0;   // guarded by probeMutex_
};

}  // namespace corvane
