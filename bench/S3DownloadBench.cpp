// Streaming a 256 MiB object from a loopback server into a file, with getObject and, for
// comparison, with the curl program ("curl -s -o FILE URL") run as a child process against the
// same server. The server is a few lines in this file: it answers every request with the same
// object from memory, so both clients see the same peer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "S3Client/S3HTTPClient.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace corvane {
namespace {

constexpr std::size_t kObjectBytes = 256u * 1024 * 1024;

class LoopbackObjectServer {
  public:
    LoopbackObjectServer() : object_(kObjectBytes) {
        for (std::size_t i = 0; i < object_.size(); ++i) {
            object_[i] = static_cast<char>(i * 31 % 251);
        }
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 16) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackObjectServer() {
        stopping_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        acceptThread_.join();
        for (auto& thread : connections_) {
            thread.join();
        }
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Answers each request head on the connection with the whole object.
    void serve(int fd) {
        std::string buffer;
        char chunk[8192];
        while (!stopping_) {
            const auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            buffer.erase(0, end + 4);
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object_.size()) +
                "\r\nETag: \"bench\"\r\nContent-Type: application/octet-stream\r\n\r\n";
            if (!sendAll(fd, head.data(), head.size()) ||
                !sendAll(fd, object_.data(), object_.size())) {
                break;
            }
        }
        ::close(fd);
    }

    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::vector<char> object_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::vector<std::thread> connections_;
};

LoopbackObjectServer& server() {
    static LoopbackObjectServer instance;
    return instance;
}

void BM_GetObjectToFile(benchmark::State& state) {
    testing::TempDir dir;
    S3HTTPClient client(server().endpoint(), "us-east-1", "bkt", "AK", "SK", true, nullptr);
    const auto target = dir.path() / "object";
    for (auto _ : state) {
        const S3ObjectInfo info = client.getObject("object", target, nullptr);
        if (info.size != static_cast<std::int64_t>(kObjectBytes)) {
            state.SkipWithError("short download");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kObjectBytes));
}
BENCHMARK(BM_GetObjectToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlProgramToFile(benchmark::State& state) {
    testing::TempDir dir;
    const std::string target = (dir.path() / "object").string();
    const std::string url = server().endpoint() + "/bkt/object";
    for (auto _ : state) {
        std::vector<std::string> args = {"curl", "-s", "-o", target, url};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl cannot be started");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::filesystem::file_size(target) != kObjectBytes) {
            state.SkipWithError("curl failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kObjectBytes));
}
BENCHMARK(BM_CurlProgramToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
