#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

// Written on sockets rather than on cpp-httplib's Server: its per-request path (a select
// before every read and write, a peek probe, two address lookups and two sends per response)
// costs more CPU per request than the services' budget allows, it can neither stop reading a
// body at a per-route limit nor close such a connection, and its accept loop ends serving on
// a transient accept error. Here a request costs one recv and one sendmsg.

namespace korvo::http {

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;  // request line and header fields
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxChunkLine = 4096;
// Unread input left when a connection closes is drained for a while, so that the peer gets
// the response instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

std::string_view reasonPhrase(int status) {
  struct Phrase {
    int status;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const Phrase& p : kPhrases) {
    if (p.status == status) return p.text;
  }
  return {};
}

// The Date field's value, formatted once a second per thread.
std::string_view httpDate() {
  thread_local time_t cachedAt = -1;
  thread_local char text[32];
  time_t now = std::time(nullptr);
  if (now != cachedAt) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now, &t);
    fmt::format_to_n(text, sizeof text - 1, "{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
                     kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour,
                     t.tm_min, t.tm_sec);
    text[29] = '\0';
    cachedAt = now;
  }
  return {text, 29};
}

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000);
  return tv;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated token list holds token (any case).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (equalsIgnoreCase(trimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char ip[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return {};
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string ServerRequest::queryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (queryUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
  }
  return {};
}

void ServerResponse::error(int code, std::string_view message) {
  status = code;
  contentType = "text/plain; charset=utf-8";
  headers.clear();
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  body.assign(message);
  body += '\n';
}

bool allowMethod(const ServerRequest& request, ServerResponse& response, std::string_view method) {
  if (request.method == method) return true;
  response.error(405, "method not allowed");
  return false;
}

class Server::Impl {
 public:
  struct Route {
    size_t maxBody;
    Handler handler;
  };

  // One open connection. fd is shut down by other threads only while the connection is
  // registered (under mu_), and closed by its own thread after leaving the registry.
  struct Conn {
    int fd;
    std::atomic<bool> active{false};  // a request has begun and is not answered yet
  };

  explicit Impl(ServerOptions options) : options_(options) {}

  ~Impl() {
    close();
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), tasks_);
    }
    for (Task& t : all) t.thread.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  void handle(std::string path, size_t maxBody, Handler handler) {
    routes_.insert_or_assign(std::move(path), Route{maxBody, std::move(handler)});
  }

  void fallback(size_t maxBody, Handler handler) { fallback_ = Route{maxBody, std::move(handler)}; }

  const Route* route(std::string_view path) const {
    auto it = routes_.find(path);
    if (it != routes_.end()) return &it->second;
    return fallback_.handler ? &fallback_ : nullptr;
  }

  Status listen(const std::string& host, int port) {
    std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                              : fmt::format("{}:{}", host, port);
    auto failWith = [&](std::string_view op, int err) {
      return std::unexpected(
          Error(fmt::format("listen tcp {}: {}: {}", address, op, errnoText(err)), err));
    };
    {
      std::lock_guard lock(mu_);
      if (listenFd_ >= 0 || stopping_) {
        return fail(fmt::format("listen tcp {}: server already listening or closed", address));
      }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc =
            getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), service.c_str(), &hints, &found);
        rc != 0) {
      return fail(fmt::format("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failWith("socket", errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      int err = errno;
      ::close(fd);
      return failWith("bind", err);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return failWith("listen", err);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int boundPort = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return fail(fmt::format("listen tcp {}: server closed", address));
    }
    listenFd_ = fd;
    port_.store(boundPort);
    address_ = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, boundPort)
                                                   : fmt::format("{}:{}", host, boundPort);
    return {};
  }

  int port() const { return port_.load(); }

  Status serve() {
    int fd;
    {
      std::unique_lock lock(mu_);
      if (!stopping_) {
        if (listenFd_ < 0) return fail("serve: not listening");
        if (serving_) return fail("serve: already serving");
        serving_ = true;
      }
      fd = stopping_ ? -1 : listenFd_;
    }
    std::optional<Error> failure;
    int backoffMs = 0;
    while (fd >= 0) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        {
          std::lock_guard lock(mu_);
          if (stopping_) break;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of resources for a moment: back off like Go's server (5ms, doubling to 1s).
          backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
          std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
          continue;
        }
        failure = Error(fmt::format("accept tcp {}: {}", address_, errnoText(err)), err);
        break;
      }
      backoffMs = 0;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        break;
      }
      spawnLocked(c);
    }
    std::unique_lock lock(mu_);
    serving_ = false;
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      listenFd_ = -1;
    }
    if (failure) return std::unexpected(*failure);
    cv_.wait(lock, [&] { return stopped_; });
    return {};
  }

  void close() {
    std::lock_guard lock(mu_);
    stopListeningLocked();
    draining_.store(true);
    for (Conn* c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    stopped_ = true;
    cv_.notify_all();
  }

  Status shutdown(std::chrono::milliseconds maxWait) {
    {
      std::lock_guard lock(mu_);
      stopListeningLocked();
    }
    // A connection marks itself active before it looks at draining_, and shutdown sets
    // draining_ before it looks at the marks, so no request is both cut here and served.
    draining_.store(true);
    bool drained;
    {
      std::unique_lock lock(mu_);
      for (Conn* c : conns_) {
        if (!c->active.load()) ::shutdown(c->fd, SHUT_RDWR);
      }
      drained =
          cv_.wait_for(lock, maxWait, [&] { return conns_.empty() || stopped_; }) && conns_.empty();
    }
    close();
    if (!drained) {
      return fail(fmt::format("shutdown: requests still in progress after {}ms", maxWait.count()));
    }
    return {};
  }

  // For connections.
  bool draining() const { return draining_.load(); }
  const ServerOptions& options() const { return options_; }

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  void stopListeningLocked() {
    stopping_ = true;
    if (listenFd_ >= 0) {
      // Wakes a blocked accept; the serving thread closes the socket.
      ::shutdown(listenFd_, SHUT_RDWR);
      if (!serving_) {
        ::close(listenFd_);
        listenFd_ = -1;
      }
    }
  }

  void spawnLocked(int fd) {
    // Join the threads of connections that have ended, so the list does not grow.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto task = tasks_.emplace(tasks_.end());
    task->thread = std::thread([this, task, fd] {
      serveConnection(fd);
      std::lock_guard lock(mu_);
      task->done = true;
    });
  }

  void serveConnection(int fd);

  const ServerOptions options_;
  std::unordered_map<std::string, Route, StringHash, std::equal_to<>> routes_;
  Route fallback_{0, nullptr};
  std::atomic<int> port_{0};
  std::atomic<bool> draining_{false};  // no request may start a new exchange after its own

  mutable std::mutex mu_;
  std::condition_variable cv_;       // conns_ shrank or stopped_ was set
  int listenFd_ = -1;                // guarded by mu_
  std::string address_;              // set by listen(), read by serve()
  bool serving_ = false;             // guarded by mu_: serve() owns listenFd_
  bool stopping_ = false;            // guarded by mu_: close() or shutdown() was called
  bool stopped_ = false;             // guarded by mu_: everything closed or cut off
  std::unordered_set<Conn*> conns_;  // guarded by mu_
  std::list<Task> tasks_;            // guarded by mu_
};

namespace {

// The HTTP/1.1 exchange on one connection, request after request.
class Connection {
 public:
  Connection(Server::Impl& server, Server::Impl::Conn& conn) : server_(server), conn_(conn) {}

  void run();

 private:
  enum class Outcome { keepOpen, close, closeUnread };
  enum class Chunked { complete, truncated, malformed, failed };
  struct Head {
    std::string_view method, path, query;
    uint64_t contentLength = 0;
    bool chunked = false;
    bool http10 = false;
    bool closeAfter = false;
    bool expectContinue = false;
  };
  struct BadRequest {
    int status;
    std::string_view message;
  };

  bool readMore();
  bool readExact(char* out, size_t n);
  std::optional<BadRequest> parseHead(std::string_view head, Head& h);
  Outcome serveOne(size_t headEnd);
  bool readBody(size_t want);
  Chunked readChunkedBody(size_t maxBody);
  bool writeAll(std::string_view head, std::string_view body);
  bool writeResponse(bool close, bool keepAliveHeader, bool headOnly);
  void replyError(int status, std::string_view message);
  void linger();

  Server::Impl& server_;
  Server::Impl::Conn& conn_;
  std::string remote_;
  std::vector<char> buf_ = std::vector<char>(kReadChunk);
  size_t begin_ = 0;  // start of unconsumed input in buf_
  size_t end_ = 0;    // end of received input in buf_
  std::vector<HeaderView> headers_;
  ServerRequest req_;
  ServerResponse res_;
  std::string out_;
};

// Appends at least one byte of input to buf_; false on end of stream, error or time-out.
// Moves buffered bytes, so no view into the buffer may be held.
bool Connection::readMore() {
  if (begin_ > 0 && buf_.size() - end_ < kReadChunk / 4) {
    std::copy(buf_.begin() + static_cast<ptrdiff_t>(begin_),
              buf_.begin() + static_cast<ptrdiff_t>(end_), buf_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < kReadChunk / 4) buf_.resize(buf_.size() * 2);
  for (;;) {
    ssize_t n = ::recv(conn_.fd, buf_.data() + end_, buf_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads n bytes, first from the buffer, then from the socket straight into out.
bool Connection::readExact(char* out, size_t n) {
  size_t have = std::min(n, end_ - begin_);
  std::copy_n(buf_.data() + begin_, have, out);
  begin_ += have;
  for (size_t got = have; got < n;) {
    ssize_t r = ::recv(conn_.fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void Connection::run() {
  const int fd = conn_.fd;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval rt = toTimeval(server_.options().readTimeout);
  timeval wt = toTimeval(server_.options().writeTimeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
  remote_ = peerAddress(fd);

  for (;;) {
    // Wait for a whole request head. The first byte makes the connection active, which a
    // graceful shutdown waits for.
    size_t scanned = 0;
    size_t headEnd;
    for (;;) {
      if (end_ > begin_ && !conn_.active.load()) conn_.active.store(true);
      std::string_view input(buf_.data() + begin_, end_ - begin_);
      // Empty lines before a request line are ignored.
      while (input.starts_with("\r\n")) {
        input.remove_prefix(2);
        begin_ += 2;
      }
      size_t at = input.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
      if (at != std::string_view::npos) {
        headEnd = begin_ + at + 4;
        break;
      }
      scanned = input.size();
      if (input.size() >= kMaxHeadBytes) {
        replyError(431, "request header fields too large");
        return linger();
      }
      if (!readMore()) return;
    }
    Outcome outcome = serveOne(headEnd);
    conn_.active.store(false);
    if (outcome == Outcome::closeUnread) return linger();
    if (outcome == Outcome::close || server_.draining()) return;
    if (begin_ == end_) begin_ = end_ = 0;
  }
}

// Parses the request line and header fields into h and headers_; the error to answer when
// they are malformed. Every line of head ends with CRLF.
std::optional<Connection::BadRequest> Connection::parseHead(std::string_view head, Head& h) {
  headers_.clear();
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  head.remove_prefix(lineEnd + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return BadRequest{400, "malformed HTTP request"};
  }
  h.method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0") {
    h.http10 = true;
  } else if (version != "HTTP/1.1") {
    if (version.starts_with("HTTP/") && version.size() == 8) {
      return BadRequest{505, "unsupported HTTP version"};
    }
    return BadRequest{400, "malformed HTTP version"};
  }
  if (!isToken(h.method) || target.empty()) return BadRequest{400, "malformed HTTP request"};
  // origin-form "/p?q", or absolute-form "http://host/p?q" as sent to proxies
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t qmark = target.find('?');
  h.path = target.substr(0, qmark);
  h.query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  bool hasLength = false;
  h.closeAfter = h.http10;
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : trimSpace(line.substr(colon + 1));
    // Also rejects continuation lines, which start with a space.
    if (colon == std::string_view::npos || !isToken(name) || !isFieldValue(value)) {
      return BadRequest{400, "malformed HTTP header"};
    }
    headers_.emplace_back(name, value);
    switch (name.size()) {
      case 14:
        if (equalsIgnoreCase(name, "Content-Length")) {
          uint64_t n = 0;
          bool valid = !value.empty() && value.size() <= 18;
          for (char c : value) {
            valid = valid && c >= '0' && c <= '9';
            n = n * 10 + static_cast<uint64_t>(c - '0');
          }
          if (!valid || (hasLength && h.contentLength != n)) {
            return BadRequest{400, "bad Content-Length"};
          }
          h.contentLength = n;
          hasLength = true;
        }
        break;
      case 17:
        if (equalsIgnoreCase(name, "Transfer-Encoding")) {
          if (!equalsIgnoreCase(value, "chunked") || h.chunked) {
            return BadRequest{501, "unsupported transfer encoding"};
          }
          h.chunked = true;
        }
        break;
      case 10:
        if (equalsIgnoreCase(name, "Connection")) {
          if (hasToken(value, "close")) h.closeAfter = true;
          if (h.http10 && hasToken(value, "keep-alive")) h.closeAfter = false;
        }
        break;
      case 6:
        if (equalsIgnoreCase(name, "Expect") && equalsIgnoreCase(value, "100-continue")) {
          h.expectContinue = true;
        }
        break;
    }
  }
  // A length beside chunked coding is ignored, and such a connection is not trusted further.
  if (h.chunked) {
    h.contentLength = 0;
    h.closeAfter = true;
  }
  return std::nullopt;
}

Connection::Outcome Connection::serveOne(size_t headEnd) {
  // The blank line that ends the head is left out.
  std::string_view text(buf_.data() + begin_, headEnd - begin_ - 2);
  begin_ = headEnd;
  Head h;
  if (std::optional<BadRequest> bad = parseHead(text, h)) {
    replyError(bad->status, bad->message);
    return Outcome::closeUnread;
  }
  const bool hasBody = h.chunked || h.contentLength > 0;
  bool closeAfter = h.closeAfter;

  res_.status = 200;
  res_.contentType.clear();
  res_.headers.clear();
  res_.body.clear();
  bool unread = hasBody;
  if (const Server::Impl::Route* route = server_.route(h.path); !route) {
    res_.error(404, "404 page not found");
  } else {
    req_.body.clear();
    req_.bodyTruncated = hasBody;
    if (hasBody && route->maxBody > 0) {
      if (h.expectContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!writeAll(kContinue, {})) return Outcome::close;
      }
      if (h.chunked) {
        switch (readChunkedBody(route->maxBody)) {
          case Chunked::failed:
            return Outcome::close;
          case Chunked::malformed:
            replyError(400, "malformed chunked body");
            return Outcome::closeUnread;
          case Chunked::truncated:
            break;
          case Chunked::complete:
            unread = false;
            break;
        }
      } else {
        size_t want = static_cast<size_t>(std::min<uint64_t>(h.contentLength, route->maxBody));
        if (!readBody(want)) return Outcome::close;
        unread = h.contentLength > want;
      }
      req_.bodyTruncated = unread;
    }
    req_.method = h.method;
    req_.path = h.path;
    req_.query = h.query;
    req_.headers = headers_;
    req_.remoteAddr = remote_;
    try {
      route->handler(req_, res_);
    } catch (...) {
      res_.error(500, "internal server error");
    }
  }
  if (unread || server_.draining() ||
      equalsIgnoreCase(headerValue(res_.headers, "Connection"), "close")) {
    closeAfter = true;
  }
  if (!writeResponse(closeAfter, h.http10 && !closeAfter, h.method == "HEAD")) {
    return Outcome::close;
  }
  if (!closeAfter) return Outcome::keepOpen;
  return unread ? Outcome::closeUnread : Outcome::close;
}

bool Connection::readBody(size_t want) {
  std::string& body = req_.body;
  size_t got = 0;
  while (got < want) {
    // Grows with the data actually received, not with the announced length.
    size_t step = std::min(want - got, std::max(got, kReadChunk));
    body.resize(got + step);
    if (!readExact(body.data() + got, step)) return false;
    got += step;
  }
  return true;
}

// Decodes a chunked body into req_.body, at most maxBody bytes.
Connection::Chunked Connection::readChunkedBody(size_t maxBody) {
  std::string& body = req_.body;
  std::string line;
  // One CRLF-terminated line, without the CRLF.
  auto readLine = [&]() -> std::optional<Chunked> {
    line.clear();
    for (;;) {
      std::string_view input(buf_.data() + begin_, end_ - begin_);
      size_t at = input.find("\r\n");
      if (at != std::string_view::npos) {
        line.append(input.substr(0, at));
        begin_ += at + 2;
        return line.size() <= kMaxChunkLine ? std::nullopt : std::optional(Chunked::malformed);
      }
      line.append(input);
      begin_ = end_;
      if (line.size() > kMaxChunkLine) return Chunked::malformed;
      if (!readMore()) return Chunked::failed;
    }
  };
  for (;;) {
    if (auto bad = readLine()) return *bad;
    std::string_view size = trimSpace(std::string_view(line).substr(0, line.find(';')));
    if (size.empty() || size.size() > 15) return Chunked::malformed;
    uint64_t n = 0;
    for (char c : size) {
      int v = hexValue(c);
      if (v < 0) return Chunked::malformed;
      n = n * 16 + static_cast<uint64_t>(v);
    }
    if (n == 0) {
      // Trailer fields are read and dropped.
      do {
        if (auto bad = readLine()) return *bad;
      } while (!line.empty());
      return Chunked::complete;
    }
    if (body.size() == maxBody) return Chunked::truncated;
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, maxBody - body.size()));
    size_t old = body.size();
    body.resize(old + take);
    if (!readExact(body.data() + old, take)) return Chunked::failed;
    if (take < n) return Chunked::truncated;
    char crlf[2];
    if (!readExact(crlf, 2)) return Chunked::failed;
    if (crlf[0] != '\r' || crlf[1] != '\n') return Chunked::malformed;
  }
}

bool Connection::writeAll(std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  while (msg.msg_iovlen > 0) {
    ssize_t n = ::sendmsg(conn_.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
      left -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + left;
      msg.msg_iov[0].iov_len -= left;
    }
  }
  return true;
}

// keepAliveHeader: an HTTP/1.0 peer asked to keep the connection and must hear it back.
bool Connection::writeResponse(bool close, bool keepAliveHeader, bool headOnly) {
  const int status = res_.status;
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  out_.clear();
  fmt::format_to(std::back_inserter(out_), "HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  if (!res_.contentType.empty()) {
    out_.append("Content-Type: ").append(res_.contentType).append("\r\n");
  } else if (!res_.body.empty() && bodyAllowed) {
    out_.append("Content-Type: text/plain; charset=utf-8\r\n");
  }
  for (const auto& [name, value] : res_.headers) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Date")) {
      continue;
    }
    out_.append(name).append(": ").append(value).append("\r\n");
  }
  if (bodyAllowed) {
    fmt::format_to(std::back_inserter(out_), "Content-Length: {}\r\n", res_.body.size());
  }
  out_.append("Date: ").append(httpDate()).append("\r\n");
  if (close) {
    out_.append("Connection: close\r\n");
  } else if (keepAliveHeader) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  return writeAll(out_, headOnly || !bodyAllowed ? std::string_view() : res_.body);
}

void Connection::replyError(int status, std::string_view message) {
  res_.error(status, message);
  writeResponse(true, false, false);
}

// Closes the sending side, then reads and drops what the peer still sends for a short while:
// closing with unread input would reset the connection, and the peer could lose the
// response before reading it.
void Connection::linger() {
  ::shutdown(conn_.fd, SHUT_WR);
  timeval tv = toTimeval(std::chrono::milliseconds(100));
  setsockopt(conn_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  size_t dropped = 0;
  char scratch[16 * 1024];
  while (dropped < kLingerBytes && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(conn_.fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      break;
    }
  }
}

}  // namespace

void Server::Impl::serveConnection(int fd) {
  Conn conn{fd};
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.insert(&conn);
  }
  try {
    Connection(*this, conn).run();
  } catch (...) {
    // Out of memory while reading a request: drop the connection, keep the service.
  }
  std::lock_guard lock(mu_);
  conns_.erase(&conn);
  ::close(fd);
  cv_.notify_all();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
Server::~Server() = default;

void Server::handle(std::string path, std::size_t maxBody, Handler handler) {
  impl_->handle(std::move(path), maxBody, std::move(handler));
}
void Server::fallback(std::size_t maxBody, Handler handler) {
  impl_->fallback(maxBody, std::move(handler));
}
Status Server::listen(const std::string& host, int port) {
  return impl_->listen(host, port);
}
int Server::port() const {
  return impl_->port();
}
Status Server::serve() {
  return impl_->serve();
}
void Server::close() {
  impl_->close();
}
Status Server::shutdown(std::chrono::milliseconds maxWait) {
  return impl_->shutdown(maxWait);
}

}  // namespace korvo::http
