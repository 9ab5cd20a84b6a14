// Serves routes on a free loopback port for a test: the routes are registered, the server
// listens on 127.0.0.1 port 0 and serves on a thread of its own until stop() or destruction,
// which close it and join that thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/http_server.h"

namespace korvo::testing {

class LoopbackServer {
 public:
  using Routes = std::function<void(http::Server&)>;

  // Serving when it returns; throws std::runtime_error when it cannot listen.
  explicit LoopbackServer(const Routes& routes, http::ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path = {}) const;
  http::Server& server() { return server_; }

  // Closes the server at once and joins its thread; what serve() returned. Idempotent.
  Status stop();

 private:
  http::Server server_;
  Status served_;  // written by the serving thread, read after joining it
  std::thread thread_;
};

}  // namespace korvo::testing
