// Cold reads through a real mount while their download still arrives: the open answers once the
// reply has begun with the size the kernel was told, and each read gets its bytes as they come.
// A reply cut short goes on from the next attempt when it brings the same version, and ends the
// read with EIO when it brings another; a reader killed while it waits leaves a usable mount.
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
std::string patterned(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(((i + seed * 7919) * 2654435761u) >> 13);
    }
    return bytes;
}

void putObject(const std::string& bucket, const std::string& key, const std::string& bytes) {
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
bool sleepsAfterReading(const std::filesystem::path& task, std::size_t count) {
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
    // A mount at `base` that reaches the bucket through `proxy`.
    std::unique_ptr<Mount> mountThrough(const HoldingProxy& proxy,
                                        const std::filesystem::path& base) {
        AccountConfig through = account;
        through.endpoint = proxy.endpoint();
        return std::make_unique<Mount>(base, through, GetParam().secret, nullptr);
    }

    // Whether no download of the mount at `base` is under way: each writes a file of its own in
    // the process's temporary folder until it ends, taken over or removed.
    static bool noDownloadIn(const std::filesystem::path& base) {
        std::error_code error;
        return std::filesystem::is_empty(base / "state" / "tmp", error) && !error;
    }
};

// Compares without printing megabytes: where the first difference lies, if any.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& expected) {
    const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (got.size() == expected.size() && at == got.end()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << got.size() << " bytes instead of " << expected.size()
                                         << ", the first difference at " << (at - got.begin());
}

// A file of a few MiB nobody here read, its reply held after its first MiB: the open answers and
// the first bytes read, with the object's size and stored date, while the rest is still held;
// once released, the file reads whole and is here, read again with the server refusing.
TEST_P(FuseBucketStreamingTest, AColdFileReadsWhileItsDownloadIsHeld) {
    const std::string object = patterned(kObjectSize, 1);
    putObject(bucket, "big.bin", object);
    HoldingProxy proxy(bucket, "big.bin", kMiB);
    const auto base = temp.path() / "one";
    const auto mount = mountThrough(proxy, base);
    ASSERT_TRUE(mount->ready()) << "no mount";
    const auto file = mount->point() / "big.bin";
    ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);

    Reader reader(file, 64 * kKiB, [&] { proxy.release(); });
    ASSERT_TRUE(reader.begun()) << "the open waited for the whole download";
    ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
    EXPECT_TRUE(proxy.holding(kHeldBound)) << "the reply was not held while the file was read";
    EXPECT_TRUE(sameBytes(reader.bytes, object.substr(0, 64 * kKiB)));
    struct stat shown {};
    ASSERT_EQ(::stat(file.c_str(), &shown), 0) << std::strerror(errno);
    EXPECT_EQ(shown.st_size, static_cast<off_t>(kObjectSize));
    EXPECT_EQ(shown.st_mtim.tv_sec, std::stol(kStoredDate)) << "the object's stored date";
    EXPECT_TRUE(proxy.holding(kHeldBound)) << "the reply was not held while the file was read";

    proxy.release();
    reader.goOn();
    ASSERT_TRUE(reader.ended());
    EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
    EXPECT_TRUE(sameBytes(reader.bytes, object));
    ASSERT_EQ(::stat(file.c_str(), &shown), 0) << std::strerror(errno);
    EXPECT_EQ(shown.st_size, static_cast<off_t>(kObjectSize));
    EXPECT_EQ(shown.st_mtim.tv_sec, std::stol(kStoredDate));

    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }));
    proxy.refuse();
    EXPECT_TRUE(sameBytes(readFile(file), object)) << "the file was not kept here";
    EXPECT_EQ(proxy.getsOfKey(), 1);
}

// A reply cut short after the open answered and the first bytes were read, and tried again by the
// extension: the same version goes on where the reader is, and the reader gets the object whole;
// another version, put between the cut and the next attempt, ends the read with EIO, never with
// bytes of both, and a later open reads that version whole, whatever its size.
TEST_P(FuseBucketStreamingTest, AReplyCutShortGoesOnWithTheSameVersionOnly) {
    struct Case {
        const char* name;
        std::optional<std::size_t> replacedBy;  // the size of the version put after the cut
    };
    for (const Case& c :
         {Case{"same", std::nullopt}, Case{"replaced", kObjectSize},
          Case{"replaced-longer", kObjectSize + 100 * kKiB}, Case{"replaced-shorter", 3 * kMiB}}) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        const std::string first = patterned(kObjectSize, 1);
        const std::string second = c.replacedBy ? patterned(*c.replacedBy, 2) : first;
        putObject(bucket, key, first);
        HoldingProxy proxy(bucket, key, kMiB, 2 * kMiB + 4321, [&] {
            if (c.replacedBy) {
                putObject(bucket, key, second);
            }
        });
        const auto mount = mountThrough(proxy, temp.path() / c.name);
        ASSERT_TRUE(mount->ready()) << "no mount";
        const auto file = mount->point() / key;
        ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);
        {
            Reader reader(file, 64 * kKiB, [&] { proxy.release(); });
            ASSERT_TRUE(reader.begun()) << "the open waited for the whole download";
            ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
            EXPECT_TRUE(proxy.holding(kHeldBound))
                << "the reply was not held while the file was read";
            proxy.release();  // the rest of the reply, up to the cut; then its connection closes
            reader.goOn();
            ASSERT_TRUE(reader.ended());
            if (c.replacedBy) {
                EXPECT_EQ(reader.error, EIO) << std::strerror(reader.error);
                EXPECT_LT(reader.bytes.size(), kObjectSize);
                EXPECT_TRUE(sameBytes(reader.bytes, first.substr(0, reader.bytes.size())));
            } else {
                EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
                EXPECT_TRUE(sameBytes(reader.bytes, first));
            }
        }
        EXPECT_TRUE(sameBytes(readFile(file), second));
        EXPECT_EQ(std::filesystem::file_size(file), second.size());
        EXPECT_EQ(proxy.getsOfKey(), 2);
    }
}

// A reader that closes the file while the rest of the reply is held gives up its share of the
// download: alone, the download is cancelled and a later read fetches the file again; beside
// another reader, or an open to write that waits for the whole file, it goes on for them.
TEST_P(FuseBucketStreamingTest, AReaderClosingEarlyCancelsTheDownloadOnlyWhenNobodyElseWaits) {
    struct Case {
        const char* name;
        std::optional<int> otherOpen;  // flags of an open made first, which stays
    };
    for (const Case& c : {Case{"alone", std::nullopt}, Case{"beside-a-reader", O_RDONLY},
                          Case{"beside-a-writer", O_RDWR}}) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        const std::string object = patterned(kObjectSize, 3);
        putObject(bucket, key, object);
        HoldingProxy proxy(bucket, key, kMiB);
        const auto base = temp.path() / c.name;
        const auto mount = mountThrough(proxy, base);
        ASSERT_TRUE(mount->ready()) << "no mount";
        const auto file = mount->point() / key;
        ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);

        std::unique_ptr<Reader> other;
        if (c.otherOpen) {
            other = std::make_unique<Reader>(
                file, 64 * kKiB, [&] { proxy.release(); }, *c.otherOpen);
            // Its open is waiting for the download, or reading it, once the reply is held.
            ASSERT_TRUE(proxy.holding(std::chrono::seconds(20)));
        }
        {
            Reader early(file, 64 * kKiB, [&] { proxy.release(); });
            ASSERT_TRUE(early.begun()) << "the open waited for the whole download";
            ASSERT_EQ(early.error, 0) << std::strerror(early.error);
            EXPECT_TRUE(sameBytes(early.bytes, object.substr(0, 64 * kKiB)));
            early.stop();
            ASSERT_TRUE(early.ended());
        }
        if (!other) {
            EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }))
                << "the download went on for nobody";
            EXPECT_TRUE(proxy.holding(kHeldBound))
                << "the download ended otherwise than by its cancel";
        }
        proxy.release();
        if (other) {
            ASSERT_TRUE(other->begun());
            other->goOn();
            ASSERT_TRUE(other->ended());
            EXPECT_EQ(other->error, 0) << std::strerror(other->error);
            EXPECT_TRUE(sameBytes(other->bytes, object));
        }
        EXPECT_TRUE(sameBytes(readFile(file), object));
        EXPECT_EQ(proxy.getsOfKey(), other ? 1 : 2);
    }
}

void takeSignal(int) {}

// A reader waiting for held bytes gets a signal: `cat` killed by Ctrl-C or SIGKILL ends, and its
// download with it; a thread whose handler does not restart calls either gets EINTR or, as from a
// local disk, its bytes once they come. Meanwhile the mount answers, the held download ends once
// released (done, or cancelled and fetched again), and the file then reads whole.
TEST_P(FuseBucketStreamingTest, AReaderSignalledWhileItWaitsLeavesAUsableMount) {
    struct Case {
        const char* name;
        int signal;
        bool thread;  // else a `cat` of its own
    };
    const std::string small = "small and cold\n";
    putObject(bucket, "small.txt", small);
    for (const Case& c : {Case{"cat-sigint", SIGINT, false}, Case{"cat-sigkill", SIGKILL, false},
                          Case{"thread-sigusr1", SIGUSR1, true}}) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        const std::string object = patterned(kObjectSize, 4);
        putObject(bucket, key, object);
        HoldingProxy proxy(bucket, key, kMiB);
        const auto base = temp.path() / c.name;
        const auto mount = mountThrough(proxy, base);
        ASSERT_TRUE(mount->ready()) << "no mount";
        const auto file = mount->point() / key;
        ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);

        std::unique_ptr<Reader> reader;
        struct sigaction previous {};
        pid_t cat = -1;
        if (c.thread) {
            struct sigaction action {};
            action.sa_handler = takeSignal;  // no SA_RESTART
            sigemptyset(&action.sa_mask);
            ASSERT_EQ(::sigaction(c.signal, &action, &previous), 0);
            // Asks for more than is there: it sleeps in a read after the first MiB.
            reader = std::make_unique<Reader>(file, 2 * kMiB, [&] { proxy.release(); });
            ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
                return sleepsAfterReading(reader->task(), kMiB);
            })) << "the reader never waited";
            ASSERT_EQ(::pthread_kill(reader->thread(), c.signal), 0);
        } else {
            const std::string target = file.string();
            std::vector<char*> argv{const_cast<char*>("cat"), const_cast<char*>(target.c_str()),
                                    nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            sigset_t defaults;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGINT);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
            const int spawned =
                ::posix_spawnp(&cat, "cat", &actions, &attributes, argv.data(), environ);
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(spawned, 0);
            const bool waited = within(std::chrono::seconds(20), [&] {
                return sleepsAfterReading("/proc/" + std::to_string(cat), kMiB);
            });
            ::kill(cat, c.signal);
            const bool ended = within(std::chrono::seconds(20),
                                      [&] { return ::waitpid(cat, nullptr, WNOHANG) == cat; });
            if (!ended) {
                proxy.release();
                ::waitpid(cat, nullptr, 0);
            }
            ASSERT_TRUE(waited) << "cat never waited";
            ASSERT_TRUE(ended) << "cat waited on after its signal";
            // Its close stops the download, which nobody else wants, while the reply is held.
            EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }))
                << "the download went on after its reader was gone";
        }

        const auto out = temp.path() / (std::string(c.name) + ".out");
        EXPECT_TRUE(shell(mount->point(), "ls > /dev/null && cat small.txt > '" + out.string() +
                                              "' && test -s " + key));
        EXPECT_EQ(readFile(out), small);
        EXPECT_TRUE(proxy.holding(kHeldBound)) << "the reply was not held while the mount was used";

        proxy.release();
        if (reader) {
            ASSERT_TRUE(reader->begun());
            EXPECT_TRUE(reader->error == 0 || reader->error == EINTR)
                << std::strerror(reader->error);
            EXPECT_TRUE(sameBytes(reader->bytes, object.substr(0, reader->bytes.size())));
            reader->goOn();
            ASSERT_TRUE(reader->ended());
            if (reader->error == 0) {
                EXPECT_TRUE(sameBytes(reader->bytes, object));
            }
            reader.reset();
            ::sigaction(c.signal, &previous, nullptr);
        }
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }))
            << "the download never ended";
        const auto whole = temp.path() / (std::string(c.name) + ".whole");
        EXPECT_TRUE(shell(mount->point(), "cat " + key + " > '" + whole.string() + "'"));
        EXPECT_TRUE(sameBytes(readFile(whole), object));
        EXPECT_LE(proxy.getsOfKey(), 2);
    }
}

// Removed while a reader reads it and the rest of its reply is held: the reader still gets the
// whole object, as from a local file removed while open, and once the download has ended the
// file stays gone from the mount as from the bucket. The download's end brought it back.
TEST_P(FuseBucketStreamingTest, AFileRemovedWhileItDownloadsStaysRemoved) {
    const std::string object = patterned(kObjectSize, 5);
    putObject(bucket, "gone.bin", object);
    HoldingProxy proxy(bucket, "gone.bin", kMiB);
    const auto base = temp.path() / "one";
    const auto mount = mountThrough(proxy, base);
    ASSERT_TRUE(mount->ready()) << "no mount";
    const auto file = mount->point() / "gone.bin";
    ASSERT_EQ(std::filesystem::file_size(file), kObjectSize);

    Reader reader(file, 64 * kKiB, [&] { proxy.release(); });
    ASSERT_TRUE(reader.begun()) << "the open waited for the whole download";
    ASSERT_EQ(reader.error, 0) << std::strerror(reader.error);
    ASSERT_TRUE(shell(mount->point(), "rm gone.bin"));
    EXPECT_TRUE(proxy.holding(kHeldBound)) << "the reply was not held while the file was removed";
    proxy.release();
    reader.goOn();
    ASSERT_TRUE(reader.ended());
    EXPECT_EQ(reader.error, 0) << std::strerror(reader.error);
    EXPECT_TRUE(sameBytes(reader.bytes, object));

    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return noDownloadIn(base); }));
    const auto listing = temp.path() / "ls.out";
    EXPECT_TRUE(shell(mount->point(), "ls -A > '" + listing.string() + "' && test ! -e gone.bin"));
    EXPECT_EQ(readFile(listing), "");
    EXPECT_EQ(keys(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketStreamingTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
