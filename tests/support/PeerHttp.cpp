/*
 * Sends single HTTP requests through libcurl and collects the reply, plus two helpers for object
 * URLs and listing replies. `peerRequest` makes a fresh easy handle per call and points the body
 * and header callbacks at a `Collector` that fills the caller's `PeerResponse`. It then builds the
 * header list, optionally has libcurl sign with AWS SigV4, performs the request and reads the
 * status. Nothing is shared between calls. The handle and header list are owned by `unique_ptr`s
 * with custom deleters, so every throw path frees them.
 */
#include "support/PeerHttp.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <stdexcept>

namespace corvane::testing {
namespace {

// A reply body kept in memory by the fixtures is capped; nothing in the tests' seeding comes near.
constexpr std::size_t kMaxReplyBytes = 256 * 1024 * 1024;

// Carries the response being filled into libcurl's callbacks; `tooLarge` lets the caller tell the
// body cap apart from other transfer failures.
struct Collector {
    PeerResponse* response;
    bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* collector = static_cast<Collector*>(user);
    const size_t bytes = size * count;
    // Returning anything other than `bytes` makes libcurl abort the transfer, so hitting the cap
    // stops the download instead of buffering it.
    if (collector->response->body.size() + bytes > kMaxReplyBytes) {
        collector->tooLarge = true;
        return 0;
    }
    collector->response->body.append(data, bytes);
    return bytes;
}

// Called once per header line, including the status line and the final blank line; the blank line
// has no colon and is skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* collector = static_cast<Collector*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 100 Continue or a redirect) starts a new header set.
        collector->response->headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        // Leading spaces and tabs are trimmed: "x-amz-meta-mtime:  17\r\n" becomes the pair
        // ("x-amz-meta-mtime", "17"); a value of only blanks becomes empty.
        value = first == std::string::npos ? std::string() : value.substr(first);
        collector->response->headers.emplace_back(line.substr(0, colon), value);
    }
    return bytes;
}

// Sizes are compared first, so `strncasecmp` over `name.size()` compares whole names:
// "content-type" matches "Content-Type" but not "Content-Type-X".
bool hasHeader(const PeerHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) {
            return true;
        }
    }
    return false;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> PeerResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) {
            return v;
        }
    }
    return std::nullopt;
}

PeerResponse peerRequest(const std::string& method, const std::string& url,
                         const PeerHeaders& headers, const std::string& body,
                         const std::optional<PeerSigning>& signing,
                         std::chrono::milliseconds timeout) {
    // Owned from the start so each `throw` below still runs `curl_easy_cleanup`.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        throw std::runtime_error("peerRequest: curl_easy_init failed");
    }
    CURL* h = curl.get();
    PeerResponse response;
    Collector collector{&response};
    // libcurl writes a detailed message here on failure; it must live until `curl_easy_perform`
    // returns.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // "*" exempts every host from proxy settings, including those from environment variables.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);

    const bool sendsBody = method == "PUT" || method == "POST";
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        // The explicit size lets binary bodies with NUL bytes go out whole; CUSTOMREQUEST then
        // replaces the POST verb that POSTFIELDS implies, so PUT stays PUT.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        // Verbs such as DELETE carry no body, so only the method name is changed.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    std::vector<std::string> lines;
    if (!signing) {
        // libcurl 7.88 signs a removed header as an empty one, which breaks the signature; so
        // a signed request keeps libcurl's Expect behaviour (only for bodies over 1 MiB).
        lines.emplace_back("Expect:");
    }
    if (sendsBody && !hasHeader(headers, "Content-Type")) {
        lines.emplace_back("Content-Type: application/octet-stream");
    }
    std::string userPassword;
    std::string provider;
    if (signing) {
        // libcurl 7.88 does not add the payload hash header S3 peers require; an unsigned
        // payload keeps the signed header set predictable.
        if (!hasHeader(headers, "x-amz-content-sha256")) {
            lines.emplace_back("x-amz-content-sha256: UNSIGNED-PAYLOAD");
        }
        // With the default region this gives "aws:amz:us-east-1:s3".
        provider = "aws:amz:" + signing->region + ":s3";
        userPassword = signing->accessKeyId + ":" + signing->secretAccessKey;
        curl_easy_setopt(h, CURLOPT_AWS_SIGV4, provider.c_str());
        curl_easy_setopt(h, CURLOPT_USERPWD, userPassword.c_str());
    }
    for (const auto& [name, value] : headers) {
        // In libcurl "Name;" sends a header with an empty value, whereas "Name:" would remove the
        // header.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) {
            throw std::runtime_error("peerRequest: out of memory");
        }
        // `curl_slist_append` may return the same head it was given; releasing before `reset`
        // keeps that node from being freed. If the append fails, the old list is still owned and
        // freed by the deleter.
        list.release();
        list.reset(next);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    const CURLcode result = curl_easy_perform(h);
    // Checked before `result` so a capped reply is reported as such rather than as a generic write
    // error.
    if (collector.tooLarge) {
        throw std::runtime_error("peerRequest: reply to " + method + " " + url +
                                 " exceeds the fixtures' limit");
    }
    if (result != CURLE_OK) {
        throw std::runtime_error(
            "peerRequest: " + method + " " + url + " failed: " + curl_easy_strerror(result) +
            (errorBuffer[0] != '\0' ? std::string(" (") + errorBuffer + ")" : std::string()));
    }
    // Read only after a completed transfer; any status, including 4xx and 5xx, is returned
    // unchanged.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::string encodeKeyForPath(std::string_view key) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned so `c >> 4` indexes `hex` correctly for bytes above 0x7F: 0xFF
    // becomes "%FF".
    for (const unsigned char c : key) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~' || c == '/';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// Scans from tag to tag without an XML parser; an opening <Key> with no closing tag ends the scan,
// keeping the keys found so far.
std::vector<std::string> keysFromListing(const std::string& xml) {
    std::vector<std::string> keys;
    const std::string open = "<Key>";
    const std::string close = "</Key>";
    std::size_t pos = 0;
    while ((pos = xml.find(open, pos)) != std::string::npos) {
        const std::size_t start = pos + open.size();
        const std::size_t end = xml.find(close, start);
        if (end == std::string::npos) {
            break;
        }
        std::string text = xml.substr(start, end - start);
        std::string decoded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '&') {
                decoded.push_back(text[i]);
                continue;
            }
            // A "&" with no ";" after it, or an unknown entity, gives an empty or unmatched
            // `entity`, so the "&" is kept literally and decoding resumes at the next character.
            const std::size_t semi = text.find(';', i);
            const std::string entity =
                semi == std::string::npos ? std::string() : text.substr(i, semi - i + 1);
            if (entity == "&amp;") {
                decoded.push_back('&');
            } else if (entity == "&lt;") {
                decoded.push_back('<');
            } else if (entity == "&gt;") {
                decoded.push_back('>');
            } else if (entity == "&quot;") {
                decoded.push_back('"');
            } else if (entity == "&apos;") {
                decoded.push_back('\'');
            } else {
                decoded.push_back('&');
                continue;
            }
            // Skips to the ";" so that the loop's `++i` continues after the entity: "a&amp;b"
            // decodes to "a&b".
            i = semi;
        }
        keys.push_back(decoded);
        pos = end + close.size();
    }
    return keys;
}

}  // namespace corvane::testing
