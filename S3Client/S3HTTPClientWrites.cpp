// Object writes and the four steps of a multipart upload. Bodies go out only through sendBody,
// under a slot of the transfer budget and the stall check; the body-less and XML requests use
// the plain session. Nothing here retries: that is the uploader's business.
#include <algorithm>
#include <chrono>
#include <thread>

#include "Platform/Clock.hpp"
#include "S3Client/ModificationTime.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3RequestBodies.hpp"
#include "S3Client/S3ResponseParser.hpp"
#include "S3Client/S3XMLDocument.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/detail/Digest.hpp"
#include "S3Client/detail/Text.hpp"
#include "S3Client/detail/WriteConditions.hpp"

namespace corvane {
namespace {

// An abort that has not finished within this is given up: the caller is already reporting a
// failure and must not hang on a dead connection. A leftover upload is aborted on the next start
// of the extension from its recorded upload ID.
constexpr std::chrono::seconds abortTimeLimit{30};

RequestHeaders headersFor(const std::optional<std::string>& contentType,
                          const UserMetadata& metadata) {
    RequestHeaders headers;
    for (const auto& [name, value] : ObjectMetadata::headers(metadata)) {
        headers[name] = value;
    }
    if (contentType) {
        headers["Content-Type"] = *contentType;
    }
    return headers;
}

std::string etagOf(const platform::HttpResponse& response) {
    return detail::stripQuotes(response.headers.get("ETag").value_or(""));
}

// The ETag S3 and the servers like it give the object a multipart upload of `parts` makes: the
// MD5 of the parts' MD5 digests, "-" and the number of parts. None when a part's ETag is not an
// MD5 digest in hexadecimal (encrypted objects, other servers), so that nothing is taken for it.
std::optional<std::string> multipartETag(std::vector<CompletedPart> parts) {
    constexpr std::size_t md5HexDigits = 32;
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.partNumber < b.partNumber; });
    std::string digests;
    for (const CompletedPart& part : parts) {
        if (part.etag.size() != md5HexDigits) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < md5HexDigits; i += 2) {
            const int high = detail::hexDigitValue(part.etag[i]);
            const int low = detail::hexDigitValue(part.etag[i + 1]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            digests.push_back(static_cast<char>(high * 16 + low));
        }
    }
    const std::string whole = detail::digest(detail::DigestAlgorithm::md5, digests);
    return sigv4::hexEncode(reinterpret_cast<const unsigned char*>(whole.data()), whole.size()) +
           "-" + std::to_string(parts.size());
}

}  // namespace

std::string S3HTTPClient::putObject(const std::string& key, std::string_view data,
                                    const std::optional<std::string>& contentType,
                                    const UserMetadata& metadata,
                                    platform::TransferProgress* progress, std::stop_token stop,
                                    const WriteCondition& condition) const {
    RequestHeaders headers = headersFor(contentType, metadata);
    detail::addConditionHeaders(headers, condition);
    const RequestPlan requestPlan{"PUT", key, {}, std::move(headers), sigv4::hexSHA256(data)};
    const platform::HttpReply reply = sendBody(requestPlan, data, key, progress, stop);
    return etagOf(check(&reply.response, reply.body, key));
}

std::string S3HTTPClient::createMultipartUpload(const std::string& key,
                                                const std::optional<std::string>& contentType,
                                                const UserMetadata& metadata,
                                                std::stop_token stop) const {
    return createMultipartUploadWithHeaders(key, headersFor(contentType, metadata), stop);
}

std::string S3HTTPClient::createMultipartUploadWithHeaders(const std::string& key,
                                                           const RequestHeaders& headers,
                                                           std::stop_token stop) const {
    const platform::HttpRequest request =
        makeRequest("POST", key, {{"uploads", std::nullopt}}, headers, sigv4::emptyPayloadHash);
    const platform::HttpReply reply = send(request, stop);
    check(&reply.response, reply.body, key);
    const auto document = S3XMLDocument::parse(reply.body);
    if (document && document->name == "InitiateMultipartUploadResult") {
        if (const auto* uploadId = document->first("UploadId");
            uploadId && !uploadId->text.empty()) {
            return uploadId->text;
        }
    }
    throw S3Error(200, S3ClientFailure::malformedResponse,
                  "No UploadId in InitiateMultipartUpload response", key);
}

std::string S3HTTPClient::uploadPart(const std::string& key, const std::string& uploadId,
                                     std::int64_t partNumber, std::string_view data,
                                     std::stop_token stop) const {
    const RequestPlan requestPlan{
        "PUT",
        key,
        {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}},
        {},
        std::string(sigv4::unsignedPayload)};
    const platform::HttpReply reply = sendBody(requestPlan, data, key, nullptr, stop);
    return etagOf(check(&reply.response, reply.body, key));
}

std::string S3HTTPClient::completeMultipartUpload(const std::string& key,
                                                  const std::string& uploadId,
                                                  std::vector<CompletedPart> parts,
                                                  std::stop_token stop,
                                                  const WriteCondition& condition) const {
    const std::optional<std::string> partsETag = multipartETag(parts);
    const std::string body = S3RequestBodies::completeMultipartUpload(std::move(parts));
    RequestHeaders headers;
    headers["Content-Type"] = "application/xml";
    detail::addConditionHeaders(headers, condition);
    platform::HttpRequest request =
        makeRequest("POST", key, {{"uploadId", uploadId}}, headers, sigv4::hexSHA256(body));
    request.body = platform::HttpBody::view(body);
    const platform::HttpReply reply = send(request, stop);
    check(&reply.response, reply.body, key);
    const auto document = S3XMLDocument::parse(reply.body);
    if (!document) {
        throw S3Error(200, S3ClientFailure::malformedResponse,
                      "Unparseable CompleteMultipartUpload response", key);
    }
    // The service may report a failure of the assembly inside a 200 reply.
    if (document->name == "Error") {
        throw S3ResponseParser::errorFromElement(200, *document, key);
    }
    const S3Error noETag(200, S3ClientFailure::malformedResponse,
                         "No ETag in CompleteMultipartUpload response", key);
    // Some S3-compatible servers name the document of a finished assembly
    // "CompleteMultipartUploadResponse". The object is stored all the same; refusing its ETag
    // would report a stored upload as failed.
    if (document->name != "CompleteMultipartUploadResult" &&
        document->name != "CompleteMultipartUploadResponse") {
        throw noETag;
    }
    if (const auto etag = document->childText("ETag")) {
        if (std::string stripped = detail::stripQuotes(*etag); !stripped.empty()) {
            return stripped;
        }
    }
    // Some servers finish the assembly but name no ETag (an empty element, or none). The object
    // at the key is the upload only when it carries the ETag these parts make: an older
    // version there, even one of as many parts, means the completion did not land.
    const platform::HttpReply look =
        sendOnce(makeRequest("HEAD", key, {}, {}, sigv4::emptyPayloadHash), stop);
    if (look.response.status == 404) {
        throw noETag;
    }
    const platform::HttpResponse& head = check(&look.response, look.body, key);
    std::string found = detail::stripQuotes(head.headers.get("ETag").value_or(""));
    if (!partsETag || !platform::equalsIgnoringCase(found, *partsETag)) {
        throw noETag;
    }
    return found;
}

void S3HTTPClient::abortMultipartUpload(const std::string& key, const std::string& uploadId,
                                        std::stop_token stop) const {
    const platform::HttpRequest request =
        makeRequest("DELETE", key, {{"uploadId", uploadId}}, {}, sigv4::emptyPayloadHash);
    const platform::HttpReply reply = send(request, stop);
    check(&reply.response, reply.body, key);
}

bool S3HTTPClient::abortAfterFailure(const std::string& key,
                                     const std::string& uploadId) const noexcept {
    // The caller's own stop token may be what ended the upload; an abort sent under it would end
    // at once. The abort gets a token of its own that only its time limit triggers.
    std::stop_source deadline;
    platform::Sleeper& sleeper =
        seams_.sleeper != nullptr ? *seams_.sleeper : platform::Sleeper::real();
    // Timed on the client's sleeper so that the limit can be tested without waiting for it;
    // leaving this scope stops the timer.
    std::jthread timer([&](std::stop_token abortReturned) {
        try {
            sleeper.sleep(abortTimeLimit, abortReturned);
            deadline.request_stop();
        } catch (...) {
            // The abort returned within its limit.
        }
    });
    try {
        abortMultipartUpload(key, uploadId, deadline.get_token());
        return true;
    } catch (...) {
        // The failure being reported matters more than the abort's own.
        return false;
    }
}

void S3HTTPClient::putFolderPlaceholder(const std::string& key, std::stop_token stop) const {
    const RequestPlan requestPlan{"PUT", key, {}, {}, std::string(sigv4::emptyPayloadHash)};
    const platform::HttpReply reply = sendBody(requestPlan, {}, key, nullptr, stop);
    check(&reply.response, reply.body, key);
}

}  // namespace corvane
