// Feeds bytes to the HTTP server over a loopback connection, twice: in one write, then cut at
// points and with pauses that the input's first two bytes choose. Whatever the bytes, the
// server must not crash, every response must start with a status line, and the handlers must
// see the same requests and the client the same responses both times: how input is split
// across reads must never change what a request is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_server.h"

namespace {

using korvo::http::ServerRequest;
using korvo::http::ServerResponse;

std::mutex mu;
std::string seen;  // guarded by mu: what the handlers saw, in order

void record(const ServerRequest& req) {
  std::string line =
      std::string(req.method) + " " + std::string(req.path) + "?" + std::string(req.query) + " [";
  for (const auto& [name, value] : req.headers) {
    line += std::string(name) + "=" + std::string(value) + ";";
  }
  line += "] " + std::to_string(req.body.size()) + ":" + req.body +
          (req.bodyTruncated ? " truncated\n" : "\n");
  std::lock_guard lock(mu);
  seen += line;
}

int serverPort() {
  static int port = [] {
    auto* server = new korvo::http::Server;  // serves until the process ends
    server->handle("/echo", 64, [](const ServerRequest& req, ServerResponse& res) {
      record(req);
      res.send(200, "application/octet-stream", req.body);
    });
    server->handle("/none", 0, [](const ServerRequest& req, ServerResponse& res) {
      record(req);
      if (req.header("x-close") == "1") res.headers.emplace_back("Connection", "close");
    });
    // A check of the head, which refuses some before their body.
    server->handle(
        "/checked", 64, [](const ServerRequest& req, ServerResponse&) { record(req); },
        [](const ServerRequest& req, ServerResponse& res) {
          record(req);
          if (req.header("x-refuse").empty()) return true;
          res.error(403, "refused");
          return false;
        });
    server->fallback(8, [](const ServerRequest& req, ServerResponse& res) {
      record(req);
      if (req.bodyTruncated) return res.error(413, "too large");
      res.send(201, "", "x");
    });
    if (!server->listen("127.0.0.1", 0)) __builtin_trap();
    std::thread([server] { (void)server->serve(); }).detach();
    return server->port();
  }();
  return port;
}

// The responses with what may differ between runs left out: the Date field, and interim
// 100 Continue responses, sent only when a body has not begun to arrive.
std::string normalize(std::string text) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (size_t at; (at = text.find(kContinue)) != std::string::npos;)
    text.erase(at, kContinue.size());
  for (size_t at; (at = text.find("\r\nDate: ")) != std::string::npos;) {
    text.erase(at, text.find("\r\n", at + 2) - at);
  }
  return text;
}

// Sends input in pieces, pausing between them as the seed chooses, while reading what comes
// back; then closes the sending side and reads until the server closes.
std::string exchange(std::string_view input, uint32_t seed, bool split) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(serverPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) __builtin_trap();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string out;
  char buf[4096];
  auto readSome = [&](int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return 0;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    return n > 0 ? 1 : -1;  // -1: the server closed
  };
  bool open = true;
  while (!input.empty() && open) {
    seed = seed * 1103515245 + 12345;
    size_t piece = split ? 1 + (seed >> 8) % 97 : input.size();
    piece = std::min(piece, input.size());
    ssize_t n = send(fd, input.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server has closed
    if (n > 0) input.remove_prefix(static_cast<size_t>(n));
    // A pause lets the server read what has come so far.
    int wait = split && (seed >> 20) % 3 == 0 ? 1 : 0;
    while (open) {
      int r = readSome(wait);
      if (r < 0) open = false;
      if (r == 0) break;
    }
  }
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the server did not close the connection\n");
      __builtin_trap();
    }
    if (readSome(100) < 0) open = false;
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = data[0] | data[1] << 8;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string whole = exchange(input, seed, false);
  std::string seenWhole;
  {
    std::lock_guard lock(mu);
    seenWhole.swap(seen);
  }
  std::string pieces = exchange(input, seed, true);
  std::string seenPieces;
  {
    std::lock_guard lock(mu);
    seenPieces.swap(seen);
  }

  for (std::string_view responses : {whole, pieces}) {
    if (!responses.empty() && !responses.starts_with("HTTP/1.1 ")) __builtin_trap();
  }
  if (seenWhole != seenPieces || normalize(whole) != normalize(pieces)) {
    std::fprintf(stderr, "split input changed the result\nwhole:\n%s\n%s\npieces:\n%s\n%s\n",
                 seenWhole.c_str(), whole.c_str(), seenPieces.c_str(), pieces.c_str());
    __builtin_trap();
  }
  return 0;
}
