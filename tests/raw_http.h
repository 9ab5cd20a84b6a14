// A raw HTTP/1.1 client connection to a loopback port, for requests an ordinary client would
// not send and for many requests over one kept-alive connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace korvo::testing {

class RawConnection {
 public:
  // from: the local address to connect from (any of 127.0.0.0/8 is this machine's, so
  // tests can play several peers); the system's choice when null.
  explicit RawConnection(int port, const char* ip = "127.0.0.1", const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &addr.sin_addr);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends a POST with a Content-Length over the kept-alive connection.
  bool post(std::string_view path, std::string_view body) {
    // One send: a second small segment would wait for the server's delayed ACK.
    std::string request = "POST " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return send(request);
  }

  // Everything until the server closes (or 10 s of silence).
  std::string readToEnd() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // One response whose body has a Content-Length (or none); "" when the connection ended
  // first.
  std::string readResponse() {
    for (;;) {
      size_t headEnd = pending_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = pending_.substr(0, headEnd);
        size_t cl = head.find("Content-Length: ");
        size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        if (pending_.size() >= headEnd + 4 + length) {
          std::string response = pending_.substr(0, headEnd + 4 + length);
          pending_.erase(0, response.size());
          return response;
        }
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace korvo::testing
