#include "support/CephGateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Uuid.hpp"
#include "support/SharedPeer.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

// Generous bounds: on a loaded machine (a parallel test run beside other work) one step of the
// start has been seen to take most of a minute; a healthy start takes 10-25 s in all.
constexpr auto kStepTimeout = std::chrono::seconds(180);
constexpr auto kGatewayTimeout = std::chrono::seconds(240);
constexpr const char* kMonitorConnectTimeout = "150";
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kMaxListPages = 100;
constexpr std::size_t kLogTailBytes = 6 * 1024;
// A start that fails (a port taken between its choice and its bind) is tried once more afresh.
constexpr int kStartAttempts = 2;
// The cluster opens hundreds of connections, each from an ephemeral port (32768 and up): its
// listening ports are chosen below them, so none of those connections can take one first.
constexpr int kFirstPort = 20000;
constexpr int kPortChoices = 12000;
constexpr int kPortTries = 200;

int freePortBelowEphemeralRange() {
    static std::mt19937 random(std::random_device{}());
    for (int tries = 0; tries < kPortTries; ++tries) {
        const int port = kFirstPort + static_cast<int>(random() % kPortChoices);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) {
            return port;
        }
    }
    return findFreeLoopbackPort();
}

// Kills the daemons' groups and removes the folder once the test program is gone, unless the
// program said "done" first. Started through a shell that exits at once, so the watcher is no
// child of the program and a kill of the program's tree leaves it running.
constexpr const char* kWatcherScript =
    "pgs=; while read -r pg; do [ \"$pg\" = done ] && exit 0; pgs=\"$pgs $pg\"; done; "
    "for pg in $pgs; do kill -KILL -- -$pg 2>/dev/null; done; rm -rf -- \"$1\"";

std::string textBetween(const std::string& xml, const std::string& open, const std::string& close) {
    const auto start = xml.find(open);
    if (start == std::string::npos) {
        return {};
    }
    const auto end = xml.find(close, start + open.size());
    if (end == std::string::npos) {
        return {};
    }
    return xml.substr(start + open.size(), end - start - open.size());
}

std::string queryEncode(const std::string& value) {
    std::string out;
    for (const char c : encodeKeyForPath(value)) {
        if (c == '/') {
            out += "%2F";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void expectStatus(const PeerResponse& response, long expected, const std::string& what) {
    if (response.status != expected) {
        throw std::runtime_error("CephGateway: " + what + " answered " +
                                 std::to_string(response.status) + ": " + response.body);
    }
}

std::string tailOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.size() > kLogTailBytes) {
        text.erase(0, text.size() - kLogTailBytes);
    }
    return text;
}

// The started instance, for the listener below. Set and cleared on the thread that owns it.
std::mutex liveMutex;
CephGateway* live = nullptr;

// A daemon that stops under a running test makes the product look at fault (a refused
// connection, a time-out): after each test the listener says which daemon stopped, how, and
// what its log said last, once.
class DaemonWatch : public ::testing::EmptyTestEventListener {
  public:
    void OnTestEnd(const ::testing::TestInfo& test) override {
        std::lock_guard lock(liveMutex);
        if (live == nullptr || reported_) {
            return;
        }
        const std::string report = live->stoppedDaemonsReport();
        if (report.empty()) {
            return;
        }
        reported_ = true;
        std::fprintf(stderr,
                     "CephGateway: by the end of %s.%s a daemon of the test cluster had stopped: "
                     "the failures from here on are the peer's, not the product's.\n%s\n",
                     test.test_suite_name(), test.name(), report.c_str());
        std::fflush(stderr);
    }

  private:
    bool reported_ = false;
};

void watchDaemonsDuringTests(CephGateway* gateway) {
    static bool listening = false;
    std::lock_guard lock(liveMutex);
    live = gateway;
    if (gateway != nullptr && !listening) {
        listening = true;
        ::testing::UnitTest::GetInstance()->listeners().Append(new DaemonWatch);
    }
}

}  // namespace

CephGateway::CephGateway() {
    std::string failures;
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        dir_ = std::make_unique<TempDir>();
        try {
            start();
            watchDaemonsDuringTests(this);
            return;
        } catch (const std::exception& error) {
            failures += "attempt " + std::to_string(attempt) + ": " + error.what() + "\n";
        }
        stopAll();
        dir_.reset();
    }
    throw std::runtime_error(failures);
}

CephGateway::~CephGateway() {
    watchDaemonsDuringTests(nullptr);
    stopAll();
}

CephGateway& CephGateway::shared() {
    return sharedPeer<CephGateway>();
}

std::string CephGateway::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void CephGateway::start() {
    const auto& d = dir_->path();
    for (const char* sub : {"mon", "osd", "run"}) {
        std::filesystem::create_directories(d / sub);
    }
    startWatcher();
    monitorPort_ = freePortBelowEphemeralRange();
    port_ = freePortBelowEphemeralRange();
    const std::string fsid = platform::Uuid::random().string();
    const std::string osdUuid = platform::Uuid::random().string();
    const std::string monitor = "v2:127.0.0.1:" + std::to_string(monitorPort_);
    config_ = d / "ceph.conf";
    std::ofstream(config_)
        << "[global]\n"
        << "fsid = " << fsid << "\n"
        << "mon host = " << monitor << "\n"
        << "public addr = 127.0.0.1\n"
        // The OSD's cluster and heartbeat messengers would otherwise listen on every address.
        << "cluster addr = 127.0.0.1\n"
        << "ms bind ipv6 = false\n"
        << "keyring = " << (d / "keyring").string() << "\n"
        << "run dir = " << (d / "run").string()
        << "\n"
        // A client's socket per process: radosgw-admin runs beside the gateway.
        << "admin socket = " << (d / "run").string() << "/$name.$pid.asok\n"
        << "log file = " << d.string()
        << "/$name.log\n"
        // The monitor's cluster log and crash reports too: by default every cluster on the
        // machine would append to one file under /var/log/ceph and /var/lib/ceph.
        << "mon cluster log file = default=" << d.string()
        << "/cluster.$channel.log cluster=" << d.string() << "/cluster.log\n"
        << "crash dir = " << (d / "crash").string() << "\n"
        << "mon data = " << (d / "mon").string() << "\n"
        << "osd data = " << (d / "osd").string()
        << "\n"
        // One OSD: one copy of everything, few placement groups, no health warnings about it,
        // and no monitor shutdown when the machine's disk is fuller than a cluster likes.
        << "osd pool default size = 1\n"
        << "osd pool default min size = 1\n"
        << "osd pool default pg num = 8\n"
        << "osd pool default pgp num = 8\n"
        << "osd pool default pg autoscale mode = off\n"
        << "mon max pg per osd = 1000\n"
        << "mon allow pool size one = true\n"
        << "mon warn on pool no redundancy = false\n"
        << "mon data avail warn = 1\n"
        << "mon data avail crit = 0\n"
        << "osd crush chooseleaf type = 0\n"
        << "osd objectstore = memstore\n"
        << "memstore device bytes = 4294967296\n"
        << "auth allow insecure global id reclaim = false\n"
        // Starved of processor time (a parallel test run), the daemons' own watchdogs must not
        // take the cluster down under a running test: threads may stall long before one counts
        // as hung, the monitor waits long for the OSD's reports and never marks it out, and the
        // gateway waits long for its first connection to the cluster.
        << "osd op thread timeout = 120\n"
        << "osd op thread suicide timeout = 1800\n"
        << "osd command thread suicide timeout = 1800\n"
        << "threadpool default timeout = 300\n"
        << "osd heartbeat grace = 300\n"
        << "mon osd report timeout = 3600\n"
        << "mon osd down out interval = 0\n"
        << "rgw init timeout = 900\n"
        << "[client.rgw.gateway]\n"
        << "rgw frontends = beast endpoint=127.0.0.1:" << port_ << "\n"
        << "rgw data = " << (d / "rgw").string() << "\n";

    const std::string keyring = (d / "keyring").string();
    runStep("making the monitor's key",
            {"ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.", "--cap",
             "mon", "allow *"},
            kStepTimeout);
    for (const char* name : {"client.admin", "client.rgw.gateway"}) {
        runStep(std::string("making the key of ") + name,
                {"ceph-authtool", keyring, "--gen-key", "-n", name, "--cap", "mon", "allow *",
                 "--cap", "osd", "allow *", "--cap", "mgr", "allow *"},
                kStepTimeout);
    }
    runStep("making the OSD's key",
            {"ceph-authtool", keyring, "--gen-key", "-n", "osd.0", "--cap", "mon",
             "allow profile osd", "--cap", "osd", "allow *"},
            kStepTimeout);
    runStep(
        "making the monitor map",
        {"monmaptool", "--create", "--add", "a", monitor, "--fsid", fsid, (d / "monmap").string()},
        kStepTimeout);
    const std::string conf = config_.string();
    runStep("making the monitor's store",
            {"ceph-mon", "-c", conf, "--mkfs", "-i", "a", "--monmap", (d / "monmap").string(),
             "--keyring", keyring},
            kStepTimeout);
    daemons_.push_back(startDaemon({"ceph-mon", "-c", conf, "-i", "a", "-f"}));
    runStep("registering the OSD with the monitor",
            {"ceph", "-c", conf, "--connect-timeout", kMonitorConnectTimeout, "osd", "new", osdUuid,
             "0"},
            kStepTimeout);
    runStep("making the OSD's store",
            {"ceph-osd", "-c", conf, "-i", "0", "--mkfs", "--osd-uuid", osdUuid}, kStepTimeout);
    daemons_.push_back(startDaemon({"ceph-osd", "-c", conf, "-i", "0", "-f"}));
    daemons_.push_back(startDaemon({"radosgw", "-c", conf, "-n", "client.rgw.gateway", "-f"}));
    waitForGateway();
    runStep("making the S3 user",
            {"radosgw-admin", "-c", conf, "user", "create", "--uid=corvane",
             "--display-name=Corvane tests", "--access-key=" + accessKeyId(),
             "--secret-key=" + secretAccessKey()},
            kStepTimeout);
    try {
        const auto signedList = peerRequest("GET", endpoint() + "/", {}, {}, signing());
        expectStatus(signedList, 200, "a signed listing of buckets after the user was made");
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(error.what() + std::string("\n") + failureReport());
    }
}

void CephGateway::startWatcher() {
    int pipe[2] = {-1, -1};
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("CephGateway: cannot make the watcher's pipe");
    }
    const std::string outer = std::string("sh -c '") + kWatcherScript +
                              "' corvane-ceph-watcher \"$1\" 0<&3 3<&- >/dev/null 2>&1 &";
    std::vector<std::string> arguments{"sh", "-c", outer, "corvane-ceph-watcher",
                                       dir_->path().string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[0], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t launcher = -1;
    const int failed = ::posix_spawnp(&launcher, "sh", &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[0]);
    if (failed != 0) {
        ::close(pipe[1]);
        throw std::runtime_error("CephGateway: cannot start the watcher shell");
    }
    // The launcher exits once the watcher runs in the background.
    ::waitpid(launcher, nullptr, 0);
    watcherPipe_ = pipe[1];
}

void CephGateway::runStep(const std::string& what, std::vector<std::string> argv,
                          std::chrono::seconds timeout) {
    PeerProcess step(std::move(argv));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (step.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool timedOut = step.running();
    step.stop(std::chrono::milliseconds(0));
    const auto status = step.waitStatus();
    if (timedOut || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::string reason =
            timedOut ? "did not end within " + std::to_string(timeout.count()) + " s" : "failed";
        if (!timedOut && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 127) {
            reason += " (is Debian's ceph-common installed? run scripts/deps)";
        }
        throw std::runtime_error("CephGateway: " + what + ": " + step.program() + " " + reason +
                                 "\n" + step.outputTail() + failureReport());
    }
}

std::unique_ptr<PeerProcess> CephGateway::startDaemon(std::vector<std::string> argv) {
    std::unique_ptr<PeerProcess> daemon;
    try {
        daemon = std::make_unique<PeerProcess>(std::move(argv));
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("CephGateway: ") + error.what() +
                                 "\nRun scripts/deps: it installs Debian's ceph-mon, ceph-osd, "
                                 "radosgw and ceph-common.");
    }
    const std::string group = std::to_string(daemon->pid()) + "\n";
    [[maybe_unused]] const auto written = ::write(watcherPipe_, group.data(), group.size());
    return daemon;
}

void CephGateway::waitForGateway() {
    const auto deadline = std::chrono::steady_clock::now() + kGatewayTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& daemon : daemons_) {
            if (!daemon->running()) {
                throw std::runtime_error("CephGateway: " + daemon->program() +
                                         " exited during the start\n" + daemon->outputTail() +
                                         failureReport());
            }
        }
        try {
            // An anonymous listing of buckets: 200 once the gateway has its pools.
            // Only the gateway's own answer counts: until it binds, another program's server may
            // have taken the port.
            const auto answer =
                peerRequest("GET", endpoint() + "/", {}, {}, std::nullopt, std::chrono::seconds(5));
            if (answer.status == 200 &&
                answer.body.find("ListAllMyBucketsResult") != std::string::npos) {
                return;
            }
        } catch (const std::runtime_error&) {
            // not listening yet
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    throw std::runtime_error("CephGateway: the gateway on " + endpoint() +
                             " did not answer within " + std::to_string(kGatewayTimeout.count()) +
                             " s\n" + failureReport());
}

std::string CephGateway::failureReport() {
    std::ostringstream out;
    for (const char* log : {"mon.a.log", "osd.0.log", "client.rgw.gateway.log"}) {
        out << "--- " << log << " (tail) ---\n" << tailOf(dir_->path() / log) << "\n";
    }
    // What each daemon wrote itself, and whether it still runs (a daemon that died before its
    // log was open says why only here).
    for (const auto& daemon : daemons_) {
        daemon->running();  // reaps one that exited
        const auto status = daemon->waitStatus();
        out << daemon->program() << ": "
            << (!status                ? "running"
                : WIFSIGNALED(*status) ? "killed by signal " + std::to_string(WTERMSIG(*status))
                                       : "exited with " + std::to_string(WEXITSTATUS(*status)))
            << "\n"
            << daemon->outputTail() << "\n";
    }
    return out.str();
}

std::string CephGateway::stoppedDaemonsReport() {
    for (const auto& daemon : daemons_) {
        if (!daemon->running()) {
            return failureReport();
        }
    }
    return {};
}

void CephGateway::stopAll() {
    // Nothing here is kept: no grace for a clean shutdown.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
        (*it)->stop(std::chrono::milliseconds(0));
    }
    daemons_.clear();
    if (watcherPipe_ >= 0) {
        [[maybe_unused]] const auto written = ::write(watcherPipe_, "done\n", 5);
        ::close(watcherPipe_);
        watcherPipe_ = -1;
    }
}

void CephGateway::createBucket(const std::string& bucket) {
    expectStatus(peerRequest("PUT", endpoint() + "/" + bucket, {}, {}, signing()), 200,
                 "create bucket " + bucket);
}

std::string CephGateway::putObject(const std::string& bucket, const std::string& key,
                                   const std::string& bytes, const PeerHeaders& headers) {
    const auto response = peerRequest(
        "PUT", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), headers, bytes, signing());
    expectStatus(response, 200, "PUT " + bucket + "/" + key);
    return response.header("ETag").value_or("");
}

std::string CephGateway::getObject(const std::string& bucket, const std::string& key) {
    auto response = peerRequest("GET", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), {},
                                {}, signing());
    expectStatus(response, 200, "GET " + bucket + "/" + key);
    return std::move(response.body);
}

bool CephGateway::hasObject(const std::string& bucket, const std::string& key) {
    return peerRequest("HEAD", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), {}, {},
                       signing())
               .status == 200;
}

std::vector<std::string> CephGateway::listKeys(const std::string& bucket,
                                               const std::string& prefix) {
    std::vector<std::string> keys;
    std::string token;
    for (int page = 0; page < kMaxListPages; ++page) {
        // In sorted order: libcurl 7.88 signs the query as written, and the gateway checks.
        std::string url = endpoint() + "/" + bucket + "?";
        if (!token.empty()) {
            url += "continuation-token=" + queryEncode(token) + "&";
        }
        url += "list-type=2";
        if (!prefix.empty()) {
            url += "&prefix=" + queryEncode(prefix);
        }
        const auto response = peerRequest("GET", url, {}, {}, signing());
        expectStatus(response, 200, "list " + bucket);
        for (auto& key : keysFromListing(response.body)) {
            keys.push_back(std::move(key));
        }
        if (textBetween(response.body, "<IsTruncated>", "</IsTruncated>") != "true") {
            return keys;
        }
        token = textBetween(response.body, "<NextContinuationToken>", "</NextContinuationToken>");
        if (token.empty()) {
            return keys;
        }
    }
    throw std::runtime_error("CephGateway: listing of " + bucket + " did not end");
}

}  // namespace corvane::testing
