// The operator's view: liveness of the slots' listeners and the probes of busy slots, the
// last routed requests, the metrics, and the status document of GET /status.
#include "toolkit/dispatcher_status.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/json.h"
#include "toolkit/client.h"
#include "toolkit/dispatcher.h"

namespace korvo {

using nlohmann::ordered_json;

namespace {

// Probes of one round that run at once: a round over 100 busy slots whose listeners all
// hang ends within seven slot-call limits.
constexpr size_t kProbesAtOnce = 16;

// How often the status page reloads itself.
constexpr int kPageRefreshSeconds = 5;

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// free, busy, unreachable or long-running.
std::string_view stateOf(const slotState& s, const slotLiveness::entry* live,
                         const gotext::Time& now, std::chrono::nanoseconds longRunning) {
  // A state that is not busy gives "free" at once, so old liveness entries and old assignment
  // times cannot colour an idle slot.
  if (s.Status != slotStatus::busy) return "free";
  // The verdict counts only for the assignment it was reached on: a slot given new work since then
  // shows as busy until its own probes fail. Unreachable is tested before long-running, so a slot
  // that is both shows as unreachable.
  if (live && live->unreachable && live->assignment == s.AssignedAt) return "unreachable";
  // A limit of zero or less turns long-running off, and a slot without an assignment time is never
  // judged by age. The comparison is strict: at exactly the limit the slot is still "busy".
  if (longRunning.count() > 0 && !gotext::isZero(s.AssignedAt) &&
      gotext::sub(now, s.AssignedAt) > longRunning) {
    return "long-running";
  }
  return "busy";
}

}  // namespace

std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::followUp:
      return "follow-up";
    case Outcome::prOwner:
      return "pr-owner";
    case Outcome::assigned:
      return "assigned";
    case Outcome::queued:
      return "queued";
    case Outcome::updated:
      return "queue-updated";
    case Outcome::dropped:
      return "dropped";
  }
  // Reached by a value that no case lists. With no default label, a compiler can still warn when
  // an enumerator lacks its case.
  return "dropped";
}

// The names that count as outcomes of a request: those outcomeName gives, and "refused", which has
// no case there. recordRequest uses the list as its filter, so a new outcome that is to be counted
// must be added here too.
const std::vector<std::string>& dispatcherMetrics::outcomes() {
  static const std::vector<std::string> names = {"assigned",      "follow-up", "pr-owner", "queued",
                                                 "queue-updated", "dropped",   "refused"};
  return names;
}

// ---- Liveness ---------------------------------------------------------------------------

void slotLiveness::answered(const std::string& slot, const gotext::Time& at, const Status& result) {
  std::lock_guard lock(mu_);
  entry& e = slots_[slot];
  e.answer = result ? "ok" : result.error().message();
  e.answeredAt = at;
}

// Records one probe and reports a change only when the verdict flips, so the caller can log once
// per outage. Were kUnreachableAfter 3, failures one and two would return none, the third
// unreachable and the fourth none again; the next success would return reachable.
slotLiveness::change slotLiveness::probed(const std::string& slot, const gotext::Time& assignment,
                                          const gotext::Time& at, const Status& result) {
  std::lock_guard lock(mu_);
  entry& e = slots_[slot];
  e.answer = result ? "ok" : result.error().message();
  e.answeredAt = at;
  // Failures counted on earlier work must not add up with those of the new assignment, so the
  // count starts over before this result is weighed. An unreachable mark dropped here goes without
  // a change: a success right after it returns none.
  if (e.assignment != assignment) {
    e.assignment = assignment;
    e.probeFailures = 0;
    e.unreachable = false;
  }
  if (result) {
    // One success wipes the whole count, so only failures in a row lead to unreachable.
    e.probeFailures = 0;
    if (!e.unreachable) return change::none;
    e.unreachable = false;
    return change::reachable;
  }
  ++e.probeFailures;
  // An already unreachable slot keeps counting failures, which the status shows, but reports no
  // second change.
  if (e.unreachable || e.probeFailures < kUnreachableAfter) return change::none;
  e.unreachable = true;
  return change::unreachable;
}

// Forgets the probe verdicts of slots that are not in the given list. The entries themselves stay,
// so the last answer and its time can still be shown for a free slot.
void slotLiveness::keepProbesOf(const std::vector<std::string>& busy) {
  std::lock_guard lock(mu_);
  for (auto& [name, e] : slots_) {
    if (std::find(busy.begin(), busy.end(), name) != busy.end()) continue;
    e.probeFailures = 0;
    e.unreachable = false;
    // The zero time matches no real assignment, so the next probe of this slot starts its count
    // afresh in probed.
    e.assignment = gotext::Time{};
  }
}

// Returns a copy, so callers can walk the entries without holding the lock against running probes.
std::map<std::string, slotLiveness::entry> slotLiveness::snapshot() const {
  std::lock_guard lock(mu_);
  return slots_;
}

void recentRequests::add(routedRequest r) {
  std::lock_guard lock(mu_);
  // New requests go in at the front and the oldest fall off the back, which gives newestFirst its
  // order without sorting. As each call adds one entry, dropping one is enough to keep to
  // kCapacity.
  entries_.push_front(std::move(r));
  if (entries_.size() > kCapacity) entries_.pop_back();
}

std::vector<routedRequest> recentRequests::newestFirst() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

// ---- The dispatcher's side --------------------------------------------------------------

std::shared_ptr<const Dispatcher::snapshot> Dispatcher::latest() const {
  // Gives the stored snapshot if nothing has changed since it was taken, else null. snapMu_ is
  // held just for the comparison and the copy of the pointer, so readers of a current snapshot
  // never wait for a refresh.
  auto current = [&]() -> std::shared_ptr<const snapshot> {
    std::lock_guard lock(snapMu_);
    if (snap_ && snap_->version == changes_.load()) return snap_;
    return nullptr;
  };
  if (auto s = current()) return s;
  // One reader copies while the others wait for its copy: however often the status is read,
  // the dispatcher lock is held for one copy after each change at most. A reader that comes
  // while a routing holds the lock waits for that routing to end.
  std::lock_guard refreshing(refreshMu_);
  // Looked up again because another reader may have made the copy while this one waited for
  // refreshMu_; without this each waiting reader would copy in turn.
  if (auto s = current()) return s;
  auto fresh = std::make_shared<snapshot>();
  {
    // The dispatcher lock covers the copying alone and is released before snapMu_ is taken, so the
    // two are never held together here.
    std::lock_guard lock(mu_);
    // The version is read before the data. A change counted after this point makes the snapshot
    // look stale and costs one more copy; read afterwards, the version could pass old data off as
    // current.
    fresh->version = changes_.load();
    fresh->slots = slots_;
    fresh->queue = queueCopyLocked();
  }
  std::lock_guard lock(snapMu_);
  // Readers that still hold the previous snapshot keep it alive through their own pointers; it is
  // replaced here, not altered.
  snap_ = std::move(fresh);
  return snap_;
}

// Registers callbacks instead of values, so each figure is worked out when its callback runs. They
// capture this and the metrics object, which must both outlive their use.
void Dispatcher::addGauges() {
  dispatcherMetrics& m = *metrics_;
  m.registry.gauge("korvo_dispatcher_queue_length", "Requests waiting in the queue.",
                   [this] { return static_cast<double>(latest()->queue.size()); });
  m.registry.gauges("korvo_dispatcher_slots", "Slots by state.", "state", [this] {
    std::shared_ptr<const snapshot> snap = latest();
    const std::map<std::string, slotLiveness::entry> live = liveness_->snapshot();
    const gotext::Time now = options_.now();
    // Each state is listed from the start, so one without slots is reported as 0 instead of being
    // absent.
    std::vector<std::pair<std::string, double>> counts = {
        {"free", 0}, {"busy", 0}, {"unreachable", 0}, {"long-running", 0}};
    for (const auto& [name, s] : snap->slots) {
      auto it = live.find(name);
      std::string_view state =
          stateOf(s, it == live.end() ? nullptr : &it->second, now, options_.longRunning);
      // The comparison adds 1 to the matching label and 0 to the others. The labels must be
      // spelled as stateOf returns them, or a slot would be counted nowhere.
      for (auto& [label, n] : counts) n += label == state;
    }
    return counts;
  });
  m.registry.gauge("korvo_dispatcher_relay_registered",
                   "1 while the relay holds the dispatcher's registration, else 0.",
                   [&m] { return static_cast<double>(m.relayRegistered.load()); });
}

void Dispatcher::recordRequest(std::string_view outcome, const wakeupEvent& ev,
                               const std::string& intent, const std::string& slot) {
  // Hand-outs and stops are shown, not counted: they are no new requests' outcomes.
  const std::vector<std::string>& counted = dispatcherMetrics::outcomes();
  // An outcome outside the list skips the counter, and with it the lookup by name, but still
  // enters the recent requests below.
  if (std::find(counted.begin(), counted.end(), outcome) != counted.end()) {
    metrics_->requests.at(outcome).inc();
  }
  routedRequest r;
  r.at = options_.now();
  r.outcome = outcome;
  r.repo = ev.Repo;
  r.issue = ev.Issue;
  r.user = ev.User;
  r.slot = slot;
  r.intent = intent;
  r.matrixRoomID = ev.MatrixRoomID;
  recent_->add(std::move(r));
}

// Measures from the assignment until now, so it needs the state from before the slot is freed: one
// no longer busy, or without an assignment time, is not observed.
void Dispatcher::observeBusyTime(const slotState& s) {
  if (s.Status != slotStatus::busy || gotext::isZero(s.AssignedAt)) return;
  metrics_->busyTime.observe(seconds(gotext::sub(options_.now(), s.AssignedAt)));
}

// Runs one round of probes and returns when its workers have ended. A stop request ends the round
// early, leaving the remaining slots with their former verdicts.
void Dispatcher::probeBusySlots(std::stop_token stop) {
  // The assignment travels with the config, so the result is booked on the work the slot had when
  // the round began, even if it is given other work during the call.
  struct target {
    SlotConfig config;
    gotext::Time assignment;
  };
  std::vector<target> busy;
  std::vector<std::string> names;
  // The snapshot, not the lock: a routing may hold that for seconds.
  for (const auto& [name, s] : latest()->slots) {
    if (s.Status != slotStatus::busy) continue;
    busy.push_back({s.Config, s.AssignedAt});
    names.push_back(name);
  }
  // Comes before the early return, because a round without busy slots must still clear the
  // verdicts of those that have become free.
  liveness_->keepProbesOf(names);
  if (busy.empty()) return;

  std::atomic<size_t> next{0};
  // The workers share one counter: fetch_add hands each index to a single worker, and a worker
  // ends once it draws an index past the list. A slow slot therefore holds up one worker and not a
  // fixed share of the slots.
  auto work = [&] {
    for (size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < busy.size();) {
      const target& t = busy[i];
      Status ok = checkIdentity(t.config, stop);
      if (stop.stop_requested()) return;  // cut short: no verdict on the slot
      // Each failed probe is counted, while the log below speaks only when the verdict changes.
      if (!ok) metrics_->slotCallsFailed.at("probe").inc();
      switch (liveness_->probed(t.config.Name, t.assignment, options_.now(), ok)) {
        case slotLiveness::change::unreachable:
          // The error can be read here because probed returns unreachable only for a failed
          // result.
          logger().logf("dispatcher: slot {} unreachable: {} probes in a row failed (last: {})",
                        t.config.Name, slotLiveness::kUnreachableAfter, ok.error().message());
          break;
        case slotLiveness::change::reachable:
          logger().logf("dispatcher: slot {} reachable again", t.config.Name);
          break;
        case slotLiveness::change::none:
          break;
      }
    }
  };
  // Declared after the data the workers refer to, so it is destroyed first: the jthread
  // destructors join the helpers while busy, next and work still exist.
  std::vector<std::jthread> helpers;
  // Starts at 1 because the calling thread is a worker too: 100 busy slots give 15 helpers and the
  // caller, a single busy slot gives no helper.
  for (size_t i = 1; i < std::min(busy.size(), kProbesAtOnce); ++i) helpers.emplace_back(work);
  work();
}

statusView Dispatcher::status() const {
  std::shared_ptr<const snapshot> snap = latest();
  return makeStatusView({snap->slots, snap->queue, liveness_->snapshot(), recent_->newestFirst(),
                         options_.now(), options_.longRunning, options_.forgeURL});
}

void Dispatcher::HandleStatus(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  // The queue, the bulk of the document, is encoded once per snapshot.
  std::shared_ptr<const snapshot> snap = latest();
  // The flag belongs to the snapshot, so requests that share a snapshot share its text, and those
  // arriving during the encoding wait for it. A new snapshot brings a new flag and is encoded
  // anew.
  std::call_once(snap->queueOnce,
                 [&] { snap->queueJSON = encodeStatusQueue(snap->queue, options_.forgeURL); });
  static const std::vector<queuedWork> none;
  // The view is built with an empty queue, which spares copying each entry and building its link:
  // the encoded text takes its place in the document.
  statusView v = makeStatusView({snap->slots, none, liveness_->snapshot(), recent_->newestFirst(),
                                 options_.now(), options_.longRunning, options_.forgeURL});
  // makeStatusView counted the empty queue, so the true length is set here. encodeStatus writes it
  // both as queue_length and in the totals.
  v.totals.queued = snap->queue.size();
  res.send(200, "application/json", encodeStatus(v, &snap->queueJSON));
}

void Dispatcher::HandleStatusPage(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  // No script of any kind runs on the page, whatever got into it.
  res.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'unsafe-inline'");
  // The page is rendered from the full view of status(), queue entries included, and does not use
  // the encoded queue text.
  res.send(200, "text/html; charset=utf-8", renderStatusPage(status(), kPageRefreshSeconds));
}

void Dispatcher::HandleMetrics(const http::ServerRequest& req, http::ServerResponse& res) {
  if (!http::allowMethod(req, res, "GET")) return;
  res.send(200, std::string(metrics::kContentType), metrics_->registry.render());
}

// ---- The view ---------------------------------------------------------------------------

std::string forgeLink(std::string_view forgeURL, std::string_view repo, int64_t number, bool pull) {
  // An empty result means "no link", and callers leave the member out. Numbers of zero or less
  // stand for no issue or pull request.
  if (forgeURL.empty() || number <= 0) return "";
  auto path = repoPath(repo);
  if (!path) return "";
  while (forgeURL.ends_with('/')) forgeURL.remove_suffix(1);
  // Trailing slashes are gone by now, so exactly one separates the base from the path: issue 7
  // ends in "/issues/7", pull request 7 in "/pulls/7".
  return fmt::format("{}/{}/{}/{}", forgeURL, *path, pull ? "pulls" : "issues", number);
}

// Works from its inputs alone. The single time in them serves each slot, so all states in one view
// are judged at the same moment.
statusView makeStatusView(const statusInputs& in) {
  statusView v;
  v.generatedAt = in.now;
  for (const auto& [name, s] : in.slots) {
    statusSlot out;
    out.name = s.Config.Name;
    out.url = s.Config.URL;
    out.status = statusText(s.Status);
    out.assignedIssue = s.AssignedIssue;
    out.assignedRepo = s.AssignedRepo;
    out.assignedAt = s.AssignedAt;
    out.openedPR = s.OpenedPR;
    // Looked up by the map's key, while probeBusySlots records results under Config.Name: the two
    // must agree for a slot to show its verdict.
    auto it = in.liveness.find(name);
    const slotLiveness::entry* live = it == in.liveness.end() ? nullptr : &it->second;
    out.state = stateOf(s, live, in.now, in.longRunning);
    if (live) {
      // Failures from an earlier assignment are left out, as in stateOf. The last answer below is
      // shown whatever work it belongs to.
      if (s.Status == slotStatus::busy && live->assignment == s.AssignedAt) {
        out.probeFailures = live->probeFailures;
      }
      out.lastAnswer = live->answer;
      out.lastAnswerAt = live->answeredAt;
    }
    // A free slot may still carry the repository and issue of former work, but gets no link to it
    // as though it were current.
    if (s.Status == slotStatus::busy)
      out.link = forgeLink(in.forgeURL, s.AssignedRepo, s.AssignedIssue);
    // A pull request opened in the repository of the current or the last known work.
    out.prLink = forgeLink(in.forgeURL, s.AssignedRepo, s.OpenedPR, true);
    ++v.totals.slots;
    // Each slot falls under exactly one state, so these four add up to the number of slots. A
    // long-running or unreachable slot is therefore not in the busy count, though its status is
    // still busy.
    if (out.state == "free") ++v.totals.free;
    if (out.state == "busy") ++v.totals.busy;
    if (out.state == "unreachable") ++v.totals.unreachable;
    if (out.state == "long-running") ++v.totals.longRunning;
    v.slots.push_back(std::move(out));
  }
  v.queue.reserve(in.queue.size());
  int position = 0;
  for (const queuedWork& w : in.queue) {
    // Positions start at 1, as they do in encodeStatusQueue; both ways of encoding the queue must
    // number it alike.
    v.queue.push_back(
        {++position, w.Evt, w.Intent, w.QueuedAt, forgeLink(in.forgeURL, w.Evt.Repo, w.Evt.Issue)});
  }
  v.totals.queued = in.queue.size();
  for (const routedRequest& r : in.recent) {
    v.recent.push_back({r, forgeLink(in.forgeURL, r.repo, r.issue)});
  }
  return v;
}

// Rounds down and shows at most two units: 59 s is "59s", 119 s is "1m", 7325 s is "2h2m" and
// 90000 s is "1d1h". Negative spans and those under a second give "0s".
std::string shortDuration(std::chrono::nanoseconds d) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs <= 0) return "0s";
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) return fmt::format("{}h{}m", secs / 3600, secs % 3600 / 60);
  return fmt::format("{}d{}h", secs / 86400, secs % 86400 / 3600);
}

// ---- JSON -------------------------------------------------------------------------------

namespace {

std::string timeText(const gotext::Time& t) {
  return gotext::formatRFC3339Nano(t);
}

}  // namespace

namespace {

// Serves both ways of encoding the queue, so an entry has the same members in either. An unset
// time and an empty link are left out instead of being written as empty values.
ordered_json queuedJSON(int position, const queuedWork& w, const std::string& link) {
  ordered_json j;
  j["evt"] = toJSON(w.Evt);
  j["intent"] = w.Intent;
  j["position"] = position;
  if (!gotext::isZero(w.QueuedAt)) j["queued_at"] = timeText(w.QueuedAt);
  if (!link.empty()) j["link"] = link;
  return j;
}

// An array's elements encoded one by one: one large tree costs twice the time.
template <class T, class F>
std::string encodeArray(const std::vector<T>& items, F&& element) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += json::encode(element(i, items[i]));
  }
  out += ']';
  return out;
}

}  // namespace

std::string encodeStatusQueue(const std::vector<queuedWork>& queue, std::string_view forgeURL) {
  return encodeArray(queue, [&](size_t i, const queuedWork& w) {
    return queuedJSON(static_cast<int>(i) + 1, w, forgeLink(forgeURL, w.Evt.Repo, w.Evt.Issue));
  });
}

// With queueJSON set, that text goes into the document as it stands and view.queue is ignored, so
// it must be a complete JSON array. With null, the queue is encoded from the view.
std::string encodeStatus(const statusView& view, const std::string* queueJSON) {
  ordered_json slots = ordered_json::object();
  for (const statusSlot& s : view.slots) {
    ordered_json j;
    // The members of /slots first, in their order.
    j["Config"] = ordered_json{{"Name", s.name}, {"URL", s.url}};
    j["status"] = s.status;
    // Zero and empty values are omitted here and below, so a reader must take an absent member as
    // "none".
    if (s.assignedIssue != 0) j["assigned_issue"] = s.assignedIssue;
    if (!s.assignedRepo.empty()) j["assigned_repo"] = s.assignedRepo;
    j["assigned_at"] = timeText(s.assignedAt);
    if (s.openedPR != 0) j["opened_pr"] = s.openedPR;
    j["state"] = s.state;
    if (s.probeFailures != 0) j["probe_failures"] = s.probeFailures;
    if (!s.lastAnswer.empty()) {
      j["last_answer"] = s.lastAnswer;
      j["last_answer_at"] = timeText(s.lastAnswerAt);
    }
    if (!s.link.empty()) j["link"] = s.link;
    if (!s.prLink.empty()) j["pr_link"] = s.prLink;
    // Slots are keyed by name: of two with the same name, the later would replace the earlier.
    slots[s.name] = std::move(j);
  }
  ordered_json recent = ordered_json::array();
  for (const statusRecent& r : view.recent) {
    const routedRequest& q = r.request;
    ordered_json j;
    j["at"] = timeText(q.at);
    j["outcome"] = q.outcome;
    if (!q.repo.empty()) j["repo"] = q.repo;
    if (q.issue != 0) j["issue"] = q.issue;
    if (!q.user.empty()) j["user"] = q.user;
    if (!q.slot.empty()) j["slot"] = q.slot;
    if (!q.intent.empty()) j["intent"] = q.intent;
    if (!q.matrixRoomID.empty()) j["matrix_room_id"] = q.matrixRoomID;
    if (!r.link.empty()) j["link"] = r.link;
    recent.push_back(std::move(j));
  }
  const statusTotals& t = view.totals;
  const ordered_json totals = {{"slots", t.slots},
                               {"free", t.free},
                               {"busy", t.busy},
                               {"unreachable", t.unreachable},
                               {"long_running", t.longRunning},
                               {"queued", t.queued}};
  std::string queue;
  if (!queueJSON) {
    queue = encodeArray(view.queue, [](size_t, const statusQueued& q) {
      return queuedJSON(q.position, {q.evt, q.intent, q.queuedAt}, q.link);
    });
  }
  // The document is joined from encoded parts so that the ready queue text can be inserted without
  // parsing it. Doubled braces are fmt's escape for a literal brace.
  return fmt::format(
      "{{\"generated_at\":{},\"queue_length\":{},\"slots\":{},\"queue\":{},\"recent\":{},"
      "\"totals\":{}}}\n",
      json::encode(ordered_json(timeText(view.generatedAt))), t.queued, json::encode(slots),
      queueJSON ? *queueJSON : queue, json::encode(recent), json::encode(totals));
}

// Reads back what encodeStatus writes. Links and states are taken from the document, not worked
// out again, and the first member that fails to parse ends the whole parse with its error.
Result<statusView> parseStatus(std::string_view text) {
  auto v = json::parseObject(text);
  if (!v) return fail(v.error());
  statusView view;
  nlohmann::json slots, totals;
  json::Reader top(*v);
  top.get("generated_at", view.generatedAt).get("slots", slots).get("totals", totals);
  if (!top.status()) return fail(top.status().error());
  if (!slots.is_null()) {
    if (auto s = json::requireObject(slots, "slots"); !s) return fail(s.error());
    // nlohmann::json keeps object members sorted by key, so the slots come out in name order
    // whatever their order in the text.
    for (const auto& [name, j] : slots.items()) {
      statusSlot s;
      // The member's key is taken as the name; of Config only the URL is read.
      s.name = name;
      nlohmann::json config;
      int64_t failures = 0;
      json::Reader r(j);
      r.get("Config", config)
          .get("status", s.status)
          .get("assigned_issue", s.assignedIssue)
          .get("assigned_repo", s.assignedRepo)
          .get("assigned_at", s.assignedAt)
          .get("opened_pr", s.openedPR)
          .get("state", s.state)
          .get("probe_failures", failures)
          .get("last_answer", s.lastAnswer)
          .get("last_answer_at", s.lastAnswerAt)
          .get("link", s.link)
          .get("pr_link", s.prLink);
      if (!r.status()) return fail(r.status().error());
      if (!config.is_null()) {
        if (auto c = json::Reader(config).get("URL", s.url).status(); !c) return fail(c.error());
      }
      s.probeFailures = static_cast<int>(failures);
      view.slots.push_back(std::move(s));
    }
  }
  auto queue = json::getArray(*v, "queue");
  if (!queue) return fail(queue.error());
  // Two levels are checked: a failed result ended the parse above, while an empty one leaves the
  // view's queue empty.
  if (*queue) {
    for (const nlohmann::json& j : **queue) {
      statusQueued q;
      nlohmann::json evt;
      int64_t position = 0;
      json::Reader r(j);
      r.get("evt", evt)
          .get("intent", q.intent)
          .get("position", position)
          .get("queued_at", q.queuedAt)
          .get("link", q.link);
      if (!r.status()) return fail(r.status().error());
      if (!evt.is_null()) {
        auto ev = wakeupEventFromJSON(evt);
        if (!ev) return fail(ev.error());
        q.evt = std::move(*ev);
      }
      q.position = static_cast<int>(position);
      view.queue.push_back(std::move(q));
    }
  }
  auto recent = json::getArray(*v, "recent");
  if (!recent) return fail(recent.error());
  if (*recent) {
    for (const nlohmann::json& j : **recent) {
      statusRecent e;
      routedRequest& q = e.request;
      json::Reader r(j);
      r.get("at", q.at)
          .get("outcome", q.outcome)
          .get("repo", q.repo)
          .get("issue", q.issue)
          .get("user", q.user)
          .get("slot", q.slot)
          .get("intent", q.intent)
          .get("matrix_room_id", q.matrixRoomID)
          .get("link", e.link);
      if (!r.status()) return fail(r.status().error());
      view.recent.push_back(std::move(e));
    }
  }
  if (!totals.is_null()) {
    // The order of kNames, of n and of the initializer of view.totals below must stay the same,
    // since the values are matched by position alone.
    int64_t n[6] = {};
    static constexpr const char* kNames[6] = {"slots",       "free",         "busy",
                                              "unreachable", "long_running", "queued"};
    json::Reader r(totals);
    for (size_t i = 0; i < 6; ++i) r.get(kNames[i], n[i]);
    if (!r.status()) return fail(r.status().error());
    for (size_t i = 0; i < 6; ++i) {
      // Checked before the casts, which would otherwise change the value silently: with a 32-bit
      // int, -1 and 2147483648 are refused and 2147483647 passes. The queued count is held to the
      // same bound although it is stored as a size_t.
      if (n[i] < 0 || n[i] > std::numeric_limits<int>::max()) {
        return fail(ErrorKind::badInput,
                    fmt::format("totals: {} {} is not a count", gotext::quote(kNames[i]), n[i]));
      }
    }
    view.totals = {static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]),
                   static_cast<int>(n[3]), static_cast<int>(n[4]), static_cast<size_t>(n[5])};
  }
  return view;
}

}  // namespace korvo
