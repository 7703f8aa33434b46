// The parts of one HTTP exchange as the transport sees them: an already-encoded URL, header
// fields, a request with an optional body, and the response head.
//
// Thread safety: value types; a request or response may be handed between threads but not
// changed by two at once. A body made with HttpBody::view() borrows its bytes: the caller keeps
// them alive until the request has been sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

// A URL split into the pieces that signing and sending need. `path` and `query` are kept exactly
// as encoded; nothing here re-encodes or normalises them.
struct HttpUrl {
    std::string scheme;                // lower case, e.g. "https"
    std::string host;                  // as written; IPv6 literals keep their brackets
    std::optional<int> port;           // only when the URL names one
    std::string path;                  // percent-encoded, may be empty
    std::optional<std::string> query;  // percent-encoded, without "?"; absent when there is none

    // Parses "scheme://host[:port][/path][?query]" as given. No value when the text is not such
    // a URL: no scheme, a port that is not a number from 0 to 65535, or characters that cannot
    // stand in a URL (controls, blanks, non-ASCII). A URL without a host still parses (its host
    // is empty) so that callers can tell that case apart. A "#fragment" is dropped.
    static std::optional<HttpUrl> parse(std::string_view text);

    // scheme "://" host [":" port] path ["?" query]
    std::string toString() const;
};

// Header fields in the order they were set. Names compare without regard to case.
class HttpHeaders {
  public:
    using Field = std::pair<std::string, std::string>;

    // Replaces every field of that name (any case) by one field with this name and value.
    void set(std::string name, std::string value);
    // Appends a field even if one of that name exists (replies may repeat fields).
    void add(std::string name, std::string value);
    // The value of the first field of that name, if any.
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void remove(std::string_view name);
    void clear() { fields_.clear(); }

    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

  private:
    std::vector<Field> fields_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view text);

// True when `name` is a non-empty HTTP token (RFC 9110: letters, digits and !#$%&'*+-.^_`|~).
bool isHttpToken(std::string_view name);
// True when `value` holds no CR, LF or NUL, so it cannot end the field or the request early.
bool isSafeHeaderValue(std::string_view value);
// True when every field passes the two checks above.
bool headersAreSafe(const HttpHeaders& headers);

// The body of a request: none, or bytes in memory (owned or borrowed).
class HttpBody {
  public:
    HttpBody() = default;
    static HttpBody bytes(std::string data);
    // Borrows `data`; it must outlive every send of the request.
    static HttpBody view(std::string_view data);

    bool present() const { return present_; }
    std::int64_t size() const { return static_cast<std::int64_t>(view_.size()); }
    // The body's bytes; empty for none.
    std::string_view memory() const { return view_; }

  private:
    bool present_ = false;
    std::shared_ptr<const std::string> owned_;
    std::string_view view_;
};

struct HttpRequest {
    std::string method = "GET";
    HttpUrl url;
    HttpHeaders headers;
    // The longest this request may go without a byte moving: while connecting, while waiting
    // for the reply's head once the body has gone out, and between the reply's bytes. While
    // the body is still going out the session's own limit for bodies applies instead, so that
    // an upload over a congested link is not cut off (CurlHttpSession::Options).
    std::chrono::seconds timeout{60};
    HttpBody body;
    // How much of the reply the transport takes from the connection at a time; 0 for its
    // default. A large download asks for more: small pieces cost a system call and a hand-over
    // each, and halved the speed of a download from a server that sends in small writes.
    std::size_t receiveChunkBytes = 0;
    // The same for the body going out: in pieces of 64 KiB, the transport's default, a part of
    // a multipart upload went out at a third of the speed the connection could take.
    std::size_t sendChunkBytes = 0;
};

// The head of a reply. `status` is 0 when no HTTP status line arrived.
struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
};

// A reply held whole in memory.
struct HttpReply {
    HttpResponse response;
    std::string body;
};

}  // namespace corvane::platform
