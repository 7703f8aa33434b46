// A moto S3 server (`moto_server` from moto 5.2: scripts/deps installs it into
// tests/support/python/ when the machine has none on PATH) on 127.0.0.1 and a free port, for
// functional tests of listings, HEAD, GET, PUT with metadata, copy, multi-object delete, multipart
// create/part/abort and virtual-hosted addressing. It runs without signature checking: any
// well-formed or fake Authorization is accepted. The seeding helpers below use plain libcurl, never
// the system's own S3 client.
//
//   auto& moto = corvane::testing::MotoServer::shared();   // one per test executable
//   moto.reset();                                          // in SetUp: forget every bucket
//   moto.createBucket("photos");
//   moto.putObject("photos", "a/b.txt", "hello", {{"x-amz-meta-mtime", "1700000000"}});
//   // path style:            endpoint() == "http://127.0.0.1:PORT", usePathStyle true
//   // virtual-hosted style:  virtualHostedEndpoint() == "http://localhost:PORT",
//   //                        usePathStyle false; requests then go to "photos.localhost:PORT",
//   //                        which libcurl (>= 7.85) resolves to loopback by itself, and moto
//   //                        takes the bucket from the Host header.
//
// Known differences from S3 (moto 5.2):
// - CompleteMultipartUpload answers with root element "CompleteMultipartUploadResponse", not
//   "CompleteMultipartUploadResult"; complete against S3rverServer instead.
// - Complete refuses parts under 5 MiB unless started with S3_UPLOAD_PART_MIN_SIZE lowered
//   (a private instance: MotoServer moto({{"S3_UPLOAD_PART_MIN_SIZE", "1"}})).
// - A PUT whose Content-Type is "application/x-www-form-urlencoded" (libcurl's default for a body
//   given as post fields) loses its body; a part PUT labelled so gets a 500.
// - Requests without any Authorization header are anonymous: GET and HEAD of an object get 403.
// - With signature checking turned on (INITIAL_NO_AUTH_ACTION_COUNT), it wrongly rejects valid
//   signatures whose query holds "%2F"; that mode is not used here.
//
// Thread rule: the helpers may be called from any thread; reset() must not race the test's own
// requests. Start the shared instance from the main thread (the peer dies with the thread that
// started it).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/PeerHttp.hpp"
#include "support/PeerProcess.hpp"

namespace corvane::testing {

class MotoServer {
  public:
    // Starts `program` and waits (at most 30 s) until it answers. Throws std::runtime_error with
    // moto's output when it cannot start, or a message that says how to install it when the
    // program is missing.
    explicit MotoServer(std::vector<std::pair<std::string, std::string>> extraEnv = {},
                        std::string program = defaultProgram());

    // The moto_server that scripts/deps installed under tests/support/python/, when there is
    // one; otherwise "moto_server", looked up on PATH.
    static std::string defaultProgram();
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    // The instance shared by every test of this executable, started on first use and stopped at
    // exit. A failed start is remembered: later calls throw the same message at once.
    static MotoServer& shared();

    int port() const { return port_; }
    // The server's process, leader of a process group of its own: a test may stop the group
    // (SIGSTOP) to hold every request in flight, and must continue it (SIGCONT) on every exit.
    pid_t pid() const { return process_->pid(); }
    // "http://127.0.0.1:PORT": path-style addressing.
    std::string endpoint() const;
    // "http://localhost:PORT": with virtual-hosted addressing the bucket goes in front of it.
    std::string virtualHostedEndpoint() const;
    // Credentials moto accepts (it accepts any in this mode); the usual test values.
    static std::string accessKeyId() { return "testing"; }
    static std::string secretAccessKey() { return "testing"; }
    static std::string region() { return "us-east-1"; }
    // Those credentials for peerRequest(): moto answers 403 to object reads that carry no
    // Authorization at all (anonymous access to a private bucket), so even plain requests sign.
    static PeerSigning signing() { return {accessKeyId(), secretAccessKey(), region()}; }

    // Forgets every bucket and object (POST /moto-api/reset).
    void reset();
    void createBucket(const std::string& bucket);
    // PUT with the given bytes; `headers` may add metadata ("x-amz-meta-...") or a Content-Type.
    // Returns the ETag moto gave, quotes included.
    std::string putObject(const std::string& bucket, const std::string& key,
                          const std::string& bytes, const PeerHeaders& headers = {});
    // The object's bytes; throws when moto does not answer 200.
    std::string getObject(const std::string& bucket, const std::string& key);
    // Whether HEAD finds the object.
    bool hasObject(const std::string& bucket, const std::string& key);
    // Every key in the bucket (following continuation tokens, at most 100 pages), in list order.
    std::vector<std::string> listKeys(const std::string& bucket, const std::string& prefix = {});

  private:
    // Constant after construction.
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

}  // namespace corvane::testing
