// A connection's half of the HTTP server: the worker threads' loops, each connection's
// requests from their first byte to their response, and the hand-off of a loop from a
// handler that blocks.
#include <algorithm>

#include "platform/http_server_impl.h"

namespace korvo::http {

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
    if (!reserve(c, old + step, old + static_cast<size_t>(r->left))) return closeConn(c);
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
  if (c.use.load(std::memory_order_relaxed) != kIdle) {
    if (c.use.load() != kCut) return true;
  } else {
    c.useSince.store(now_.time_since_epoch().count(), std::memory_order_relaxed);
    uint8_t idle = kIdle;
    if (c.use.compare_exchange_strong(idle, kArriving)) return true;
  }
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
  if (c.use.load(std::memory_order_relaxed) == kActive) {
    // A request after the last one's response. Only this thread moves a connection out of
    // active.
    c.useSince.store(now_.time_since_epoch().count(), std::memory_order_relaxed);
    c.use.store(kArriving);
  }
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
  if (route && route->check) {
    if (Flow flow; !passes(c, h, *route, hasBody, flow)) return flow;
  }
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
  if (!pending->body.empty() &&
      !reserve(c, pending->body.size(), pending->chunked ? route->maxBody : want)) {
    closeConn(c);
    return Flow::closed;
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
  const size_t most = r.chunked ? r.route->maxBody : r.body.size() + static_cast<size_t>(r.left);
  // Decoding never makes a body grow by more than its input.
  if (!reserve(c, std::min(r.body.size() + arrived.size(), most), most)) {
    closeConn(c);
    return Flow::closed;
  }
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
  dropRequest(c);
  Head h;
  parseHead(done->head, h, headers_);  // it parsed when it arrived
  req_.body = std::move(done->body);
  return dispatch(c, h, done->route, unread);
}

// Accounts c's unfinished body at `bytes` at least, doubling as it grows, up to `most` (all
// that it can hold). False when c must close.
bool Server::Impl::Worker::reserve(Conn& c, size_t bytes, size_t most) {
  if (bytes <= c.reserved) return true;
  const size_t want = std::max(bytes, std::min(most, 2 * c.reserved));
  if (!server_.holdBody(c, want)) return false;
  c.reserved = want;
  return true;
}

// The request's body is done with: complete, or dropped.
void Server::Impl::Worker::dropRequest(Conn& c) {
  c.request.reset();
  if (c.reserved == 0) return;
  c.reserved = 0;
  server_.releaseBody(c);
}

void Server::Impl::Worker::fillRequest(Conn& c, const Head& h, bool unread) {
  req_.method = h.method;
  req_.path = h.path;
  req_.query = h.query;
  req_.headers = headers_;
  req_.remoteAddr = c.remote;
  req_.bodyTruncated = unread;
  res_.status = 200;
  res_.contentType.clear();
  res_.headers.clear();
  res_.body.clear();
}

// Runs the route's check of a head. False when the request ends here: the check answered it
// (flow tells where that left the connection).
bool Server::Impl::Worker::passes(Conn& c, const Head& h, const Route& route, bool hasBody,
                                  Flow& flow) {
  fillRequest(c, h, false);
  req_.body.clear();
  enterHandler(c);
  bool pass = false;
  try {
    pass = route.check(req_, res_);
  } catch (...) {
    res_.error(500, "internal server error");
  }
  leaveHandler(c);
  if (pass) return true;
  std::string_view body =
      formatResponse(out_, res_, {.close = true, .headOnly = h.method == "HEAD"});
  flow = respond(c, body, hasBody ? After::linger : After::close);
  return false;
}

// Runs the handler (when the path has a route) and sends the response. unread: the request
// carried body bytes that were not read, so the connection closes after the response.
Server::Impl::Worker::Flow Server::Impl::Worker::dispatch(Conn& c, const Head& h,
                                                          const Route* route, bool unread) {
  // From here the request is the handler's, and no other thread may cut it.
  uint8_t arriving = kArriving;
  if (!c.use.compare_exchange_strong(arriving, kActive)) {
    closeConn(c);
    return Flow::closed;
  }
  fillRequest(c, h, unread);
  if (!route) {
    res_.error(404, "404 page not found");
  } else {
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
  std::string_view body = formatResponse(
      out_, res_,
      {.close = close, .keepAlive = h.http10 && !close, .headOnly = h.method == "HEAD"});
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
  dropRequest(c);
  res_.error(status, message);
  std::string_view body = formatResponse(out_, res_, {.close = true});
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
  c.useSince.store(now_.time_since_epoch().count(), std::memory_order_relaxed);
  // Arriving (blank lines only) may have been cut meanwhile.
  uint8_t use = c.use.load();
  if (use == kCut || !c.use.compare_exchange_strong(use, kIdle)) return closeConn(c);
  if (server_.draining()) return closeConn(c);
  park(c, Wait::idle);
}

// Closes the sending side, then reads and drops what the peer still sends for a short while:
// closing with unread input would reset the connection, and the peer could lose the
// response before reading it.
void Server::Impl::Worker::linger(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.in = std::string();
  dropRequest(c);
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

// Each list is in the order of since. A request's time runs from its first byte, also when
// it waits again after its head was checked or its connection came back from a handler's
// thread; other waits begin now.
void Server::Impl::Worker::link(Conn& c, Wait w) {
  ConnList& list = loop_->lists[static_cast<size_t>(w)];
  c.wait = w;
  c.since = now_;
  if (w == Wait::reading) {
    c.since = std::min(
        now_, Clock::time_point(Clock::duration(c.useSince.load(std::memory_order_relaxed))));
  }
  Conn* after = list.tail;
  while (after && after->since > c.since) after = after->prev;
  c.prev = after;
  c.next = after ? after->next : list.head;
  (after ? after->next : list.head) = &c;
  (c.next ? c.next->prev : list.tail) = &c;
}

void Server::Impl::Worker::unlink(Conn& c) {
  if (c.wait == Wait::none) return;
  ConnList& list = c.loop->lists[static_cast<size_t>(c.wait)];
  (c.prev ? c.prev->next : list.head) = c.next;
  (c.next ? c.next->prev : list.tail) = c.prev;
  c.prev = c.next = nullptr;
  c.wait = Wait::none;
}

}  // namespace korvo::http
