// CurlHttpSession is the HttpSession over libcurl: each request borrows an easy handle from a
// pool whose handles keep their connections between requests, and DNS answers and TLS sessions
// are shared through one share handle. It verifies
// TLS peers and host names, follows no redirects (a signed request must not travel to another
// host), decodes nothing, sends no "Expect: 100-continue", adds no default content type and
// sends paths exactly as given (keys go out as they were signed).
//
// Thread safety: perform() may be called from any number of threads at once.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "Platform/Errors.hpp"
#include "Platform/HttpSession.hpp"

namespace corvane::platform {

class CurlConnectionCache;

class CurlHttpSession final : public HttpSession {
  public:
    struct Options {
        // A transfer that moves no byte for this long fails with timedOut; connecting is bounded
        // by the same time. It takes the place of the request's own time-out.
        std::chrono::seconds idleTimeout{60};
        // A whole transfer may last at most this long.
        std::chrono::seconds resourceTimeout{21'600};
    };

    explicit CurlHttpSession(Options options);
    // Shares `cache` with other sessions (the two sessions of one client share connections).
    CurlHttpSession(Options options, std::shared_ptr<CurlConnectionCache> cache);
    ~CurlHttpSession() override;

    void perform(const HttpRequest& request, HttpReplySink& sink,
                 const HttpUploadProgress& uploadProgress, std::stop_token stop) override;

    // A connection cache of its own, for sessions that should share one.
    static std::shared_ptr<CurlConnectionCache> makeConnectionCache();

  private:
    Options options_;
    std::shared_ptr<CurlConnectionCache> cache_;
};

// Maps a libcurl result to the platform's URL error once, at the seam. `detail` is libcurl's
// error text for the log; it never holds a request header.
UrlError urlErrorFrom(CURLcode code, std::string detail);

}  // namespace corvane::platform
