// The signature-checking S3 peer: @20minutes/s3rver 5.0.0 (npm, pinned in package.json here and
// installed by scripts/deps into tests/support/node_modules), started by s3rver-peer.js on
// 127.0.0.1 with an ephemeral port and a private data folder. Use it where a peer must check
// Signature Version 4, for multipart complete (its reply root is "CompleteMultipartUploadResult",
// as S3's) and for part copies (UploadPartCopy, with x-amz-copy-source-range).
//
//   corvane::testing::S3rverServer s3rver({"signed-bucket"});   // or S3rverServer::shared()
//   // endpoint() == "http://127.0.0.1:PORT", path style only, region any (sign "us-east-1"),
//   // credentials accessKeyId()/secretAccessKey() == "S3RVER"/"S3RVER".
//   s3rver.putObject("signed-bucket", "src", "bytes");
//
// What it checks and what it lacks (5.0.0, read from its source and tried):
// - A signed request must carry x-amz-content-sha256 (a hex hash, UNSIGNED-PAYLOAD or the
//   streaming marker), or it gets 400 InvalidRequest. The hash is taken from that header and
//   never compared with the body; Content-MD5 is not checked either.
// - A wrong secret gets 403 SignatureDoesNotMatch; an unknown key 403 InvalidAccessKeyId. A request
//   with no Authorization at all is accepted: the check applies only to signed requests.
// - Its canonical query encodes values with JavaScript's encodeURIComponent, which leaves
//   "!'()*" unencoded where S3 encodes them; keys and prefixes with those characters may not
//   verify.
// - It does not enforce the 5 MiB minimum part size.
// - AbortMultipartUpload (DELETE ?uploadId=) and ListParts (GET ?uploadId=) answer 405
//   MethodNotAllowed; ListMultipartUploads (GET bucket?uploads) answers 501 NotImplemented.
// - Virtual-hosted addressing does not work with "<bucket>.localhost" (it would take the whole
//   host name as the bucket); use path style.
// - ETags inside XML replies are written as "&quot;...&quot;" (entity-escaped quotes), and a
//   completed multipart object's ETag has no "-N" part-count suffix.
// - It has no reset call: give each test its own bucket names, or its own instance.
// - Its continuation tokens are sealed with single DES, which OpenSSL 3 keeps in its legacy
//   provider; s3rver-peer.js stands in triple DES under the same key where DES is missing, so
//   listings past 1,000 keys work (scripts/run's demo server is this peer).
// - It keeps each object as a file named after the key's last part with a suffix of up to 22
//   bytes: a last part over 233 bytes cannot be stored (500 InternalError).
//
// Thread rule: the helpers may be called from any thread. Start the shared instance from the main
// thread (the peer dies with the thread that started it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/PeerHttp.hpp"
#include "support/PeerProcess.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {

class S3rverServer {
  public:
    // Starts node with s3rver-peer.js and waits (at most 30 s) for its port. Throws
    // std::runtime_error with its output when it cannot start, or a clear message when node or
    // the npm package is missing.
    explicit S3rverServer(const std::vector<std::string>& buckets = {});
    ~S3rverServer();
    S3rverServer(const S3rverServer&) = delete;
    S3rverServer& operator=(const S3rverServer&) = delete;

    // The instance shared by every test of this executable, started on first use and stopped at
    // exit. A failed start is remembered: later calls throw the same message at once.
    static S3rverServer& shared();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string endpoint() const;
    static std::string accessKeyId() { return "S3RVER"; }
    static std::string secretAccessKey() { return "S3RVER"; }
    static std::string region() { return "us-east-1"; }
    static PeerSigning signing() { return {accessKeyId(), secretAccessKey(), region()}; }

    // Seeding helpers, signed with libcurl's own Signature Version 4 and the right secret.
    void createBucket(const std::string& bucket);
    // Returns the ETag, quotes included.
    std::string putObject(const std::string& bucket, const std::string& key,
                          const std::string& bytes, const PeerHeaders& headers = {});
    std::string getObject(const std::string& bucket, const std::string& key);
    bool hasObject(const std::string& bucket, const std::string& key);

  private:
    // Constant after construction.
    TempDir dataDir_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

}  // namespace corvane::testing
