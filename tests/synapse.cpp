/*
 * Talks to a Matrix homeserver over its client-server API on behalf of tests. fromEnvironment()
 * describes the server from environment variables, and login() turns a local name into an account
 * whose token the room and message methods then send. Each of those requests passes through
 * call(), which reduces transport errors and unexpected statuses to one failed Result; restart()
 * runs a script instead. The fixture's SetUp() has to find a server before account() may be used,
 * because account() dereferences hs_ unchecked.
 */
#include "tests/synapse.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/process.h"

namespace korvo::testing {

namespace {

// A variable that is set but empty counts as unset and yields the fallback.
std::string envOr(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

const TestHomeserver* TestHomeserver::fromEnvironment() {
  // The environment is read once per process, on the first call, and a null result is kept as
  // well. The static owns the object, so callers must not delete the pointer.
  static const std::unique_ptr<TestHomeserver> hs = []() -> std::unique_ptr<TestHomeserver> {
    std::string url = envOr("KORVO_TEST_SYNAPSE_URL");
    if (url.empty()) return nullptr;
    auto h = std::make_unique<TestHomeserver>();
    h->url = url;
    h->serverName = envOr("KORVO_TEST_SYNAPSE_SERVER_NAME", "korvo.test");
    h->password = envOr("KORVO_TEST_SYNAPSE_PASSWORD");
    std::string dir = envOr("KORVO_TEST_SYNAPSE_DIR");
    // Keeps the parent of the given directory: /tmp/b/synapse gives /tmp/b. A trailing slash would
    // change that, since the parent of /tmp/b/synapse/ is /tmp/b/synapse.
    if (!dir.empty()) h->buildDir = std::filesystem::path(dir).parent_path().string();
    return h;
  }();
  return hs.get();
}

Result<nlohmann::json> TestHomeserver::call(const std::string& method, const std::string& path,
                                            const std::string& token,
                                            const nlohmann::json& body) const {
  // The path is appended to the URL as it is, so callers escape room IDs themselves. An empty
  // token sends no Authorization header, as login() needs, and a null body sends neither body nor
  // content type, as isJoined() needs for its GET. Any status but 200 is a failure, even another
  // 2xx, and its message carries the server's answer.
  http::Request req{method, url + path, {}, std::nullopt};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.is_null()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::encode(body);
  }
  auto resp = http::Client(std::chrono::seconds(30)).send(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(fmt::format("{} {}: HTTP {}: {}", method, path, resp->status, resp->body));
  }
  return json::parse(resp->body);
}

Result<MatrixAccount> TestHomeserver::login(const std::string& localpart) const {
  // One password serves every account. The full user ID is taken from the answer rather than put
  // together from localpart and serverName.
  nlohmann::json body = {{"type", "m.login.password"},
                         {"identifier", {{"type", "m.id.user"}, {"user", localpart}}},
                         {"password", password}};
  auto r = call("POST", "/_matrix/client/v3/login", "", body);
  if (!r) return fail(r.error());
  MatrixAccount a;
  if (auto s = json::Reader(*r).get("user_id", a.mxid).get("access_token", a.token).status(); !s)
    return fail(s.error());
  return a;
}

Result<std::string> TestHomeserver::createRoom(const MatrixAccount& owner,
                                               const nlohmann::json& options) const {
  // Null options become {}, because call() would otherwise post without a body.
  auto r = call("POST", "/_matrix/client/v3/createRoom", owner.token,
                options.is_null() ? nlohmann::json::object() : options);
  if (!r) return fail(r.error());
  std::string roomID;
  if (auto s = json::get(*r, "room_id", roomID); !s) return fail(s.error());
  return roomID;
}

Status TestHomeserver::invite(const MatrixAccount& by, const std::string& roomID,
                              const std::string& mxid) const {
  auto r = call("POST", "/_matrix/client/v3/rooms/" + http::pathEscape(roomID) + "/invite",
                by.token, {{"user_id", mxid}});
  if (!r) return fail(r.error());
  return {};
}

Status TestHomeserver::join(const MatrixAccount& who, const std::string& roomID) const {
  auto r = call("POST", "/_matrix/client/v3/join/" + http::pathEscape(roomID), who.token,
                nlohmann::json::object());
  if (!r) return fail(r.error());
  return {};
}

Result<bool> TestHomeserver::isJoined(const MatrixAccount& who, const std::string& roomID,
                                      const std::string& mxid) const {
  auto r = call("GET", "/_matrix/client/v3/rooms/" + http::pathEscape(roomID) + "/joined_members",
                who.token, nullptr);
  if (!r) return fail(r.error());
  // The members come as an object keyed by user ID. An answer without that object means false,
  // while a failed request stays an error, so the two can be told apart.
  auto joined = r->find("joined");
  return joined != r->end() && joined->is_object() && joined->contains(mxid);
}

bool TestHomeserver::waitForJoin(const MatrixAccount& who, const std::string& roomID,
                                 const std::string& mxid) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A failed request counts as not joined yet and is retried. The deadline is checked only between
  // requests, so a slow last one can stretch the wait beyond 20 seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto j = isJoined(who, roomID, mxid); j && *j) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Result<std::string> TestHomeserver::send(const MatrixAccount& from, const std::string& roomID,
                                         const std::string& body,
                                         const std::string& msgtype) const {
  // Matrix treats a repeated transaction ID from the same session as a retry and sends no second
  // message. The counter keeps IDs apart within a process and the process ID between processes:
  // 4242 sends test-4242-0, then test-4242-1.
  static std::atomic<int> txn{0};
  auto r = call("PUT",
                fmt::format("/_matrix/client/v3/rooms/{}/send/m.room.message/test-{}-{}",
                            http::pathEscape(roomID), ::getpid(), txn++),
                from.token, {{"msgtype", msgtype}, {"body", body}});
  if (!r) return fail(r.error());
  std::string eventID;
  if (auto s = json::get(*r, "event_id", eventID); !s) return fail(s.error());
  return eventID;
}

Status TestHomeserver::restart() const {
  proc::SystemRunner runner;
  proc::Spec spec;
  // buildDir is filled only when KORVO_TEST_SYNAPSE_DIR was set, so a restart depends on that
  // variable.
  spec.argv = {std::string(KORVO_SOURCE_DIR) + "/scripts/synapse", "restart", buildDir};
  auto out = proc::runChecked(runner, spec);
  if (!out) return fail(out.error());
  return {};
}

void SynapseTest::SetUp() {
  hs_ = TestHomeserver::fromEnvironment();
  if (hs_) return;
  // A missing server normally skips the test, but fails it when KORVO_TEST_SYNAPSE_REQUIRED is
  // set, so such a run can't pass by skipping. Either way the test body doesn't run.
  if (!envOr("KORVO_TEST_SYNAPSE_REQUIRED").empty()) {
    FAIL() << "no Matrix homeserver: KORVO_TEST_SYNAPSE_URL is not set (scripts/synapse start "
              "failed?)";
  }
  GTEST_SKIP() << "no Matrix homeserver; run scripts/test, or eval \"$(scripts/synapse start)\"";
}

MatrixAccount SynapseTest::account(const std::string& localpart) const {
  auto a = hs_->login(localpart);
  // EXPECT rather than ASSERT, which can't be used in a function that returns a value. After a
  // failed login the test goes on with an empty account, whose calls carry no token.
  EXPECT_TRUE(a) << "login " << localpart << ": " << a.error().message();
  return a ? *a : MatrixAccount{};
}

}  // namespace korvo::testing
