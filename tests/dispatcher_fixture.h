// Test fixture of the dispatcher: fake slot listeners on loopback, an in-memory forge
// (comments and permissions), a captured log with a fixed clock, and a temporary state file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/log.h"
#include "tests/captured_log.h"
#include "tests/fake_server.h"
#include "tests/loopback_server.h"
#include "tests/temp_dir.h"
#include "toolkit/dispatcher.h"

namespace korvo::testing {

struct PostedComment {
  std::string token;
  std::string repo;
  int64_t issue;
  std::string body;

  bool operator==(const PostedComment&) const = default;
};

inline void PrintTo(const PostedComment& c, std::ostream* os) {
  *os << "{" << c.token << ", " << c.repo << "#" << c.issue << ", " << c.body << "}";
}

// The forge: records comments under the token they were posted with, answers permissions
// from a table, and fails what it is told to.
class FakeForge final : public ForgejoCommenter, public CommenterPermissions {
 public:
  explicit FakeForge(std::string token = "default-token") : token_(std::move(token)) {
    shared_ = std::make_shared<Shared>();
  }

  Status PostComment(const std::string& repo, int64_t issue, const std::string& body) override {
    auto id = createComment(repo, issue, body);
    if (!id) return fail(id.error());
    return {};
  }
  // Comments are numbered from 1 in the order they were posted.
  Result<int64_t> createComment(const std::string& repo, int64_t issue,
                                const std::string& body) override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->commentError.empty()) return fail(shared_->commentError);
    shared_->comments.push_back({token_, repo, issue, body});
    shared_->bodies.push_back(body);
    return static_cast<int64_t>(shared_->comments.size());
  }
  Result<Comment> editComment(const std::string& repo, int64_t id,
                              const std::string& body) override {
    std::lock_guard lock(shared_->mu);
    shared_->edits.push_back({token_, repo, id, body});
    if (!shared_->editError.empty()) return fail(shared_->editError);
    if (!known(id) || shared_->gone.contains(id)) return Comment::gone;
    shared_->bodies[id - 1] = body;
    return Comment::there;
  }
  Result<std::optional<std::string>> commentBody(const std::string&, int64_t id) override {
    std::lock_guard lock(shared_->mu);
    if (!known(id) || shared_->gone.contains(id)) return std::nullopt;
    return shared_->bodies[id - 1];
  }
  std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const override {
    auto f = std::make_shared<FakeForge>(token);
    f->shared_ = shared_;
    return f;
  }
  Result<std::string> permission(const std::string& repo, const std::string& user) override {
    std::lock_guard lock(shared_->mu);
    shared_->permissionAsks.push_back(repo + " " + user);
    auto it = shared_->permissions.find(user);
    if (it == shared_->permissions.end()) return fail("Forgejo returned HTTP 404: not found");
    if (it->second.starts_with("error:")) return fail(it->second.substr(6));
    return it->second;
  }

  std::vector<PostedComment> comments() const {
    std::lock_guard lock(shared_->mu);
    return shared_->comments;
  }
  // The edits asked for, in order, as {token, repo, comment id, body}.
  std::vector<PostedComment> edits() const {
    std::lock_guard lock(shared_->mu);
    return shared_->edits;
  }
  // What comment id reads now (1 is the first posted).
  std::string body(int64_t id) const {
    std::lock_guard lock(shared_->mu);
    return known(id) ? shared_->bodies[id - 1] : "<no comment " + std::to_string(id) + ">";
  }
  // The comment is deleted: edits and reads of it find it gone.
  void deleteComment(int64_t id) {
    std::lock_guard lock(shared_->mu);
    shared_->gone.insert(id);
  }
  void failEdits(const std::string& message) {
    std::lock_guard lock(shared_->mu);
    shared_->editError = message;
  }
  std::vector<std::string> permissionAsks() const {
    std::lock_guard lock(shared_->mu);
    return shared_->permissionAsks;
  }
  // A level, or "error:<message>" for a failing check.
  void setPermission(const std::string& user, const std::string& level) {
    std::lock_guard lock(shared_->mu);
    shared_->permissions[user] = level;
  }
  void failComments(const std::string& message) {
    std::lock_guard lock(shared_->mu);
    shared_->commentError = message;
  }

 private:
  bool known(int64_t id) const { return id >= 1 && id <= std::ssize(shared_->bodies); }

  struct Shared {
    mutable std::mutex mu;
    std::vector<PostedComment> comments;
    std::vector<std::string> bodies;   // by id - 1: what each comment reads now
    std::vector<PostedComment> edits;  // issue holds the comment id
    std::set<int64_t> gone;
    std::string editError;
    std::vector<std::string> permissionAsks;
    std::map<std::string, std::string> permissions;
    std::string commentError;
  };
  std::string token_;
  std::shared_ptr<Shared> shared_;
};

// A slot's wake-up listener: /healthz names the slot, /wakeup accepts, until told otherwise.
class FakeSlot {
 public:
  explicit FakeSlot(std::string name) : name_(std::move(name)) {
    healthz(200, R"({"slot":")" + name_ + R"("})");
    wakeup(202, R"({"queued":false})");
  }
  void healthz(int status, std::string body) {
    server_.on("GET", "/healthz", FakeResponse(status, std::move(body)));
  }
  void wakeup(int status, std::string body = {}) {
    server_.on("POST", "/wakeup", FakeResponse(status, std::move(body), "text/plain"));
  }
  // The bodies POSTed to /wakeup, in order.
  std::vector<std::string> wakeups() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server_.requests()) {
      if (r.path == "/wakeup") out.push_back(r.body);
    }
    return out;
  }
  size_t healthChecks() const {
    size_t n = 0;
    for (const RecordedRequest& r : server_.requests()) n += r.path == "/healthz";
    return n;
  }
  SlotConfig config(std::string token = {}) const { return {name_, server_.url(), token}; }
  FakeServer& server() { return server_; }

 private:
  std::string name_;
  FakeServer server_;
};

// A URL where nothing listens: connections are refused at once.
inline std::string deadURL() {
  return "http://127.0.0.1:1";
}

class DispatcherTest : public ::testing::Test {
 protected:
  // A dispatcher over the given slots, the fake forge, the captured log and a fixed clock.
  std::unique_ptr<Dispatcher> make(std::vector<SlotConfig> slots, std::string stateFile = "",
                                   std::string matrixBotToken = "") {
    DispatcherOptions o;
    o.selfURL = "http://192.0.2.10:18081";
    o.matrixBotToken = std::move(matrixBotToken);
    o.slots = std::move(slots);
    o.commenter = forge;
    o.permissions = forge;
    o.commenterPermission = "none";
    o.stateFile = std::move(stateFile);
    o.sharedSecret = sharedSecret;
    o.statusComment = statusComment;
    o.forgeURL = "https://forge.example/";
    o.logger = &log.logger();
    o.now = [] { return gotext::Time{1700000000, 500000000, 3600}; };
    o.slotTimeout = std::chrono::seconds(5);
    return NewDispatcher(std::move(o));
  }

  static wakeupEvent comment(int64_t issue, std::string text, std::string repo = "o/r") {
    wakeupEvent ev;
    ev.Event = "issue_comment";
    ev.Repo = std::move(repo);
    ev.Issue = issue;
    ev.Title = "Issue " + std::to_string(issue);
    ev.User = "alice";
    ev.Comment = std::move(text);
    return ev;
  }

  std::string statePath() const { return (dir.path() / "state.json").string(); }
  std::string stateFileContent() const {
    auto text = files::readFile(statePath());
    return text ? *text : "<" + text.error().message() + ">";
  }

  // Serves d on a free loopback port until TearDown, which comes before the test's members,
  // d among them, go away.
  void serveOnLoopback(Dispatcher& d) {
    served_.emplace([&d](http::Server& s) { d.Router(s); });
  }
  std::string servedURL(std::string_view path) const { return served_->url(path); }
  void TearDown() override {
    if (served_) (void)served_->stop();
  }

  TempDir dir;
  CapturedLog log;
  std::string sharedSecret;    // for the dispatchers make() builds from now on
  bool statusComment = false;  // likewise
  std::shared_ptr<FakeForge> forge = std::make_shared<FakeForge>();

 private:
  std::optional<LoopbackServer> served_;
};

}  // namespace korvo::testing
