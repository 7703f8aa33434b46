// A scripted HttpSession for unit tests: each call takes the next scripted reply (or asks a
// handler), records the request with a copy of its body, and counts calls. A reply may deliver
// its body in pieces, end it cut short, fail with a given error, or run a hook before it answers
// (to report upload progress and drive the observer's ticks, or to block).
//
// Thread safety: perform() may run on several threads at once; scripting and inspection take
// the same lock.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/HttpSession.hpp"

namespace corvane::testing {

struct FakeReply {
    int status = 200;
    platform::HttpHeaders headers;
    std::string body;
    // Body pieces are delivered at most this long (0: all at once).
    std::size_t chunkSize = 0;
    // Called after each body piece with the bytes delivered so far.
    std::function<void(std::size_t delivered)> afterChunk;
    // Thrown after the head and this many body bytes (everything when unset).
    std::exception_ptr errorAfterBody;
    std::optional<std::size_t> errorAfterBytes;
    // The body ends cut short after this many bytes, as when a connection closes mid-body.
    std::optional<std::size_t> cutShortAfter;
    // Thrown instead of any reply.
    std::exception_ptr error;
    // Runs before the reply is delivered, with the transfer's observer, the body's length and
    // the stop token. The fake itself never calls the observer: this hook stands for the
    // transport's reports and ticks.
    std::function<void(const platform::HttpTransferObserver&, std::int64_t bodySize,
                       std::stop_token)>
        duringUpload;
};

struct RecordedRequest {
    platform::HttpRequest request;
    std::string body;  // a copy of an in-memory body
};

class FakeHttpSession : public platform::HttpSession {
  public:
    void enqueue(FakeReply reply);
    // Answers every call for which no scripted reply is left.
    void setHandler(std::function<FakeReply(const RecordedRequest&)> handler);

    platform::HttpBodyEnd perform(const platform::HttpRequest& request,
                                  platform::HttpReplySink& sink,
                                  const platform::HttpTransferObserver& observer,
                                  std::stop_token stop) override;

    std::vector<RecordedRequest> requests() const;
    RecordedRequest lastRequest() const;
    int calls() const;

  private:
    mutable std::mutex mutex_;
    std::deque<FakeReply> replies_;
    std::function<FakeReply(const RecordedRequest&)> handler_;
    std::vector<RecordedRequest> requests_;
};

// Reply helpers.
FakeReply xmlReply(int status, std::string body);
platform::HttpHeaders headers(std::initializer_list<std::pair<std::string, std::string>> fields);

}  // namespace corvane::testing
