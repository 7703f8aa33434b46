// Server-side copies and deletes. No object bytes pass through the client and no request takes a
// slot of the transfer budget; nothing here retries.
#include <algorithm>
#include <span>

#include "S3Client/ModificationTime.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3RequestBodies.hpp"
#include "S3Client/S3ResponseParser.hpp"
#include "S3Client/S3XMLDocument.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/detail/ReplyHeaders.hpp"
#include "S3Client/detail/RequestChecks.hpp"
#include "S3Client/detail/Text.hpp"
#include "S3Client/detail/WriteConditions.hpp"

namespace corvane {
namespace {

// Stored headers of an object that a copy with replaced metadata would otherwise drop. Clients
// rely on them: a gzip-encoded object that loses its Content-Encoding is served as raw
// compressed bytes.
constexpr std::string_view keptStandardHeaders[] = {
    "Content-Encoding", "Content-Disposition", "Content-Language", "Cache-Control", "Expires",
};

void addMetadataHeaders(RequestHeaders& headers, const UserMetadata& metadata) {
    for (const auto& [name, value] : ObjectMetadata::headers(metadata)) {
        headers[name] = value;
    }
}

}  // namespace

std::string S3HTTPClient::copySourceHeader(const std::string& sourceKey) const {
    // "bucket/" alone would name the bucket as the source.
    detail::requireObjectKey(sourceKey);
    return sigv4::percentEncode(bucket() + "/" + sourceKey, true);
}

std::string S3HTTPClient::uploadPartCopy(const std::string& sourceKey,
                                         const std::string& destinationKey,
                                         const std::string& uploadId, std::int64_t partNumber,
                                         ByteRange range, std::stop_token stop) const {
    return uploadPartCopyIfMatch(sourceKey, destinationKey, uploadId, partNumber, range,
                                 std::nullopt, stop);
}

std::string S3HTTPClient::uploadPartCopyIfMatch(const std::string& sourceKey,
                                                const std::string& destinationKey,
                                                const std::string& uploadId,
                                                std::int64_t partNumber, ByteRange range,
                                                const std::optional<std::string>& sourceETag,
                                                std::stop_token stop) const {
    RequestHeaders headers;
    headers["x-amz-copy-source"] = copySourceHeader(sourceKey);
    headers["x-amz-copy-source-range"] =
        "bytes=" + std::to_string(range.lowerBound) + "-" + std::to_string(range.upperBound - 1);
    if (sourceETag) {
        // A source replaced between two part copies fails the copy (412) instead of giving an
        // object assembled from two different ones.
        headers["x-amz-copy-source-if-match"] = "\"" + *sourceETag + "\"";
    }
    const platform::HttpRequest request = makeRequest(
        "PUT", destinationKey, {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}},
        headers, sigv4::emptyPayloadHash);
    const platform::HttpReply reply = send(request, stop);
    check(&reply.response, reply.body, destinationKey);
    const auto document = S3XMLDocument::parse(reply.body);
    if (const auto etag = S3ResponseParser::resultText(document.get(), "CopyPartResult", "ETag")) {
        return detail::stripQuotes(*etag);
    }
    throw S3Error(200, S3ClientFailure::malformedResponse, "No ETag in UploadPartCopy response",
                  destinationKey);
}

std::string S3HTTPClient::copyObject(const std::string& from, const std::string& to,
                                     const std::optional<UserMetadata>& replacingMetadata,
                                     const std::optional<std::string>& contentType,
                                     std::stop_token stop,
                                     const WriteCondition& destination) const {
    RequestHeaders headers;
    detail::addConditionHeaders(headers, destination);
    if (replacingMetadata) {
        addMetadataHeaders(headers, *replacingMetadata);
        headers["x-amz-metadata-directive"] = "REPLACE";
        if (contentType) {
            headers["Content-Type"] = *contentType;
        }
    }
    return copyObjectWithHeaders(from, to, std::move(headers), stop);
}

std::string S3HTTPClient::copyObjectIfMatch(const std::string& from, const std::string& to,
                                            const std::string& sourceETag, std::stop_token stop,
                                            const WriteCondition& destination) const {
    RequestHeaders headers;
    detail::addConditionHeaders(headers, destination);
    headers["x-amz-copy-source-if-match"] = "\"" + sourceETag + "\"";
    return copyObjectWithHeaders(from, to, std::move(headers), stop);
}

std::string S3HTTPClient::copyObjectWithHeaders(const std::string& from, const std::string& to,
                                                RequestHeaders headers,
                                                std::stop_token stop) const {
    headers["x-amz-copy-source"] = copySourceHeader(from);
    const platform::HttpRequest request =
        makeRequest("PUT", to, {}, headers, sigv4::emptyPayloadHash);
    const platform::HttpReply reply = send(request, stop);
    check(&reply.response, reply.body, to);
    // A copy can fail after the service has sent its 200 status.
    return S3ResponseParser::etagOfResult(reply.body, "CopyObjectResult", "CopyObject", to);
}

S3HTTPClient::CopySource S3HTTPClient::headCopySource(const std::string& key,
                                                      std::stop_token stop) const {
    const platform::HttpRequest request = makeRequest("HEAD", key, {}, {}, sigv4::emptyPayloadHash);
    const platform::HttpReply reply = send(request, stop);
    const platform::HttpResponse& response = check(&reply.response, reply.body, key);
    S3ObjectInfo info = detail::objectInfoFromHeaders(response.headers);
    CopySource source;
    source.etag = std::move(info.etag);
    source.size = info.size;
    source.contentType = std::move(info.contentType);
    source.userMetadata = std::move(info.userMetadata);
    for (std::string_view name : keptStandardHeaders) {
        if (auto value = response.headers.get(name)) {
            source.standardHeaders[std::string(name)] = *value;
        }
    }
    return source;
}

std::string S3HTTPClient::serverSideCopy(const std::string& from, const std::string& to,
                                         std::int64_t size,
                                         const std::optional<UserMetadata>& replacingMetadata,
                                         const std::optional<std::string>& contentType,
                                         std::int64_t singleCopyLimit, std::int64_t copyPartSize,
                                         std::stop_token stop,
                                         const WriteCondition& destination) const {
    // The part road sends a HEAD of the source before the destination is ever named.
    detail::requireObjectKey(from);
    detail::requireObjectKey(to);
    // Zero would never advance through the object; refuse before an upload exists.
    if (copyPartSize < 1) {
        throw S3Error(0, S3ClientFailure::invalidArgument,
                      "The part size of a copy must be at least 1 byte", to);
    }
    if (size <= singleCopyLimit && !replacingMetadata) {
        // The service keeps every stored header and the metadata itself.
        return copyObject(from, to, std::nullopt, contentType, stop, destination);
    }

    // The source's own state: its stored headers survive a metadata replacement, and its real
    // size and ETag (not the caller's possibly stale size) drive and pin the part copies.
    const CopySource source = headCopySource(from, stop);
    RequestHeaders headers = source.standardHeaders;
    const std::optional<std::string> newContentType =
        replacingMetadata ? contentType : source.contentType;
    addMetadataHeaders(headers, replacingMetadata ? *replacingMetadata : source.userMetadata);
    if (newContentType) {
        headers["Content-Type"] = *newContentType;
    }

    if (size <= singleCopyLimit) {
        headers["x-amz-metadata-directive"] = "REPLACE";
        detail::addConditionHeaders(headers, destination);
        return copyObjectWithHeaders(from, to, std::move(headers), stop);
    }

    const std::string uploadId = createMultipartUploadWithHeaders(to, headers, stop);
    try {
        std::vector<CompletedPart> parts;
        std::int64_t partNumber = 1;
        for (std::int64_t offset = 0; offset < source.size; ++partNumber) {
            const std::int64_t end = offset + std::min(copyPartSize, source.size - offset);
            parts.push_back({partNumber, uploadPartCopyIfMatch(from, to, uploadId, partNumber,
                                                               {offset, end}, source.etag, stop)});
            offset = end;
        }
        return completeMultipartUpload(to, uploadId, std::move(parts), stop, destination);
    } catch (...) {
        abortAfterFailure(to, uploadId);
        throw;
    }
}

void S3HTTPClient::deleteObject(const std::string& key, std::stop_token stop,
                                const WriteCondition& condition) const {
    RequestHeaders headers;
    detail::addConditionHeaders(headers, condition);
    const platform::HttpRequest request =
        makeRequest("DELETE", key, {}, headers, sigv4::emptyPayloadHash);
    const platform::HttpReply reply = send(request, stop);
    check(&reply.response, reply.body, key);
}

void S3HTTPClient::deleteObjects(const std::vector<std::string>& keys, std::stop_token stop) const {
    // Refused before the first batch, so that no part of the list is deleted.
    std::for_each(keys.begin(), keys.end(), detail::requireObjectKey);
    const std::span<const std::string> all(keys);
    for (std::size_t start = 0; start < all.size(); start += S3RequestBodies::maxKeysPerDelete) {
        const auto batch =
            all.subspan(start, std::min(S3RequestBodies::maxKeysPerDelete, all.size() - start));
        const std::string body = S3RequestBodies::deleteObjects(batch);
        RequestHeaders headers;
        headers["Content-MD5"] = S3RequestBodies::contentMD5(body);
        headers["Content-Type"] = "application/xml";
        platform::HttpRequest request = makeRequest(
            "POST", std::nullopt, {{"delete", std::nullopt}}, headers, sigv4::hexSHA256(body));
        request.body = platform::HttpBody::view(body);
        const platform::HttpReply reply = send(request, stop);
        check(&reply.response, reply.body, std::nullopt);

        // A whole reply that is not XML counts as success; one cut short never gets here (send()
        // fails it), since its missing end may have held the failed keys.
        const auto document = S3XMLDocument::parse(reply.body);
        if (!document) {
            continue;
        }
        // A 200 reply can carry an Error document instead of a result: nothing was deleted.
        if (document->name == "Error") {
            throw S3ResponseParser::errorFromElement(200, *document, std::nullopt);
        }
        if (document->name == "DeleteResult") {
            if (const auto* failed = document->first("Error")) {
                throw S3ResponseParser::errorFromElement(200, *failed, failed->childText("Key"));
            }
        }
    }
}

}  // namespace corvane
