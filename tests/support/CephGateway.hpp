// The Ceph object gateway as a test peer: a one-node cluster from Debian's packages (ceph-mon,
// ceph-osd, radosgw, and ceph-common's ceph, radosgw-admin, ceph-authtool, monmaptool; scripts/deps
// installs them) under a private temporary folder. One monitor, one OSD on memstore (objects live
// in its memory), pools of size 1, cephx with keys that never leave the folder, and the gateway's
// beast front end on 127.0.0.1 and a free port. No systemd, no mgr. An S3 user is made with
// radosgw-admin. Starting takes 10-25 s, so a test program starts it once (shared()) and each
// test gives its buckets names of their own; the programs that use it run whole under CTest (see
// tests/CMakeLists.txt), not one process per test.
//
//   auto& gateway = corvane::testing::CephGateway::shared();
//   gateway.createBucket("photos");              // 3-63 characters, lower case
//   gateway.putObject("photos", "a.txt", "hi");  // endpoint() == "http://127.0.0.1:PORT"
//
// Its behaviour as S3 (16.2.15, tried on it; see also the README's table of stores):
// - Path-style addressing; every request must be signed (Signature Version 4 with any region
//   works), and a signed request must carry x-amz-content-sha256.
// - libcurl 7.88 signs a query in the order written: give peerRequest() its parameters sorted,
//   or the gateway answers 403 SignatureDoesNotMatch.
// - Bucket names shorter than 3 characters get 400 InvalidBucketName.
//
// Everything is stopped and the folder removed when the object goes away. When the program dies
// without running destructors (a crash, SIGKILL from a time-out), the daemons die with the thread
// that started them and a watcher process, which outlives the program, removes the folder.
//
// Thread rule: the helpers may be called from any thread. Start the shared instance from the main
// thread (the daemons die with the thread that started them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/PeerHttp.hpp"
#include "support/PeerProcess.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {

class CephGateway {
  public:
    // Builds and starts the cluster and waits (bounded at every step) until the gateway answers
    // signed requests. Throws std::runtime_error naming the step that failed, with the output
    // and log tails of the daemons, or a message that says how to install a missing package.
    CephGateway();
    ~CephGateway();
    CephGateway(const CephGateway&) = delete;
    CephGateway& operator=(const CephGateway&) = delete;

    // The instance shared by every test of this executable, started on first use and stopped at
    // exit. A failed start is remembered: later calls throw the same message at once.
    static CephGateway& shared();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT": path-style addressing.
    std::string endpoint() const;
    static std::string accessKeyId() { return "CORVANEGATEWAY"; }
    static std::string secretAccessKey() { return "corvane-gateway-secret"; }
    static std::string region() { return "us-east-1"; }
    static PeerSigning signing() { return {accessKeyId(), secretAccessKey(), region()}; }

    void createBucket(const std::string& bucket);
    // Returns the ETag, quotes included.
    std::string putObject(const std::string& bucket, const std::string& key,
                          const std::string& bytes, const PeerHeaders& headers = {});
    std::string getObject(const std::string& bucket, const std::string& key);
    bool hasObject(const std::string& bucket, const std::string& key);
    // Every key in the bucket (following continuation tokens, at most 100 pages), in list order.
    std::vector<std::string> listKeys(const std::string& bucket, const std::string& prefix = {});

    // Empty while every daemon runs; otherwise the daemons' log tails and how each ended (the
    // gateway logs the sender of a signal it got). Checked after each test of the program.
    std::string stoppedDaemonsReport();

  private:
    void start();
    void startWatcher();
    // Runs one command of the setup to its end (at most `timeout`); throws with its output when
    // it fails.
    void runStep(const std::string& what, std::vector<std::string> argv,
                 std::chrono::seconds timeout);
    std::unique_ptr<PeerProcess> startDaemon(std::vector<std::string> argv);
    void waitForGateway();
    std::string failureReport();
    void stopAll();

    // A fresh folder for each attempt to start.
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path config_;
    // The daemons, in start order: monitor, OSD, gateway.
    std::vector<std::unique_ptr<PeerProcess>> daemons_;
    int monitorPort_ = 0;
    int port_ = 0;
    // The watcher reads the daemons' process groups from this pipe and, when it closes without
    // the word that stops it, kills them and removes the folder.
    int watcherPipe_ = -1;
    pid_t watcher_ = -1;
};

}  // namespace corvane::testing
