/*
 * Keeps the registrations in memory, mirrors them to a JSON file and answers which URLs an event
 * should go to. Input passes through parseRegistration and validateRegistration before it is
 * stored, and load() applies the same rules to the file. Changes take saveMu_ for their whole
 * length and mu_ only around the list, so lookups do not wait for the disk. The order is always
 * saveMu_ before mu_. Reads skip expired records themselves and so do not depend on expire()
 * having run.
 */
#include "relay/store.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/http_headers.h"
#include "platform/json.h"
#include "platform/url.h"

namespace korvo::relay {

namespace {

constexpr size_t kMaxBranch = 255;
constexpr size_t kMaxURL = 2048;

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

// This is a record's identity, used for refreshing, removing and dropping duplicates. Only the
// repository ignores case; branch and URL must agree exactly.
bool sameRecord(const agentRegistration& a, const agentRegistration& b) {
  return a.Issue == b.Issue && a.Branch == b.Branch && a.URL == b.URL &&
         http::equalsIgnoreCase(a.Repo, b.Repo);
}

gotext::Time plus(const gotext::Time& t, std::chrono::nanoseconds d) {
  // Adds the fractions apart from the whole seconds so that neither overflows into the other: .6 s
  // plus 1.5 s gives a total of 1.1 billion nanoseconds, hence 1 + 1 seconds and .1 s.
  const int64_t total = static_cast<int64_t>(t.nanos) + d.count() % 1'000'000'000;
  int64_t secs = t.unixSeconds + d.count() / 1'000'000'000 + total / 1'000'000'000;
  int64_t nanos = total % 1'000'000'000;
  // Division truncates toward zero, so a negative duration can leave a negative remainder: 0 minus
  // .5 s becomes second -1 and .5 s.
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

// Checks only that the body is JSON with fields of the right types; the values are left to
// validateRegistration.
Result<agentRegistration> parseRegistration(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return failWrap("invalid JSON", v.error());
  agentRegistration reg;
  json::Reader r(*v);
  r.get("repo", reg.Repo).get("issue", reg.Issue).get("branch", reg.Branch).get("url", reg.URL);
  if (!r.status()) return failWrap("invalid JSON", r.status().error());
  return reg;
}

Status validateRegistration(const agentRegistration& reg) {
  // Splits at the first slash. A second one ends up in the name part, where it is not an allowed
  // character, so "a/b/c" is refused.
  const size_t slash = reg.Repo.find('/');
  if (slash == std::string::npos || !validName(std::string_view(reg.Repo).substr(0, slash)) ||
      !validName(std::string_view(reg.Repo).substr(slash + 1))) {
    return fail("repo must be owner/name of letters, digits, '.', '_' and '-'");
  }
  if (reg.Issue < 0) return fail("issue must not be negative");
  if (reg.Branch.size() > kMaxBranch) return fail("branch is longer than 255 bytes");
  // Unsigned, so that the bytes of UTF-8 text from 0x80 up do not look negative and fail the first
  // test.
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
  if (!u->userinfo.empty() || hostPart.find('@') != std::string_view::npos) {
    return fail("url must not carry a user");
  }
  if (u->hostname().empty()) return fail("url has no host");
  if (std::string port = u->port(); !port.empty()) {
    // The length test comes first and keeps stoi within range.
    if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return fail("url has a bad port");
    }
  }
  return {};
}

bool registrationMatches(const agentRegistration& reg, const wakeupEvent& ev) {
  if (!http::equalsIgnoreCase(reg.Repo, ev.Repo)) return false;
  // Neither issue nor branch means the whole repository.
  if (reg.Issue == 0 && reg.Branch.empty()) return true;
  // Either one is enough: a record for issue 7 and branch main also takes an event for issue 7 on
  // another branch. The guards stop an unset field from matching an event that lacks it too.
  return (reg.Issue != 0 && reg.Issue == ev.Issue) ||
         (!reg.Branch.empty() && reg.Branch == ev.Branch);
}

nlohmann::ordered_json toJSON(const storedRegistration& r) {
  nlohmann::ordered_json j;
  j["repo"] = r.record.Repo;
  // Unset fields are left out, in the file as in any other output.
  if (r.record.Issue != 0) j["issue"] = r.record.Issue;
  if (!r.record.Branch.empty()) j["branch"] = r.record.Branch;
  j["url"] = r.record.URL;
  j["registered_at"] = gotext::formatRFC3339Nano(r.registeredAt);
  j["last_seen"] = gotext::formatRFC3339Nano(r.lastSeen);
  return j;
}

registrationStore::registrationStore(storeOptions options) : options_(std::move(options)) {}

bool registrationStore::alive(const storedRegistration& r, const gotext::Time& now) const {
  // Strictly before, so a record is expired at the very instant expiresAt() names.
  return gotext::before(now, plus(r.lastSeen, options_.expiry));
}

gotext::Time registrationStore::expiresAt(const storedRegistration& r) const {
  return plus(r.lastSeen, options_.expiry);
}

Status registrationStore::load() {
  if (options_.path.empty()) return {};
  auto text = files::readFile(options_.path);
  if (!text) {
    // A missing file is normal on a first start and means an empty store; other read errors are
    // reported.
    if (text.error().sysErrno() == ENOENT) return {};
    return fail(text.error());
  }
  auto bad = [&](const Error& e) {
    return fail(Error::wrap(fmt::format("reading {}", options_.path), e));
  };
  auto v = json::parseObject(*text);
  if (!v) return bad(v.error());
  nlohmann::json list;
  if (auto s = json::get(*v, "registrations", list); !s) return bad(s.error());
  // A null list counts as empty.
  if (!list.is_null() && !list.is_array()) {
    return bad(Error("\"registrations\" is not an array"));
  }
  std::vector<storedRegistration> loaded;
  const gotext::Time now = options_.now();
  for (const nlohmann::json& item : list.is_array() ? list : nlohmann::json::array()) {
    storedRegistration r;
    json::Reader rd(item);
    rd.get("repo", r.record.Repo)
        .get("issue", r.record.Issue)
        .get("branch", r.record.Branch)
        .get("url", r.record.URL)
        .get("registered_at", r.registeredAt)
        .get("last_seen", r.lastSeen);
    if (!rd.status()) return bad(rd.status().error());
    // One bad record fails the whole load. The list is built aside, so the records in memory are
    // then unchanged.
    if (auto s = validateRegistration(r.record); !s) return bad(s.error());
    if (!alive(r, now)) continue;
    bool known = false;
    // Of duplicates in the file, the first is kept.
    for (const storedRegistration& o : loaded) known = known || sameRecord(o.record, r.record);
    if (!known) loaded.push_back(std::move(r));
  }
  std::lock_guard lock(mu_);
  records_ = std::move(loaded);
  return {};
}

std::string registrationStore::encode(const std::vector<storedRegistration>& records) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const storedRegistration& r : records) list.push_back(toJSON(r));
  nlohmann::ordered_json doc;
  doc["registrations"] = std::move(list);
  return json::encode(doc) + "\n";
}

// Callers hold saveMu_ but not mu_, and pass a copy of the list. With no path the store lives in
// memory only and this succeeds.
Status registrationStore::save(const std::vector<storedRegistration>& records) {
  if (options_.path.empty()) return {};
  const std::string dir = std::filesystem::path(options_.path).parent_path().string();
  if (!dir.empty()) {
    if (auto s = files::mkdirAll(dir, 0700); !s) return failWrap("saving registrations", s.error());
  }
  if (auto s = files::writeFileAtomic(options_.path, encode(records)); !s) {
    return failWrap("saving registrations", s.error());
  }
  return {};
}

Result<registrationStore::putResult> registrationStore::put(const agentRegistration& reg) {
  // Held until the file is written, so files are saved in the order of the changes and a rollback
  // cannot undo another caller's change.
  std::lock_guard saving(saveMu_);
  std::vector<storedRegistration> before, after;
  putResult result;
  {
    std::lock_guard lock(mu_);
    const gotext::Time now = options_.now();
    // Expired records go first: they must not count toward the limits, and registering one again
    // is an insertion, not a refresh.
    std::erase_if(records_, [&](const storedRegistration& r) { return !alive(r, now); });
    before = records_;
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const storedRegistration& r) { return sameRecord(r.record, reg); });
    if (it != records_.end()) {
      // A refresh adds no record, so it works even when the limits are reached.
      it->lastSeen = now;
      result.outcome = putOutcome::refreshed;
      result.expiresAt = expiresAt(*it);
    } else {
      size_t sameURL = 0;
      for (const storedRegistration& r : records_) sameURL += r.record.URL == reg.URL;
      // The overall limit is tested first, so it is the one reported when both are reached.
      if (records_.size() >= options_.maxRecords) return putResult{putOutcome::storeFull, {}};
      if (sameURL >= options_.maxPerURL) return putResult{putOutcome::urlFull, {}};
      records_.push_back({reg, now, now});
      result.outcome = putOutcome::inserted;
      result.expiresAt = expiresAt(records_.back());
    }
    after = records_;
  }
  // Written after mu_ is released. If that fails, memory goes back to the earlier list and the
  // caller gets the error.
  if (auto s = save(after); !s) {
    std::lock_guard lock(mu_);
    records_ = std::move(before);
    return fail(s.error());
  }
  return result;
}

Result<bool> registrationStore::remove(const agentRegistration& reg) {
  std::lock_guard saving(saveMu_);
  std::vector<storedRegistration> before, after;
  {
    std::lock_guard lock(mu_);
    before = records_;
    // When nothing matches, the file is not rewritten.
    if (std::erase_if(records_, [&](const storedRegistration& r) {
          return sameRecord(r.record, reg);
        }) == 0) {
      return false;
    }
    after = records_;
  }
  if (auto s = save(after); !s) {
    std::lock_guard lock(mu_);
    records_ = std::move(before);
    return fail(s.error());
  }
  return true;
}

Result<size_t> registrationStore::expire() {
  std::lock_guard saving(saveMu_);
  std::vector<storedRegistration> after;
  size_t removed = 0;
  {
    std::lock_guard lock(mu_);
    const gotext::Time now = options_.now();
    removed = std::erase_if(records_, [&](const storedRegistration& r) { return !alive(r, now); });
    // Nothing expired, so a periodic call costs no write.
    if (removed == 0) return 0;
    after = records_;
  }
  if (auto s = save(after); !s) return fail(s.error());
  return removed;
}

Status registrationStore::flush() {
  std::lock_guard saving(saveMu_);
  std::vector<storedRegistration> records;
  {
    std::lock_guard lock(mu_);
    records = records_;
  }
  return save(records);
}

std::vector<storedRegistration> registrationStore::list() const {
  std::lock_guard lock(mu_);
  const gotext::Time now = options_.now();
  std::vector<storedRegistration> out;
  for (const storedRegistration& r : records_) {
    if (alive(r, now)) out.push_back(r);
  }
  return out;
}

// Counts only records still alive, which can be fewer than are held.
size_t registrationStore::size() const {
  return list().size();
}

std::vector<std::string> registrationStore::match(const wakeupEvent& ev) const {
  std::lock_guard lock(mu_);
  const gotext::Time now = options_.now();
  std::vector<std::string> out;
  for (const storedRegistration& r : records_) {
    if (!alive(r, now) || !registrationMatches(r.record, ev)) continue;
    // A URL named by several matching records is returned once, so an event reaches it once.
    if (std::find(out.begin(), out.end(), r.record.URL) == out.end()) out.push_back(r.record.URL);
  }
  return out;
}

bool registrationStore::hasURL(std::string_view url) const {
  std::lock_guard lock(mu_);
  const gotext::Time now = options_.now();
  return std::any_of(records_.begin(), records_.end(), [&](const storedRegistration& r) {
    // An expired record does not keep its URL in use.
    return r.record.URL == url && alive(r, now);
  });
}

std::vector<std::string> registrationStore::urls() const {
  std::vector<std::string> out;
  for (const storedRegistration& r : list()) {
    if (std::find(out.begin(), out.end(), r.record.URL) == out.end()) out.push_back(r.record.URL);
  }
  return out;
}

}  // namespace korvo::relay
