// A TLS terminator for test servers: it accepts TLS on 127.0.0.1 with a certificate from a
// throwaway CA and relays the plain bytes to a loopback port. Written on OpenSSL directly,
// so the product's HTTP code never meets TLS.
#pragma once

#include <memory>
#include <string>

namespace korvo::testing {

class TlsFront {
 public:
  // Creates the CA and a certificate for 127.0.0.1 and localhost, and starts listening.
  // Throws std::runtime_error when any of that fails.
  explicit TlsFront(int backendPort);
  // Cuts every relayed connection and joins its thread; removes the CA file.
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const;
  // The CA certificate as a PEM file, for SSL_CERT_FILE.
  const std::string& caFile() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace korvo::testing
