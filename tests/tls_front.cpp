/*
 * Terminates TLS inside the test process with one acceptor thread and one thread per connection.
 * The constructor makes a CA, signs a server certificate with it, writes the CA certificate to a
 * temporary directory, and starts the acceptor last, once the port is known. acceptLoop records
 * each socket and hands it to a relay thread, which does the handshake, connects to the backend
 * and copies bytes both ways until one side ends. The mutex guards the stop flag, the socket set
 * and the thread list, so that the destructor can wake the blocked threads before joining them.
 */
#include "tests/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvo::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  char detail[256] = "";
  // Takes the oldest entry of this thread's OpenSSL error queue, the one nearest to the cause when
  // several calls failed in a row.
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  throw std::runtime_error(std::string("tls front: ") + what + ": " + detail);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("generating a key");
  return key;
}

// The context carries both certificates because some values are computed from them: "hash" from
// the subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy,
// so ext is still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) fail("adding an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, signed by issuerKey (itself when issuer is null).
Cert newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert cert(X509_new());
  if (!cert) fail("allocating a certificate");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be set before it is
  // copied as the issuer name, and its public key before the key identifier is hashed.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the address they dialled against these entries; an IP address needs an IP
    // entry, and the name in CN does not replace it.
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  if (!X509_sign(cert.get(), issuerKey, EVP_sha256())) fail("signing a certificate");
  return cert;
}

// Writes all of data; false when the peer is gone.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data: if 10000 of 16384 bytes go out, the next turn sends the
    // remaining 6384.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Lives behind a unique_ptr, so its address stays fixed for the threads that hold it. The fields
// before mu are written before the acceptor starts and only read while threads run, so they need
// no lock.
struct TlsFront::State {
  int backendPort = 0;
  int listenFd = -1;
  int port = 0;
  std::string dir;
  std::string caFile;
  SSL_CTX* ctx = nullptr;
  std::thread acceptor;

  std::mutex mu;
  bool stopping = false;          // guarded by mu
  std::unordered_set<int> open;   // guarded by mu: sockets of live relays
  // A finished relay's thread object stays here until the destructor joins it.
  std::list<std::thread> relays;  // guarded by mu

  // Threads are joined before; this frees what a failed constructor may leave too.
  ~State() {
    if (listenFd >= 0) ::close(listenFd);
    SSL_CTX_free(ctx);
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  void acceptLoop();
  void relay(int clientFd);
};

void TlsFront::State::acceptLoop() {
  for (;;) {
    // Blocks until a client comes or the destructor shuts the listening socket down, which makes
    // the call fail and ends the loop.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu);
    // A connection accepted just as the destructor set the flag is not in the set it walked, so
    // nothing would wake its relay; it is closed here instead.
    if (stopping) {
      ::close(fd);
      return;
    }
    // Both insertions happen under one lock, so the destructor sees the socket and its thread
    // together. The new relay needs the same lock before it can erase the socket.
    open.insert(fd);
    relays.emplace_back([this, fd] { relay(fd); });
  }
}

void TlsFront::State::relay(int clientFd) {
  // OpenSSL writes to the client with write(2): a client that has gone (one that gave up
  // waiting, say) would raise SIGPIPE and end the whole test binary. Blocked in this thread,
  // the write fails with EPIPE instead, and the pending signal dies with the thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int backendFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(backendPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool registered = false;
  {
    // The backend socket is registered before connect, so the destructor can interrupt this thread
    // from then on. If stopping is already set, the relay goes straight to its cleanup.
    std::lock_guard lock(mu);
    if (!stopping && backendFd >= 0) {
      open.insert(backendFd);
      registered = true;
    }
  }
  SSL* ssl = SSL_new(ctx);
  // The handshake comes before connect, so a client that fails it never causes a backend
  // connection.
  if (registered && ssl && SSL_set_fd(ssl, clientFd) == 1 && SSL_accept(ssl) == 1 &&
      ::connect(backendFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[16 * 1024];
    for (bool done = false; !done;) {
      pollfd fds[2] = {{clientFd, POLLIN, 0}, {backendFd, POLLIN, 0}};
      // Bytes OpenSSL has already decrypted are invisible to poll, which could then wait forever.
      // With such bytes pending poll is skipped, revents stays 0, and only the client branch below
      // runs.
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          done = !sendAll(backendFd, buf, static_cast<size_t>(n));
        } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
          done = true;
        }
      }
      if (!done && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(backendFd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
        } else {
          done = SSL_write(ssl, buf, static_cast<int>(n)) <= 0;
        }
      }
    }
    // Sends the closing alert without waiting for the client's, so the client can tell a finished
    // stream from a truncated one.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Sockets leave the set before they are closed, under the lock: a closed number can be reused at
  // once, and the destructor might otherwise shut down an unrelated socket.
  std::lock_guard lock(mu);
  open.erase(clientFd);
  ::close(clientFd);
  if (backendFd >= 0) {
    open.erase(backendFd);
    ::close(backendFd);
  }
}

TlsFront::TlsFront(int backendPort) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.backendPort = backendPort;

  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "korvo test CA", nullptr, caKey.get(), 1);
  Key leafKey = newKey();
  Cert leaf = newCert(leafKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);

  char dirTemplate[] = "/tmp/korvo-tls-XXXXXX";
  if (!mkdtemp(dirTemplate)) throw std::runtime_error("tls front: mkdtemp failed");
  // Stored at once, so that ~State removes the directory if a later step throws.
  s.dir = dirTemplate;
  s.caFile = s.dir + "/ca.pem";
  FILE* f = std::fopen(s.caFile.c_str(), "w");
  if (!f || !PEM_write_X509(f, ca.get())) {
    if (f) std::fclose(f);
    throw std::runtime_error("tls front: cannot write " + s.caFile);
  }
  std::fclose(f);

  s.ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, so the local owners may free
  // theirs on return.
  if (!s.ctx || SSL_CTX_use_certificate(s.ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(s.ctx, leafKey.get()) != 1) {
    fail("setting up the TLS context");
  }

  s.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one; getsockname then reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, SOMAXCONN) != 0 ||
      getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("tls front: cannot listen on 127.0.0.1");
  }
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

TlsFront::~TlsFront() {
  State& s = *state_;
  std::list<std::thread> relays;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    // shutdown wakes threads blocked in accept, poll or a read, while the descriptors stay valid
    // until their owners close them.
    if (s.listenFd >= 0) ::shutdown(s.listenFd, SHUT_RDWR);
    for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
  }
  if (s.acceptor.joinable()) s.acceptor.join();
  {
    std::lock_guard lock(s.mu);
    relays.splice(relays.end(), s.relays);
  }
  // Joined without holding the mutex, because each relay locks it to finish and would otherwise
  // deadlock here.
  for (std::thread& t : relays) t.join();
}

int TlsFront::port() const {
  return state_->port;
}
const std::string& TlsFront::caFile() const {
  return state_->caFile;
}

}  // namespace korvo::testing
