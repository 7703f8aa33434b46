/*
 * Holds the HTTP message helpers: ASCII case folding and comparison, checks that header names are
 * tokens and that values hold no CR, LF or NUL, a parser that splits URL text into scheme, host,
 * port, path and query without re-encoding, and the header list and body types. HttpHeaders keeps
 * its fields in a vector, so their order is kept and each lookup scans it with equalsIgnoringCase.
 * HttpBody either owns its bytes through a shared pointer or borrows them, and in both cases reads
 * go through one view.
 */
#include "Platform/HttpMessage.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::platform {
namespace {

// Folds only A to Z; every other byte, including any outside ASCII, passes through unchanged, so
// case-insensitive matching here is ASCII-only.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Printable ASCII without blank: what may stand in a URL as written.
bool isUrlChar(char c) {
    // The cast comes first so that bytes of 0x80 and above, which are negative where char is
    // signed, land above 0x7e and are refused.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

bool isHttpToken(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return isAlpha(c) || isDigit(c) || kSpecials.find(c) != std::string_view::npos;
    });
}

bool isSafeHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end at it, and only CR
    // and LF would be searched for.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool headersAreSafe(const HttpHeaders& headers) {
    return std::all_of(headers.fields().begin(), headers.fields().end(), [](const auto& field) {
        return isHttpToken(field.first) && isSafeHeaderValue(field.second);
    });
}

std::optional<HttpUrl> HttpUrl::parse(std::string_view text) {
    // Checked on the whole text, fragment included, so a blank or non-ASCII byte anywhere rejects
    // the URL.
    if (!std::all_of(text.begin(), text.end(), isUrlChar)) {
        return std::nullopt;
    }
    const auto hash = text.find('#');
    if (hash != std::string_view::npos) {
        text = text.substr(0, hash);
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) {
        return std::nullopt;
    }
    HttpUrl url;
    const std::string_view scheme = text.substr(0, colon);
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    url.scheme = toLowerAscii(scheme);
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        // "mailto:x" style: a URL, but without an authority, so without a host.
        const auto q = rest.find('?');
        url.path = std::string(rest.substr(0, q));
        if (q != std::string_view::npos) {
            url.query = std::string(rest.substr(q + 1));
        }
        return url;
    }
    rest.remove_prefix(2);
    const auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view hostPart = authority;
    std::string_view portPart;
    bool hasPort = false;
    // A bracketed literal keeps its brackets in host; after ']' only nothing or ':' and a port may
    // follow, so "[::1]x" is refused.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        hostPart = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            hasPort = true;
            portPart = after.substr(1);
        }
    } else {
        const auto portColon = authority.find(':');
        if (portColon != std::string_view::npos) {
            hostPart = authority.substr(0, portColon);
            hasPort = true;
            portPart = authority.substr(portColon + 1);
        }
    }
    // "host:" sets hasPort with an empty port part; that is accepted and leaves port unset.
    if (hasPort && !portPart.empty()) {
        int port = 0;
        const auto [end, ec] =
            std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
        // from_chars must consume every character. It accepts a leading '-', which the isDigit
        // test on the first character rejects, so "-0", "70000" and "8a" all fail.
        if (ec != std::errc() || end != portPart.data() + portPart.size() || port < 0 ||
            port > 65535 || !isDigit(portPart.front())) {
            return std::nullopt;
        }
        url.port = port;
    }
    url.host = std::string(hostPart);
    const auto q = rest.find('?');
    url.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
    }
    return url;
}

std::string HttpUrl::toString() const {
    std::string out = scheme + "://" + host;
    if (port) {
        out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) {
        out += "?" + *query;
    }
    return out;
}

void HttpHeaders::set(std::string name, std::string value) {
    // Removing first drops every earlier field of that name in any case, so the new field moves to
    // the end of the order.
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [fieldName, value] : fields_) {
        if (equalsIgnoringCase(fieldName, name)) {
            // The first match wins; later repeats made by add() are reachable only through
            // fields().
            return value;
        }
    }
    return std::nullopt;
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

HttpBody HttpBody::bytes(std::string data) {
    HttpBody body;
    body.present_ = true;
    // The string lives on the heap behind a shared pointer, so view_ stays valid when the body is
    // copied or moved, and copies share one buffer.
    body.owned_ = std::make_shared<const std::string>(std::move(data));
    body.view_ = *body.owned_;
    return body;
}

HttpBody HttpBody::view(std::string_view data) {
    HttpBody body;
    body.present_ = true;
    // No owner is kept; the view is valid only while the caller's bytes are.
    body.view_ = data;
    return body;
}

}  // namespace corvane::platform
