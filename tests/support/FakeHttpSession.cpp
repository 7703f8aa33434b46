/*
 * Implements the scripted HTTP session. perform() records the request and picks its reply under
 * one lock: a queued reply first, then the handler, and a 500 when there is neither. It then plays
 * the reply outside the lock, in order: the upload hook, a thrown error, the head, the body in
 * pieces with optional truncation, and a late error.
 */
#include "support/FakeHttpSession.hpp"

#include <algorithm>

#include "Platform/Clock.hpp"
#include "Platform/Errors.hpp"

namespace corvane::testing {

void FakeHttpSession::enqueue(FakeReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

void FakeHttpSession::setHandler(std::function<FakeReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

platform::HttpBodyEnd FakeHttpSession::perform(const platform::HttpRequest& request,
                                               platform::HttpReplySink& sink,
                                               const platform::HttpTransferObserver& observer,
                                               std::stop_token stop) {
    // The in-memory body is copied so that the record stays readable after the caller's buffer is
    // gone.
    RecordedRequest recorded{request, std::string(request.body.memory())};
    recorded.request.body = platform::HttpBody::bytes(recorded.body);
    FakeReply reply;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        if (!replies_.empty()) {
            reply = std::move(replies_.front());
            replies_.pop_front();
        } else if (handler_) {
            // The handler runs while mutex_ is held, so it must not call this session's own
            // methods.
            reply = handler_(recorded);
        } else {
            reply.status = 500;
            reply.body = "no scripted reply";
        }
    }
    // Cancellation is checked only after the request is recorded, so a cancelled call still
    // counts.
    platform::throwIfCancelled(stop);
    if (reply.duringUpload) {
        // The hook runs before any error or head, so it can report progress and then block or wait
        // for the stop token.
        reply.duringUpload(observer, request.body.size(), stop);
    }
    if (reply.error) {
        std::rethrow_exception(reply.error);
    }
    platform::throwIfCancelled(stop);
    platform::HttpResponse response;
    response.status = reply.status;
    response.headers = reply.headers;
    sink.head(response);
    std::string_view body = reply.body;
    // errorAfterBytes shortens the body only when errorAfterBody is set; cutShortAfter applies
    // after it, so the smaller limit wins.
    if (reply.errorAfterBody && reply.errorAfterBytes) {
        body = body.substr(0, std::min(body.size(), *reply.errorAfterBytes));
    }
    if (reply.cutShortAfter) {
        body = body.substr(0, std::min(body.size(), *reply.cutShortAfter));
    }
    // A chunkSize of 0 sends the body as one piece; max with 1 keeps the step non-zero. Example: a
    // 10-byte body with chunkSize 4 goes out as 4, 4 and 2 bytes, and afterChunk sees 4, 8 and 10.
    const std::size_t chunk =
        reply.chunkSize == 0 ? std::max<std::size_t>(body.size(), 1) : reply.chunkSize;
    for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
        platform::throwIfCancelled(stop);
        sink.body(body.substr(offset, chunk));
        if (reply.afterChunk) {
            reply.afterChunk(std::min(body.size(), offset + chunk));
        }
    }
    if (reply.errorAfterBody) {
        std::rethrow_exception(reply.errorAfterBody);
    }
    // cutShort whenever cutShortAfter is set, even when it lies past the body's end.
    return reply.cutShortAfter ? platform::HttpBodyEnd::cutShort : platform::HttpBodyEnd::complete;
}

std::vector<RecordedRequest> FakeHttpSession::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

RecordedRequest FakeHttpSession::lastRequest() const {
    std::lock_guard lock(mutex_);
    // Before any call this gives an empty record.
    return requests_.empty() ? RecordedRequest{} : requests_.back();
}

int FakeHttpSession::calls() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
}

FakeReply xmlReply(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.headers.add("Content-Type", "application/xml");
    reply.body = std::move(body);
    return reply;
}

// Adds each field in the order given.
platform::HttpHeaders headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
    platform::HttpHeaders result;
    for (const auto& [name, value] : fields) {
        result.add(name, value);
    }
    return result;
}

}  // namespace corvane::testing
