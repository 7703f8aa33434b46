/*
 * Makes P-256 certificates in memory and runs a TLS-terminating relay to a plain backend on
 * loopback. The constructor loads the identity into an SSL_CTX, opens a loopback listener and
 * starts acceptThread_. That thread starts one relay thread per connection. Each relay completes
 * the handshake, connects to backendPort_, and copies bytes both ways until a side closes, an idle
 * limit passes or stopping_ is set. relays_ and openFds_ are shared under mutex_. The destructor
 * sets stopping_, joins the accept thread, shuts down every registered socket to wake the relays,
 * and then joins them.
 */
#include "support/TlsPeer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/LoopbackListener.hpp"

namespace corvane::testing {
namespace {

// Bounds every poll and socket time-out, so each thread notices stopping_ within about 50 ms.
constexpr int kPollStepMs = 50;
// A relayed connection with no byte either way for this long is closed.
constexpr auto kRelayIdleLimit = std::chrono::seconds(10);
// Counts connections over the peer's whole life: relay threads stay in relays_ until destruction,
// so this also caps the number of threads.
constexpr std::size_t kMaxConnections = 256;

// Appends the text of the earliest error on this thread's OpenSSL error queue to the message.
[[noreturn]] void fail(const std::string& what) {
    char detail[256] = {};
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    throw std::runtime_error("TlsPeer: " + what + ": " + detail);
}

// A stateless deleter built from a C free function, so each OpenSSL handle type gets a unique_ptr
// alias.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("cannot make a key");
    }
    return key;
}

// The issuer set in the context is what "keyid:always" reads the authority key identifier from.
// X509_add_ext stores its own copy, so the extension is freed on both paths.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        X509_EXTENSION_free(ext);
        fail("cannot add extension " + value);
    }
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed when `issuer`
// is null).
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                     EVP_PKEY* issuerKey, long serial,
                     const std::vector<std::pair<int, std::string>>& extensions) {
    // Version value 2 means X.509 v3. Validity runs from 3600 s before to 86400 s after creation,
    // so a clock that is slightly behind still accepts the certificate.
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86'400) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1) {
        fail("cannot make a certificate");
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1) {
        fail("cannot name a certificate");
    }
    // For the authority, the certificate is its own signer, so its key identifiers refer to
    // itself.
    X509* signer = issuer ? issuer : cert.get();
    for (const auto& [nid, value] : extensions) {
        addExtension(cert.get(), signer, nid, value);
    }
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
        fail("cannot sign a certificate");
    }
    return cert;
}

// The memory BIO's data is not NUL-terminated and belongs to the BIO, so it is copied out using
// its length before the BIO is freed.
std::string pemOf(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        fail("cannot write a certificate");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot write a key");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Loops over partial sends and retries after EINTR. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE. A zero or failed send returns false.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Splits the span into seconds and microseconds; for example, 50 ms gives 0 s and 50000 µs.
void setTimeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// ---- TestCertificateAuthority ----

struct TestCertificateAuthority::Impl {
    Key key;
    Cert cert;
    mutable std::mutex mutex;
    // Starts at 2 because the authority's own certificate uses serial 1; it is mutable so the
    // const issue() can take serials.
    mutable long nextSerial = 2;  // guarded by mutex
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : impl_(std::make_unique<Impl>()) {
    // The authority gets a subject key identifier ("hash") so the certificates it issues can point
    // back to it through their authority key identifier.
    impl_->key = newKey();
    impl_->cert = makeCertificate(impl_->key.get(), commonName, nullptr, impl_->key.get(), 1,
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::filesystem::path TestCertificateAuthority::writeCertificate(
    const std::filesystem::path& file) const {
    std::ofstream(file, std::ios::binary) << pemOf(impl_->cert.get());
    return file;
}

TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& dnsNames,
                                            const std::vector<std::string>& ipAddresses) const {
    std::string names;
    for (const auto& dns : dnsNames) {
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const auto& ip : ipAddresses) {
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    long serial = 0;
    {
        // The serial is taken under the lock, so concurrent issue() calls each get a distinct
        // serial.
        std::lock_guard lock(impl_->mutex);
        serial = impl_->nextSerial++;
    }
    Key key = newKey();
    // The first DNS name becomes the common name; with none, a fixed name is used.
    const std::string commonName = dnsNames.empty() ? "test server" : dnsNames.front();
    Cert cert = makeCertificate(key.get(), commonName, impl_->cert.get(), impl_->key.get(), serial,
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, names},
                                 {NID_authority_key_identifier, "keyid:always"}});
    return {pemOf(cert.get()), pemOf(key.get())};
}

// ---- TlsPeer ----

struct TlsPeer::Context {
    std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>> ctx;
};

TlsPeer::TlsPeer(int backendPort, const TlsIdentity& identity)
    : context_(std::make_unique<Context>()), backendPort_(backendPort) {
    // If construction throws here or below, no thread has started yet, so there is nothing to
    // join.
    context_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!context_->ctx) {
        fail("cannot make a TLS context");
    }
    Bio certBio(BIO_new_mem_buf(identity.certificatePem.data(),
                                static_cast<int>(identity.certificatePem.size())));
    Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    Bio keyBio(BIO_new_mem_buf(identity.privateKeyPem.data(),
                               static_cast<int>(identity.privateKeyPem.size())));
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // The context holds its own references, so the local cert and key may be freed when the
    // constructor returns.
    if (!cert || !key || SSL_CTX_use_certificate(context_->ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_->ctx.get(), key.get()) != 1) {
        fail("cannot use the identity");
    }

    const LoopbackListener listener = listenOnLoopback("TlsPeer");
    listenFd_ = listener.fd;
    port_ = listener.port;
    // Started last, after listenFd_ and port_ are set, because the loop reads them.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TlsPeer::~TlsPeer() {
    // The accept thread is joined before the listening socket is closed, so accept4 never runs on
    // a closed descriptor. After that join no new relay can be added, so the swap below captures
    // every relay.
    stopping_ = true;
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mutex_);
        // Shutting down, rather than closing, wakes relays blocked in SSL calls or poll while each
        // relay still closes its own descriptors. The threads are joined outside the lock because
        // relays take mutex_ in forget().
        for (const int fd : openFds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        relays.swap(relays_);
    }
    for (auto& relay : relays) {
        relay.join();
    }
}

std::string TlsPeer::endpoint() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void TlsPeer::acceptLoop() {
    std::size_t accepted = 0;
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        // A time-out or poll error simply loops again, so stopping_ is rechecked every step.
        if (::poll(&p, 1, kPollStepMs) <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // Post-increment compares the old count: the first 256 connections are relayed, and the
        // 257th sees 256 and is closed.
        if (stopping_.load() || accepted++ >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        // The descriptor is registered and the thread created under the same lock the destructor
        // uses, so shutdown sees both.
        openFds_.push_back(fd);
        relays_.emplace_back([this, fd] { relay(fd); });
    }
}

void TlsPeer::relay(int clientFd) {
    // OpenSSL writes with write(), which raises SIGPIPE when a client that refused our
    // certificate has gone; blocked on this thread it is only an EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Short socket time-outs keep every blocking TLS call within reach of `stopping_`.
    setTimeouts(clientFd, std::chrono::milliseconds(kPollStepMs));
    std::unique_ptr<SSL, Freer<SSL, SSL_free>> ssl(SSL_new(context_->ctx.get()));
    int backendFd = -1;
    // Descriptors are removed from openFds_ before they are closed, so the destructor never shuts
    // down a number that a later socket may reuse. A backendFd of -1 is never in the list.
    const auto forget = [&] {
        std::lock_guard lock(mutex_);
        for (const int fd : {clientFd, backendFd}) {
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        }
    };
    const auto closeAll = [&] {
        forget();
        if (backendFd >= 0) {
            ::close(backendFd);
        }
        ::close(clientFd);
    };
    if (!ssl || SSL_set_fd(ssl.get(), clientFd) != 1) {
        closeAll();
        return;
    }
    // The handshake gets the same limit as an idle relay, after which the connection is dropped.
    auto deadline = std::chrono::steady_clock::now() + kRelayIdleLimit;
    for (;;) {
        const int rc = SSL_accept(ssl.get());
        if (rc == 1) {
            break;
        }
        const int err = SSL_get_error(ssl.get(), rc);
        const bool retry = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        if (!retry || stopping_.load() || std::chrono::steady_clock::now() > deadline) {
            closeAll();  // a client that refuses our certificate ends up here
            return;
        }
    }
    // Counted only after a completed handshake.
    ++handshakes_;

    backendFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in backend{};
    backend.sin_family = AF_INET;
    backend.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    backend.sin_port = htons(static_cast<std::uint16_t>(backendPort_));
    if (backendFd < 0 ||
        ::connect(backendFd, reinterpret_cast<sockaddr*>(&backend), sizeof backend) != 0) {
        closeAll();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The backend socket is registered only after it connects, so the destructor can shut it
        // down too.
        openFds_.push_back(backendFd);
    }

    // One buffer serves both directions because each direction drains a chunk before the other
    // reads.
    char buffer[16 * 1024];
    deadline = std::chrono::steady_clock::now() + kRelayIdleLimit;
    while (!stopping_.load() && std::chrono::steady_clock::now() < deadline) {
        bool moved = false;
        // Client to backend: TLS may hold decrypted bytes that poll() cannot see.
        pollfd fds[2] = {{clientFd, POLLIN, 0}, {backendFd, POLLIN, 0}};
        // When OpenSSL already holds decrypted bytes, poll is skipped to avoid waiting a step.
        // Both revents then stay 0, so only the client side is served this round. A poll time-out
        // falls through with no events.
        if (SSL_pending(ssl.get()) == 0 && ::poll(fds, 2, kPollStepMs) < 0 && errno != EINTR) {
            break;
        }
        // Hang-up and error also lead to SSL_read, which then reports the close or failure and
        // ends the loop.
        if (SSL_pending(ssl.get()) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (got > 0) {
                if (!sendAll(backendFd, buffer, static_cast<std::size_t>(got))) {
                    break;
                }
                moved = true;
            } else {
                const int err = SSL_get_error(ssl.get(), got);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                    break;  // the client closed or failed
                }
            }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // MSG_DONTWAIT keeps this read from blocking on a backend socket that has no time-out
            // set.
            const ssize_t got = ::recv(backendFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                break;  // the backend closed: so does the client's side
            }
            if (got > 0) {
                // The whole chunk must reach the client: a time-out's want-write retries, but a
                // real error or a stop leaves offset short, and the relay ends rather than drop
                // bytes.
                int offset = 0;
                while (offset < got && !stopping_.load()) {
                    const int sent =
                        SSL_write(ssl.get(), buffer + offset, static_cast<int>(got) - offset);
                    if (sent > 0) {
                        offset += sent;
                        continue;
                    }
                    const int err = SSL_get_error(ssl.get(), sent);
                    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                        break;
                    }
                }
                if (offset < got) {
                    break;
                }
                moved = true;
            }
        }
        // Only traffic extends the deadline: a client that sends every 5 s stays connected, while
        // one silent for 10 s is closed.
        if (moved) {
            deadline = std::chrono::steady_clock::now() + kRelayIdleLimit;
        }
    }
    // Sends the close notification without waiting for the client's reply, then releases both
    // sockets.
    SSL_shutdown(ssl.get());
    closeAll();
}

}  // namespace corvane::testing
