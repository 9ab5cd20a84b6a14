// A network namespace joined to this one by a veth pair (10.200.x.y/30): its address reaches
// servers here from outside loopback, and a process run in it has an address of its own that
// is not loopback, without any traffic leaving this machine. Needs root.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace korvo::testing {

class PeerNamespace {
 public:
  PeerNamespace();
  // Stops the forwarders, then removes the link and the namespace.
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // This side's address of the pair, and the namespace's own.
  const std::string& localAddress() const { return local_; }
  const std::string& peerAddress() const { return peer_; }
  // The words that run a command inside the namespace: ip netns exec NAME.
  std::vector<std::string> execPrefix() const;

  // curl inside the namespace: the status code and the body.
  std::pair<int, std::string> curl(const std::string& method, const std::string& url,
                                   const std::string& body = "");

  // Makes 127.0.0.1:port inside the namespace lead to 127.0.0.1:port here, byte for byte
  // (TLS included), for a server that listens on this loopback only.
  Status forwardLoopbackPort(int port);

 private:
  struct forwarder;
  static Status run(const std::vector<std::string>& argv);

  std::string ns_, link_, local_, peer_, error_;
  bool ready_ = false;
  std::vector<std::unique_ptr<forwarder>> forwarders_;
};

}  // namespace korvo::testing
