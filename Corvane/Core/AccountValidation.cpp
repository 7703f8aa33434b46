#include "Corvane/Core/AccountValidation.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "Corvane/Core/ConnectionFailure.hpp"
#include "Corvane/Core/DomainManager.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "Platform/HttpMessage.hpp"
#include "Platform/Unicode.hpp"
#include "S3Client/S3HTTPClient.hpp"

namespace corvane::app {

namespace {

using namespace validation_text;

constexpr std::size_t kMaxKeyBytes = 1024;  // the longest object key S3 takes

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool hasBlank(std::string_view text) {
    // Any byte of a multi-byte character is >= 0x80: a space separator such as U+00A0 or
    // U+3000 is found by the character checks after this one.
    return std::any_of(text.begin(), text.end(), isBlank);
}

bool isIpv4Address(const std::string& text) {
    in_addr v4{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool isIpAddress(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
    }
    return isIpv4Address(host);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = isUpper(text[i]) ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> hostProblem(std::string_view host) {
    if (host.empty()) {
        return std::string(connection_text::kBadEndpoint);
    }
    if (host.front() == '[') {
        return isIpAddress(std::string(host)) ? std::nullopt
                                              : std::optional(std::string(kEndpointHost));
    }
    for (const char c : host) {
        if (!isLower(c) && !isUpper(c) && !isDigit(c) && c != '-' && c != '.') {
            return std::string(kEndpointHost);
        }
    }
    return std::nullopt;
}

std::optional<std::string> portProblem(std::string_view port) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) {
        return std::string(kEndpointPort);
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) {
        return std::string(kEndpointPort);
    }
    return std::nullopt;
}

}  // namespace

std::string storedEndpoint(std::string_view typed) {
    const auto first = std::find_if_not(typed.begin(), typed.end(), isBlank);
    const auto last = std::find_if_not(typed.rbegin(), typed.rend(), isBlank).base();
    std::string endpoint = first < last ? std::string(first, last) : std::string();
    const auto separator = endpoint.find("://");
    if (separator != std::string::npos &&
        endpoint.find('/', separator + 3) == endpoint.size() - 1) {
        endpoint.pop_back();
    }
    return endpoint;
}

std::optional<std::string> displayNameProblem(std::string_view displayName) {
    if (!displayName.empty() && platform::trimSpaceSeparatorsAndTabs(displayName).empty()) {
        return std::string(kBlankDisplayName);
    }
    if (!host::isUsableDisplayName(displayName)) {
        return std::string(DomainManager::kBadDisplayNameMessage);
    }
    return std::nullopt;
}

std::optional<std::string> endpointProblem(std::string_view endpoint) {
    const auto separator = endpoint.find("://");
    if (separator == std::string_view::npos) {
        return std::string(connection_text::kBadEndpoint);
    }
    if (!startsWithIgnoringCase(endpoint, "http://") &&
        !startsWithIgnoringCase(endpoint, "https://")) {
        return std::string(kEndpointScheme);
    }
    const std::string_view rest = endpoint.substr(separator + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view after =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // Said before anything else about the address: the password must not be kept anywhere.
    if (authority.find('@') != std::string_view::npos) {
        return std::string(kEndpointUserInfo);
    }
    if (hasBlank(endpoint)) {
        return std::string(kEndpointBlank);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::string(kEndpointHost);
        }
        host = authority.substr(0, close + 1);
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') {
                return std::string(kEndpointHost);
            }
            port = tail.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (auto problem = hostProblem(host)) {
        return problem;
    }
    if (port) {
        if (auto problem = portProblem(*port)) {
            return problem;
        }
    }
    if (after.find_first_of("?#") != std::string_view::npos) {
        return std::string(kEndpointQuery);
    }
    // One "/" after the address names no path: it is the same server.
    if (!after.empty() && after != "/") {
        return std::string(kEndpointPath);
    }
    return std::nullopt;
}

std::optional<std::string> regionProblem(std::string_view region) {
    if (region.empty()) {
        return std::string(kRegionEmpty);
    }
    if (hasBlank(region)) {
        return std::string(kRegionBlank);
    }
    for (const char c : region) {
        if (!isLower(c) && !isUpper(c) && !isDigit(c) && c != '-' && c != '_' && c != '.') {
            return std::string(kRegionCharacters);
        }
    }
    return std::nullopt;
}

std::optional<std::string> bucketProblem(std::string_view bucket) {
    // The fault the user can see first: "my bucket" is refused for its space, not its length.
    if (hasBlank(bucket)) {
        return std::string(kBucketBlank);
    }
    if (std::any_of(bucket.begin(), bucket.end(), isUpper)) {
        return std::string(kBucketCapitals);
    }
    for (const char c : bucket) {
        if (!isLower(c) && !isDigit(c) && c != '.' && c != '-') {
            return std::string(kBucketCharacters);
        }
    }
    if (bucket.size() < 3 || bucket.size() > 63) {
        return std::string(kBucketLength);
    }
    const auto alnum = [](char c) { return isLower(c) || isDigit(c); };
    if (!alnum(bucket.front()) || !alnum(bucket.back())) {
        return std::string(kBucketEnds);
    }
    if (bucket.find("..") != std::string_view::npos) {
        return std::string(kBucketDots);
    }
    if (isIpv4Address(std::string(bucket))) {
        return std::string(kBucketIpAddress);
    }
    return std::nullopt;
}

// The prefix names the folder of the bucket the account mounts; every key the mount writes
// starts with it. Parts "." or ".." or empty ones ("a//b") are resolved or collapsed by some
// servers and tools, so the mount would read and write elsewhere than its listing shows.
std::optional<std::string> prefixProblem(std::string_view prefix) {
    for (const char c : prefix) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return std::string(kPrefixControl);
        }
    }
    const std::size_t first = prefix.find_first_not_of('/');
    if (first == std::string_view::npos) {
        return std::nullopt;  // empty or only slashes: the whole bucket
    }
    const std::size_t last = prefix.find_last_not_of('/');
    const std::string_view inner = prefix.substr(first, last - first + 1);
    std::size_t start = 0;
    while (start <= inner.size()) {
        const std::size_t end = std::min(inner.find('/', start), inner.size());
        const std::string_view part = inner.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return std::string(kPrefixParts);
        }
        start = end + 1;
    }
    // The prefix with its "/" and at least one more byte must still make a key.
    if (inner.size() + 2 > kMaxKeyBytes) {
        return std::string(kPrefixLength);
    }
    return std::nullopt;
}

std::optional<AccountProblem> addressProblem(const AccountConfig& account) {
    using Field = AccountProblem::Field;
    // The region first: for aws an empty endpoint is made from it, and a region with a space
    // would be reported as an endpoint with one.
    if (auto problem = regionProblem(account.region)) {
        return AccountProblem{Field::region, std::move(*problem)};
    }
    const std::string endpoint = account.effectiveEndpoint();
    if (auto problem = endpointProblem(endpoint)) {
        return AccountProblem{Field::endpoint, std::move(*problem)};
    }
    if (auto problem = bucketProblem(account.bucket)) {
        return AccountProblem{Field::bucket, std::move(*problem)};
    }
    try {
        // The client's own checks as well, so that saving refuses whatever testing would.
        S3HTTPClient client(account, std::string());
    } catch (const S3Error& error) {
        if (error.clientFailure == S3ClientFailure::badEndpoint) {
            return AccountProblem{Field::endpoint,
                                  describeConnectionFailure(std::current_exception())};
        }
    } catch (const std::exception&) {
        // Not about the values: the save goes on.
    }
    if (account.usePathStyle) {
        return std::nullopt;
    }
    const auto url = platform::HttpUrl::parse(endpoint);
    if (url && isIpAddress(url->host)) {
        return AccountProblem{Field::pathStyle,
                              std::string(connection_text::kAddressNeedsPathStyle)};
    }
    return std::nullopt;
}

std::optional<AccountProblem> accountProblem(const AccountConfig& account) {
    if (auto problem = displayNameProblem(account.displayName)) {
        return AccountProblem{AccountProblem::Field::displayName, std::move(*problem)};
    }
    if (auto problem = addressProblem(account)) {
        return problem;
    }
    if (auto problem = prefixProblem(account.prefix)) {
        return AccountProblem{AccountProblem::Field::prefix, std::move(*problem)};
    }
    return std::nullopt;
}

}  // namespace corvane::app
