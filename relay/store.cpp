/*
 * Checks registrations, matches them to events and keeps them in indexed maps backed by a main
 * file and numbered logs. A change updates the maps under mu_, then appends one line to the
 * current log, and is taken back if that write fails. A background thread syncs the log and, once
 * enough changes have piled up, has compact() write a snapshot and delete the logs it covers.
 * load() goes the other way, main file first and then the logs by generation, and belongs before
 * the first change. Readers skip expired entries, which may stay in the maps until a later
 * cleanup. Where both locks are needed, compactMu_ comes before mu_.
 */
#include "relay/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/http_headers.h"
#include "platform/json.h"
#include "platform/url.h"

namespace korvo::relay {

namespace {

// Both limits count bytes, and the messages in validateRegistration() spell them out by hand, so
// change them together.
constexpr size_t kMaxBranch = 255;
constexpr size_t kMaxURL = 2048;

// Plain ASCII comparisons keep the answer independent of the locale. '/' is not in the set, which
// is what limits a repository to a single slash.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!nameChar(c)) return false;
  }
  return true;
}

// Adds d with the nanoseconds kept in 0..999,999,999. A part of 900,000,000 plus 0.2 s totals
// 1,100,000,000, which carries one second and leaves 100,000,000.
gotext::Time plus(const gotext::Time& t, std::chrono::nanoseconds d) {
  const int64_t total = static_cast<int64_t>(t.nanos) + d.count() % 1'000'000'000;
  int64_t secs = t.unixSeconds + d.count() / 1'000'000'000 + total / 1'000'000'000;
  int64_t nanos = total % 1'000'000'000;
  // Division truncates toward zero, so a negative d can leave a negative rest: 100,000,000 minus
  // 200,000,000 gives -100,000,000, which becomes 900,000,000 with one second borrowed.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  gotext::Time out = t;
  out.unixSeconds = secs;
  out.nanos = static_cast<int32_t>(nanos);
  return out;
}

}  // namespace

Result<agentRegistration> parseRegistration(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return failWrap("invalid JSON", v.error());
  agentRegistration reg;
  json::Reader r(*v);
  r.get("repo", reg.Repo).get("issue", reg.Issue).get("branch", reg.Branch).get("url", reg.URL);
  // The chained reads are checked once, here. Only the JSON is judged at this point; the rules for
  // the values are in validateRegistration().
  if (!r.status()) return failWrap("invalid JSON", r.status().error());
  return reg;
}

Status validateRegistration(const agentRegistration& reg) {
  // Splits at the first slash. In "a/b/c" the second part is "b/c", which validName() refuses for
  // its slash, and an empty owner or name is refused too.
  const size_t slash = reg.Repo.find('/');
  if (slash == std::string::npos || !validName(std::string_view(reg.Repo).substr(0, slash)) ||
      !validName(std::string_view(reg.Repo).substr(slash + 1))) {
    return fail("repo must be owner/name of letters, digits, '.', '_' and '-'");
  }
  if (reg.Issue < 0) return fail("issue must not be negative");
  if (reg.Branch.size() > kMaxBranch) return fail("branch is longer than 255 bytes");
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters. Refusing line feeds here also keeps recordKey() unambiguous.
  for (unsigned char c : reg.Branch) {
    if (c < 0x20 || c == 0x7f) return fail("branch contains a control character");
  }
  if (reg.URL.empty()) return fail("url is required");
  if (reg.URL.size() > kMaxURL) return fail("url is longer than 2 KiB");
  auto u = parseURL(reg.URL);
  if (!u) return fail(fmt::format("url: {}", u.error().message()));
  if (u->scheme != "http" && u->scheme != "https") return fail("url must be http or https");
  const size_t authority = reg.URL.find("://") + 3;
  const std::string_view hostPart = std::string_view(reg.URL).substr(
      authority, reg.URL.find_first_of("/?#", authority) - authority);
  // The raw text is searched as well, so that an '@' is refused even when the parsed user part is
  // empty.
  if (!u->userinfo.empty() || hostPart.find('@') != std::string_view::npos) {
    return fail("url must not carry a user");
  }
  if (u->hostname().empty()) return fail("url has no host");
  if (std::string port = u->port(); !port.empty()) {
    // The length test comes first because std::stoi throws on a number too large for int; five
    // digits always fit. "70000" passes the length test and fails the range.
    if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return fail("url has a bad port");
    }
  }
  return {};
}

// An issue and a branch are alternatives, not joint conditions: a record with issue 7 and branch
// "fix" matches an event that has either. The zero and empty tests keep an unset field from
// matching an event that lacks it too. match() applies the same rule through the indexes, so the
// two must change together.
bool registrationMatches(const agentRegistration& reg, const wakeupEvent& ev) {
  if (!http::equalsIgnoreCase(reg.Repo, ev.Repo)) return false;
  if (reg.Issue == 0 && reg.Branch.empty()) return true;
  return (reg.Issue != 0 && reg.Issue == ev.Issue) ||
         (!reg.Branch.empty() && reg.Branch == ev.Branch);
}

nlohmann::ordered_json toJSON(const storedRegistration& r) {
  nlohmann::ordered_json j;
  j["repo"] = r.record.Repo;
  if (r.record.Issue != 0) j["issue"] = r.record.Issue;
  if (!r.record.Branch.empty()) j["branch"] = r.record.Branch;
  j["url"] = r.record.URL;
  j["registered_at"] = gotext::formatRFC3339Nano(r.registeredAt);
  j["last_seen"] = gotext::formatRFC3339Nano(r.lastSeen);
  return j;
}

namespace {

// Lowers ASCII letters only, which covers every letter that validName() lets into a repository
// name.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The exact record, the repository in any case. No part holds a line feed: branches and
// URLs with control characters are refused.
std::string recordKey(const agentRegistration& r) {
  return fmt::format("{}\n{}\n{}\n{}", lower(r.Repo), r.Issue, r.Branch, r.URL);
}

// Turns a time into int64 nanoseconds for cheap comparison. That range runs from about 1677 to
// 2262; the 128-bit product cannot overflow, and times outside the range are clamped to its ends
// instead of wrapping round to the wrong side of now.
int64_t saturatedNanos(const gotext::Time& t) {
  const __int128 ns = static_cast<__int128>(t.unixSeconds) * 1'000'000'000 + t.nanos;
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

// One change as a line of the log.
std::string changeLine(std::string_view op, const storedRegistration& r) {
  nlohmann::ordered_json j;
  j["op"] = op;
  const nlohmann::ordered_json record = toJSON(r);
  for (const auto& [k, v] : record.items()) j[k] = v;
  return json::encode(j) + "\n";
}

// The store's logs in the order they were written: (generation, path).
Result<std::vector<std::pair<uint64_t, std::string>>> logsOf(const std::string& prefix) {
  std::vector<std::pair<uint64_t, std::string>> out;
  const std::filesystem::path p(prefix);
  std::filesystem::path dir = p.parent_path();
  // A bare file name has no parent path, so its logs are looked for in the working directory.
  if (dir.empty()) dir = ".";
  const std::string stem = p.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(Error::fromErrno("open", dir.string(), ec.value()));
  }
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // Only names made of the prefix and a whole decimal number count: with the prefix "s.log.",
    // "s.log.12" is generation 12, while "s.log.", "s.log.12.tmp" and a number too big for 64 bits
    // are skipped.
    if (!name.starts_with(stem) || name.size() == stem.size()) continue;
    std::string_view digits = std::string_view(name).substr(stem.size());
    uint64_t gen = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), gen);
    if (err != std::errc() || end != digits.data() + digits.size()) continue;
    out.emplace_back(gen, e.path().string());
  }
  // Sorts by number, so that generation 9 is replayed before 10; sorting by name would reverse
  // them.
  std::sort(out.begin(), out.end());
  return out;
}

Result<storedRegistration> readStored(const nlohmann::json& item) {
  storedRegistration r;
  json::Reader rd(item);
  rd.get("repo", r.record.Repo)
      .get("issue", r.record.Issue)
      .get("branch", r.record.Branch)
      .get("url", r.record.URL)
      .get("registered_at", r.registeredAt)
      .get("last_seen", r.lastSeen);
  if (!rd.status()) return fail(rd.status().error());
  // Stored records must meet the same rules as new ones, so one that breaks them makes load()
  // fail.
  if (auto s = validateRegistration(r.record); !s) return fail(s.error());
  return r;
}

}  // namespace

// logPrefix_ is built from options_, not from the moved-from parameter, so options_ must stay
// declared before it. The thread starts in the body, once all the members exist; a store held in
// memory only has no thread.
registrationStore::registrationStore(storeOptions options)
    : options_(std::move(options)),
      logPrefix_(options_.path.empty() ? "" : options_.path + ".log.") {
  if (!options_.path.empty()) writer_ = std::thread([this] { writer(); });
}

registrationStore::~registrationStore() {
  {
    // Setting the flag under mu_ keeps the writer from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join comes before the close because the writer may still be syncing this descriptor.
  if (writer_.joinable()) writer_.join();
  if (logFd_ >= 0) ::close(logFd_);
}

int64_t registrationStore::nowNanos() const {
  return saturatedNanos(options_.now());
}

int64_t registrationStore::expiresFor(const gotext::Time& lastSeen) const {
  return saturatedNanos(plus(lastSeen, options_.expiry));
}

// The full time for callers, without the clamping that expiresFor() applies for comparisons.
gotext::Time registrationStore::expiresAt(const storedRegistration& r) const {
  return plus(r.lastSeen, options_.expiry);
}

// Enters the record in all the maps. A seq of 0 takes the next number, which is never 0 as
// counting starts at 1; remove() passes the old number to put a record back in its former place.
uint64_t registrationStore::insert(storedRegistration r, uint64_t seq) {
  if (seq == 0) seq = nextSeq_++;
  const agentRegistration& rec = r.record;
  byKey_[recordKey(rec)] = seq;
  ++perURL_[rec.URL];
  repoIndex& ix = byRepo_[lower(rec.Repo)];
  if (rec.Issue == 0 && rec.Branch.empty()) ix.every.push_back(seq);
  // A record that names both an issue and a branch is listed under both, so match() can meet it
  // twice.
  if (rec.Issue != 0) ix.byIssue[rec.Issue].push_back(seq);
  if (!rec.Branch.empty()) ix.byBranch[rec.Branch].push_back(seq);
  // Worked out before r is moved into the map; rec refers to r and must not be used after that
  // move.
  const int64_t expires = expiresFor(r.lastSeen);
  records_.insert_or_assign(seq, entry{std::move(r), expires});
  return seq;
}

// Undoes insert() in each map and does nothing for an unknown number. Emptied lists and
// repositories are dropped, so the indexes do not grow with names no longer in use.
void registrationStore::erase(uint64_t seq) {
  auto it = records_.find(seq);
  if (it == records_.end()) return;
  const agentRegistration& rec = it->second.r.record;
  byKey_.erase(recordKey(rec));
  if (auto u = perURL_.find(rec.URL); u != perURL_.end() && --u->second == 0) perURL_.erase(u);
  const std::string repo = lower(rec.Repo);
  if (auto r = byRepo_.find(repo); r != byRepo_.end()) {
    repoIndex& ix = r->second;
    std::erase(ix.every, seq);
    if (auto i = ix.byIssue.find(rec.Issue); i != ix.byIssue.end()) {
      std::erase(i->second, seq);
      if (i->second.empty()) ix.byIssue.erase(i);
    }
    if (auto b = ix.byBranch.find(rec.Branch); b != ix.byBranch.end()) {
      std::erase(b->second, seq);
      if (b->second.empty()) ix.byBranch.erase(b);
    }
    if (ix.every.empty() && ix.byIssue.empty() && ix.byBranch.empty()) byRepo_.erase(r);
  }
  // Last, because rec refers into this entry.
  records_.erase(it);
}

// Replays one change without looking at expiry, which load() settles at the end. Removing an
// unknown record is no error: the main file may already reflect the removal if a crash came before
// the old logs were deleted.
void registrationStore::apply(std::string_view op, storedRegistration r) {
  auto known = byKey_.find(recordKey(r.record));
  if (op == "remove") {
    if (known != byKey_.end()) erase(known->second);
    return;
  }
  if (known != byKey_.end()) {
    // Updated in place, so the record keeps its sequence number and thus its position in list()
    // and match().
    entry& e = records_.at(known->second);
    e.r.registeredAt = r.registeredAt;
    e.r.lastSeen = r.lastSeen;
    e.expires = expiresFor(r.lastSeen);
    return;
  }
  insert(std::move(r));
}

Status registrationStore::load() {
  if (options_.path.empty()) return {};
  std::vector<storedRegistration> fromFile;
  if (auto text = files::readFile(options_.path); !text) {
    // Only a missing file counts as empty. Any other read error stops the load before the records
    // in memory are touched.
    if (text.error().sysErrno() != ENOENT) return fail(text.error());
  } else {
    auto bad = [&](const Error& e) {
      return fail(Error::wrap(fmt::format("reading {}", options_.path), e));
    };
    auto v = json::parseObject(*text);
    if (!v) return bad(v.error());
    nlohmann::json list;
    if (auto s = json::get(*v, "registrations", list); !s) return bad(s.error());
    if (!list.is_null() && !list.is_array()) {
      return bad(Error("\"registrations\" is not an array"));
    }
    for (const nlohmann::json& item : list.is_array() ? list : nlohmann::json::array()) {
      auto r = readStored(item);
      if (!r) return bad(r.error());
      fromFile.push_back(std::move(*r));
    }
  }
  auto logs = logsOf(logPrefix_);
  if (!logs) return fail(logs.error());

  std::unique_lock lock(mu_);
  records_.clear();
  byKey_.clear();
  perURL_.clear();
  byRepo_.clear();
  for (storedRegistration& r : fromFile) {
    // Of duplicates in the file the first is kept; a second insert would leave two entries behind
    // one key.
    if (byKey_.contains(recordKey(r.record))) continue;
    insert(std::move(r));
  }
  for (const auto& [gen, path] : *logs) {
    logGeneration_ = std::max(logGeneration_, gen);
    auto text = files::readFile(path);
    if (!text) return fail(text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // The last change may have been cut short by a crash: it was never acknowledged.
      if (nl == std::string_view::npos) break;
      auto bad = [&](const Error& e) { return fail(Error::wrap("reading " + path, e)); };
      auto change = json::parseObject(rest.substr(0, nl));
      if (!change) return bad(change.error());
      std::string op;
      if (auto s = json::get(*change, "op", op); !s) return bad(s.error());
      if (op != "put" && op != "remove") return bad(Error("unknown change " + gotext::quote(op)));
      auto r = readStored(*change);
      if (!r) return bad(r.error());
      apply(op, std::move(*r));
      rest.remove_prefix(nl + 1);
    }
  }
  // New changes go to a generation after any that was found: with logs 3 and 4 on disk the next is
  // 5. A log with a cut-off last line is therefore never appended to.
  ++logGeneration_;
  // What expired while the relay was down is not brought back.
  const int64_t now = nowNanos();
  // Collected first and erased afterwards, since erase() would invalidate the iterator of the
  // running loop.
  std::vector<uint64_t> gone;
  for (const auto& [seq, e] : records_) {
    if (e.expires <= now) gone.push_back(seq);
  }
  for (uint64_t seq : gone) erase(seq);
  // compact() takes compactMu_ and then mu_ itself, so calling it with mu_ held would deadlock.
  lock.unlock();
  if (!logs->empty()) return compact();
  return {};
}

Status registrationStore::append(std::string_view op, const storedRegistration& r) {
  if (options_.path.empty()) return {};
  const std::string line = changeLine(op, r);
  // The log is opened at the first change after a start or a rewrite, so a quiet store leaves no
  // empty log behind.
  if (logFd_ < 0) {
    const std::string dir = std::filesystem::path(options_.path).parent_path().string();
    if (!dir.empty()) {
      if (auto s = files::mkdirAll(dir, 0700); !s) {
        return failWrap("saving registrations", s.error());
      }
    }
    const std::string path = logPrefix_ + std::to_string(logGeneration_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return failWrap("saving registrations", Error::fromErrno("open", path, errno));
    }
    logFd_ = fd;
  }
  struct stat st {};
  // The size to return to if the write fails part way. With 200 bytes in the log and 60 of a
  // 90-byte line written, the file is cut back to 200; otherwise the next line would join the
  // fragment and load() would refuse the result.
  const off_t before = ::fstat(logFd_, &st) == 0 ? st.st_size : -1;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(logFd_, rest.data(), rest.size());
    // A write interrupted by a signal is repeated, and a short write goes on with what is left of
    // the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // No half line stays behind for the next change to follow.
      if (before >= 0) (void)::ftruncate(logFd_, before);
      return failWrap("saving registrations",
                      Error::fromErrno("write", logPrefix_ + std::to_string(logGeneration_), err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ++logged_;
  unsynced_ = true;
  wake_.notify_one();
  return {};
}

// reg must already satisfy validateRegistration(), which is not called here: a stored record that
// breaks its rules would make the next load() fail. The clock is read once, so one instant decides
// expiry, the limits and the new times.
Result<registrationStore::putResult> registrationStore::put(const agentRegistration& reg) {
  std::lock_guard lock(mu_);
  const gotext::Time now = options_.now();
  const int64_t nowNs = saturatedNanos(now);
  auto known = byKey_.find(recordKey(reg));
  // A live record is refreshed before the limits are looked at, so a full store still accepts
  // renewals. registeredAt stays as it was.
  if (known != byKey_.end() && records_.at(known->second).expires > nowNs) {
    entry& e = records_.at(known->second);
    const entry before = e;
    e.r.lastSeen = now;
    e.expires = expiresFor(now);
    if (auto s = append("put", e.r); !s) {
      e = before;
      return fail(s.error());
    }
    return putResult{putOutcome::refreshed, expiresAt(e.r)};
  }
  // An expired record is no record: it is registered anew.
  if (known != byKey_.end()) erase(known->second);
  // The map's size includes expired records, so they are cleared out before the store is called
  // full. That full scan is made only when a limit is reached.
  if (records_.size() >= options_.maxRecords) {
    expireLocked(nowNs);
    if (records_.size() >= options_.maxRecords) return putResult{putOutcome::storeFull, {}};
  }
  if (auto u = perURL_.find(reg.URL); u != perURL_.end() && u->second >= options_.maxPerURL) {
    expireLocked(nowNs);
    // Looked up again because expireLocked() may have erased the counter that u pointed to. With a
    // limit of 50, a URL with 50 live records gets no 51st.
    if (auto v = perURL_.find(reg.URL); v != perURL_.end() && v->second >= options_.maxPerURL) {
      return putResult{putOutcome::urlFull, {}};
    }
  }
  const uint64_t seq = insert({reg, now, now});
  if (auto s = append("put", records_.at(seq).r); !s) {
    erase(seq);
    return fail(s.error());
  }
  return putResult{putOutcome::inserted, expiresAt(records_.at(seq).r)};
}

Result<bool> registrationStore::remove(const agentRegistration& reg) {
  std::lock_guard lock(mu_);
  auto known = byKey_.find(recordKey(reg));
  if (known == byKey_.end()) return false;
  const uint64_t seq = known->second;
  // A copy, because erase() destroys the entry and both the log line and a possible rollback need
  // its contents.
  storedRegistration r = records_.at(seq).r;
  erase(seq);
  if (auto s = append("remove", r); !s) {
    insert(std::move(r), seq);
    return fail(s.error());
  }
  return true;
}

// Needs mu_ held. A record is expired from the very instant in expires, the exact opposite of the
// "expires > now" test used by the readers. Nothing is logged, as load() drops expired records by
// their times anyway.
size_t registrationStore::expireLocked(int64_t now) {
  std::vector<uint64_t> gone;
  for (const auto& [seq, e] : records_) {
    if (e.expires <= now) gone.push_back(seq);
  }
  for (uint64_t seq : gone) erase(seq);
  return gone.size();
}

Result<size_t> registrationStore::expire() {
  std::lock_guard lock(mu_);
  return expireLocked(nowNanos());
}

// Holds mu_ only to copy the live records and switch logs; encoding and disk writes happen outside
// it, so requests are not held up. The caller must hold neither lock.
Status registrationStore::compact() {
  if (options_.path.empty()) return {};
  std::lock_guard compacting(compactMu_);
  std::vector<storedRegistration> records;
  uint64_t covered = 0;
  {
    std::lock_guard lock(mu_);
    const int64_t now = nowNanos();
    records.reserve(records_.size());
    for (const auto& [seq, e] : records_) {
      if (e.expires > now) records.push_back(e.r);
    }
    // Changes from here on go to a new log, which the file written below may already hold
    // in part: replaying a change onto its own result changes nothing.
    covered = logGeneration_;
    // Closing here makes the next append() open the new generation. If 5 was current, covered is 5
    // and later changes go to log 6, which the cleanup below spares.
    if (logFd_ >= 0) {
      ::close(logFd_);
      logFd_ = -1;
    }
    ++logGeneration_;
    logged_ = 0;
    unsynced_ = false;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const storedRegistration& r : records) list.push_back(toJSON(r));
  nlohmann::ordered_json doc;
  doc["registrations"] = std::move(list);
  const std::string dir = std::filesystem::path(options_.path).parent_path().string();
  if (!dir.empty()) {
    if (auto s = files::mkdirAll(dir, 0700); !s) return failWrap("saving registrations", s.error());
  }
  // The old logs are deleted only after this succeeds. On failure they stay beside the previous
  // file, and a load replays them over it.
  if (auto s = files::writeFileAtomic(options_.path, json::encode(doc) + "\n"); !s) {
    return failWrap("saving registrations", s.error());
  }
  auto logs = logsOf(logPrefix_);
  if (!logs) return failWrap("saving registrations", logs.error());
  // Oldest first, so a crash part way leaves the newest logs, whose replay ends in the state the
  // file already holds. An old log left alone could bring back a record that a later one removed.
  for (const auto& [gen, path] : *logs) {
    if (gen <= covered) ::unlink(path.c_str());
  }
  return {};
}

Status registrationStore::flush() {
  return compact();
}

// Sleeps until there is something to sync, a rewrite is due or the store is closing. mu_ is held
// while waiting conditions are tested and released for all disk work.
void registrationStore::writer() {
  std::unique_lock lock(mu_);
  size_t compactAt = options_.compactAfter;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || unsynced_ || logged_ >= compactAt; });
    if (stopping_) return;
    if (logged_ >= compactAt) {
      lock.unlock();
      Status s = compact();
      lock.lock();
      // Tried again only after as many more changes, so a full disk is not written in a loop.
      compactAt = s ? options_.compactAfter : logged_ + options_.compactAfter;
      // report runs with mu_ held here, and with compactMu_ held after a failed sync, so it must
      // not call back into the store.
      if (!s && options_.report) options_.report(s.error());
      continue;
    }
    // mu_ is let go before compactMu_ is taken, to keep the lock order that compact() uses.
    lock.unlock();
    {
      // Keeps compact() from closing the descriptor during the sync, while put() and remove() can
      // go on appending since mu_ is free.
      std::lock_guard compacting(compactMu_);
      int fd = -1;
      {
        std::lock_guard again(mu_);
        fd = logFd_;
        // Cleared before the sync, not after, so that a change appended meanwhile sets it again
        // and gets a sync of its own. The descriptor is -1 if a rewrite closed the log in between.
        unsynced_ = false;
      }
      // Against a power cut; a crash of the process loses nothing already written.
      if (fd >= 0 && ::fdatasync(fd) != 0 && options_.report) {
        options_.report(Error::fromErrno("fdatasync", options_.path, errno));
      }
    }
    lock.lock();
  }
}

std::vector<storedRegistration> registrationStore::list() const {
  std::lock_guard lock(mu_);
  const int64_t now = nowNanos();
  std::vector<storedRegistration> out;
  for (const auto& [seq, e] : records_) {
    if (e.expires > now) out.push_back(e.r);
  }
  return out;
}

size_t registrationStore::size() const {
  std::lock_guard lock(mu_);
  return sizeLocked();
}

// Counts live records only, so it can be lower than records_.size(), which put() checks against
// the limit. Needs mu_ held.
size_t registrationStore::sizeLocked() const {
  const int64_t now = nowNanos();
  return static_cast<size_t>(std::count_if(
      records_.begin(), records_.end(), [&](const auto& kv) { return kv.second.expires > now; }));
}

std::vector<std::string> registrationStore::match(const wakeupEvent& ev) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto r = byRepo_.find(lower(ev.Repo));
  if (r == byRepo_.end()) return out;
  const repoIndex& ix = r->second;
  // Starts from a copy of the records that want every event, then adds those listed under the
  // event's issue and branch.
  std::vector<uint64_t> seqs = ix.every;
  if (ev.Issue != 0) {
    if (auto i = ix.byIssue.find(ev.Issue); i != ix.byIssue.end()) {
      seqs.insert(seqs.end(), i->second.begin(), i->second.end());
    }
  }
  if (!ev.Branch.empty()) {
    if (auto b = ix.byBranch.find(ev.Branch); b != ix.byBranch.end()) {
      seqs.insert(seqs.end(), b->second.begin(), b->second.end());
    }
  }
  // Sorting by sequence number merges the lists into registration order. Lists {4}, {2, 9} and {9}
  // give 2, 4, 9, 9, and the second 9 falls out below because its URL is already there.
  std::sort(seqs.begin(), seqs.end());
  const int64_t now = nowNanos();
  for (uint64_t seq : seqs) {
    const entry& e = records_.at(seq);
    if (e.expires <= now) continue;
    const std::string& url = e.r.record.URL;
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  }
  return out;
}

// Scans the records instead of asking perURL_, which also counts expired ones not yet erased.
bool registrationStore::hasURL(std::string_view url) const {
  std::lock_guard lock(mu_);
  const int64_t now = nowNanos();
  return std::any_of(records_.begin(), records_.end(), [&](const auto& kv) {
    return kv.second.r.record.URL == url && kv.second.expires > now;
  });
}

std::vector<std::string> registrationStore::urls() const {
  std::lock_guard lock(mu_);
  const int64_t now = nowNanos();
  std::vector<std::string> out;
  // The keys are views into the records, valid because mu_ is held until the function returns.
  std::unordered_map<std::string_view, bool> seen;
  for (const auto& [seq, e] : records_) {
    if (e.expires <= now) continue;
    if (seen.emplace(e.r.record.URL, true).second) out.push_back(e.r.record.URL);
  }
  return out;
}

}  // namespace korvo::relay
