#include "tests/loopback_server.h"

#include <stdexcept>

#include <fmt/format.h>

namespace korvo::testing {

LoopbackServer::LoopbackServer(const Routes& routes, http::ServerOptions options)
    : server_(std::move(options)) {
  if (routes) routes(server_);
  if (auto listening = server_.listen("127.0.0.1", 0); !listening) {
    throw std::runtime_error("loopback server: " + listening.error().message());
  }
  thread_ = std::thread([this] { served_ = server_.serve(); });
}

LoopbackServer::~LoopbackServer() {
  (void)stop();
}

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", server_.port(), path);
}

Status LoopbackServer::stop() {
  if (thread_.joinable()) {
    server_.close();
    thread_.join();
  }
  return served_;
}

}  // namespace korvo::testing
