// A loopback listener whose connections are accepted by the kernel and then left alone:
// requests reach it and no answer ever comes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

namespace korvo::testing {

class SilentListener {
 public:
  // backlog: connections the kernel completes before it leaves new ones unanswered too.
  explicit SilentListener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, backlog);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", without a final slash.
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_;
  int port_;
};

}  // namespace korvo::testing
