#include "Platform/HttpSession.hpp"

#include <charconv>

#include "Platform/Errors.hpp"

namespace corvane::platform {
namespace {

class MemorySink final : public HttpReplySink {
  public:
    MemorySink(HttpReply& reply, std::size_t maxBytes) : reply_(reply), maxBytes_(maxBytes) {}

    void head(const HttpResponse& response) override { reply_.response = response; }
    void body(std::string_view bytes) override {
        if (bytes.size() > maxBytes_ - reply_.body.size()) {
            throw UrlError(UrlErrorCode::dataLengthExceedsMaximum,
                           "The response exceeds the maximum allowed size.");
        }
        reply_.body.append(bytes);
    }

  private:
    HttpReply& reply_;
    std::size_t maxBytes_;
};

}  // namespace

HttpReply fetch(HttpSession& session, const HttpRequest& request, std::stop_token stop,
                const HttpUploadProgress& uploadProgress, std::size_t maxBodyBytes) {
    HttpReply reply;
    MemorySink sink(reply, maxBodyBytes);
    session.perform(request, sink, uploadProgress, std::move(stop));
    // A reply held in memory is used whole or not at all.
    const auto announced = reply.response.headers.get("Content-Length");
    if (announced && request.method != "HEAD" && reply.response.status != 204 &&
        reply.response.status != 304) {
        std::uint64_t length = 0;
        const char* end = announced->data() + announced->size();
        const auto [parsedEnd, ec] = std::from_chars(announced->data(), end, length);
        if (ec == std::errc() && parsedEnd == end && reply.body.size() < length) {
            throw UrlError(UrlErrorCode::networkConnectionLost, "The network connection was lost.");
        }
    }
    return reply;
}

}  // namespace corvane::platform
