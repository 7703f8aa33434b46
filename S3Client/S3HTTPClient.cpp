/*
 * Builds the client's fixed state and the signed requests that every operation sends. The
 * constructor checks endpoint and bucket, puts the bucket into the host or leaves it for the path,
 * and sets up the request and transfer sessions. makeRequest turns a method, key, query and
 * headers into a signed HttpRequest on that base URL. check turns a reply into success or its
 * S3Error, and sendOnce hands a request to the request session.
 */
#include "S3Client/S3HTTPClient.hpp"

#include <algorithm>

#include "Platform/CurlHttpSession.hpp"
#include "Platform/Redaction.hpp"
#include "S3Client/S3Dates.hpp"
#include "S3Client/S3ResponseParser.hpp"
#include "S3Client/detail/RequestChecks.hpp"
#include "SharedModels/AccountConfig.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane {
namespace {

S3Error badEndpoint(const std::string& endpoint) {
    // The text as typed may carry "user:password@"; an error text may end up anywhere.
    return S3Error(0, S3ClientFailure::badEndpoint,
                   "Invalid endpoint URL: " + platform::redactedEndpoint(endpoint), std::nullopt);
}

// Bucket names go into the host or the path unencoded, so only characters that need no
// encoding there are accepted. An empty name would let the first key segment take the
// bucket's place in the path.
bool bucketCanStandInURL(std::string_view bucket) {
    return !bucket.empty() && std::all_of(bucket.begin(), bucket.end(), [](char c) {
        return sigv4::unreserved.find(c) != std::string_view::npos;
    });
}

}  // namespace

S3HTTPClient::S3HTTPClient(std::string endpoint, std::string region, std::string bucket,
                           std::string accessKeyID, std::string secretAccessKey, bool pathStyle,
                           std::shared_ptr<platform::HttpSession> session, S3ClientSeams seams)
    : bucket_(std::move(bucket)),
      pathStyle_(pathStyle),
      signer_(std::move(accessKeyID), std::move(secretAccessKey), std::move(region), "s3"),
      seams_(seams),
      log_(std::string(CorvaneConstants::subsystem), "S3Client") {
    auto parsed = platform::HttpUrl::parse(endpoint);
    // A URL without a host cannot address a bucket, so it is refused like one that does not parse.
    if (!parsed || parsed->host.empty()) {
        throw badEndpoint(endpoint);
    }
    if (!bucketCanStandInURL(bucket_)) {
        throw S3Error(0, S3ClientFailure::badEndpoint, "Invalid bucket name: \"" + bucket_ + "\"",
                      std::nullopt);
    }
    baseURL_ = std::move(*parsed);
    // Virtual-hosted style: bucket "b" on host "h" gives host "b.h", and the path stays free of
    // the bucket. Path style leaves the host alone, and makeRequest adds "/b" to the path.
    if (!pathStyle_) {
        baseURL_.host = bucket_ + "." + baseURL_.host;
    }
    // A given session carries both kinds of traffic. Otherwise the two sessions share one
    // connection cache and differ only in idle time-out: 60 s for ordinary requests and 900 s for
    // bodies.
    if (session) {
        session_ = session;
        transferSession_ = std::move(session);
    } else {
        auto cache = platform::CurlHttpSession::makeConnectionCache();
        session_ = std::make_shared<platform::CurlHttpSession>(
            platform::CurlHttpSession::Options{requestIdleTimeout, resourceTimeout}, cache);
        transferSession_ = std::make_shared<platform::CurlHttpSession>(
            platform::CurlHttpSession::Options{uploadIdleTimeout, resourceTimeout}, cache);
    }
}

S3HTTPClient::S3HTTPClient(const AccountConfig& config, const std::string& secretAccessKey)
    : S3HTTPClient(config.effectiveEndpoint(), config.region, config.bucket, config.accessKeyID,
                   secretAccessKey, config.usePathStyle, nullptr) {}

const platform::Clock& S3HTTPClient::clock() const {
    return seams_.clock != nullptr ? *seams_.clock : platform::Clock::system();
}

TransferBudget& S3HTTPClient::budget() const {
    return seams_.budget != nullptr ? *seams_.budget : TransferBudget::shared();
}

platform::HttpRequest S3HTTPClient::makeRequest(std::string_view method,
                                                const std::optional<std::string>& key,
                                                const std::vector<QueryItem>& query,
                                                const RequestHeaders& headers,
                                                std::string_view payloadHash) const {
    // The refusal comes first, so an empty key or an unsendable header throws before any URL is
    // built or anything is signed.
    detail::requireSendable(key, headers);
    platform::HttpRequest request;
    request.url = baseURL_;
    // Example: base path "", path style, bucket "b" and key "a b/c" give "/b/a%20b/c".
    // Virtual-hosted style with no key leaves the path empty, which becomes "/".
    std::string path = baseURL_.path;
    if (pathStyle_) {
        path += "/" + bucket_;
    }
    if (key) {
        path += "/" + sigv4::percentEncode(*key, true);
    }
    if (path.empty()) {
        path = "/";
    }
    request.url.path = std::move(path);
    if (!query.empty()) {
        std::string text;
        for (const auto& item : query) {
            if (!text.empty()) {
                text.push_back('&');
            }
            text += sigv4::percentEncode(item.name, false);
            text.push_back('=');
            // An item without a value still goes out as "name=", so the query reads the same
            // whether the value is absent or empty.
            text += sigv4::percentEncode(item.value.value_or(""), false);
        }
        request.url.query = std::move(text);
    }
    request.timeout = requestIdleTimeout;
    request.method = std::string(method);
    for (const auto& [name, value] : headers) {
        request.headers.set(name, value);
    }
    // Signing must come last: the signature covers the method, URL and headers set above, so a
    // change made after it would no longer match.
    signer_.sign(request, payloadHash, clock().wallNow());
    return request;
}

platform::HttpRequest S3HTTPClient::makeRequest(const RequestPlan& requestPlan) const {
    return makeRequest(requestPlan.method, requestPlan.key, requestPlan.query, requestPlan.headers,
                       requestPlan.payloadHash);
}

const platform::HttpResponse& S3HTTPClient::check(const platform::HttpResponse* response,
                                                  std::optional<std::string_view> data,
                                                  const std::optional<std::string>& key) {
    // A status below 100 means the transport produced no status line. It counts as no response,
    // not as a service error.
    if (response == nullptr || response->status < 100) {
        throw S3Error(0, S3ClientFailure::noResponse, "No HTTP response", key);
    }
    if (response->status >= 200 && response->status <= 299) {
        return *response;
    }
    throw S3ResponseParser::error(response->status, data, key);
}

std::optional<platform::Date> S3HTTPClient::parseHttpDate(std::string_view text) {
    return corvane::parseHttpDate(text);
}

platform::HttpReply S3HTTPClient::sendOnce(const platform::HttpRequest& request,
                                           std::stop_token stop) const {
    return platform::fetch(*session_, request, std::move(stop));
}

}  // namespace corvane
