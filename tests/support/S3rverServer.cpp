/*
 * Starts the s3rver peer with node and s3rver-peer.js, a private data folder and the buckets to
 * create, then waits for the "PORT " line the script prints. It offers signed request helpers on
 * that port for seeding and checking objects. The constructor throws with an install hint when the
 * npm package or node is missing, and with the child's output when no port arrives. Each helper
 * signs with the fixed credentials and throws on an unexpected status, except hasObject, which
 * only compares.
 */
#include "support/S3rverServer.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "support/SharedPeer.hpp"

namespace corvane::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);

std::filesystem::path supportDir() {
    // The folder comes from a build-time macro, CORVANE_TEST_SUPPORT_DIR.
    return CORVANE_TEST_SUPPORT_DIR;
}

// The message holds the request, the status and the reply body, e.g. "S3rverServer: create bucket
// b answered 403: <Error>...".
void expectStatus(const PeerResponse& response, long expected, const std::string& what) {
    if (response.status != expected) {
        throw std::runtime_error("S3rverServer: " + what + " answered " +
                                 std::to_string(response.status) + ": " + response.body);
    }
}

}  // namespace

S3rverServer::S3rverServer(const std::vector<std::string>& buckets) {
    const auto script = supportDir() / "s3rver-peer.js";
    const auto package = supportDir() / "node_modules" / "@20minutes" / "s3rver";
    // Checked before node starts, so a missing package gives its own install message instead of a
    // script failure in the output.
    if (!std::filesystem::exists(package)) {
        throw std::runtime_error(
            "S3rverServer: the npm package @20minutes/s3rver is not installed in " +
            supportDir().string() + "; run scripts/deps (or `npm install` there)");
    }
    // The script gets the data folder and then every bucket name as arguments.
    std::vector<std::string> argv{"node", script.string(), dataDir_.path().string()};
    argv.insert(argv.end(), buckets.begin(), buckets.end());
    try {
        process_ = std::make_unique<PeerProcess>(argv);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("S3rverServer: node cannot be started: ") +
                                 error.what() +
                                 "\nRun scripts/deps: it installs Node.js and npm when missing.");
    }
    const auto portText = process_->waitForStdoutLine(
        "PORT ", std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
    if (portText) {
        // stoi throws on a non-number; 0 then marks the failure, as it does when no line came.
        try {
            port_ = std::stoi(*portText);
        } catch (const std::exception&) {
            port_ = 0;
        }
    }
    if (port_ <= 0) {
        // Read before stop(), which ends the child, so the message can tell an early exit from a
        // timeout.
        const bool exited = !process_->running();
        process_->stop();
        throw std::runtime_error(std::string("S3rverServer: s3rver did not report a port") +
                                 (exited ? " (it exited)" : " within 30 s") + "\n" +
                                 process_->outputTail());
    }
}

// Members are destroyed in reverse order, so process_ stops the child before dataDir_ removes its
// data folder.
S3rverServer::~S3rverServer() = default;

S3rverServer& S3rverServer::shared() {
    return sharedPeer<S3rverServer>();
}

std::string S3rverServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void S3rverServer::createBucket(const std::string& bucket) {
    expectStatus(peerRequest("PUT", endpoint() + "/" + bucket, {}, {}, signing()), 200,
                 "create bucket " + bucket);
}

std::string S3rverServer::putObject(const std::string& bucket, const std::string& key,
                                    const std::string& bytes, const PeerHeaders& headers) {
    const auto response = peerRequest(
        "PUT", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), headers, bytes, signing());
    expectStatus(response, 200, "PUT " + bucket + "/" + key);
    // An ETag header missing from the reply gives an empty string.
    return response.header("ETag").value_or("");
}

std::string S3rverServer::getObject(const std::string& bucket, const std::string& key) {
    auto response = peerRequest("GET", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), {},
                                {}, signing());
    expectStatus(response, 200, "GET " + bucket + "/" + key);
    return std::move(response.body);
}

bool S3rverServer::hasObject(const std::string& bucket, const std::string& key) {
    // Any status but 200, a 404 or an error alike, gives false.
    return peerRequest("HEAD", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), {}, {},
                       signing())
               .status == 200;
}

}  // namespace corvane::testing
