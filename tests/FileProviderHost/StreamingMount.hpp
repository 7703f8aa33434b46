// What the tests of cold reads through a real mount share: a proxy before moto that holds the
// reply of one key, a reader on a thread of its own whose waits are bounded, and a fixture that
// mounts through such a proxy.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "FuseBucketFixture.hpp"
#include "support/FaultServer.hpp"
#include "support/ForwardingProxy.hpp"
#include "support/PeerHttp.hpp"

namespace corvane::host {
namespace {

using testing::CapturedRequest;
using testing::FaultReply;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// Not a whole number of the download's blocks, so that the last bytes come apart from the rest.
constexpr std::size_t kObjectSize = 4 * kMiB + 12'345;
constexpr const char* kStoredDate = "1600000000";
// The proxy marks a reply held once it has sent the bytes before the hold, which a fast reader
// may have read before that: a held reply stays held until released.
constexpr std::chrono::seconds kHeldBound{20};

// Bytes that depend on their offset and on `seed`: a byte from another place or another version
// shows.
inline std::string patterned(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(((i + seed * 7919) * 2654435761u) >> 13);
    }
    return bytes;
}

inline void putObject(const std::string& bucket, const std::string& key, const std::string& bytes) {
    testing::MotoServer::shared().putObject(bucket, key, bytes,
                                            {{"x-amz-meta-mtime", kStoredDate}});
}

// Moto behind a proxy of the test's own. The first GET of `key` sends its head and its first
// `shown` bytes, then holds the rest until release(); with `cutAt`, the released reply ends at
// `cutAt` bytes though it announced them all, and its connection closes. `beforeLaterGet` runs
// before every later GET of the key goes on to moto. After refuse(), every request gets a 503.
class HoldingProxy {
  public:
    HoldingProxy(std::string bucket, std::string key, std::size_t shown,
                 std::optional<std::size_t> cutAt = std::nullopt,
                 std::function<void()> beforeLaterGet = {})
        : path_("/" + bucket + "/" + key),
          shown_(shown),
          cutAt_(cutAt),
          beforeLaterGet_(std::move(beforeLaterGet)),
          server_(options()) {
        server_.setHandler([this](const CapturedRequest& request) { return answer(request); });
    }

    std::string endpoint() const { return server_.endpoint(); }
    // Whether the first GET is held now, waiting at most `bound` for it.
    bool holding(std::chrono::milliseconds bound = {}) const {
        return server_.waitUntilStalled(bound);
    }
    void release() { server_.release(); }
    void refuse() { refusing_ = true; }
    int getsOfKey() const { return gets_.load(); }

  private:
    static testing::FaultServerOptions options() {
        testing::FaultServerOptions options;
        options.stallLimit = std::chrono::seconds(60);  // a broken run ends its hold, not hangs
        return options;
    }

    FaultReply answer(const CapturedRequest& request) {
        if (refusing_) {
            return FaultReply::errorDocument(503, "ServiceUnavailable", "refused by the test");
        }
        const bool ofKey = request.method == "GET" && request.path() == path_;
        const int nth = ofKey ? ++gets_ : 0;
        if (nth > 1 && beforeLaterGet_) {
            beforeLaterGet_();
        }
        const testing::PeerResponse response = forward(request);
        FaultReply reply = testing::ForwardingProxy::replyOf(request, response);
        if (nth != 1 || response.status != 200) {
            return reply;
        }
        if (cutAt_) {
            reply.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
            reply.body.resize(*cutAt_);
        }
        reply.kind = FaultReply::Kind::stall;
        reply.bytesBeforeFault = shown_;
        return reply;
    }

    testing::PeerResponse forward(const CapturedRequest& request) const {
        testing::PeerHeaders headers;
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (lower != "host" && lower != "content-length" && lower != "transfer-encoding" &&
                lower != "connection" && lower != "expect") {
                headers.emplace_back(name, value);
            }
        }
        return testing::peerRequest(request.method,
                                    testing::MotoServer::shared().endpoint() + request.target,
                                    headers, request.body);
    }

    const std::string path_;
    const std::size_t shown_;
    const std::optional<std::size_t> cutAt_;
    const std::function<void()> beforeLaterGet_;
    std::atomic<bool> refusing_{false};
    std::atomic<int> gets_{0};
    testing::FaultServer server_;
};

// Reads one file of the mount on a thread of its own: opens it (with `flags`), reads its first
// `first` bytes, then waits for goOn() and reads to the end, or for stop() and closes it. The
// test's waits on it are bounded, so that an open that waits for the whole download fails the
// test instead of hanging it; `unblock` (the proxy's release) runs before a thread that has not
// ended is joined.
class Reader {
  public:
    Reader(std::filesystem::path path, std::size_t first, std::function<void()> unblock,
           int flags = O_RDONLY)
        : unblock_(std::move(unblock)),
          begun_(begunPromise_.get_future()),
          ended_(endedPromise_.get_future()),
          go_(goPromise_.get_future()) {
        thread_ = std::thread([this, path = std::move(path), first, flags] {
            task_ = ::gettid();
            run(path, first, flags);
        });
    }
    ~Reader() {
        goOn();
        if (ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            unblock_();
        }
        thread_.join();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Whether the open answered and the first bytes came (or the open failed).
    bool begun() { return begun_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    void goOn() { decide(true); }
    void stop() { decide(false); }
    bool ended() { return ended_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

    // The reading thread's folder in /proc.
    std::filesystem::path task() const { return "/proc/self/task/" + std::to_string(task_.load()); }
    pthread_t thread() { return thread_.native_handle(); }

    // Read once begun() or ended() said so: what came, and the errno that ended it (0 at the end
    // of the file).
    std::string bytes;
    int error = 0;

  private:
    void decide(bool readOn) {
        std::call_once(decided_, [&] {
            readOn_ = readOn;
            goPromise_.set_value();
        });
    }

    void run(const std::filesystem::path& path, std::size_t first, int flags) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            begunPromise_.set_value();
            endedPromise_.set_value();
            return;
        }
        const bool more = readUpTo(fd, first);
        begunPromise_.set_value();
        go_.wait();
        if (more && readOn_) {
            readUpTo(fd, std::string::npos);
        }
        ::close(fd);
        endedPromise_.set_value();
    }

    // Reads until `count` bytes came in all; false at the end of the file or on an error.
    bool readUpTo(int fd, std::size_t count) {
        std::vector<char> buffer(64 * kKiB);
        while (bytes.size() < count) {
            const std::size_t want = std::min(buffer.size(), count - bytes.size());
            const ssize_t got = ::read(fd, buffer.data(), want);
            if (got < 0) {
                error = errno;
                return false;
            }
            if (got == 0) {
                return false;
            }
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return true;
    }

    std::function<void()> unblock_;
    std::promise<void> begunPromise_;
    std::promise<void> endedPromise_;
    std::promise<void> goPromise_;
    std::future<void> begun_;
    std::future<void> ended_;
    std::future<void> go_;
    std::once_flag decided_;
    bool readOn_ = true;  // set before go_ is ready
    std::atomic<pid_t> task_{0};
    std::thread thread_;
};

// Whether the task whose /proc folder is `task` has read at least `count` bytes and sleeps now:
// in its next read, as nothing more is there to read.
inline bool sleepsAfterReading(const std::filesystem::path& task, std::size_t count) {
    const std::string io = readFile(task / "io");
    const auto rchar = io.find("rchar: ");
    const std::string stat = readFile(task / "stat");
    const auto name = stat.rfind(')');
    if (rchar == std::string::npos || name == std::string::npos || name + 2 >= stat.size()) {
        return false;
    }
    const char state = stat[name + 2];
    return std::stoull(io.substr(rchar + 7)) >= count && (state == 'D' || state == 'S');
}

class FuseBucketStreamingTest : public FuseMotoTest {
  protected:
    // A mount at `base` that reaches the bucket through `proxy`; its timers (the poll) run on
    // `scheduler` when given.
    std::unique_ptr<Mount> mountThrough(const HoldingProxy& proxy,
                                        const std::filesystem::path& base,
                                        platform::Scheduler* scheduler = nullptr) {
        AccountConfig through = account;
        through.endpoint = proxy.endpoint();
        return std::make_unique<Mount>(base, through, GetParam().secret, scheduler);
    }

    // Whether no download of the mount at `base` is under way: each writes a file of its own in
    // the process's temporary folder until it ends, taken over or removed.
    static bool noDownloadIn(const std::filesystem::path& base) {
        std::error_code error;
        return std::filesystem::is_empty(base / "state" / "tmp", error) && !error;
    }
};

// Compares without printing megabytes: where the first difference lies, if any.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& expected) {
    const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (got.size() == expected.size() && at == got.end()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << got.size() << " bytes instead of " << expected.size()
                                         << ", the first difference at " << (at - got.begin());
}

}  // namespace
}  // namespace corvane::host
