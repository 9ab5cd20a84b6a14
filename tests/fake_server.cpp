/*
 * Answers HTTP requests on a loopback port from routes that a test scripts, and keeps a log of
 * them. on() and expect() both store through script() and differ only in the flag the destructor
 * checks at the end. serve() logs a request, then looks for an exact route, then for the longest
 * matching prefix, and otherwise answers 404. One mutex guards routes, log and stop flag; one
 * condition variable wakes both waitForRequests() and delayed answers.
 */
#include "tests/fake_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/tls_front.h"

namespace korvo::testing {

namespace {
constexpr size_t kMaxRecordedBody = 64 * 1024 * 1024;
}

FakeServer::FakeServer(Scheme scheme)
    : server_([this](http::Server& s) {
        s.fallback(kMaxRecordedBody,
                   [this](const http::ServerRequest& request, http::ServerResponse& response) {
                     serve(request, response);
                   });
      }) {
  if (scheme == Scheme::https) tls_ = std::make_unique<TlsFront>(server_.port());
}

FakeServer::~FakeServer() {
  {
    // Set under the lock, so a delayed answer can't test the flag, miss the notification and then
    // sleep out its whole delay.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  tls_.reset();
  (void)server_.stop();
  // Checked only after the server has stopped, so that a request still being served counts as a
  // hit.
  for (const std::string& route : unhitRoutes()) {
    ADD_FAILURE() << "fake server: expected " << route << " was never requested";
  }
}

void FakeServer::script(std::string method, std::string path, Responder responder, bool expected) {
  std::lock_guard lock(mu_);
  // Replacing a script also resets its hits and its expected flag: on() after expect() for the
  // same route drops the expectation.
  scripts_[{std::move(method), std::move(path)}] = Script{std::move(responder), expected, 0};
}

void FakeServer::on(std::string method, std::string path, FakeResponse response) {
  script(
      std::move(method), std::move(path),
      [response = std::move(response)](const RecordedRequest&) { return response; }, false);
}
void FakeServer::on(std::string method, std::string path, Responder responder) {
  script(std::move(method), std::move(path), std::move(responder), false);
}
void FakeServer::onPrefix(std::string method, std::string prefix, Responder responder) {
  std::lock_guard lock(mu_);
  prefixes_[{std::move(method), std::move(prefix)}] = std::move(responder);
}

void FakeServer::expect(std::string method, std::string path, FakeResponse response) {
  script(
      std::move(method), std::move(path),
      [response = std::move(response)](const RecordedRequest&) { return response; }, true);
}
void FakeServer::expect(std::string method, std::string path, Responder responder) {
  script(std::move(method), std::move(path), std::move(responder), true);
}

void FakeServer::serve(const http::ServerRequest& request, http::ServerResponse& response) {
  RecordedRequest recorded{std::string(request.method),
                           std::string(request.path),
                           std::string(request.query),
                           {},
                           request.body,
                           std::string(request.remoteAddr)};
  for (const auto& [name, value] : request.headers) {
    recorded.headers.emplace_back(std::string(name), std::string(value));
  }
  Responder responder;
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so requests that end in 404 are recorded too.
    requests_.push_back(recorded);
    auto it = scripts_.find({recorded.method, recorded.path});
    if (it != scripts_.end()) {
      ++it->second.hits;
      responder = it->second.responder;
    } else {
      size_t longest = 0;
      for (const auto& [route, r] : prefixes_) {
        if (route.first == recorded.method && recorded.path.starts_with(route.second) &&
            route.second.size() >= longest) {
          // For /a/b/c with prefixes /a and /a/b, longest goes from 0 to 2 to 4 and /a/b answers.
          // The >= above lets an empty prefix match as well.
          longest = route.second.size();
          responder = r;
        }
      }
    }
  }
  cv_.notify_all();
  if (!responder) {
    response.error(404, "404 page not found");
    return;
  }
  // Runs a copy of the responder without holding mu_, so it may itself call on() or requests().
  // The request is already logged, so waitForRequests() can return before this answer exists.
  FakeResponse answer = responder(recorded);
  if (answer.delay > std::chrono::milliseconds::zero()) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, answer.delay, [&] { return stopping_; });
  }
  response.status = answer.status;
  response.contentType = std::move(answer.contentType);
  response.headers = std::move(answer.headers);
  response.body = std::move(answer.body);
}

std::string FakeServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port());
}

int FakeServer::port() const {
  return tls_ ? tls_->port() : server_.port();
}

std::string FakeServer::caFile() const {
  return tls_ ? tls_->caFile() : std::string();
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts from the server's construction, not from this call: after two requests, waiting for one
  // more takes n = 3.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<std::string> FakeServer::unhitRoutes() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> unhit;
  for (const auto& [route, s] : scripts_) {
    if (s.expected && s.hits == 0) unhit.push_back(route.first + " " + route.second);
  }
  return unhit;
}

}  // namespace korvo::testing
