/*
 * Signs HTTP requests with AWS Signature Version 4. signWithDetails first sets Host, x-amz-date
 * and, for service "s3", x-amz-content-sha256. It then canonicalises every header on the request,
 * together with the method, path and query, into a canonical request. It hashes that into the
 * string to sign, and signs the result with a key derived by chained HMAC-SHA256 from the secret,
 * date, region and service. The result goes into the Authorization header. Because the signed
 * header list is taken from whatever the request holds at that moment, headers set after sign()
 * are not covered by the signature.
 */
#include "S3Client/SigV4Signer.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "S3Client/detail/Digest.hpp"
#include "S3Client/detail/Text.hpp"

namespace corvane {
namespace sigv4 {
namespace {

// Uppercase hex is used for percent escapes; lowercase hex is used for digests and signatures.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// One lookup table for the unreserved set, built once.
struct UnreservedTable {
    bool keep[256] = {};
    UnreservedTable() {
        for (char c : unreserved) {
            keep[static_cast<unsigned char>(c)] = true;
        }
    }
};

const UnreservedTable& table() {
    // A function-local static, so the table is built once, on first use, and C++ makes that
    // initialisation thread-safe.
    static const UnreservedTable instance;
    return instance;
}

}  // namespace

std::string percentEncode(std::string_view text, bool keepSlash) {
    const auto& t = table();
    std::string out;
    // Only a capacity guess: half of the input escaped at three bytes each. The string still grows
    // if more bytes need escaping.
    out.reserve(text.size() * 3 / 2);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // An escaped byte such as 0xC3 becomes "%C3": the high nibble 0xC and the low nibble 0x3
        // each index the uppercase table.
        if (t.keep[byte] || (keepSlash && c == '/')) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[byte >> 4]);
            out.push_back(kHexUpper[byte & 0x0f]);
        }
    }
    return out;
}

std::string uriEncode(std::string_view text, bool encodeSlash) {
    // Takes the opposite flag: uriEncode(text, true) escapes slashes, which is percentEncode(text,
    // false).
    return percentEncode(text, !encodeSlash);
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the '%'. A trailing "%4" or a non-hex "%zz" is
        // copied unchanged rather than rejected.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = detail::hexDigitValue(text[i + 1]);
            const int lo = detail::hexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For example, "%2F" gives hi 2 and lo 15, so 2*16+15 = 47, which is '/'.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string hexEncode(const unsigned char* bytes, std::size_t count) {
    // The output is exactly two lowercase hex digits per input byte.
    std::string out(count * 2, '0');
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = kHexLower[bytes[i] >> 4];
        out[2 * i + 1] = kHexLower[bytes[i] & 0x0f];
    }
    return out;
}

std::string hexSHA256(std::string_view bytes) {
    const std::string digest = detail::digest(detail::DigestAlgorithm::sha256, bytes);
    return hexEncode(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// 32 bytes is the SHA-256 output size. The key length is narrowed to int for the OpenSSL call.
std::array<unsigned char, 32> hmac(std::string_view key, std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
             &length) == nullptr) {
        throw detail::digestFailed("HMAC-SHA256");
    }
    return out;
}

std::string canonicalURI(std::string_view decodedPath) {
    // An empty path signs as "/".
    if (decodedPath.empty()) {
        return "/";
    }
    std::string out;
    out.reserve(decodedPath.size() + 16);
    std::size_t start = 0;
    while (true) {
        const auto slash = decodedPath.find('/', start);
        // On the last segment, slash is npos, so slash - start wraps around and substr takes the
        // rest. Slashes stay as separators, while each segment has any slash inside it escaped.
        // Empty segments from "//" are kept, so the shape of the path is preserved.
        out += percentEncode(decodedPath.substr(start, slash - start), false);
        if (slash == std::string_view::npos) {
            break;
        }
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

std::string canonicalQuery(const platform::HttpUrl& url) {
    if (!url.query || url.query->empty()) {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view query = *url.query;
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string_view item = query.substr(start, amp - start);
        const auto eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        // Each name and value is decoded and then re-encoded, so "a%20b" and "a b" canonicalise
        // alike. An item without '=' gets an empty value and is still written as "name=".
        pairs.emplace_back(percentEncode(percentDecode(name), false),
                           percentEncode(percentDecode(value), false));
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    // Pairs are sorted by encoded name, then by encoded value, in byte order.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

std::string amzDate(platform::Date date) {
    const platform::CivilTime c = date.toCivil();
    char buffer[32];
    // Gives the 16-character basic ISO 8601 form in UTC. Its first 8 characters are the date stamp
    // used in the scope.
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return buffer;
}

}  // namespace sigv4

namespace {

// A header value as signed: blanks trimmed at both ends, every inner run of spaces one space.
std::string canonicalHeaderValue(std::string_view value) {
    value = detail::trimBlanks(value);
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Runs of spaces collapse to one. Tabs and other blanks inside the value are kept as they
        // are.
        if (c == ' ' && !out.empty() && out.back() == ' ') {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string asText(const std::array<unsigned char, 32>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

SigV4Signer::SigV4Signer(std::string accessKeyID, std::string secretAccessKey, std::string region,
                         std::string service)
    : accessKeyID_(std::move(accessKeyID)),
      secretAccessKey_(std::move(secretAccessKey)),
      region_(std::move(region)),
      service_(std::move(service)) {}

void SigV4Signer::sign(platform::HttpRequest& request, std::string_view payloadHash,
                       platform::Date date) const {
    signWithDetails(request, payloadHash, date);
}

std::optional<SigV4Signer::Details> SigV4Signer::signWithDetails(platform::HttpRequest& request,
                                                                 std::string_view payloadHash,
                                                                 platform::Date date) const {
    // A request with no host is left untouched and gets no signature.
    if (request.url.host.empty()) {
        return std::nullopt;
    }
    const std::string timestamp = sigv4::amzDate(date);
    const std::string dateStamp = timestamp.substr(0, 8);

    std::string host = request.url.host;
    // Default ports 80 and 443 are left out of Host, while a port such as 9000 gives "host:9000".
    // The Host header must match what the server receives.
    if (request.url.port && *request.url.port != 80 && *request.url.port != 443) {
        host += ":" + std::to_string(*request.url.port);
    }
    request.headers.set("Host", host);
    request.headers.set("x-amz-date", timestamp);
    if (service_ == "s3") {
        request.headers.set("x-amz-content-sha256", std::string(payloadHash));
    }

    std::vector<std::pair<std::string, std::string>> canonical;
    canonical.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers.fields()) {
        canonical.emplace_back(platform::toLowerAscii(name), canonicalHeaderValue(value));
    }
    // stable_sort keeps repeated header names in their original order, so their canonical lines
    // stay in the order in which they were set.
    std::stable_sort(canonical.begin(), canonical.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string headerBlock;
    std::string signedHeaders;
    for (const auto& [name, value] : canonical) {
        headerBlock += name + ":" + value + "\n";
        if (!signedHeaders.empty()) {
            signedHeaders.push_back(';');
        }
        signedHeaders += name;
    }

    // An empty method is signed as GET.
    const std::string method = request.method.empty() ? "GET" : request.method;
    // The path is decoded before being re-encoded, so a path given either raw or already escaped
    // yields the same canonical URI.
    const std::string canonicalRequest =
        method + "\n" + sigv4::canonicalURI(sigv4::percentDecode(request.url.path)) + "\n" +
        sigv4::canonicalQuery(request.url) + "\n" + headerBlock + "\n" + signedHeaders + "\n" +
        std::string(payloadHash);

    const std::string scope = dateStamp + "/" + region_ + "/" + service_ + "/aws4_request";
    const std::string stringToSign =
        "AWS4-HMAC-SHA256\n" + timestamp + "\n" + scope + "\n" + sigv4::hexSHA256(canonicalRequest);

    // Each step's 32-byte MAC becomes the key of the next step, turning the secret into a key
    // bound to one day, region and service.
    const auto kDate = sigv4::hmac("AWS4" + secretAccessKey_, dateStamp);
    const auto kRegion = sigv4::hmac(asText(kDate), region_);
    const auto kService = sigv4::hmac(asText(kRegion), service_);
    const auto kSigning = sigv4::hmac(asText(kService), "aws4_request");
    const auto mac = sigv4::hmac(asText(kSigning), stringToSign);
    const std::string signature = sigv4::hexEncode(mac.data(), mac.size());

    request.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=" + accessKeyID_ + "/" +
                                             scope + ", SignedHeaders=" + signedHeaders +
                                             ", Signature=" + signature);
    // Returns the intermediate strings along with the signature, so a mismatch can be compared
    // step by step.
    return Details{canonicalRequest, stringToSign, signature};
}

}  // namespace corvane
