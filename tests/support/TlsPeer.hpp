// A loopback TLS peer for tests: certificates made at run time with OpenSSL, and a relay that
// takes TLS connections on 127.0.0.1 and hands their plain bytes to a server on another
// loopback port (the fault server), so every scripted fault also works over https.
//
//   corvane::testing::TestCertificateAuthority ca("Corvane Test CA");
//   corvane::testing::FaultServer server;
//   corvane::testing::TlsPeer tls(server.port(), ca.issue({"localhost"}, {"127.0.0.1"}));
//   // trust ca.writeCertificate(dir / "ca.pem"); talk to tls.endpoint() ("https://127.0.0.1:P")
//
// Nothing is read from or written to the system's certificate store.
//
// Thread rule: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A private key and the certificate for it, both PEM.
struct TlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

// A certificate authority with a fresh P-256 key, valid from an hour ago for a day.
class TestCertificateAuthority {
  public:
    explicit TestCertificateAuthority(const std::string& commonName);
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // Writes the authority's certificate (PEM) to `file` and returns `file`.
    std::filesystem::path writeCertificate(const std::filesystem::path& file) const;

    // A server certificate for these DNS names and IP addresses (its subject alternative
    // names), signed by this authority. Throws std::runtime_error.
    TlsIdentity issue(const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ipAddresses) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class TlsPeer {
  public:
    // Listens on 127.0.0.1 (ephemeral port) with `identity` and relays to 127.0.0.1:`backendPort`.
    // Throws std::runtime_error.
    TlsPeer(int backendPort, const TlsIdentity& identity);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:PORT"
    std::string endpoint() const;
    // Connections whose handshake completed; a client that refuses the certificate adds none.
    std::size_t handshakes() const { return handshakes_.load(); }

  private:
    void acceptLoop();
    void relay(int clientFd);

    struct Context;
    std::unique_ptr<Context> context_;
    int backendPort_ = 0;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> handshakes_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;  // guarded by mutex_
    std::vector<int> openFds_;         // guarded by mutex_
};

}  // namespace corvane::testing
