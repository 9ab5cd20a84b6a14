#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"

// Written on sockets rather than on cpp-httplib's Server: its per-request path (a select
// before every read and write, a peek probe, two address lookups and two sends per response)
// costs more CPU per request than the services' budget allows, it can neither stop reading a
// body at a per-route limit nor close such a connection, and its accept loop ends serving on
// a transient accept error.
//
// How it runs. serve()'s thread accepts connections and hands each to one of a few event
// loops (one per core, at most four), each an epoll set run by one thread at a time. A loop
// reads, parses and answers its connections and runs their handlers itself, so a request
// costs one recv and one sendmsg and no switch between threads. A connection between or in
// the middle of requests is only an entry in its loop, with its partial input. A handler that
// blocks would hold up its loop's other connections: serve()'s thread looks at the loops
// every few milliseconds while handlers run, and gives a loop whose handler has run through
// two looks to another thread (a parked one, or a new one). The blocked handler's thread
// finishes that one connection, hands it back to the loop, and parks or ends.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVO_HTTP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVO_HTTP_SANITIZED 1
#endif
#endif

namespace korvo::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadBytes = 64 * 1024;  // request line and header fields
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxChunkLine = 4096;
// Unread input left when a connection closes is drained for a while, so that the peer gets
// the response instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
// How often serve()'s thread looks for a handler that holds its loop, while handlers run.
constexpr auto kTick = std::chrono::milliseconds(2);
constexpr size_t kMaxLoops = 4;
constexpr size_t kMaxSpareThreads = 4;
// Connections refused at the cap that are drained before closing; more are closed at once.
constexpr size_t kMaxRejects = 64;
constexpr size_t kMaxEvents = 64;
#ifdef KORVO_HTTP_SANITIZED
constexpr size_t kStackSize = 0;  // the system's: instrumented code needs more
#else
// Handlers parse JSON (depth-limited, on the heap) and make HTTP calls; 512 blocked ones
// take 512 MiB of address space with this, 4 GiB with the usual 8 MiB.
constexpr size_t kStackSize = 1024 * 1024;
#endif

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

// "ip:port" of an accepted peer.
std::string formatAddress(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return {};
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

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

// Parses the request line and header fields into h and headers; the error to answer when
// they are malformed. Every line of head ends with CRLF.
std::optional<BadRequest> parseHead(std::string_view head, Head& h,
                                    std::vector<HeaderView>& headers) {
  headers.clear();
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
    headers.emplace_back(name, value);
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

// Writes the head of res into out; gives the body to send after it. keepAliveHeader: an
// HTTP/1.0 peer asked to keep the connection and must hear it back.
std::string_view formatResponse(std::string& out, const ServerResponse& res, bool close,
                                bool keepAliveHeader, bool headOnly) {
  const int status = res.status;
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  out.clear();
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  if (!res.contentType.empty()) {
    out.append("Content-Type: ").append(res.contentType).append("\r\n");
  } else if (!res.body.empty() && bodyAllowed) {
    out.append("Content-Type: text/plain; charset=utf-8\r\n");
  }
  for (const auto& [name, value] : res.headers) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Date")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (bodyAllowed) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  }
  out.append("Date: ").append(httpDate()).append("\r\n");
  if (close) {
    out.append("Connection: close\r\n");
  } else if (keepAliveHeader) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return headOnly || !bodyAllowed ? std::string_view() : std::string_view(res.body);
}

// Decodes a chunked body as it arrives, in pieces of any size.
class ChunkDecoder {
 public:
  enum class Result { more, complete, truncated, malformed };

  // Decodes from in, appending to body at most maxBody bytes; used tells how much of in was
  // taken. truncated: the body goes on beyond maxBody (the rest is left unread).
  Result feed(std::string_view in, size_t& used, std::string& body, size_t maxBody) {
    used = 0;
    while (used < in.size()) {
      switch (state_) {
        case State::size:
        case State::trailer: {
          std::string_view rest = in.substr(used);
          size_t lf = rest.find('\n');
          line_.append(rest.substr(0, lf));
          if (lf == std::string_view::npos) {
            used = in.size();
            if (line_.size() > kMaxChunkLine + 1) return Result::malformed;
            return Result::more;
          }
          used += lf + 1;
          if (!line_.ends_with('\r')) {  // a bare LF belongs to the line
            line_ += '\n';
            if (line_.size() > kMaxChunkLine + 1) return Result::malformed;
            continue;
          }
          line_.pop_back();
          if (line_.size() > kMaxChunkLine) return Result::malformed;
          if (state_ == State::trailer) {
            // Trailer fields are read and dropped.
            if (line_.empty()) return Result::complete;
            line_.clear();
            continue;
          }
          std::string_view size = trimSpace(std::string_view(line_).substr(0, line_.find(';')));
          if (size.empty() || size.size() > 15) return Result::malformed;
          uint64_t n = 0;
          for (char c : size) {
            int v = hexValue(c);
            if (v < 0) return Result::malformed;
            n = n * 16 + static_cast<uint64_t>(v);
          }
          line_.clear();
          if (n == 0) {
            state_ = State::trailer;
          } else {
            if (body.size() >= maxBody) return Result::truncated;
            left_ = n;
            state_ = State::data;
          }
          break;
        }
        case State::data: {
          size_t take = static_cast<size_t>(
              std::min<uint64_t>(left_, std::min(in.size() - used, maxBody - body.size())));
          body.append(in.substr(used, take));
          used += take;
          left_ -= take;
          if (left_ > 0 && body.size() >= maxBody) return Result::truncated;
          if (left_ == 0) state_ = State::dataCR;
          break;
        }
        case State::dataCR:
        case State::dataLF:
          if (in[used] != (state_ == State::dataCR ? '\r' : '\n')) return Result::malformed;
          ++used;
          state_ = state_ == State::dataCR ? State::dataLF : State::size;
          break;
      }
    }
    return Result::more;
  }

 private:
  enum class State { size, data, dataCR, dataLF, trailer };
  State state_ = State::size;
  std::string line_;   // a size or trailer line so far
  uint64_t left_ = 0;  // of the current chunk's data
};

int recvSome(int fd, char* out, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r >= 0 || errno != EINTR) return static_cast<int>(r);
  }
}

bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Sends what it can of head and body without waiting; the number of bytes sent, or -1 when
// the connection failed.
ssize_t sendSome(int fd, std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = head.empty() ? iov + 1 : iov;
  msg.msg_iovlen = (head.empty() ? 0 : 1) + (body.empty() ? 0 : 1);
  if (msg.msg_iovlen == 0) return 0;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return wouldBlock() ? 0 : -1;
  }
}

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

  explicit Impl(ServerOptions options) : options_(std::move(options)) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  ~Impl() {
    close();
    {
      std::lock_guard lock(threadsMu_);
      quit_.store(true);
    }
    threadsCv_.notify_all();
    for (auto& loop : loops_) wake(loop->wakefd);
    std::vector<Worker*> all;
    {
      std::lock_guard lock(threadsMu_);
      all = workers_;
    }
    for (Worker* w : all) join(w);
    for (Conn* c : conns_) {
      ::close(c->fd);
      delete c;
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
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
    if (wakeFd_ < 0) return failWith("eventfd", errno);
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
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    if (fd >= 0) {
      if (Status s = startLoops(); !s) {
        failure = s.error();
      } else {
        failure = acceptAndWatch(fd);
      }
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
    // A connection that takes a request stores its use before it looks at draining_, and
    // shutdown sets draining_ before it looks at the uses; a request is either cut here
    // before it began, or served and its connection closed after the response.
    draining_.store(true);
    bool drained;
    {
      std::unique_lock lock(mu_);
      for (Conn* c : conns_) {
        uint8_t idle = kIdle;
        if (c->use.compare_exchange_strong(idle, kCut)) ::shutdown(c->fd, SHUT_RDWR);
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

 private:
  // Where a connection waits in its loop; each list has its own time limit.
  enum class Wait : uint8_t { none, idle, reading, writing, lingering };
  static constexpr size_t kWaits = 5;
  // What follows a response once it has gone out.
  enum class After : uint8_t { keep, close, linger };
  // A connection's use, as other threads see it.
  enum Use : uint8_t { kIdle, kActive, kCut };

  // A request whose body is still arriving.
  struct PendingRequest {
    std::string head;  // parsed again when the body is complete
    const Route* route = nullptr;
    std::string body;
    uint64_t left = 0;    // a sized body: bytes still to come
    bool unread = false;  // a sized body goes on beyond the route's limit
    bool chunked = false;
    ChunkDecoder decoder;
  };

  struct Loop;

  // One open connection. The thread running its loop, or the one running its handler, has
  // it to itself. Other threads touch only use and idleSince, and shut fd down (never close
  // it) while it is in conns_, under mu_.
  struct Conn {
    int fd = -1;
    std::atomic<uint8_t> use{kIdle};    // kActive from a request's first byte to its answer
    std::atomic<int64_t> idleSince{0};  // Clock ticks
    Loop* loop = nullptr;
    bool counted = false;  // guarded by mu_: counts toward the cap
    bool reject = false;   // guarded by mu_: refused at the cap, drained and closed
    Conn* prev = nullptr;
    Conn* next = nullptr;
    Wait wait = Wait::none;    // the list it is in
    Wait parkAs = Wait::idle;  // where its loop puts it when it comes through the inbox
    uint32_t interest = 0;     // its epoll events, 0 while out of the set
    Clock::time_point since;   // when it entered its list
    std::string in;            // input not yet taken by a request
    size_t scanned = 0;        // of in, looked through for the end of a head
    std::unique_ptr<PendingRequest> request;
    std::string out;  // response bytes still to send
    size_t outAt = 0;
    After after = After::keep;
    size_t drained = 0;  // bytes dropped while lingering
    std::string remote;
  };

  struct ConnList {
    Conn* head = nullptr;
    Conn* tail = nullptr;
  };

  // An epoll set and its connections, run by one thread at a time.
  struct Loop {
    int epfd = -1;
    int wakefd = -1;  // in the set with a null pointer: the inbox has connections
    // (epoch << 2) | phase, the phase 0 running, 1 in a handler, 2 taken from its handler's
    // thread. The epoch grows with every handler and every move, so the thread of a handler
    // can tell whether it still has the loop.
    std::atomic<uint64_t> ctl{0};
    Conn* current = nullptr;  // the handler's connection, set before phase 1
    std::mutex handoffMu;     // held while the loop is taken from its handler's thread
    std::mutex inboxMu;
    std::vector<Conn*> inbox;  // guarded by inboxMu
    bool woken = false;        // guarded by inboxMu: wakefd was written
    ConnList lists[kWaits];    // the running thread's
    uint64_t sampled = 0;      // serve()'s thread's: ctl seen in a handler at the last look
    uint64_t lastEpoch = 0;    // serve()'s thread's

    ~Loop() {
      if (epfd >= 0) ::close(epfd);
      if (wakefd >= 0) ::close(wakefd);
    }
  };

  class Worker;

  static void wake(int eventFd) {
    uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof one);
  }

  void report(std::atomic<bool>& reported, const std::string& message) {
    if (reported.exchange(true)) return;
    if (options_.errorLog) {
      options_.errorLog(message);
    } else {
      standardLogger().print(message);
    }
  }

  std::chrono::milliseconds limit(Wait w) const {
    switch (w) {
      case Wait::idle:
        return options_.readTimeout;
      case Wait::reading:
        return options_.requestTimeout;
      case Wait::writing:
        return options_.writeTimeout;
      case Wait::lingering:
        return kLingerTime;
      case Wait::none:
        break;
    }
    return {};
  }

  void stopListeningLocked() {
    stopping_ = true;
    if (listenFd_ >= 0 && !serving_) {
      ::close(listenFd_);
      listenFd_ = -1;
    }
    if (serving_) wake(wakeFd_);
  }

  Status startLoops() {
    cpu_set_t cpus;
    size_t cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    size_t n = std::clamp<size_t>(cores, 1, kMaxLoops);
    {
      std::lock_guard lock(threadsMu_);
      threadCap_ = options_.maxThreads ? options_.maxThreads : options_.maxConnections + n;
      n = std::min(n, threadCap_);
    }
    for (size_t i = 0; i < n; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->epfd = epoll_create1(EPOLL_CLOEXEC);
      if (loop->epfd < 0)
        return fail(Error(fmt::format("serve: epoll: {}", errnoText(errno)), errno));
      loop->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      if (loop->wakefd < 0 || epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakefd, &ev) != 0) {
        return fail(Error(fmt::format("serve: eventfd: {}", errnoText(errno)), errno));
      }
      loops_.push_back(std::move(loop));
    }
    std::lock_guard lock(threadsMu_);
    for (auto& loop : loops_) runnable_.push_back(loop.get());
    // Threads that cannot start now are sought again at every look.
    for (size_t i = 0; i < n && spawnLocked(); ++i) {
    }
    return {};
  }

  // Accepts connections until the server stops accepting, and watches the loops until it is
  // closed; an error when accepting failed for good.
  std::optional<Error> acceptAndWatch(int fd) {
    Clock::time_point nextLook{};
    Clock::time_point resume{};  // accepting again after running out of descriptors
    int backoffMs = 0;
    bool watching = true;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return std::nullopt;
        if (stopping_ && fd >= 0) {
          ::close(listenFd_);
          listenFd_ = fd = -1;
        }
      }
      auto now = Clock::now();
      const bool accepting = fd >= 0 && now >= resume;
      std::optional<Clock::time_point> until;
      if (watching) until = nextLook;
      if (fd >= 0 && !accepting) until = until ? std::min(*until, resume) : resume;
      int timeout = -1;
      if (until) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
      }
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(fds, accepting ? 2 : 1, timeout) < 0 && errno != EINTR) {
        return Error(fmt::format("serve: poll: {}", errnoText(errno)), errno);
      }
      if (fds[0].revents) {
        uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
        watching = true;
      }
      if (accepting && fds[1].revents) {
        if (auto failure = acceptSome(fd, backoffMs, resume)) return failure;
      }
      now = Clock::now();
      if (watching && now >= nextLook) {
        watching = watchLoops();
        nextLook = now + kTick;
      }
    }
  }

  std::optional<Error> acceptSome(int fd, int& backoffMs, Clock::time_point& resume) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of resources for a moment: back off like Go's server (5ms, doubling to 1s).
          backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
          resume = Clock::now() + std::chrono::milliseconds(backoffMs);
          return std::nullopt;
        }
        return Error(fmt::format("accept tcp {}: {}", address_, errnoText(err)), err);
      }
      backoffMs = 0;
      admit(c, peer);
    }
    return std::nullopt;
  }

  void admit(int fd, const sockaddr_storage& peer) {
    Conn* c = new (std::nothrow) Conn;
    if (!c) {
      ::close(fd);
      return;
    }
    c->fd = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool admitted = false;
    bool refused = false;
    try {
      c->remote = formatAddress(peer);
      std::lock_guard lock(mu_);
      if (!stopping_) {
        bool room = counted_ < options_.maxConnections || evictIdleLocked();
        refused = !room && rejects_ >= kMaxRejects;
        if (!refused) {
          conns_.insert(c);
          admitted = true;
          c->counted = room;
          c->reject = !room;
          ++(room ? counted_ : rejects_);
        }
      }
    } catch (...) {  // out of memory
    }
    if (!admitted) {
      if (refused) sendUnavailable(fd);
      ::close(fd);
      delete c;
      return;
    }
    c->idleSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    Loop& loop = *loops_[nextLoop_++ % loops_.size()];
    c->loop = &loop;
    if (c->reject) {
      sendUnavailable(fd);
      ::shutdown(fd, SHUT_WR);
      c->parkAs = Wait::lingering;
    }
    try {
      post(loop, c);
    } catch (...) {  // out of memory
      release(c);
    }
  }

  static void sendUnavailable(int fd) {
    ServerResponse res;
    res.error(503, "too many open connections");
    std::string out;
    std::string_view body = formatResponse(out, res, true, false, false);
    sendSome(fd, out, body);
  }

  // Cuts the connection idle for longest to make room for a new one; false when none is idle.
  bool evictIdleLocked() {
    for (;;) {
      Conn* oldest = nullptr;
      int64_t oldestSince = 0;
      for (Conn* c : conns_) {
        if (!c->counted || c->use.load() != kIdle) continue;
        int64_t since = c->idleSince.load(std::memory_order_relaxed);
        if (!oldest || since < oldestSince) {
          oldest = c;
          oldestSince = since;
        }
      }
      if (!oldest) return false;
      uint8_t idle = kIdle;
      if (!oldest->use.compare_exchange_strong(idle, kCut)) continue;  // a request began
      ::shutdown(oldest->fd, SHUT_RDWR);
      oldest->counted = false;
      --counted_;
      return true;
    }
  }

  void post(Loop& loop, Conn* c) {
    bool wakeLoop;
    {
      std::lock_guard lock(loop.inboxMu);
      loop.inbox.push_back(c);
      wakeLoop = !loop.woken;
      loop.woken = true;
    }
    if (wakeLoop) wake(loop.wakefd);
  }

  // Called by the thread that has c, which is in no loop's set or lists.
  void release(Conn* c) {
    {
      std::lock_guard lock(mu_);
      conns_.erase(c);
      if (c->counted) --counted_;
      if (c->reject) --rejects_;
      cv_.notify_all();
    }
    ::close(c->fd);
    delete c;
  }

  // One look at the loops: a loop whose handler has run since the last look goes to another
  // thread. True while there is reason to look again soon.
  bool watchLoops() {
    bool busy = false;
    for (auto& lp : loops_) {
      Loop& loop = *lp;
      uint64_t v = loop.ctl.load();
      if (v >> 2 != loop.lastEpoch) {
        busy = true;
        loop.lastEpoch = v >> 2;
      }
      if ((v & 3) != 1) {
        loop.sampled = 0;
        continue;
      }
      busy = true;
      if (v != loop.sampled) {
        loop.sampled = v;
        continue;
      }
      loop.sampled = 0;
      takeFromHandler(loop, v);
    }
    std::vector<Worker*> ended;
    {
      std::lock_guard lock(threadsMu_);
      ended.swap(finished_);
      for (Worker* w : ended) std::erase(workers_, w);
      if (runnable_.size() > parked_) {
        busy = true;
        spawnLocked();
      }
    }
    for (Worker* w : ended) join(w);
    if (busy) return true;
    // Asleep from here until a handler starts. One that started before the flag was set is
    // seen below; one that starts after it sees the flag and wakes this thread.
    monitorIdle_.store(true);
    for (auto& lp : loops_) {
      if ((lp->ctl.load() & 3) == 1) {
        monitorIdle_.store(false);
        return true;
      }
    }
    return false;
  }

  void takeFromHandler(Loop& loop, uint64_t v) {
    {
      std::lock_guard lock(loop.handoffMu);
      if (!loop.ctl.compare_exchange_strong(v, ((v >> 2) + 1) << 2 | 2)) return;
      // The handler's thread keeps its connection until it waits again.
      epoll_ctl(loop.epfd, EPOLL_CTL_DEL, loop.current->fd, nullptr);
    }
    std::lock_guard lock(threadsMu_);
    runnable_.push_back(&loop);
    if (runnable_.size() > parked_) spawnLocked();
    threadsCv_.notify_one();
  }

  // Starts a worker thread; false (reported once) when none can start.
  bool spawnLocked();
  // Waits for a worker that has ended or will end, and frees it.
  static void join(Worker* w);
  // The loop for a worker to run next, waiting for one; null when the worker should end.
  Loop* nextLoop();
  void workerEnded(Worker* w) {
    std::lock_guard lock(threadsMu_);
    finished_.push_back(w);
    --threads_;
  }

  void wakeMonitor() {
    if (monitorIdle_.load() && monitorIdle_.exchange(false)) wake(wakeFd_);
  }

  bool draining() const { return draining_.load(); }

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
  size_t counted_ = 0;               // guarded by mu_: conns_ that count toward the cap
  size_t rejects_ = 0;               // guarded by mu_: conns_ refused at the cap

  int wakeFd_ = -1;                           // eventfd that wakes serve()'s thread
  std::atomic<bool> monitorIdle_{false};      // serve()'s thread waits without looking
  std::vector<std::unique_ptr<Loop>> loops_;  // made by serve() before its threads
  size_t nextLoop_ = 0;                       // serve()'s thread's

  std::mutex threadsMu_;
  std::condition_variable threadsCv_;  // runnable_ grew or quit_ was set
  std::deque<Loop*> runnable_;         // guarded by threadsMu_: loops without a thread
  std::vector<Worker*> workers_;       // guarded by threadsMu_: started, not joined
  std::vector<Worker*> finished_;      // guarded by threadsMu_: ended, not joined
  size_t threads_ = 0;                 // guarded by threadsMu_
  size_t parked_ = 0;                  // guarded by threadsMu_: waiting for a loop
  size_t threadCap_ = 0;               // guarded by threadsMu_
  std::atomic<bool> quit_{false};      // set under threadsMu_ by the destructor
  std::atomic<bool> reportedCap_{false};
  std::atomic<bool> reportedFailure_{false};
};

// A thread that runs a loop, and handlers, until its loop is taken from it while a handler
// blocks; then it serves that handler's connection until it waits again, and takes another
// loop or ends.
class Server::Impl::Worker {
 public:
  explicit Worker(Impl& server) : server_(server) {}

  void main() {
    while (Loop* loop = server_.nextLoop()) run(*loop);
    server_.workerEnded(this);
  }

  pthread_t thread{};

 private:
  // Where serving a connection's input left it.
  enum class Flow { more, partial, writing, linger, closed };

  void run(Loop& loop);
  void onEvent(Conn& c);
  void onReadable(Conn& c);
  void onWritable(Conn& c);
  void drain(Conn& c);
  bool begin(Conn& c);
  void process(Conn& c, std::string_view input);
  Flow startRequest(Conn& c, std::string_view input, size_t& used);
  Flow continueBody(Conn& c, std::string_view input, size_t& used);
  Flow dispatch(Conn& c, const Head& h, const Route* route, bool unread);
  Flow respond(Conn& c, std::string_view body, After after);
  Flow replyError(Conn& c, int status, std::string_view message);
  void enterHandler(Conn& c);
  void leaveHandler(Conn& c);
  void keepInput(Conn& c, std::string_view input, size_t used);
  void idle(Conn& c);
  void linger(Conn& c);
  void park(Conn& c, Wait w);
  void closeConn(Conn& c);
  void adopt(Conn& c);
  void takeInbox(Loop& loop);
  void expire(Loop& loop);
  int timeoutMs(Loop& loop) const;
  void link(Conn& c, Wait w);
  void unlink(Conn& c);

  char* scratch() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kReadChunk);
    return scratch_.get();
  }

  Impl& server_;
  Loop* loop_ = nullptr;  // the loop this thread runs; null once it was taken away
  uint64_t epoch_ = 0;
  Clock::time_point now_;
  std::unique_ptr<char[]> scratch_;
  std::vector<Conn*> taken_;
  std::vector<HeaderView> headers_;
  ServerRequest req_;
  ServerResponse res_;
  std::string out_;
};

bool Server::Impl::spawnLocked() {
  if (threads_ >= threadCap_) {
    report(reportedCap_, fmt::format("http: all {} threads are busy; requests wait for a "
                                     "handler to return",
                                     threadCap_));
    return false;
  }
  Worker* w = new (std::nothrow) Worker(*this);
  if (!w) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (kStackSize > 0) pthread_attr_setstacksize(&attr, kStackSize);
  int rc = pthread_create(
      &w->thread, &attr,
      [](void* arg) -> void* {
        static_cast<Worker*>(arg)->main();
        return nullptr;
      },
      w);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete w;
    report(reportedFailure_, fmt::format("http: cannot start a thread: {}; requests wait for a "
                                         "handler to return",
                                         errnoText(rc)));
    return false;
  }
  workers_.push_back(w);
  ++threads_;
  return true;
}

void Server::Impl::join(Worker* w) {
  pthread_join(w->thread, nullptr);
  delete w;
}

Server::Impl::Loop* Server::Impl::nextLoop() {
  std::unique_lock lock(threadsMu_);
  if (runnable_.empty()) {
    if (quit_.load() || parked_ >= kMaxSpareThreads) return nullptr;
    ++parked_;
    threadsCv_.wait(lock, [&] { return quit_.load() || !runnable_.empty(); });
    --parked_;
  }
  if (quit_.load()) return nullptr;
  Loop* loop = runnable_.front();
  runnable_.pop_front();
  return loop;
}

void Server::Impl::Worker::run(Loop& loop) {
  loop_ = &loop;
  epoch_ = loop.ctl.load() >> 2;
  loop.ctl.store(epoch_ << 2);
  epoll_event events[kMaxEvents];
  while (loop_ && !server_.quit_.load()) {
    int n = epoll_wait(loop.epfd, events, kMaxEvents, timeoutMs(loop));
    now_ = Clock::now();
    for (int i = 0; i < n && loop_; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (c) {
        onEvent(*c);
      } else {
        takeInbox(loop);
      }
    }
    if (loop_) expire(loop);
  }
  loop_ = nullptr;
}

void Server::Impl::Worker::onEvent(Conn& c) {
  try {
    switch (c.wait) {
      case Wait::writing:
        return onWritable(c);
      case Wait::lingering:
        return drain(c);
      default:
        return onReadable(c);
    }
  } catch (...) {
    // Out of memory while reading a request: drop the connection, keep the service.
    closeConn(c);
  }
}

void Server::Impl::Worker::onReadable(Conn& c) {
  if (PendingRequest* r = c.request.get(); r && !r->chunked && c.in.empty()) {
    // A sized body goes straight into its request, growing with what arrives.
    size_t old = r->body.size();
    size_t step = static_cast<size_t>(std::min<uint64_t>(r->left, std::max(old, kReadChunk)));
    r->body.resize(old + step);
    int n = recvSome(c.fd, r->body.data() + old, step);
    int err = errno;
    r->body.resize(old + static_cast<size_t>(std::max(n, 0)));
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
    if (n <= 0) return closeConn(c);
    r->left -= static_cast<size_t>(n);
    if (r->left == 0) process(c, {});
    return;
  }
  char* buf = scratch();
  int n = recvSome(c.fd, buf, kReadChunk);
  if (n < 0 && wouldBlock()) return;
  if (n <= 0) return closeConn(c);
  if (!begin(c)) return;
  std::string_view input(buf, static_cast<size_t>(n));
  if (!c.in.empty()) {
    c.in.append(input);
    input = c.in;
  }
  process(c, input);
}

// Input has come: from now on a graceful stop waits for the request. False when the
// connection was cut before (and is closed now).
bool Server::Impl::Worker::begin(Conn& c) {
  if (c.use.load(std::memory_order_relaxed) == kActive) return true;
  uint8_t idle = kIdle;
  if (c.use.compare_exchange_strong(idle, kActive)) return true;
  closeConn(c);
  return false;
}

// Serves the requests in input one after the other, until one is incomplete or the
// connection has to wait or close. What is left of input stays in c.in.
void Server::Impl::Worker::process(Conn& c, std::string_view input) {
  size_t used = 0;
  for (;;) {
    Flow flow = c.request ? continueBody(c, input, used) : startRequest(c, input, used);
    switch (flow) {
      case Flow::more:
        if (used < input.size()) continue;
        keepInput(c, input, used);
        return idle(c);
      case Flow::partial:
        keepInput(c, input, used);
        return park(c, Wait::reading);
      case Flow::writing:
        // Pipelined requests wait until the response is out.
        keepInput(c, input, used);
        return park(c, Wait::writing);
      case Flow::linger:
        return linger(c);
      case Flow::closed:
        return;
    }
  }
}

Server::Impl::Worker::Flow Server::Impl::Worker::startRequest(Conn& c, std::string_view input,
                                                              size_t& used) {
  std::string_view rest = input.substr(used);
  // Empty lines before a request line are ignored.
  while (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
    used += 2;
  }
  if (rest.empty()) return Flow::more;
  size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
  c.scanned = 0;
  size_t at = rest.find("\r\n\r\n", from);
  if (at == std::string_view::npos) {
    if (rest.size() >= kMaxHeadBytes) return replyError(c, 431, "request header fields too large");
    c.scanned = rest.size();
    return Flow::partial;
  }
  // The same bound however the head was split across reads.
  if (at + 4 > kMaxHeadBytes) return replyError(c, 431, "request header fields too large");
  // The blank line that ends the head is left out.
  std::string_view text = rest.substr(0, at + 2);
  used += at + 4;
  Head h;
  if (std::optional<BadRequest> bad = parseHead(text, h, headers_)) {
    return replyError(c, bad->status, bad->message);
  }
  const bool hasBody = h.chunked || h.contentLength > 0;
  const Route* route = server_.route(h.path);
  if (!route || !hasBody || route->maxBody == 0) {
    req_.body.clear();
    return dispatch(c, h, route, hasBody);
  }
  std::string_view arrived = input.substr(used);
  ChunkDecoder decoder;
  size_t want = 0;
  if (h.chunked) {
    req_.body.clear();
    size_t n = 0;
    ChunkDecoder::Result r = decoder.feed(arrived, n, req_.body, route->maxBody);
    used += n;
    if (r == ChunkDecoder::Result::malformed) return replyError(c, 400, "malformed chunked body");
    if (r != ChunkDecoder::Result::more) {
      return dispatch(c, h, route, r == ChunkDecoder::Result::truncated);
    }
  } else {
    want = static_cast<size_t>(std::min<uint64_t>(h.contentLength, route->maxBody));
    if (arrived.size() >= want) {
      req_.body.assign(arrived.substr(0, want));
      used += want;
      return dispatch(c, h, route, h.contentLength > want);
    }
  }
  // The body is still to come. What the request needs is copied out of the input, which
  // the next read reuses.
  auto pending = std::make_unique<PendingRequest>();
  pending->head.assign(text);
  pending->route = route;
  if (h.chunked) {
    pending->chunked = true;
    pending->decoder = std::move(decoder);
    pending->body = std::move(req_.body);
  } else {
    pending->body.assign(arrived);
    pending->left = want - arrived.size();
    pending->unread = h.contentLength > want;
    used = input.size();
  }
  c.request = std::move(pending);
  if (h.expectContinue && arrived.empty()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // Into an empty send buffer: all of it goes, or the connection has failed.
    if (sendSome(c.fd, kContinue, {}) != static_cast<ssize_t>(kContinue.size())) {
      closeConn(c);
      return Flow::closed;
    }
  }
  return Flow::partial;
}

Server::Impl::Worker::Flow Server::Impl::Worker::continueBody(Conn& c, std::string_view input,
                                                              size_t& used) {
  PendingRequest& r = *c.request;
  std::string_view arrived = input.substr(used);
  bool unread;
  if (r.chunked) {
    size_t n = 0;
    ChunkDecoder::Result result = r.decoder.feed(arrived, n, r.body, r.route->maxBody);
    used += n;
    if (result == ChunkDecoder::Result::malformed) {
      return replyError(c, 400, "malformed chunked body");
    }
    if (result == ChunkDecoder::Result::more) return Flow::partial;
    unread = result == ChunkDecoder::Result::truncated;
  } else {
    size_t take = static_cast<size_t>(std::min<uint64_t>(arrived.size(), r.left));
    r.body.append(arrived.substr(0, take));
    used += take;
    r.left -= take;
    if (r.left > 0) return Flow::partial;
    unread = r.unread;
  }
  std::unique_ptr<PendingRequest> done = std::move(c.request);
  Head h;
  parseHead(done->head, h, headers_);  // it parsed when it arrived
  req_.body = std::move(done->body);
  return dispatch(c, h, done->route, unread);
}

// Runs the handler (when the path has a route) and sends the response. unread: the request
// carried body bytes that were not read, so the connection closes after the response.
Server::Impl::Worker::Flow Server::Impl::Worker::dispatch(Conn& c, const Head& h,
                                                          const Route* route, bool unread) {
  res_.status = 200;
  res_.contentType.clear();
  res_.headers.clear();
  res_.body.clear();
  if (!route) {
    res_.error(404, "404 page not found");
  } else {
    req_.method = h.method;
    req_.path = h.path;
    req_.query = h.query;
    req_.headers = headers_;
    req_.remoteAddr = c.remote;
    req_.bodyTruncated = unread;
    enterHandler(c);
    try {
      route->handler(req_, res_);
    } catch (...) {
      res_.error(500, "internal server error");
    }
    leaveHandler(c);
  }
  const bool close = h.closeAfter || unread || server_.draining() ||
                     equalsIgnoreCase(headerValue(res_.headers, "Connection"), "close");
  std::string_view body = formatResponse(out_, res_, close, h.http10 && !close, h.method == "HEAD");
  return respond(c, body, !close ? After::keep : unread ? After::linger : After::close);
}

// Sends out_ and body, and keeps in c.out what cannot go now.
Server::Impl::Worker::Flow Server::Impl::Worker::respond(Conn& c, std::string_view body,
                                                         After after) {
  ssize_t n = sendSome(c.fd, out_, body);
  if (n < 0) {
    closeConn(c);
    return Flow::closed;
  }
  c.after = after;
  auto sent = static_cast<size_t>(n);
  if (sent < out_.size() + body.size()) {
    c.out.clear();
    c.outAt = 0;
    if (sent < out_.size()) {
      c.out.append(out_, sent);
      c.out.append(body);
    } else {
      c.out.append(body.substr(sent - out_.size()));
    }
    return Flow::writing;
  }
  switch (after) {
    case After::keep:
      return Flow::more;
    case After::linger:
      return Flow::linger;
    case After::close:
      break;
  }
  closeConn(c);
  return Flow::closed;
}

Server::Impl::Worker::Flow Server::Impl::Worker::replyError(Conn& c, int status,
                                                            std::string_view message) {
  c.request.reset();
  res_.error(status, message);
  std::string_view body = formatResponse(out_, res_, true, false, false);
  return respond(c, body, After::linger);
}

void Server::Impl::Worker::enterHandler(Conn& c) {
  now_ = Clock::now();
  if (!loop_) return;
  unlink(c);
  loop_->current = &c;
  ++epoch_;
  loop_->ctl.store(epoch_ << 2 | 1);
  server_.wakeMonitor();
}

void Server::Impl::Worker::leaveHandler(Conn& c) {
  now_ = Clock::now();
  if (!loop_) return;
  uint64_t running = epoch_ << 2 | 1;
  if (loop_->ctl.compare_exchange_strong(running, epoch_ << 2)) return;
  // The loop went to another thread while the handler ran. Once the connection is out of
  // the loop's set, this thread serves it on its own.
  std::lock_guard lock(loop_->handoffMu);
  c.interest = 0;
  loop_ = nullptr;
}

void Server::Impl::Worker::keepInput(Conn& c, std::string_view input, size_t used) {
  if (input.data() == c.in.data()) {
    c.in.erase(0, used);
  } else {
    c.in.assign(input.substr(used));
  }
  // An idle connection keeps no buffer.
  if (c.in.empty() && c.in.capacity() > 64) c.in = std::string();
}

void Server::Impl::Worker::idle(Conn& c) {
  c.idleSince.store(now_.time_since_epoch().count(), std::memory_order_relaxed);
  c.use.store(kIdle);
  if (server_.draining()) return closeConn(c);
  park(c, Wait::idle);
}

// Closes the sending side, then reads and drops what the peer still sends for a short while:
// closing with unread input would reset the connection, and the peer could lose the
// response before reading it.
void Server::Impl::Worker::linger(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.in = std::string();
  c.request.reset();
  c.drained = 0;
  park(c, Wait::lingering);
}

void Server::Impl::Worker::drain(Conn& c) {
  int n = recvSome(c.fd, scratch(), kReadChunk);
  if (n < 0 && wouldBlock()) return;
  if (n <= 0 || (c.drained += static_cast<size_t>(n)) >= kLingerBytes) closeConn(c);
}

void Server::Impl::Worker::onWritable(Conn& c) {
  ssize_t n = sendSome(c.fd, std::string_view(c.out).substr(c.outAt), {});
  if (n < 0) return closeConn(c);
  c.outAt += static_cast<size_t>(n);
  if (c.outAt < c.out.size()) return;
  c.out = std::string();
  c.outAt = 0;
  switch (c.after) {
    case After::keep:
      return process(c, c.in);
    case After::linger:
      return linger(c);
    case After::close:
      return closeConn(c);
  }
}

// Puts c in list w of its loop, or, when this thread lost that loop, hands it back.
void Server::Impl::Worker::park(Conn& c, Wait w) {
  if (!loop_) {
    c.parkAs = w;
    server_.post(*c.loop, &c);
    return;
  }
  uint32_t want = w == Wait::writing ? EPOLLOUT : EPOLLIN;
  if (c.interest != want) {
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &c;
    if (epoll_ctl(loop_->epfd, EPOLL_CTL_MOD, c.fd, &ev) != 0) return closeConn(c);
    c.interest = want;
  }
  if (c.wait == w && w == Wait::reading) return;  // the request's time runs on
  unlink(c);
  link(c, w);
}

void Server::Impl::Worker::closeConn(Conn& c) {
  if (loop_) {
    unlink(c);
    // Explicitly: a child process that holds a copy of the socket between its start and its
    // exec would keep the registration, and its pointer, alive after the close.
    if (c.interest != 0) epoll_ctl(loop_->epfd, EPOLL_CTL_DEL, c.fd, nullptr);
  }
  server_.release(&c);
}

void Server::Impl::Worker::takeInbox(Loop& loop) {
  uint64_t count;
  (void)!::read(loop.wakefd, &count, sizeof count);
  {
    std::lock_guard lock(loop.inboxMu);
    taken_.swap(loop.inbox);
    loop.woken = false;
  }
  for (Conn* c : taken_) adopt(*c);
  taken_.clear();
}

void Server::Impl::Worker::adopt(Conn& c) {
  uint32_t want = c.parkAs == Wait::writing ? EPOLLOUT : EPOLLIN;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &c;
  if (epoll_ctl(loop_->epfd, EPOLL_CTL_ADD, c.fd, &ev) != 0) return closeConn(c);
  c.interest = want;
  link(c, c.parkAs);
}

void Server::Impl::Worker::expire(Loop& loop) {
  for (Wait w : {Wait::idle, Wait::reading, Wait::writing, Wait::lingering}) {
    const std::chrono::milliseconds limit = server_.limit(w);
    if (limit.count() <= 0) continue;
    while (Conn* c = loop.lists[static_cast<size_t>(w)].head) {
      if (c->since + limit > now_) break;
      if (w != Wait::reading) {
        closeConn(*c);
        continue;
      }
      try {
        switch (replyError(*c, 408, "request timeout")) {
          case Flow::writing:
            park(*c, Wait::writing);
            break;
          case Flow::linger:
            linger(*c);
            break;
          default:
            break;
        }
      } catch (...) {  // out of memory
        closeConn(*c);
      }
    }
  }
}

int Server::Impl::Worker::timeoutMs(Loop& loop) const {
  std::optional<Clock::time_point> next;
  for (Wait w : {Wait::idle, Wait::reading, Wait::writing, Wait::lingering}) {
    const Conn* c = loop.lists[static_cast<size_t>(w)].head;
    const std::chrono::milliseconds limit = server_.limit(w);
    if (!c || limit.count() <= 0) continue;
    Clock::time_point at = c->since + limit;
    if (!next || at < *next) next = at;
  }
  if (!next) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60 * 60 * 1000));
}

void Server::Impl::Worker::link(Conn& c, Wait w) {
  ConnList& list = loop_->lists[static_cast<size_t>(w)];
  c.wait = w;
  c.since = now_;
  c.prev = list.tail;
  c.next = nullptr;
  (list.tail ? list.tail->next : list.head) = &c;
  list.tail = &c;
}

void Server::Impl::Worker::unlink(Conn& c) {
  if (c.wait == Wait::none) return;
  ConnList& list = c.loop->lists[static_cast<size_t>(c.wait)];
  (c.prev ? c.prev->next : list.head) = c.next;
  (c.next ? c.next->prev : list.tail) = c.prev;
  c.prev = c.next = nullptr;
  c.wait = Wait::none;
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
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
