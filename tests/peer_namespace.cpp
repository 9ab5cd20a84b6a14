/*
 * Builds a veth pair with one end in a new network namespace by running ip commands, and carries
 * TCP connections from that namespace's loopback to this one. The constructor stops at the first
 * command that fails and keeps its message, so callers check ready() before anything else.
 * forwardLoopbackPort has a short-lived thread make the listening socket inside the namespace,
 * then an accept thread on this side starts one pump thread per connection. A forwarder's threads
 * share its stop pipe, and the destructor ends them before it removes the link and the namespace.
 */
#include "tests/peer_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "platform/process.h"

namespace korvo::testing {

// One forwarded port: a listening socket made inside the namespace, and an accept thread
// here that joins each connection to a fresh one to this loopback.
struct PeerNamespace::forwarder {
  int listenFd = -1;
  int port = 0;
  // The single byte written at the end is not read by anyone, so the read end stays readable and
  // wakes the acceptor and every pump, however many there are.
  int stopPipe[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> pumps;  // guarded by mu

  ~forwarder() {
    if (stopPipe[1] >= 0) {
      [[maybe_unused]] ssize_t n = ::write(stopPipe[1], "x", 1);
    }
    // The acceptor is joined first because it is what adds to pumps; after that the list can no
    // longer grow. The descriptors are closed last, since the threads poll them until they end.
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(mu);
      for (std::thread& t : pumps) t.join();
    }
    for (int fd : {listenFd, stopPipe[0], stopPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Copies both ways until either side ends or the forwarder stops.
  void pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) break;
      if (fds[2].revents) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // revents can also hold POLLHUP or POLLERR, which were not asked for. recv then returns 0
        // or -1, or the data still left, so these cases need no code of their own.
        if (!fds[i].revents) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        const int to = i == 0 ? b : a;
        // send may take only part of the data. If 16384 bytes were read and 10000 are taken, the
        // next round sends the remaining 6384 from offset 10000. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would kill the test.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
      int in = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      // This thread stayed in the outer namespace, so its socket and the loopback address below
      // are this side's, while the accepted connection belongs to the inner one.
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // With no server listening here, only this connection is dropped. The forwarder stays up for
      // later ones.
      if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      std::lock_guard lock(mu);
      pumps.emplace_back([this, in, out] { pump(in, out); });
    }
  }
};

PeerNamespace::PeerNamespace() {
  std::mt19937 rng(std::random_device{}());
  // Random numbers make a clash with another run unlikely. At most five digits give interface
  // names of up to 8 characters, such as "kv99999a", well inside Linux's limit of 15.
  const unsigned id = rng() % 100000;
  ns_ = fmt::format("korvo-t{}", id);
  link_ = fmt::format("kv{}a", id);
  const unsigned net = rng() % 250, host = (rng() % 60) * 4;
  local_ = fmt::format("10.200.{}.{}", net, host + 1);
  peer_ = fmt::format("10.200.{}.{}", net, host + 2);
  // The order matters: the namespace must exist before an end of the link can move into it, and
  // that end gets its address only after the move, which would clear it. Loopback starts out down
  // in a new namespace, and the forwarders listen on it.
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "netns", "add", ns_},
      {"ip", "link", "add", link_, "type", "veth", "peer", "name", fmt::format("kv{}b", id)},
      {"ip", "link", "set", fmt::format("kv{}b", id), "netns", ns_},
      {"ip", "addr", "add", local_ + "/30", "dev", link_},
      {"ip", "link", "set", link_, "up"},
      {"ip", "-n", ns_, "addr", "add", peer_ + "/30", "dev", fmt::format("kv{}b", id)},
      {"ip", "-n", ns_, "link", "set", fmt::format("kv{}b", id), "up"},
      {"ip", "-n", ns_, "link", "set", "lo", "up"},
  };
  for (const auto& argv : setup) {
    if (auto st = run(argv); !st) {
      error_ = st.error().message();
      return;
    }
  }
  ready_ = true;
}

PeerNamespace::~PeerNamespace() {
  // Goes first because an open socket keeps its network namespace alive. Deleting one end of the
  // veth pair removes the other as well. Failures are ignored, since after an incomplete setup
  // some of these things do not exist.
  forwarders_.clear();
  (void)run({"ip", "link", "del", link_});
  (void)run({"ip", "netns", "del", ns_});
}

std::vector<std::string> PeerNamespace::execPrefix() const {
  return {"ip", "netns", "exec", ns_};
}

std::pair<int, std::string> PeerNamespace::curl(const std::string& method, const std::string& url,
                                                const std::string& body) {
  std::vector<std::string> argv = execPrefix();
  argv.insert(argv.end(), {"curl", "-s", "-m", "20", "-X", method, "-o", "-", "-w",
                           "\n%{http_code}", "--noproxy", "*"});
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  argv.push_back(url);
  proc::SystemRunner runner;
  auto out = runner.run({argv,
                         proc::Out::capture,
                         proc::Err::capture,
                         std::nullopt,
                         "",
                         {{"http_proxy", ""}, {"https_proxy", ""}}});
  if (!out) return {0, out.error().message()};
  // curl writes the status code after the body on a line of its own, so the last newline is the
  // divide even if the body has newlines. "ok\n\n200" gives 200 and the body "ok\n".
  size_t nl = out->out.rfind('\n');
  if (nl == std::string::npos) return {0, out->out + out->err};
  return {std::atoi(out->out.c_str() + nl + 1), out->out.substr(0, nl)};
}

Status PeerNamespace::forwardLoopbackPort(int port) {
  // Owned here until everything has worked. On an early return its destructor closes whatever was
  // opened, and there are no threads to join yet.
  auto f = std::make_unique<forwarder>();
  f->port = port;
  if (pipe2(f->stopPipe, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", "", errno));
  // A socket belongs to the namespace of the thread that makes it; a thread of its own
  // enters the namespace, so that no other thread's namespace changes.
  std::string failure;
  std::thread maker([&] {
    const std::string path = "/var/run/netns/" + ns_;
    int nsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
      failure = "entering " + path + ": " + errnoText(errno);
      if (nsFd >= 0) ::close(nsFd);
      return;
    }
    ::close(nsFd);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      failure = fmt::format("listening on 127.0.0.1:{} in {}: {}", port, ns_, errnoText(errno));
      ::close(fd);
      return;
    }
    f->listenFd = fd;
  });
  // join also makes failure and listenFd, both written by the other thread, visible here without a
  // lock.
  maker.join();
  if (!failure.empty()) return fail(failure);
  // The forwarder lives on the heap, so this pointer stays good when the unique_ptr moves into the
  // vector below.
  forwarder* raw = f.get();
  f->acceptor = std::thread([raw] { raw->acceptLoop(); });
  forwarders_.push_back(std::move(f));
  return {};
}

Status PeerNamespace::run(const std::vector<std::string>& argv) {
  proc::SystemRunner runner;
  auto out = proc::runChecked(runner, {argv});
  if (!out) return fail(proc::describe(argv) + ": " + out.error().message());
  return {};
}

}  // namespace korvo::testing
