/*
 * Provides fetch, which runs one request through an HttpSession into a sink that appends the body
 * to an HttpReply under a byte limit, and turns a body cut short into an exception.
 */
#include "Platform/HttpSession.hpp"

#include "Platform/Errors.hpp"

namespace corvane::platform {
namespace {

class MemorySink final : public HttpReplySink {
  public:
    MemorySink(HttpReply& reply, std::size_t maxBytes) : reply_(reply), maxBytes_(maxBytes) {}

    void head(const HttpResponse& response) override { reply_.response = response; }
    void body(std::string_view bytes) override {
        // Written as a subtraction so a huge piece cannot overflow a sum; the body never grows
        // past maxBytes_, so nothing underflows. With 10 allowed and 8 held, a 3-byte piece
        // throws.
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
                const HttpTransferObserver& observer, std::size_t maxBodyBytes) {
    HttpReply reply;
    MemorySink sink(reply, maxBodyBytes);
    if (session.perform(request, sink, observer, std::move(stop)) != HttpBodyEnd::complete) {
        throw UrlError(UrlErrorCode::networkConnectionLost, "The network connection was lost.");
    }
    return reply;
}

}  // namespace corvane::platform
