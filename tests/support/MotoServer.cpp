/*
 * Starts a moto S3 server as a child process on a free loopback port and gives tests plain HTTP
 * helpers to seed and inspect buckets. The constructor retries on a new port when moto exits. It
 * accepts a server only once its own process answers moto's API page and listens on the port. The
 * helpers sign each request with fixed credentials through peerRequest and throw when the answer
 * is not the expected status.
 */
#include "support/MotoServer.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/SharedPeer.hpp"

namespace corvane::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// A port found free may be taken by a parallel test before moto binds it.
constexpr int kStartAttempts = 3;
// Bounds listKeys so that a listing that keeps reporting truncation cannot loop forever.
constexpr int kMaxListPages = 100;

// Returns the text after the first `open` up to the next `close`, or "" when either is missing:
// "<a>x</a>" with "<a>" and "</a>" gives "x".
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

// A value first gets the path encoding, then any '/' left in the result becomes %2F, as fits a
// query parameter.
std::string queryEncode(const std::string& value) {
    std::string encoded = encodeKeyForPath(value);
    std::string out;
    for (const char c : encoded) {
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
        throw std::runtime_error("MotoServer: " + what + " answered " +
                                 std::to_string(response.status) + ": " + response.body);
    }
}

}  // namespace

std::string MotoServer::defaultProgram() {
    const std::filesystem::path installed =
        std::filesystem::path(CORVANE_TEST_SUPPORT_DIR) / "python" / "bin" / "moto_server";
    // The installed copy is used only when it exists and is executable; otherwise the PATH lookup
    // decides.
    if (::access(installed.c_str(), X_OK) == 0) {
        return installed.string();
    }
    return "moto_server";
}

MotoServer::MotoServer(std::vector<std::pair<std::string, std::string>> extraEnv,
                       std::string program) {
    std::string failures;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // The port is only known free at this moment; another process may bind it before moto
        // does, which the retries cover.
        const int port = findFreeLoopbackPort();
        std::unique_ptr<PeerProcess> process;
        try {
            process = std::make_unique<PeerProcess>(
                std::vector<std::string>{program, "-H", "127.0.0.1", "-p", std::to_string(port)},
                extraEnv);
        } catch (const std::runtime_error& error) {
            // A program that cannot be launched will not launch on another port either, so this
            // fails at once without further attempts.
            throw std::runtime_error(
                std::string("MotoServer: moto_server (moto 5.2) cannot be started: ") +
                error.what() +
                "\nRun scripts/deps: it installs moto's server with pip where the Python "
                "package index can be reached (or install `moto[server]` 5.2 by hand so that "
                "moto_server is on PATH).");
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        const std::string probe = "http://127.0.0.1:" + std::to_string(port) + "/moto-api/";
        bool up = false;
        // Requests made while moto is still booting throw; they are caught below and retried after
        // the poll interval until the deadline passes or the process exits.
        while (!up && process->running() && std::chrono::steady_clock::now() < deadline) {
            try {
                // Only moto's own page, from this very process, counts: another test's server
                // (moto too) may have bound the port first, and this one then exits soon.
                const PeerResponse answer =
                    peerRequest("GET", probe, {}, {}, std::nullopt, std::chrono::seconds(2));
                up = answer.status == 200 && answer.body.find("Moto") != std::string::npos &&
                     process->listensOn(port);
                if (!up) {
                    std::this_thread::sleep_for(kPollInterval);
                }
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
        if (up) {
            process_ = std::move(process);
            port_ = port;
            return;
        }
        // Read before stop(), which ends the process either way.
        const bool exited = !process->running();
        process->stop();
        failures += "attempt " + std::to_string(attempt + 1) + " on port " + std::to_string(port) +
                    (exited ? ": moto_server exited\n" : ": no answer within 30 s\n") +
                    process->outputTail() + "\n";
        // Only an exit, as when another server took the port, is worth another port; a live
        // process that never answered ends the attempts.
        if (!exited) {
            break;
        }
    }
    throw std::runtime_error("MotoServer: moto_server did not start on 127.0.0.1\n" + failures);
}

MotoServer::~MotoServer() = default;

MotoServer& MotoServer::shared() {
    return sharedPeer<MotoServer>();
}

std::string MotoServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string MotoServer::virtualHostedEndpoint() const {
    return "http://localhost:" + std::to_string(port_);
}

void MotoServer::reset() {
    expectStatus(peerRequest("POST", endpoint() + "/moto-api/reset", {}, {}, signing()), 200,
                 "reset");
}

void MotoServer::createBucket(const std::string& bucket) {
    expectStatus(peerRequest("PUT", endpoint() + "/" + bucket, {}, {}, signing()), 200,
                 "create bucket " + bucket);
}

std::string MotoServer::putObject(const std::string& bucket, const std::string& key,
                                  const std::string& bytes, const PeerHeaders& headers) {
    const auto response = peerRequest(
        "PUT", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), headers, bytes, signing());
    expectStatus(response, 200, "PUT " + bucket + "/" + key);
    // An answer without an ETag header yields "".
    return response.header("ETag").value_or("");
}

std::string MotoServer::getObject(const std::string& bucket, const std::string& key) {
    auto response = peerRequest("GET", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), {},
                                {}, signing());
    expectStatus(response, 200, "GET " + bucket + "/" + key);
    return std::move(response.body);
}

bool MotoServer::hasObject(const std::string& bucket, const std::string& key) {
    const auto response = peerRequest(
        "HEAD", endpoint() + "/" + bucket + "/" + encodeKeyForPath(key), {}, {}, signing());
    // Any status but 200 counts as absent, 404 and 403 alike.
    return response.status == 200;
}

std::vector<std::string> MotoServer::listKeys(const std::string& bucket,
                                              const std::string& prefix) {
    std::vector<std::string> keys;
    std::string token;
    for (int page = 0; page < kMaxListPages; ++page) {
        // list-type=2 selects the ListObjectsV2 form, whose pages are chained by continuation
        // tokens.
        std::string url = endpoint() + "/" + bucket + "?list-type=2";
        if (!prefix.empty()) {
            url += "&prefix=" + queryEncode(prefix);
        }
        if (!token.empty()) {
            url += "&continuation-token=" + queryEncode(token);
        }
        const auto response = peerRequest("GET", url, {}, {}, signing());
        expectStatus(response, 200, "list " + bucket);
        for (auto& key : keysFromListing(response.body)) {
            keys.push_back(std::move(key));
        }
        // Any value of IsTruncated other than "true", including a missing element, ends the
        // listing.
        if (textBetween(response.body, "<IsTruncated>", "</IsTruncated>") != "true") {
            return keys;
        }
        token = textBetween(response.body, "<NextContinuationToken>", "</NextContinuationToken>");
        // A truncated page without a next token also ends the listing, rather than requesting the
        // first page again.
        if (token.empty()) {
            return keys;
        }
    }
    // Reached only after 100 pages each reported more to come.
    throw std::runtime_error("MotoServer: listing of " + bucket + " did not end");
}

}  // namespace corvane::testing
