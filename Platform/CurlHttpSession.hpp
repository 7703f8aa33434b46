// CurlHttpSession is the HttpSession over libcurl: each request borrows an easy handle from a
// pool whose handles keep their connections between requests, and DNS answers and TLS sessions
// are shared through one share handle. It speaks only http and https, always verifies TLS peers
// and host names, follows no redirects (a signed request must not travel to another host),
// decodes nothing, sends no "Expect: 100-continue", adds no default content type and sends paths
// exactly as given (keys go out as they were signed). Each reply head is acknowledged as soon as
// it is read, so a server that holds the body until then answers without the delayed-ACK wait.
//
// Thread safety: perform() may be called from any number of threads at once.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Errors.hpp"
#include "Platform/HttpSession.hpp"

namespace corvane::platform {

class CurlConnectionCache;

class CurlHttpSession final : public HttpSession {
  public:
    struct Options {
        // While a request body is still going out, a transfer that moves no byte for this long
        // fails with timedOut. Once the body is out (or when there is none) the request's own
        // time-out applies, so a server that takes a small body into its socket buffers and
        // never answers is given up as soon as any other quiet request would be.
        std::chrono::seconds bodyIdleTimeout{60};
        // A whole transfer may last at most this long.
        std::chrono::seconds resourceTimeout{21'600};
    };

    // Trusts the system's certificate store.
    explicit CurlHttpSession(Options options);
    // Shares `cache` with other sessions (the two sessions of one client share connections).
    CurlHttpSession(Options options, std::shared_ptr<CurlConnectionCache> cache);
    // Trusts only the certificate authorities in the PEM file `caBundle`, as a test peer needs;
    // peers and host names are verified all the same.
    CurlHttpSession(Options options, std::filesystem::path caBundle);
    ~CurlHttpSession() override;

    HttpBodyEnd perform(const HttpRequest& request, HttpReplySink& sink,
                        const HttpTransferObserver& observer, std::stop_token stop) override;

    // A connection cache of its own, for sessions that should share one.
    static std::shared_ptr<CurlConnectionCache> makeConnectionCache();

  private:
    // Constant after construction.
    Options options_;
    std::shared_ptr<CurlConnectionCache> cache_;
    std::filesystem::path caBundle_;  // empty: the system's store
};

// Maps a libcurl result to the platform's URL error once, at the seam. `detail` is libcurl's
// error text for the log; it never holds a request header. `osErrno`, the system's reason for a
// failed connection (CURLINFO_OS_ERRNO; 0 for none), is named in the text of a connection that
// could not be made: "Connection refused" and "No route to host" call for different remedies.
UrlError urlErrorFrom(CURLcode code, std::string detail, int osErrno = 0);

}  // namespace corvane::platform
