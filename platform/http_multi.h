// HTTP requests side by side on a few threads (libcurl's multi interface): each runs to its
// answer or its own time limit, and none waits for another, however slow. Connections stay
// open between requests to the same host and port, up to a cap, so a caller that sends to a
// few hundred peers in turn keeps one connection to each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"

namespace korvo::http {

struct MultiOptions {
  // Threads, each with requests of its own; 0: one per usable core, at most four.
  size_t threads = 0;
  // Idle connections kept open for later requests, over all hosts, per thread.
  size_t maxIdleConnections = 1024;
  // Bytes of a response body kept; the rest is read and dropped.
  size_t maxResponseBody = 64 << 10;
};

class MultiClient {
 public:
  // Called once per request, on one of the client's threads: the response, or an error worded as
  // Client::send's. It may start further requests; it must not destroy the client.
  using Done = std::function<void(Result<Response>)>;

  explicit MultiClient(MultiOptions options = {});
  // Cuts every request still running (each ends with "request canceled") and waits for the
  // client's thread.
  ~MultiClient();
  MultiClient(const MultiClient&) = delete;
  MultiClient& operator=(const MultiClient&) = delete;

  // Starts the request: timeout bounds it whole (zero: none), request.connectTimeout the
  // connection alone. Redirects are answered like any other status, and request.stop is not
  // watched (cancelAll() cuts instead). The request is kept until done has run. Errors come
  // only from done (libcurl that cannot be loaded among them). Thread-safe.
  // Requests of the same channel run on the same thread, so that one peer's requests reuse
  // the connections one thread keeps.
  void start(Request request, std::chrono::milliseconds timeout, Done done, uint64_t channel = 0);
  // Several at once, with one wake-up of each thread concerned.
  struct Job {
    Request request;
    std::chrono::milliseconds timeout{};
    Done done;
    uint64_t channel = 0;
  };
  void start(std::vector<Job> jobs);
  // Cuts every request running or waiting to start: each ends with "request canceled".
  // Requests started later run as usual. Thread-safe.
  void cancelAll();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::http
