// The server's half of the HTTP server: listening, accepting and admitting connections,
// the cap and its evictions, the stops, and the worker threads that run the loops.
//
// Written on sockets rather than on cpp-httplib's Server, which reached about 0.8 times the
// requests per CPU-second of an idiomatic Go server (wrk, 50 keep-alive connections) against
// a target of 1.5 times: its per-request path (a select before every read and write, a peek
// probe, two address lookups and two sends per response) costs more CPU per request than the
// services' budget allows, it can neither stop reading a body at a per-route limit nor close
// such a connection, and its accept loop ends serving on a transient accept error.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "platform/http_server_impl.h"
#include "platform/process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVO_HTTP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVO_HTTP_SANITIZED 1
#endif
#endif

namespace korvo::http {

namespace {

#ifdef KORVO_HTTP_SANITIZED
constexpr size_t kStackSize = 0;  // the system's: instrumented code needs more
#else
// Handlers parse JSON (depth-limited, on the heap) and make HTTP calls; 512 blocked ones
// take 512 MiB of address space with this, 4 GiB with the usual 8 MiB.
constexpr size_t kStackSize = 1024 * 1024;
#endif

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

}  // namespace

// Builds the key under which connections are capped: all four bytes of an IPv4 address, or the
// first eight of an IPv6 one. An IPv4-mapped address counts as IPv4, so a host has the same key on
// either kind of socket, and the v6 flag keeps equal numbers of the two kinds apart. Another
// family gets the default key.
Server::Impl::PeerId Server::Impl::peerOf(const sockaddr_storage& ss) {
  PeerId id;
  const uint8_t* b = nullptr;
  if (ss.ss_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    b = a.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      b += 12;
    } else {
      id.v6 = true;
    }
  }
  if (!b) return id;
  for (int i = 0; i < (id.v6 ? 8 : 4); ++i) id.bits = id.bits << 8 | b[i];
  return id;
}

Server::Impl::Impl(ServerOptions options) : options_(std::move(options)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::Impl::~Impl() {
  close();
  {
    std::lock_guard lock(threadsMu_);
    // Set under the lock: otherwise a thread in nextLoop() could test quit_, then miss the
    // notification before it sleeps, and the join below would never end.
    quit_.store(true);
  }
  threadsCv_.notify_all();
  for (auto& loop : loops_) wake(loop->wakefd);
  std::vector<Worker*> all;
  {
    std::lock_guard lock(threadsMu_);
    all = workers_;
  }
  // Joined without threadsMu_, since nextLoop() takes it on a thread's way out.
  for (Worker* w : all) join(w);
  for (Conn* c : conns_) {
    ::close(c->fd);
    delete c;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status Server::Impl::listen(const std::string& host, int port) {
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
    return fail(ErrorKind::nameLookup,
                fmt::format("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    // Kept before ::close(), which may overwrite errno.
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
  // The lock was not held over the lookup and bind, which can block, so close() may have come
  // meanwhile; the new socket is then dropped rather than published.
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

Status Server::Impl::serve() {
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
  // acceptAndWatch() returns without an error only once stopped_ is set, so this blocks just when
  // serve() was called during a graceful stop.
  cv_.wait(lock, [&] { return stopped_; });
  return {};
}

void Server::Impl::close() {
  std::lock_guard lock(mu_);
  stopListeningLocked();
  draining_.store(true);
  // Only shut down, not closed: the descriptor stays with its connection until release(), so its
  // number cannot be reused while a worker still holds it. Everything in conns_ is alive here,
  // because release() removes a connection under mu_ before it frees it.
  for (Conn* c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  stopped_ = true;
  cv_.notify_all();
}

Status Server::Impl::shutdown(std::chrono::milliseconds maxWait) {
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
      // Fresh for each connection: a failed exchange overwrites it with the value found.
      uint8_t idle = kIdle;
      if (c->use.compare_exchange_strong(idle, kCut)) ::shutdown(c->fd, SHUT_RDWR);
    }
    drained =
        cv_.wait_for(lock, maxWait, [&] { return conns_.empty() || stopped_; }) && conns_.empty();
  }
  // Needed after a full drain too: it sets stopped_, which serve() waits for.
  close();
  if (!drained) {
    return fail(fmt::format("shutdown: requests still in progress after {}ms", maxWait.count()));
  }
  return {};
}

Status Server::Impl::startLoops() {
  size_t n = std::clamp<size_t>(proc::usableCores(), 1, kMaxLoops);
  {
    std::lock_guard lock(threadsMu_);
    // By default a blocked handler on each connection plus a thread for each loop: 512 connections
    // and 4 loops give 516. A lower cap also lowers the loops, so maxThreads 2 on eight cores runs
    // at most two.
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

// serve()'s own thread does two jobs here: it accepts connections, and about once per kTick it
// looks for loops stuck in a handler. With no loop to watch and no back-off it sleeps in poll
// until a connection or wakeFd_ rouses it.
std::optional<Error> Server::Impl::acceptAndWatch(int fd) {
  Clock::time_point nextLook{};
  Clock::time_point resume{};  // accepting again after running out of descriptors
  int backoffMs = 0;
  bool watching = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return std::nullopt;
      // A graceful stop gives up the listener but keeps the watch going, so that a blocked handler
      // does not hold up its loop's other requests while they drain.
      if (stopping_ && fd >= 0) {
        ::close(listenFd_);
        listenFd_ = fd = -1;
      }
    }
    auto now = Clock::now();
    // During a back-off the listener is left out of the poll; its waiting connections would make
    // poll return at once, over and over.
    const bool accepting = fd >= 0 && now >= resume;
    std::optional<Clock::time_point> until;
    if (watching) until = nextLook;
    if (fd >= 0 && !accepting) until = until ? std::min(*until, resume) : resume;
    int timeout = -1;
    if (until) {
      // Rounded up: with 0.3ms left, rounding down would give 0 and spin until the time came.
      // nextLook starts at the clock's epoch, so the first pass clamps a large negative number to
      // 0.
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

std::optional<Error> Server::Impl::acceptSome(int fd, int& backoffMs, Clock::time_point& resume) {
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
    // A success ends the run of failures, which waits 5, 10, 20 and so on to 640, then 1000ms; the
    // next shortage starts at 5 again.
    backoffMs = 0;
    admit(c, peer);
  }
  return std::nullopt;
}

// Takes ownership of fd and ends in one of three ways: with room, the connection is counted and
// given to a loop; without, it is sent a 503 and given to a loop uncounted; with kMaxRejects of
// those already open, it gets one try at a 503 and is closed here. A stopping server or lack of
// memory closes it unanswered.
void Server::Impl::admit(int fd, const sockaddr_storage& peer) {
  Conn* c = new (std::nothrow) Conn;
  if (!c) {
    ::close(fd);
    return;
  }
  c->fd = fd;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->useSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  bool admitted = false;
  bool refused = false;
  try {
    c->remote = formatAddress(peer);
    std::lock_guard lock(mu_);
    if (!stopping_) {
      auto [at, added] = peers_.try_emplace(peerOf(peer));
      Peer& p = at->second;
      p.id = at->first;
      const size_t perPeer = options_.maxConnectionsPerPeer;
      bool room;
      if (perPeer > 0 && p.conns >= perPeer) {
        // At 128 of 128, the peer's 129th connection can replace only one of its own, even when
        // the server has free places.
        room = evictLocked(&p);  // the peer competes with itself only
      } else {
        room = counted_ < options_.maxConnections || evictLocked(nullptr);
      }
      refused = !room && rejects_ >= kMaxRejects;
      if (!refused) {
        conns_.insert(c);
        admitted = true;
        c->counted = room;
        c->reject = !room;
        ++(room ? counted_ : rejects_);
        // conns is the peer's share of the cap and falls at eviction; refs falls only in release()
        // and keeps the entry alive while a connection points to it.
        if (room) {
          c->peer = &p;
          ++p.conns;
          ++p.refs;
        }
      }
      if (p.refs == 0) peers_.erase(at);
    }
  } catch (...) {  // out of memory
  }
  if (!admitted) {
    if (refused) sendUnavailable(fd);
    ::close(fd);
    delete c;
    return;
  }
  Loop& loop = *loops_[nextLoop_++ % loops_.size()];
  c->loop = &loop;
  if (c->reject) {
    // Only the sending side is ended after the answer: closing with unread input can make the
    // kernel send a reset, and the client may lose the 503.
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

void Server::Impl::sendUnavailable(int fd) {
  ServerResponse res;
  res.error(503, "too many open connections");
  std::string out;
  std::string_view body = formatResponse(out, res, {.close = true});
  sendSome(fd, out, body);
}

// Of the candidates that may be cut (idle or arriving), the first by: the weight of its
// peer, more first; idle before arriving; older first. Null when there is none.
template <class Weight>
Server::Impl::Conn* Server::Impl::pickLocked(const Peer* among, Weight weight, uint8_t& use) {
  Conn* best = nullptr;
  size_t bestWeight = 0;
  bool bestIdle = false;
  int64_t bestSince = 0;
  for (Conn* c : conns_) {
    if (!c->counted || (among && c->peer != among)) continue;
    const uint8_t u = c->use.load();
    if (u != kIdle && u != kArriving) continue;
    const size_t w = weight(*c);
    if (w == 0) continue;
    const bool idle = u == kIdle;
    const int64_t since = c->useSince.load(std::memory_order_relaxed);
    // Weight decides first: an arriving request of a peer with five connections goes before an
    // idle connection of a peer with three. The second test leaves ties to the smaller since.
    if (best && std::tie(w, idle) < std::tie(bestWeight, bestIdle)) continue;
    if (best && w == bestWeight && idle == bestIdle && since >= bestSince) continue;
    best = c;
    bestWeight = w;
    bestIdle = idle;
    bestSince = since;
    // The state seen goes back to the caller, whose exchange to kCut succeeds only if it still
    // holds.
    use = u;
  }
  return best;
}

bool Server::Impl::evictLocked(const Peer* among) {
  for (;;) {
    uint8_t use = kIdle;
    Conn* victim = pickLocked(
        among, [](const Conn& c) { return c.peer->conns; }, use);
    if (!victim) return false;
    // A request may have begun, or gone to its handler, since the look.
    if (!victim->use.compare_exchange_strong(use, kCut)) continue;
    ::shutdown(victim->fd, SHUT_RDWR);
    uncountLocked(victim);
    return true;
  }
}

// Runs at eviction and again from release(); the flag keeps the second call from lowering the
// counts twice, and keeps rejects, which have no peer, away from c->peer.
void Server::Impl::uncountLocked(Conn* c) {
  if (!c->counted) return;
  c->counted = false;
  --counted_;
  --c->peer->conns;
}

ServerStats Server::Impl::stats() const {
  std::lock_guard lock(mu_);
  ServerStats stats{counted_, peers_.size(), 0, heldBytes_};
  for (const Conn* c : conns_) stats.unfinished += c->counted && c->use.load() == kArriving;
  return stats;
}

// bytes is the whole amount the body needs, not the increase: with 1 MiB held, a call for 3 MiB
// adds 2. False means that c was cut or that nothing else can give way, and nothing is charged to
// c.
bool Server::Impl::holdBody(Conn& c, size_t bytes) {
  std::lock_guard lock(mu_);
  // Tested under mu_, as body evictions happen under it: bytes already given back for a cut
  // connection must not be charged again.
  if (c.use.load() == kCut) return false;
  if (bytes <= c.held) return true;
  const size_t bound = options_.maxPendingBodyBytes;
  const size_t grow = bytes - c.held;
  while (bound > 0 && heldBytes_ + grow > bound) {
    uint8_t use = kArriving;
    // The weight is the peer's total of unfinished bytes; connections that hold none weigh 0 and
    // are skipped, since cutting them frees nothing.
    Conn* victim = pickLocked(
        nullptr, [](const Conn& v) { return v.held ? v.peer->bodyBytes : 0; }, use);
    if (!victim || victim == &c) return false;
    if (!victim->use.compare_exchange_strong(use, kCut)) continue;
    ::shutdown(victim->fd, SHUT_RDWR);
    uncountLocked(victim);
    // Its bytes are free now: its owner will find it cut before it holds more.
    heldBytes_ -= victim->held;
    victim->peer->bodyBytes -= victim->held;
    victim->held = 0;
  }
  c.held = bytes;
  heldBytes_ += grow;
  c.peer->bodyBytes += grow;
  return true;
}

void Server::Impl::releaseBody(Conn& c) {
  std::lock_guard lock(mu_);
  heldBytes_ -= c.held;
  c.peer->bodyBytes -= c.held;
  c.held = 0;
}

// The end of a connection's life: it leaves conns_ under mu_ first, so that close(), shutdown()
// and the evictions cannot find it once its descriptor is closed and its memory freed.
void Server::Impl::release(Conn* c) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    uncountLocked(c);
    if (c->reject) --rejects_;
    if (Peer* p = c->peer) {
      heldBytes_ -= c->held;
      p->bodyBytes -= c->held;
      if (--p->refs == 0) peers_.erase(p->id);
    }
    cv_.notify_all();
  }
  ::close(c->fd);
  delete c;
}

// ctl holds a state in its low two bits and an epoch above them. State 1 marks a running handler;
// the same value at two looks in a row means that one handler has run for about a tick, and its
// loop is taken away. True asks for another look; false lets the serving thread sleep until a
// handler starts.
bool Server::Impl::watchLoops() {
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
    // More loops wait than there are parked threads to take them, as after a failed start; one
    // more is tried at each look.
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
  // The default sequentially consistent order matters here: with weaker order this thread could
  // miss the handler's state while the handler missed the flag.
  for (auto& lp : loops_) {
    if ((lp->ctl.load() & 3) == 1) {
      monitorIdle_.store(false);
      return true;
    }
  }
  return false;
}

void Server::Impl::takeFromHandler(Loop& loop, uint64_t v) {
  {
    std::lock_guard lock(loop.handoffMu);
    // Fails when the handler has returned since the look, and its thread then keeps the loop.
    // Otherwise the epoch rises and the state becomes 2: 21 (epoch 5, state 1) becomes 26.
    if (!loop.ctl.compare_exchange_strong(v, ((v >> 2) + 1) << 2 | 2)) return;
    // The handler's thread keeps its connection until it waits again.
    epoll_ctl(loop.epfd, EPOLL_CTL_DEL, loop.current->fd, nullptr);
  }
  std::lock_guard lock(threadsMu_);
  runnable_.push_back(&loop);
  // If no thread can start, the loop stays queued and watchLoops() tries again.
  if (runnable_.size() > parked_) spawnLocked();
  threadsCv_.notify_one();
}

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

// Gives a thread its next loop, oldest first, or null, which means that it should end: the server
// is quitting, or kMaxSpareThreads are parked already.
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

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares the class.
Server::~Server() = default;

void Server::handle(std::string path, std::size_t maxBody, Handler handler) {
  impl_->handle(std::move(path), maxBody, std::move(handler), nullptr);
}
void Server::handle(std::string path, std::size_t maxBody, Handler handler, HeadCheck check) {
  impl_->handle(std::move(path), maxBody, std::move(handler), std::move(check));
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
ServerStats Server::stats() const {
  return impl_->stats();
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
