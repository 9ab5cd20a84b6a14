// Test fixture of the wakeup listener: the real endpoints on a free loopback port, with the
// WAKEUP lines in a temporary file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "tests/loopback_server.h"
#include "tests/temp_dir.h"
#include "toolkit/agent.h"
#include "toolkit/wire.h"

namespace korvo::testing {

// Serves a wakeupListener's routes over real loopback HTTP, so a test's request passes through the
// listener's own handlers, and what they did can then be read back from the log file and the
// queue. The members are built in declaration order, which matters: the writer needs the open
// descriptor, the listener needs the queue and the writer, and the server comes last.
class ListenerServer {
 public:
  // secret: what its /wakeup requires (nothing when off).
  explicit ListenerServer(std::string slot, std::set<std::string> events = {},
                          std::set<std::string> workflows = {}, listenerMatrix* matrix = nullptr,
                          wire::SharedSecret secret = {})
      : logPath_(tmp_.path() / "wakeup.log"),
        fd_(::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)),
        writer_(fd_, logPath_),
        listener_(std::move(slot), std::move(events), std::move(workflows), queue_, writer_),
        server_([&](http::Server& s) {
          // matrix and secret are constructor parameters captured by reference, so this callback
          // has to run before the constructor returns.
          listener_.setMatrix(matrix);
          listener_.setSharedSecret(std::move(secret));
          listener_.addRoutes(s);
        }) {}
  // The server stops before the descriptor closes, so that no handler writes to a closed
  // descriptor.
  ~ListenerServer() {
    (void)server_.stop();
    ::close(fd_);
  }
  ListenerServer(const ListenerServer&) = delete;
  ListenerServer& operator=(const ListenerServer&) = delete;

  // "http://127.0.0.1:PORT", without a final slash.
  std::string url() const { return server_.url(); }

  http::Response request(const std::string& method, const std::string& path,
                         std::optional<std::string> body = std::nullopt,
                         http::Headers headers = {}) {
    http::Request req;
    req.method = method;
    req.url = url() + path;
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto res = http::Client(std::chrono::seconds(10)).send(req);
    // Only a failed exchange fails the test; an error status such as 413 comes back as an ordinary
    // response.
    if (!res) {
      ADD_FAILURE() << res.error().message();
      return {};
    }
    return *res;
  }
  // The WAKEUP lines written so far.
  std::string log() const { return files::readFile(logPath_).value_or(""); }
  wakeupListener& listener() { return listener_; }
  pendingQueue& queue() { return queue_; }

 private:
  TempDir tmp_;
  std::filesystem::path logPath_;
  int fd_;
  // After a drain, events arriving within ten minutes are dropped, not queued.
  pendingQueue queue_{std::chrono::minutes(10)};
  wakeupWriter writer_;
  wakeupListener listener_;
  LoopbackServer server_;
};

}  // namespace korvo::testing
