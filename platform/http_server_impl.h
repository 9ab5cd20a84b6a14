// Inside the HTTP server, for its two halves: http_server.cpp (listen, accept, admit, evict,
// stop, the worker pool) and http_connection.cpp (a connection's requests, and the hand-off
// of a loop from a blocked handler). The wire itself is in http_wire.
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
#pragma once

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http_server.h"
#include "platform/http_wire.h"
#include "platform/log.h"

namespace korvo::http {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

inline int recvSome(int fd, char* out, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r >= 0 || errno != EINTR) return static_cast<int>(r);
  }
}

inline bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Sends what it can of head and body without waiting; the number of bytes sent, or -1 when
// the connection failed.
inline ssize_t sendSome(int fd, std::string_view head, std::string_view body) {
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

class Server::Impl {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kReadChunk = 16 * 1024;
  // Unread input left when a connection closes is drained for a while, so that the peer gets
  // the response instead of a reset.
  static constexpr auto kLingerTime = std::chrono::milliseconds(500);
  static constexpr size_t kLingerBytes = 4 * 1024 * 1024;
  // How often serve()'s thread looks for a handler that holds its loop, while handlers run.
  static constexpr auto kTick = std::chrono::milliseconds(2);
  static constexpr size_t kMaxLoops = 4;
  static constexpr size_t kMaxSpareThreads = 4;
  // Connections refused at the cap that are drained before closing; more are closed at once.
  static constexpr size_t kMaxRejects = 64;
  static constexpr size_t kMaxEvents = 64;

  struct Route {
    size_t maxBody;
    Handler handler;
    HeadCheck check;
  };

  explicit Impl(ServerOptions options);

  ~Impl();

  void handle(std::string path, size_t maxBody, Handler handler, HeadCheck check) {
    routes_.insert_or_assign(std::move(path), Route{maxBody, std::move(handler), std::move(check)});
  }

  void fallback(size_t maxBody, Handler handler) {
    fallback_ = Route{maxBody, std::move(handler), nullptr};
  }

  const Route* route(std::string_view path) const {
    auto it = routes_.find(path);
    if (it != routes_.end()) return &it->second;
    return fallback_.handler ? &fallback_ : nullptr;
  }

  Status listen(const std::string& host, int port);

  int port() const { return port_.load(); }

  ServerStats stats() const;

  Status serve();

  void close();

  Status shutdown(std::chrono::milliseconds maxWait);

 private:
  // Where a connection waits in its loop; each list has its own time limit.
  enum class Wait : uint8_t { none, idle, reading, writing, lingering };
  static constexpr size_t kWaits = 5;
  // What follows a response once it has gone out.
  enum class After : uint8_t { keep, close, linger };
  // A connection's use, as other threads see it: idle between requests; arriving from a
  // request's first byte until it goes to its handler, and while its error is answered;
  // active from its handler to its response; cut by another thread, which shut it down. Only
  // idle and arriving connections may be cut, each by a compare-exchange, so that a request
  // that reached its handler is never cut but by close().
  enum Use : uint8_t { kIdle, kArriving, kActive, kCut };

  // Where connections come from: an IPv4 address, or the /64 of an IPv6 one.
  struct PeerId {
    uint64_t bits = 0;
    bool v6 = false;
    bool operator==(const PeerId&) const = default;
  };
  struct PeerHash {
    size_t operator()(const PeerId& p) const { return std::hash<uint64_t>{}(p.bits) ^ p.v6; }
  };
  // Guarded by mu_.
  struct Peer {
    PeerId id;
    size_t conns = 0;      // counted toward the caps
    size_t bodyBytes = 0;  // held by its unfinished bodies
    size_t refs = 0;       // conns_ that name it
  };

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
  // it to itself. Other threads touch only use and useSince, and shut fd down (never close
  // it) while it is in conns_, under mu_.
  struct Conn {
    int fd = -1;
    std::atomic<uint8_t> use{kIdle};
    std::atomic<int64_t> useSince{0};  // Clock ticks: when it went idle, or its request began
    Loop* loop = nullptr;
    Peer* peer = nullptr;  // null for one refused at the cap
    bool counted = false;  // guarded by mu_: counts toward the caps
    bool reject = false;   // guarded by mu_: refused at the cap, drained and closed
    size_t held = 0;       // guarded by mu_: bytes its unfinished body holds, as accounted
    size_t reserved = 0;   // the owner's: what it accounted last (held, unless c was cut)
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

  Status startLoops();

  // Accepts connections until the server stops accepting, and watches the loops until it is
  // closed; an error when accepting failed for good.
  std::optional<Error> acceptAndWatch(int fd);

  std::optional<Error> acceptSome(int fd, int& backoffMs, Clock::time_point& resume);

  void admit(int fd, const sockaddr_storage& peer);

  static void sendUnavailable(int fd);

  // Cuts a connection to make room for a new one from `among`'s peer, or, with null, from
  // anyone: of the peer with the most connections, the one idle for longest, else its oldest
  // unfinished request. False when none may be cut.
  bool evictLocked(const Peer* among);
  // The connection to cut, and its use: see evictLocked; weight(c) ranks c's peer, 0 leaves
  // c out.
  template <class Weight>
  Conn* pickLocked(const Peer* among, Weight weight, uint8_t& use);
  static PeerId peerOf(const sockaddr_storage& ss);
  // c counts no longer toward the caps.
  void uncountLocked(Conn* c);
  // The owner of c accounts its unfinished body at `bytes` before it grows there, cutting
  // others' to stay within maxPendingBodyBytes; false when c was cut, or gave way itself
  // (and must close).
  bool holdBody(Conn& c, size_t bytes);
  // c's body is accounted at nothing: it is complete, or dropped.
  void releaseBody(Conn& c);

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
  void release(Conn* c);

  // One look at the loops: a loop whose handler has run since the last look goes to another
  // thread. True while there is reason to look again soon.
  bool watchLoops();

  void takeFromHandler(Loop& loop, uint64_t v);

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
  Route fallback_{0, nullptr, nullptr};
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
  std::unordered_map<PeerId, Peer, PeerHash> peers_;  // guarded by mu_: of conns_
  size_t heldBytes_ = 0;                              // guarded by mu_: the sum of conns_' held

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
  bool passes(Conn& c, const Head& h, const Route& route, bool hasBody, Flow& flow);
  void fillRequest(Conn& c, const Head& h, bool unread);
  bool reserve(Conn& c, size_t bytes, size_t most);
  void dropRequest(Conn& c);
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

}  // namespace korvo::http
