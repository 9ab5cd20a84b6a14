/*
 * Exercises the registration store from the check of its input to its files on disk. Registrations
 * are parsed and validated, matched against wakeup events, refreshed, expired, capped and removed,
 * then read back by further stores opened on the same path. A clock moved by hand and passed in as
 * `now` makes lifetimes exact to the second. No test shares a store with another, and those that
 * touch the disk work in a temporary directory of their own.
 */
#include "relay/store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/labels.h"
#include "tests/temp_dir.h"

namespace korvo::relay {
namespace {

using namespace std::chrono_literals;

// A wall clock that moves only when told.
struct fakeClock {
  // 2023-11-14T22:13:20Z, the base of the expected times below.
  gotext::Time t = gotext::fromUnix(1'700'000'000, 0);
  // Moves by whole seconds only: duration_cast truncates, so 1500ms advances the clock by 1 second
  // and 500ms not at all.
  void advance(std::chrono::nanoseconds d) {
    t.unixSeconds += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
  // The function keeps a pointer to this clock, so stores already built see later advances. The
  // clock must outlive them, which is why tests declare it first.
  std::function<gotext::Time()> fn() {
    return [this] { return t; };
  }
};

agentRegistration reg(std::string repo, int64_t issue, std::string branch, std::string url) {
  return {std::move(repo), issue, std::move(branch), std::move(url)};
}

// Each row pairs a body with its exact error text, and an empty text means the body is accepted.
// The long rows lie past their limits: a branch of 256 bytes against 255, and a url of 9 + 2048 =
// 2057 bytes against 2048.
TEST(RelayStore, RecordsAreReadAndValidated) {
  struct Case {
    std::string body, wantErr;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"repo":"o/r","url":"http://127.0.0.1:1/wakeup"})", ""},
           {R"({"repo":"Org.x/re_po-1","issue":7,"branch":"feat/x","url":"https://h:443/p?q#f"})",
            ""},
           {R"({"repo":"o/r","url":"http://h/w","extra":1})", ""},
           {"not json", "invalid JSON: invalid character 'o' in literal null (expecting 'u')"},
           {R"({"repo":"o/r","issue":"7","url":"http://h/w"})",
            R"(invalid JSON: json: cannot unmarshal string into field "issue" of type int64)"},
           {R"({"url":"http://h/w"})",
            "repo must be owner/name of letters, digits, '.', '_' and '-'"},
           {R"({"repo":"o/r/x","url":"http://h/w"})",
            "repo must be owner/name of letters, digits, '.', '_' and '-'"},
           {R"({"repo":"o /r","url":"http://h/w"})",
            "repo must be owner/name of letters, digits, '.', '_' and '-'"},
           {R"({"repo":"/r","url":"http://h/w"})",
            "repo must be owner/name of letters, digits, '.', '_' and '-'"},
           {R"({"repo":"o/r","issue":-1,"url":"http://h/w"})", "issue must not be negative"},
           {R"({"repo":"o/r","branch":")" + std::string(256, 'b') + R"(","url":"http://h/w"})",
            "branch is longer than 255 bytes"},
           {R"({"repo":"o/r","branch":"a\u0007b","url":"http://h/w"})",
            "branch contains a control character"},
           {R"({"repo":"o/r"})", "url is required"},
           {R"({"repo":"o/r","url":"/wakeup"})", "url must be http or https"},
           {R"({"repo":"o/r","url":"ftp://h/w"})", "url must be http or https"},
           {R"({"repo":"o/r","url":"http://user:pw@h/w"})", "url must not carry a user"},
           {R"({"repo":"o/r","url":"http://@h/w"})", "url must not carry a user"},
           {R"({"repo":"o/r","url":"http:///w"})", "url has no host"},
           {R"({"repo":"o/r","url":"http://h:70000/w"})", "url has a bad port"},
           {R"({"repo":"o/r","url":"http://h/)" + std::string(2048, 'p') + R"("})",
            "url is longer than 2 KiB"},
       }) {
    // Cut to 80 bytes because the row with the long url would otherwise flood the trace with over
    // 2000.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = parseRegistration(c.body);
    // A parse error and a validation error end up in the same Status, so a row need not say which
    // step refuses it.
    Status s = r ? validateRegistration(*r) : Status(std::unexpected(r.error()));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      // Must stop the test here, since error() may be read only when the status holds no value.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.wantErr);
    }
  }
}

TEST(RelayStore, Matching) {
  // The three events carry an issue only, a branch only, and both. This one also spells the
  // repository in mixed case, so case is ignored on the event's side as well as the
  // registration's.
  wakeupEvent comment{.Event = "issue_comment", .Repo = "Owner/Repo", .Issue = 42};
  wakeupEvent ci{.Event = "action_run", .Repo = "owner/repo", .Branch = "feature"};
  wakeupEvent pr{.Event = "pull_request_closed", .Repo = "owner/repo", .Issue = 7, .Branch = "fix"};
  struct Case {
    agentRegistration r;
    bool comment, ci, pr;
  };
  for (const Case& c : std::vector<Case>{
           {reg("owner/repo", 0, "", "u"), true, true, true},  // every event of the repository
           {reg("OWNER/REPO", 0, "", "u"), true, true, true},  // any case
           {reg("owner/other", 0, "", "u"), false, false, false},
           {reg("owner/repo", 42, "", "u"), true, false, false},
           {reg("owner/repo", 7, "", "u"), false, false, true},
           {reg("owner/repo", 0, "feature", "u"), false, true, false},
           {reg("owner/repo", 0, "Feature", "u"), false, false, false},  // branches are exact
           {reg("owner/repo", 42, "feature", "u"), true, true, false},   // either
           {reg("owner/repo", 9, "fix", "u"), false, false, true},
       }) {
    // Rows have no name, so the encoded registration identifies the one that failed.
    SCOPED_TRACE(encodeRegistration(c.r));
    EXPECT_EQ(registrationMatches(c.r, comment), c.comment);
    EXPECT_EQ(registrationMatches(c.r, ci), c.ci);
    EXPECT_EQ(registrationMatches(c.r, pr), c.pr);
  }

  // One delivery per URL, however many of its records match.
  registrationStore store({});
  ASSERT_TRUE(store.put(reg("owner/repo", 0, "", "http://a/w")).has_value());
  ASSERT_TRUE(store.put(reg("owner/repo", 42, "", "http://b/w")).has_value());
  ASSERT_TRUE(store.put(reg("owner/repo", 42, "", "http://a/w")).has_value());
  ASSERT_TRUE(store.put(reg("owner/repo", 0, "feature", "http://c/w")).has_value());
  // The comment matches the first three records, whose URLs are a, b and a; the second a is
  // dropped.
  EXPECT_EQ(store.match(comment), (std::vector<std::string>{"http://a/w", "http://b/w"}));
  // A run without an issue matches only the first and the last record.
  EXPECT_EQ(store.match(ci), (std::vector<std::string>{"http://a/w", "http://c/w"}));
  EXPECT_EQ(store.match(wakeupEvent{.Event = "issue_comment", .Repo = "x/y", .Issue = 42}),
            std::vector<std::string>{});
}

// The record is put at hour 0 and refreshed at hour 24, so it lives until hour 49. The checks step
// up to that bound, across it, and then try removals that miss by one field.
TEST(RelayStore, RefreshExpiryAndExactRemoval) {
  fakeClock clock;
  registrationStore store({.now = clock.fn()});
  const auto a = reg("owner/repo", 3, "", "http://h/a");
  auto first = store.put(a);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->outcome, registrationStore::putOutcome::inserted);
  // 25 hours after the clock's start.
  EXPECT_EQ(gotext::formatRFC3339Nano(gotext::toUTC(first->expiresAt)), "2023-11-15T23:13:20Z");

  clock.advance(24h);
  auto again = store.put(reg("OWNER/Repo", 3, "", "http://h/a"));  // the same record
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome, registrationStore::putOutcome::refreshed);
  ASSERT_EQ(store.list().size(), 1u);
  // A refresh keeps the spelling and the registration time of the first put; only lastSeen moves,
  // and the expiry with it.
  EXPECT_EQ(store.list()[0].record.Repo, "owner/repo");
  EXPECT_EQ(store.list()[0].registeredAt.unixSeconds, 1'700'000'000);
  EXPECT_EQ(store.list()[0].lastSeen.unixSeconds, 1'700'000'000 + 24 * 3600);

  // 25 hours after the refresh, not after the first registration.
  clock.advance(24h);
  // Hour 48 is past the first expiry at hour 25, so only the refresh keeps the record alive.
  EXPECT_EQ(store.list().size(), 1u);
  // Now 24:59:59 after the refresh, the last second in which the record still counts.
  clock.advance(1h - 1s);
  EXPECT_EQ(
      store.match(wakeupEvent{.Event = "issue_comment", .Repo = "owner/repo", .Issue = 3}).size(),
      1u);
  // At exactly 25 hours the record is gone: the bound itself is outside the lifetime.
  clock.advance(1s);
  EXPECT_EQ(store.list().size(), 0u);
  EXPECT_TRUE(
      store.match(wakeupEvent{.Event = "issue_comment", .Repo = "owner/repo", .Issue = 3}).empty());
  // list and match only hid the expired record; expire is what drops it, and it returns how many
  // it dropped.
  EXPECT_EQ(*store.expire(), 1u);

  ASSERT_TRUE(store.put(a).has_value());
  // Another issue, an added branch and a trailing slash each name a different record. Finding
  // nothing to remove is a successful false, not an error.
  EXPECT_FALSE(*store.remove(reg("owner/repo", 4, "", "http://h/a")));
  EXPECT_FALSE(*store.remove(reg("owner/repo", 3, "main", "http://h/a")));
  EXPECT_FALSE(*store.remove(reg("owner/repo", 3, "", "http://h/a/")));
  EXPECT_TRUE(*store.remove(reg("Owner/Repo", 3, "", "http://h/a")));
  EXPECT_FALSE(*store.remove(a));
  EXPECT_EQ(store.size(), 0u);
}

// Two limits apply: 50 records for one URL and 1000 in the whole store. Reaching either is an
// outcome of a successful put, not an error.
TEST(RelayStore, Caps) {
  registrationStore store({});
  for (int i = 1; i <= 50; ++i) {
    // The issue is part of a record's identity, so issues 1 to 50 make 50 records for one URL.
    ASSERT_EQ(store.put(reg("o/r", i, "", "http://h/same"))->outcome,
              registrationStore::putOutcome::inserted);
  }
  EXPECT_EQ(store.put(reg("o/r", 51, "", "http://h/same"))->outcome,
            registrationStore::putOutcome::urlFull);
  // A refresh of a known record is no new record.
  EXPECT_EQ(store.put(reg("o/r", 50, "", "http://h/same"))->outcome,
            registrationStore::putOutcome::refreshed);
  // Adds 950 records to the 50 above, for 1000 in total. Each has its own URL, so only the limit
  // of the whole store can be reached.
  for (int i = 50; i < 1000; ++i) {
    ASSERT_EQ(store.put(reg("o/r", 0, "", "http://h/" + std::to_string(i)))->outcome,
              registrationStore::putOutcome::inserted);
  }
  EXPECT_EQ(store.size(), 1000u);
  EXPECT_EQ(store.put(reg("o/r", 0, "", "http://h/new"))->outcome,
            registrationStore::putOutcome::storeFull);
  // Frees one place, that of the loop's last URL, and the put refused just before now succeeds.
  ASSERT_TRUE(*store.remove(reg("o/r", 0, "", "http://h/999")));
  EXPECT_EQ(store.put(reg("o/r", 0, "", "http://h/new"))->outcome,
            registrationStore::putOutcome::inserted);
}

// What was acknowledged comes back after a restart, with or without a clean end: the log
// holds every change until the whole file is written.
KORVO_LABEL_TEST(concurrency, RelayStore, FileAndLogKeepEveryRecordAcrossARestart);
TEST(RelayStore, FileAndLogKeepEveryRecordAcrossARestart) {
  TempDir dir;
  fakeClock clock;
  // Nothing in the test creates this directory; the store has to make it when it first saves.
  const std::filesystem::path state = dir.path() / "state";
  const std::string path = (state / "registrations.json").string();
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(state)) {
      // Mode 0600 exactly: files of the store are readable and writable by the owner alone.
      EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << e.path();
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    // Five changes follow, more than compactAfter, so a fold may start while later changes still
    // arrive.
    registrationStore store({.path = path, .now = clock.fn(), .compactAfter = 3});
    ASSERT_TRUE(store.load().has_value());  // no file yet
    ASSERT_TRUE(store.put(reg("o/r", 0, "", "http://h/a")).has_value());
    // Put and later removed, so that a reload has to replay a removal and not just puts.
    ASSERT_TRUE(store.put(reg("o/r", 1, "", "http://h/gone")).has_value());
    clock.advance(10s);
    ASSERT_TRUE(store.put(reg("o/r", 5, "b<&>", "http://h/b")).has_value());
    ASSERT_TRUE(*store.remove(reg("o/r", 1, "", "http://h/gone")));
    clock.advance(5s);
    ASSERT_TRUE(store.put(reg("O/R", 0, "", "http://h/a")).has_value());  // a refresh
    // Ended without a flush, as by a crash, while the writer may be folding the log in.
  }
  clock.advance(1h);
  registrationStore again({.path = path, .now = clock.fn()});
  ASSERT_TRUE(again.load().has_value());
  auto list = again.list();
  ASSERT_EQ(list.size(), 2u);
  // Still spelled as in the first put, although the refresh wrote O/R.
  EXPECT_EQ(encodeRegistration(list[0].record), R"({"repo":"o/r","url":"http://h/a"})");
  EXPECT_EQ(list[0].registeredAt.unixSeconds, 1'700'000'000);
  // 10s + 5s after the start, the moment of the refresh; loading an hour later does not count as
  // being seen.
  EXPECT_EQ(list[0].lastSeen.unixSeconds, 1'700'000'015);
  EXPECT_EQ(encodeRegistration(list[1].record),
            R"({"repo":"o/r","issue":5,"branch":"b\u003c\u0026\u003e","url":"http://h/b"})");
  EXPECT_EQ(list[1].lastSeen.unixSeconds, 1'700'000'010);
  // Reading the log folded it into the file.
  EXPECT_EQ(files(), std::vector<std::string>{"registrations.json"});

  // Records whose time ran out while the relay was down are not brought back.
  clock.advance(25h - 1h - 3s);
  registrationStore later({.path = path, .now = clock.fn()});
  ASSERT_TRUE(later.load().has_value());
  ASSERT_EQ(later.list().size(), 1u);
  EXPECT_EQ(later.list()[0].record.URL, "http://h/a");
  ASSERT_TRUE(later.put(reg("o/r", 0, "x", "http://h/c")).has_value());
  ASSERT_TRUE(later.flush().has_value());
  EXPECT_EQ(files(), std::vector<std::string>{"registrations.json"});
}

TEST(RelayStore, BadFilesAndFailedSaves) {
  TempDir dir;
  const std::string path = (dir.path() / "registrations.json").string();
  // In turn: broken JSON, a member of the wrong type, and sound JSON whose record fails validation
  // because its repo has no owner.
  for (std::string content : {"{", R"({"registrations":{}})",
                              R"({"registrations":[{"repo":"bad","url":"http://h/"}]})"}) {
    SCOPED_TRACE(content);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // load reads it.
    std::ofstream(path) << content;
    registrationStore store({.path = path});
    auto s = store.load();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("reading " + path + ": ")) << s.error().message();
  }

  // A change cut short by a crash was never acknowledged and is passed over; a log that
  // does not read as changes is an error like the file.
  const std::string good =
      R"({"op":"put","repo":"o/r","url":"http://h/a",)"
      R"("registered_at":"2023-11-14T22:13:20Z","last_seen":"2099-01-01T00:00:00Z"})";
  // The loop left a broken file here, which would fail the load before the log could be judged.
  std::filesystem::remove(path);
  // The second line stops after 30 bytes, right behind "url", with no newline. last_seen lies in
  // 2099 because this store gets no fake clock.
  std::ofstream(path + ".log.7") << good << "\n" << good.substr(0, 30);
  {
    registrationStore store({.path = path});
    ASSERT_TRUE(store.load().has_value());
    EXPECT_EQ(store.size(), 1u);
  }
  // Each line ends in a newline, so none can pass for a change cut short: one has no op, one is
  // not JSON, one has an unknown op.
  for (std::string content : {"{}\n", "not json\n",
                              R"({"op":"drop","repo":"o/r","url":"http://h/a"})"
                              "\n"}) {
    SCOPED_TRACE(content);
    std::filesystem::remove(path);
    std::ofstream(path + ".log.8") << content;
    registrationStore store({.path = path});
    auto s = store.load();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("reading " + path + ".log.8: "))
        << s.error().message();
  }

  // The directory cannot be made: the change is undone and is the error.
  std::ofstream(dir.path() / "file") << "x";
  // The parent of this path is a regular file, so mkdir fails. Building the store does not report
  // that; the first put does.
  registrationStore store({.path = (dir.path() / "file" / "registrations.json").string()});
  auto put = store.put(reg("o/r", 0, "", "http://h/a"));
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().message().starts_with("saving registrations: mkdir "))
      << put.error().message();
  // The record must leave memory too, or the store would serve one that it reported as not saved.
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace korvo::relay
