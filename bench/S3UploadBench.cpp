// Upload of a 256 MiB file through S3Uploader (the extension's sizes: 16 MiB threshold and parts,
// four parts at a time) to a loopback sink server, next to the same upload by the curl command
// line tool (`curl -T`, one PUT) against the same server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3Uploader.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace {

constexpr std::int64_t fileSize = 256LL * 1024 * 1024;
constexpr std::int64_t mib16 = 16'777'216;

// A loopback HTTP/1.1 server that accepts object PUTs and the multipart requests and throws the
// bytes away, so that the benchmark measures the client and not a storage engine.
class SinkServer {
  public:
    SinkServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0) {
            throw std::runtime_error("sink server cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~SinkServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int fd : connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& worker : workers_) {
            worker.join();
        }
    }

    int port() const { return port_; }
    std::int64_t bodyBytes() const { return bodyBytes_; }

  private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            workers_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    static bool sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    void serve(int fd) {
        std::string buffer;
        std::vector<char> chunk(1 << 20);
        for (;;) {
            std::size_t headEnd;
            while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
                if (got <= 0) {
                    return;
                }
                buffer.append(chunk.data(), static_cast<std::size_t>(got));
            }
            const std::string head = buffer.substr(0, headEnd);
            buffer.erase(0, headEnd + 4);
            std::string lowerHead = head;
            for (char& c : lowerHead) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::int64_t remaining = 0;
            if (auto at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos) {
                remaining = std::stoll(head.substr(at + 17));
            }
            if (lowerHead.find("\r\nexpect: 100-continue") != std::string::npos) {
                sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            const std::int64_t total = remaining;
            const auto fromBuffer = std::min<std::int64_t>(remaining, buffer.size());
            buffer.erase(0, static_cast<std::size_t>(fromBuffer));
            remaining -= fromBuffer;
            while (remaining > 0) {
                const ssize_t got =
                    ::recv(fd, chunk.data(), std::min<std::int64_t>(remaining, chunk.size()), 0);
                if (got <= 0) {
                    return;
                }
                remaining -= got;
            }
            bodyBytes_ += total;
            const std::string requestLine = head.substr(0, head.find("\r\n"));
            std::string reply;
            if (requestLine.starts_with("POST") &&
                requestLine.find("?uploads") != std::string::npos) {
                reply =
                    "<InitiateMultipartUploadResult><UploadId>sink-upload</UploadId>"
                    "</InitiateMultipartUploadResult>";
            } else if (requestLine.starts_with("POST")) {
                reply =
                    "<CompleteMultipartUploadResult><ETag>\"sink-etag-2\"</ETag>"
                    "</CompleteMultipartUploadResult>";
            }
            const std::string status =
                requestLine.starts_with("DELETE") ? "204 No Content" : "200 OK";
            const std::string response =
                "HTTP/1.1 " + status +
                "\r\nETag: \"sink-etag\"\r\nContent-Length: " + std::to_string(reply.size()) +
                "\r\n\r\n" + reply;
            if (!sendAll(fd, response)) {
                return;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> bodyBytes_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;      // guarded by mutex_
    std::vector<std::thread> workers_;  // guarded by mutex_
};

// The file to send, written once per process.
const std::filesystem::path& uploadFile() {
    static corvane::testing::TempDir dir;
    static const std::filesystem::path path = [] {
        const auto file = dir.path() / "upload.bin";
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (std::int64_t written = 0; written < fileSize; written += block.size()) {
            for (char& c : block) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                c = static_cast<char>(state >> 56);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return file;
    }();
    return path;
}

SinkServer& sink() {
    static SinkServer server;
    return server;
}

// Arg: the transfer limit (maxConcurrentTransfers). With the default of 4, bodies above 4 MiB
// share three slots, so three 16 MiB parts are sent at once.
void BM_S3UploaderMultipart(benchmark::State& state) {
    const auto& file = uploadFile();
    auto budget = corvane::TransferBudget::withLimit(state.range(0));
    corvane::S3ClientSeams seams;
    seams.budget = budget.get();
    auto client = std::make_shared<corvane::S3HTTPClient>(
        "http://127.0.0.1:" + std::to_string(sink().port()), "us-east-1", "bench", "AK", "SK", true,
        nullptr, seams);
    const corvane::S3Uploader uploader{
        client, mib16, mib16, 4, corvane::RetryPolicy::object, corvane::RetryPolicy::part};
    for (auto _ : state) {
        const auto result = uploader.upload(file, "bench/upload.bin", {}, nullptr, {}, {});
        if (result.size != fileSize) {
            state.SkipWithError("short upload");
        }
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}
BENCHMARK(BM_S3UploaderMultipart)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The curl tool's single PUT of the same file, as a child process.
void BM_CurlUploadFile(benchmark::State& state) {
    const auto& file = uploadFile();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(sink().port()) + "/bench/curl-upload.bin";
    std::vector<std::string> args = {"curl", "-s",      "-S", "-o",          "/dev/null",
                                     "-H",   "Expect:", "-T", file.string(), url};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t child = 0;
        if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl cannot be started");
            break;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}
BENCHMARK(BM_CurlUploadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
