// The dispatcher's core: slot flags, commenters, the slot table and queue, the state file,
// the JSON forms of its records, and its concurrent tasks.
#include "toolkit/dispatcher.h"

#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/json.h"
#include "toolkit/client.h"
#include "toolkit/issue.h"

namespace korvo {

using nlohmann::ordered_json;

// ---- Flags ----------------------------------------------------------------------------

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const std::string& v : values) {
    // The first '=' splits, so the URL may hold more of them: "a=u?x=1" gives the name "a" and the
    // URL "u?x=1". "a", "=u" and "a=" are refused, and one bad value fails the whole list.
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return fail(fmt::format("invalid --slot {}: expected name=URL", gotext::quote(v)));
    }
    // The token starts empty. The applySlot functions and applyCredentialTokens below fill it and
    // tell by its emptiness whether a slot still needs one.
    slots.push_back({v.substr(0, eq), v.substr(eq + 1), ""});
  }
  return slots;
}

namespace {

// Calls set with the slot and the value of each "name=value" of a per-slot flag. The value
// never appears in an error.
Status forEachSlotValue(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                        std::string_view flag, std::string_view valueName,
                        const std::function<Status(SlotConfig&, const std::string&)>& set) {
  std::map<std::string, size_t> byName;
  // If two slots share a name, the later one gets the values.
  for (size_t i = 0; i < slots.size(); ++i) byName[slots[i].Name] = i;
  for (const std::string& v : values) {
    const size_t eq = v.find('=');
    // Without an '=' the whole text may be the secret itself, so the name is left empty and the
    // message quotes "" instead of the text.
    const std::string name = eq == std::string::npos ? "" : v.substr(0, eq);
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return fail(
          fmt::format("invalid {} {}: expected name={}", flag, gotext::quote(name), valueName));
    }
    auto it = byName.find(name);
    if (it == byName.end()) {
      return fail(
          fmt::format("{} {}: no --slot named {}", flag, gotext::quote(name), gotext::quote(name)));
    }
    // Values are applied as they are read: if the third one fails, the first two stay set in
    // slots.
    if (auto s = set(slots[it->second], v.substr(eq + 1)); !s) {
      return failWrap(fmt::format("{} {}", flag, gotext::quote(name)), s.error());
    }
  }
  return {};
}

}  // namespace

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return forEachSlotValue(slots, values, "--slot-token", "token",
                          [](SlotConfig& slot, const std::string& token) -> Status {
                            // A second --slot-token for the same slot replaces the first, unlike a
                            // token file, which is refused once the slot has a token.
                            slot.Token = token;
                            return {};
                          });
}

Status applySlotTokenFiles(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return forEachSlotValue(
      slots, values, "--slot-token-file", "PATH",
      [](SlotConfig& slot, const std::string& path) -> Status {
        // Refuses a second token from either source, be it --slot-token or an earlier file for the
        // same slot. This relies on applySlotTokens having run before.
        if (!slot.Token.empty())
          return fail(fmt::format("slot {} has a token already", gotext::quote(slot.Name)));
        auto text = files::readPrivateFile(path);
        if (!text) return fail(text.error());
        // The file may end in a newline, which must not become part of the Authorization header.
        const std::string_view token = gotext::trimSpace(*text);
        if (token.empty()) return fail(path + " is empty");
        slot.Token = std::string(token);
        return {};
      });
}

std::vector<std::string> applyCredentialTokens(std::vector<SlotConfig>& slots,
                                               const CredentialsMap& creds) {
  std::vector<std::string> took;
  for (SlotConfig& slot : slots) {
    // A token from the flags wins over the credentials file, so this has to run after both flag
    // functions. The returned names are only those of the slots filled here, in slot order.
    if (!slot.Token.empty()) continue;
    auto it = creds.find(slot.Name);
    if (it == creds.end() || it->second.ForgejoToken.empty()) continue;
    slot.Token = it->second.ForgejoToken;
    took.push_back(slot.Name);
  }
  return took;
}

// ---- Forge ------------------------------------------------------------------------------

namespace {

// The rank of a permission level; -1 for a word the forge should not send.
int permissionRank(std::string_view level) {
  // The position is the rank, so the order of the words is what permissionAtLeast compares:
  // "admin" is 3 and passes for "write", which is 2, while "read" is 1 and does not.
  static constexpr std::string_view kLevels[] = {"none", "read", "write", "admin", "owner"};
  for (int i = 0; i < 5; ++i) {
    if (kLevels[i] == level) return i;
  }
  return -1;
}

}  // namespace

bool validPermissionLevel(std::string_view level) {
  return permissionRank(level) >= 0;
}

bool permissionAtLeast(std::string_view have, std::string_view want) {
  // An unknown level held by the user ranks -1 and is refused before any comparison.
  const int h = permissionRank(have);
  return h >= 0 && h >= permissionRank(want);
}

// Sends one authorised request below the repository's API path. A failure here means that the
// repository was refused or no reply came; an HTTP error status comes back as a normal response,
// which each caller has to check, since some of them read 404 as an answer.
Result<http::Response> HTTPCommenter::call(const std::string& method, const std::string& repo,
                                           const std::string& path,
                                           std::optional<std::string> body) const {
  // The repository comes from the event: only owner/name reaches a path.
  auto repoPart = repoPath(repo);
  if (!repoPart) return fail(repoPart.error());
  http::Request req;
  req.method = method;
  req.url = fmt::format("{}/api/v1/repos/{}/{}", BaseURL, *repoPart, path);
  req.headers = {{"Authorization", "token " + Token}};
  // nullopt sends neither a body nor a content type, as the GET calls need.
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  }
  return Client->send(req);
}

namespace {

std::string commentJSON(const std::string& body) {
  ordered_json payload;
  payload["body"] = body;
  return json::encode(payload);
}

Error forgeStatusError(const http::Response& res) {
  return Error::status(res.status, fmt::format("Forgejo returned HTTP {}: {}", res.status,
                                               gotext::trimSpace(res.body)));
}

// What the forge answers for a comment that was deleted, or that this token may no longer
// change (the issue locked, the poster's rights gone).
bool commentGone(int status) {
  return status == 403 || status == 404 || status == 410;
}

}  // namespace

Status HTTPCommenter::PostComment(const std::string& repo, int64_t issue, const std::string& body) {
  auto id = createComment(repo, issue, body);
  if (!id) return fail(id.error());
  return {};
}

Result<int64_t> HTTPCommenter::createComment(const std::string& repo, int64_t issue,
                                             const std::string& body) {
  auto res = call("POST", repo, fmt::format("issues/{}/comments", issue), commentJSON(body));
  if (!res) return fail(res.error());
  if (res->status >= 300) return fail(forgeStatusError(*res));
  // The comment exists once the status is below 300, so an unreadable reply is not an error: the
  // ID stays 0, which callers must take as "posted, but cannot be edited later".
  int64_t id = 0;
  if (auto v = json::parse(res->body); v && v->is_object()) (void)json::get(*v, "id", id);
  return id;
}

Result<ForgejoCommenter::Comment> HTTPCommenter::editComment(const std::string& repo, int64_t id,
                                                             const std::string& body) {
  auto res = call("PATCH", repo, fmt::format("issues/comments/{}", id), commentJSON(body));
  if (!res) return fail(res.error());
  // This has to come before the test for 300 and above, which would turn a deleted comment into a
  // failure.
  if (commentGone(res->status)) return Comment::gone;
  if (res->status >= 300) return fail(forgeStatusError(*res));
  return Comment::there;
}

Result<std::optional<std::string>> HTTPCommenter::commentBody(const std::string& repo, int64_t id) {
  auto res = call("GET", repo, fmt::format("issues/comments/{}", id), std::nullopt);
  if (!res) return fail(res.error());
  // An empty optional says that the comment is gone; a comment with empty text comes back as an
  // empty string.
  if (commentGone(res->status)) return std::nullopt;
  if (res->status >= 300) return fail(forgeStatusError(*res));
  auto v = json::parse(res->body);
  if (!v) return failWrap("reading comment", v.error());
  std::string body;
  if (auto s = json::get(*v, "body", body); !s) return failWrap("reading comment", s.error());
  return body;
}

namespace {

// The number that ends an issue's or pull request's URL; 0 when there is none.
int64_t trailingNumber(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view digits = url.substr(slash + 1);
  int64_t n = 0;
  // The digits must reach the end of the text: "x/issues/12" gives 12, while "x/issues/12#c",
  // "x/issues/" and a number too large for 64 bits give 0. from_chars accepts a minus sign, hence
  // the test for n < 0.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return 0;
  return n;
}

}  // namespace

Result<std::vector<forgeComment>> HTTPCommenter::listComments(const std::string& repo,
                                                              gotext::Time since, int page,
                                                              int limit) {
  // The time is sent in UTC with its fractions of a second and escaped for the query. This fetches
  // a single page; walking the pages is left to the caller.
  auto res = call(
      "GET", repo,
      fmt::format("issues/comments?since={}&page={}&limit={}",
                  http::queryEscape(gotext::formatRFC3339Nano(gotext::toUTC(since))), page, limit),
      std::nullopt);
  if (!res) return fail(res.error());
  if (res->status >= 300) return fail(forgeStatusError(*res));
  auto list = parseIssueComments(res->body);
  if (!list) return failWrap("reading comments", list.error());
  std::vector<forgeComment> out;
  for (issueComment& c : *list) {
    // The comment's own JSON gives its issue as a URL, so the number is cut from the end; 0 marks
    // a comment whose issue could not be told.
    out.push_back({c.id, trailingNumber(c.issueURL), std::move(c.login), std::move(c.body),
                   c.created, c.updated});
  }
  return out;
}

Result<std::string> HTTPCommenter::issueTitle(const std::string& repo, int64_t issue) {
  auto res = call("GET", repo, fmt::format("issues/{}", issue), std::nullopt);
  if (!res) return fail(res.error());
  if (res->status >= 300) return fail(forgeStatusError(*res));
  auto parsed = parseIssue(res->body);
  if (!parsed) return failWrap("reading issue", parsed.error());
  return parsed->title;
}

std::shared_ptr<ForgejoCommenter> HTTPCommenter::withToken(const std::string& token) const {
  // The new commenter shares the HTTP client and differs only in the token, so what it posts
  // appears under that token's account.
  return std::make_shared<HTTPCommenter>(BaseURL, token, Client);
}

Result<std::string> HTTPCommenter::permission(const std::string& repo, const std::string& user) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  // The user name is escaped as one path segment, so a '/' in it cannot lead to another path.
  // Unlike for comments, 403 and 404 are plain errors here.
  auto res = Client->get(fmt::format("{}/api/v1/repos/{}/collaborators/{}/permission", BaseURL,
                                     *path, http::pathEscape(user)),
                         {{"Authorization", "token " + Token}});
  if (!res) return fail(res.error());
  if (res->status >= 300) {
    return fail(Error::status(res->status, fmt::format("Forgejo returned HTTP {}: {}", res->status,
                                                       gotext::trimSpace(res->body))));
  }
  auto v = json::parse(res->body);
  if (!v) return failWrap("reading permission", v.error());
  std::string level;
  if (auto s = json::get(*v, "permission", level); !s) {
    return failWrap("reading permission", s.error());
  }
  // Returned as the forge sent it, without a check of the word; validPermissionLevel tells whether
  // it is one of the five known ranks.
  return level;
}

// ---- Slots ----------------------------------------------------------------------------------

bool sameWork(const wakeupEvent& a, const wakeupEvent& b) {
  // Repository, issue and room together name a piece of work. Events that differ in other fields,
  // such as a second comment on the same issue, still count as the same work.
  return a.Repo == b.Repo && a.Issue == b.Issue && a.MatrixRoomID == b.MatrixRoomID;
}

bool slotState::busyWith(const wakeupEvent& ev) const {
  return Status == slotStatus::busy && AssignedRepo == ev.Repo && AssignedIssue == ev.Issue &&
         AssignedRoom == ev.MatrixRoomID;
}

void slotState::assign(const wakeupEvent& ev, gotext::Time at) {
  // Drops the status comment of the earlier work, so that an edit for the new work cannot land on
  // it. Config and OpenedPR are left alone.
  Comment = {};
  Status = slotStatus::busy;
  AssignedIssue = ev.Issue;
  AssignedRepo = ev.Repo;
  AssignedRoom = ev.MatrixRoomID;
  AssignedAt = at;
}

void slotState::release(gotext::Time at) {
  Status = slotStatus::free;
  AssignedIssue = 0;
  AssignedRepo.clear();
  AssignedRoom.clear();
  Comment = {};
  // For a free slot AssignedAt holds the time of the release, not that of the last assignment.
  AssignedAt = at;
}

// ---- The dispatcher -----------------------------------------------------------------------

Dispatcher::Dispatcher(DispatcherOptions options)
    : options_(std::move(options)),
      slotClient_(options_.slotTimeout),
      wire_(options_.sharedSecret, [now = options_.now] { return now().unixSeconds; }) {
  for (const SlotConfig& cfg : options_.slots) {
    slotState s;
    s.Config = cfg;
    slots_[cfg.Name] = std::move(s);
    // Slots with a token of their own comment under it. Those without one get no entry here, and
    // commenterForSlot falls back to the shared commenter, which may be null.
    if (!cfg.Token.empty() && options_.commenter) {
      slotCommenters_[cfg.Name] = options_.commenter->withToken(cfg.Token);
    }
  }
  addGauges();
}

Dispatcher::~Dispatcher() {
  // The order of shutdown follows who can ask whom for work: drains end before the editor, and the
  // writer goes last because both may still ask for a save.
  stopSweeps();
  waitForDrains();
  // Status edits still waiting are dropped: the one under way ends (the forge call limit
  // bounds it), and may still ask for a save.
  std::jthread editor;
  {
    // Moved out under the lock but joined after it is released, so that the thread can still take
    // mu_ to finish.
    std::lock_guard lock(mu_);
    editor = std::move(editor_);
  }
  editor.request_stop();
  if (editor.joinable()) editor.join();
  std::jthread writer;
  {
    std::lock_guard lock(saveCallsMu_);
    // Moved out for the same reason: stateWriter needs saveCallsMu_ to see the stop and to record
    // its last write.
    writer = std::move(writer_);
  }
  // The writer ends once what was asked for is written; the join is jthread's.
  writer.request_stop();
}

std::unique_ptr<Dispatcher> NewDispatcher(DispatcherOptions options) {
  return std::make_unique<Dispatcher>(std::move(options));
}

std::shared_ptr<ForgejoCommenter> Dispatcher::commenterForSlot(const std::string& name) const {
  auto it = slotCommenters_.find(name);
  return it != slotCommenters_.end() ? it->second : options_.commenter;
}

std::map<std::string, slotState> Dispatcher::slotsSnapshot() const {
  std::lock_guard lock(mu_);
  return slots_;
}

std::vector<queuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard lock(mu_);
  return queueCopyLocked();
}

std::vector<queuedWork> Dispatcher::queueCopyLocked() const {
  // The caller holds mu_. Only the work is copied; an entry's status comment and its saved text
  // stay inside.
  std::vector<queuedWork> out;
  out.reserve(queue_.size());
  for (const queueEntry& e : queue_) out.push_back(e.work);
  return out;
}

void Dispatcher::startTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  // Finished threads are joined here, at the next start, so that a long-running service does not
  // gather them. The join is short even under tasksMu_, because done is set in the thread's last
  // step.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The thread keeps a reference to this element, so tasks_ must be a container whose elements
  // stay in place while others are added or erased.
  task& t = tasks_.emplace_back();
  // The task cannot mark itself done before this assignment: it needs tasksMu_ for that.
  t.thread = std::thread([this, &t, fn = std::move(fn)] {
    // An exception that left the thread function would end the whole process, so it is logged and
    // the task counts as done.
    try {
      fn();
    } catch (const std::exception& e) {
      logger().logf("dispatcher: task failed: {}", e.what());
    }
    std::lock_guard done(tasksMu_);
    t.done = true;
    tasksCv_.notify_all();
  });
}

void Dispatcher::waitForDrains() {
  std::unique_lock lock(tasksMu_);
  // All tasks are looked at again after each wake-up, so a task started by another task is waited
  // for too. The lock is held from the last look to the clear, and no new task can slip in
  // between.
  tasksCv_.wait(lock, [&] {
    for (const task& t : tasks_) {
      if (!t.done) return false;
    }
    return true;
  });
  for (task& t : tasks_) t.thread.join();
  tasks_.clear();
}

void Dispatcher::waitForSaves() {
  std::unique_lock lock(saveCallsMu_);
  // Every counted request must be covered, including those made while this call waits.
  saveCv_.wait(lock, [&] { return savesDone_ == saveCalls_; });
}

void Dispatcher::waitForTasks() {
  // Drains, then status edits, then saves: each stage can create work for the next, so in another
  // order the function could return with work pending.
  waitForDrains();
  {
    std::unique_lock lock(mu_);
    statusCv_.wait(lock, [&] { return statusOrder_.empty() && !statusSending_; });
  }
  waitForSaves();
}

void Dispatcher::postAck(const std::shared_ptr<ForgejoCommenter>& commenter,
                         const std::string& repo, int64_t issue, const std::string& body,
                         std::string_view failureLine) {
  // Without a commenter there is nothing to post. A failed post is counted and logged but not
  // returned, so the caller's own work goes on.
  if (!commenter) return;
  if (auto s = commenter->PostComment(repo, issue, body); !s) {
    metrics_->acksFailed.inc();
    logger().logf("dispatcher: {} failed: {}", failureLine, s.error().message());
  }
}

// ---- JSON forms ---------------------------------------------------------------------------

std::string_view statusText(slotStatus s) {
  return s == slotStatus::busy ? "busy" : "free";
}

namespace {

// A living status comment's members, only once it has an id: without --status-comment
// the records are what they always were.
void addStatusComment(ordered_json& j, const statusComment& c) {
  if (c.ID == 0) return;
  j["status_comment_id"] = c.ID;
  if (!c.By.empty()) j["status_comment_by"] = c.By;
}

ordered_json persistedSlotJSON(const slotState& s) {
  ordered_json j;
  // status and assigned_at are written for each slot; the other members only when they hold
  // something, and parseState reads a missing one back as its zero value.
  j["status"] = statusText(s.Status);
  if (s.AssignedIssue != 0) j["assigned_issue"] = s.AssignedIssue;
  if (!s.AssignedRepo.empty()) j["assigned_repo"] = s.AssignedRepo;
  j["assigned_at"] = gotext::formatRFC3339Nano(s.AssignedAt);
  if (s.OpenedPR != 0) j["opened_pr"] = s.OpenedPR;
  addStatusComment(j, s.Comment);
  return j;
}

// The /slots form: the configuration first, then the persisted members in their order.
ordered_json slotJSON(const slotState& s) {
  ordered_json j;
  // Config shows the name and the URL and leaves out the token, since this text goes into an
  // answer.
  j["Config"] = ordered_json{{"Name", s.Config.Name}, {"URL", s.Config.URL}};
  j.update(persistedSlotJSON(s));
  return j;
}

ordered_json queueJSON(const std::vector<queuedWork>& queue) {
  // Starting from an array makes an empty queue read as [] in the answer, whereas the state file
  // holds null for it.
  ordered_json a = ordered_json::array();
  for (const queuedWork& w : queue) {
    a.push_back(ordered_json{{"evt", toJSON(w.Evt)}, {"intent", w.Intent}});
  }
  return a;
}

}  // namespace

std::string encodeSlotsAnswer(const std::map<std::string, slotState>& slots, size_t queueLength) {
  ordered_json j;
  j["queue_length"] = queueLength;
  ordered_json byName = ordered_json::object();
  for (const auto& [name, s] : slots) byName[name] = slotJSON(s);
  j["slots"] = std::move(byName);
  return json::encode(j) + "\n";
}

std::string encodeQueueAnswer(const std::vector<queuedWork>& queue) {
  return json::encode(queueJSON(queue)) + "\n";
}

stateParts encodeStateParts(const std::map<std::string, slotState>& slots,
                            const nlohmann::ordered_json& extra) {
  ordered_json j;
  ordered_json byName = ordered_json::object();
  for (const auto& [name, s] : slots) byName[name] = persistedSlotJSON(s);
  j["slots"] = std::move(byName);
  // null is a placeholder: the text is cut around it below, and assembleState puts the real queue
  // in its place. The members of extra follow it and end up in the tail.
  j["queue"] = nullptr;
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) j[key] = value;
  }
  const std::string text = json::encodeIndented(j, 2);
  // A member of the top level is the only line indented by exactly two spaces.
  constexpr std::string_view kQueue = "\n  \"queue\": ";
  // The head ends right after "queue": and its space, and the tail starts behind the four letters
  // of null. With no extra members the tail is a line break and the closing brace.
  const size_t at = text.find(kQueue) + kQueue.size();
  return {text.substr(0, at), text.substr(at + std::string_view("null").size())};
}

std::string encodeQueuedEntry(const queuedWork& w, const statusComment& comment) {
  ordered_json j{{"evt", toJSON(w.Evt)}, {"intent", w.Intent}};
  addStatusComment(j, comment);
  const std::string flat = json::encodeIndented(j, 2);
  // Two levels deeper, as an element of the file's "queue": texts hold no raw line breaks,
  // so every line break of the value is one of its own layout.
  constexpr std::string_view kDepth2 = "    ";
  std::string out;
  out.reserve(flat.size() + flat.size() / 8);
  // A member indented by two spaces ends up at six, and the closing brace at four. The first line
  // gets no indentation, because assembleState writes it with the separator.
  for (char c : flat) {
    out += c;
    if (c == '\n') out += kDepth2;
  }
  return out;
}

void assembleState(std::string& out, const stateParts& parts,
                   const std::vector<std::shared_ptr<const std::string>>& entries) {
  if (entries.empty()) {
    out.append(parts.head).append("null").append(parts.tail);
    return;
  }
  size_t size = parts.head.size() + parts.tail.size() + 8;
  // Six bytes cover the separator between entries: a comma, a line break and four spaces. The 8
  // above covers the brackets, so that a long queue is joined in one allocation.
  for (const auto& e : entries) size += e->size() + 6;
  out.reserve(out.size() + size);
  out.append(parts.head).append("[");
  for (size_t i = 0; i < entries.size(); ++i) {
    out.append(i == 0 ? "\n    " : ",\n    ").append(*entries[i]);
  }
  out.append("\n  ]").append(parts.tail);
}

std::string encodeState(const std::map<std::string, slotState>& slots,
                        const std::vector<queuedWork>& queue) {
  // Encodes all entries afresh and joins them with the same functions as writeState, so both give
  // the same layout for the same content.
  std::vector<std::shared_ptr<const std::string>> entries;
  for (const queuedWork& w : queue) {
    entries.push_back(std::make_shared<const std::string>(encodeQueuedEntry(w)));
  }
  std::string out;
  assembleState(out, encodeStateParts(slots), entries);
  return out;
}

std::string stopMessage(const std::string& repo, int64_t issue) {
  ordered_json j;
  j["event"] = "stop";
  j["issue"] = issue;
  j["repo"] = repo;
  return json::encode(j);
}

// ---- State file ---------------------------------------------------------------------------

Dispatcher::queueEntry Dispatcher::queued(queuedWork work, statusComment comment) const {
  // The entry's text is made once, while it is queued, and shared by every later save; the cost of
  // a save then does not include encoding a long queue again. It must be made before work and
  // comment are moved away below.
  std::shared_ptr<const std::string> saved;
  if (!options_.stateFile.empty()) {
    saved = std::make_shared<const std::string>(encodeQueuedEntry(work, comment));
  }
  return {std::move(work), std::move(comment), std::move(saved)};
}

void Dispatcher::save() {
  // Counted even without a state file, where nothing is written and the save counters stay at
  // zero, so waitForSaves returns at once.
  changes_.fetch_add(1);
  if (options_.stateFile.empty()) return;
  std::lock_guard lock(saveCallsMu_);
  // Requests are only counted, not queued. If 5, 6 and 7 arrive while 4 is being written, a single
  // further write covers all three.
  ++saveCalls_;
  if (!writer_.joinable()) {
    // Started here rather than at construction: by now the service's threads keep the stop
    // signals blocked, and a dispatcher that never changes anything needs no writer.
    writer_ = std::jthread([this](std::stop_token stop) { stateWriter(stop); });
  }
  saveCv_.notify_all();
}

void Dispatcher::saveAndWait() {
  if (options_.stateFile.empty()) return;
  uint64_t call;
  {
    std::lock_guard lock(saveCallsMu_);
    // The caller's change must be made before this point. If another thread takes this number
    // first, the write that covers it still copies the state later than now, and so holds the
    // caller's change too.
    call = saveCalls_ + 1;
  }
  save();
  std::unique_lock lock(saveCallsMu_);
  saveCv_.wait(lock, [&] { return savesDone_ >= call; });
}

void Dispatcher::stateWriter(std::stop_token stop) {
  for (;;) {
    uint64_t covers;
    {
      std::unique_lock lock(saveCallsMu_);
      // Wakes for a new request or for the stop; the predicate is also true for requests that came
      // in during the last write, so none of them is missed.
      saveCv_.wait(lock, stop, [&] { return saveCalls_ > savesDone_; });
      // Asked to stop: what was asked for is still written.
      if (saveCalls_ == savesDone_) return;
      // Read before the copy under mu_ is taken, so the copy holds the changes of every
      // call counted here.
      covers = saveCalls_;
    }
    // Runs without saveCallsMu_, so save() does not wait for the disk.
    writeState();
    {
      std::lock_guard lock(saveCallsMu_);
      // Set to the count read before the write, not to the current one: requests that came later
      // are not covered and cause another round. It advances after a failed write too, which has
      // been logged, so waiters do not hang.
      savesDone_ = covers;
    }
    saveCv_.notify_all();
  }
}

void Dispatcher::writeState() {
  // Guards saveBuffer_ and the fixed temporary name. It is taken before mu_, and the two must not
  // be taken the other way round.
  std::lock_guard saving(saveMu_);
  stateParts parts;
  std::vector<std::shared_ptr<const std::string>> entries;
  {
    std::lock_guard lock(mu_);
    // Slots, reconcile members and queue are read under one hold of mu_, so the file shows a
    // single moment. Only the slots are encoded here; for the queue it is enough to copy pointers.
    parts = encodeStateParts(slots_, reconcileStateLocked());
    entries.reserve(queue_.size());
    for (const queueEntry& e : queue_) entries.push_back(e.saved);
  }
  saveBuffer_.clear();
  assembleState(saveBuffer_, parts, entries);
  // Lets go of the shared texts before the disk work, so that entries which have left the queue
  // meanwhile can be freed.
  entries.clear();
  const std::string& path = options_.stateFile;
  // The content goes to a ".tmp" file beside the target and takes its place in commit(). If
  // staging fails, the earlier state file stays as it was.
  auto staged = files::stage(path, saveBuffer_, {0644, path + ".tmp"});
  // Not kept at the size of a long queue once it is short again.
  if (saveBuffer_.capacity() > 2 * saveBuffer_.size() + 65536) saveBuffer_ = {};
  if (!staged) {
    logger().logf("dispatcher: save: write failed: {}", staged.error().message());
    return;
  }
  if (auto s = staged->commit(); !s) {
    logger().logf("dispatcher: save: rename failed: {}", s.error().message());
  }
}

namespace {

struct persistedSlot {
  // Kept as text, because the file may hold any word; load compares it with the text for busy.
  std::string Status;
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  gotext::Time AssignedAt;
  int64_t OpenedPR = 0;
  statusComment Comment;
};

struct dispatcherState {
  std::map<std::string, persistedSlot> Slots;
  std::vector<queuedWork> Queue;
  std::vector<statusComment> QueueComments;  // beside Queue, one each
  gotext::Time NewestEvent;                  // the members of --reconcile
  std::vector<int64_t> ActedComments;
};

json::Reader& readStatusComment(json::Reader& r, statusComment& c) {
  return r.get("status_comment_id", c.ID).get("status_comment_by", c.By);
}

// A null member reads as its zero value, as everywhere in the program's JSON.
Result<dispatcherState> parseState(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  dispatcherState st;
  // A file holding just null gives the empty state: no slots, no queue.
  if (v->is_null()) return st;
  // These stay null when the member is missing, so a missing member and an explicit null are both
  // skipped below.
  nlohmann::json slots, queue, acted;
  if (auto s = json::Reader(*v)
                   .get("slots", slots)
                   .get("queue", queue)
                   .get("newest_event_at", st.NewestEvent)
                   .get("acted_comments", acted)
                   .status();
      !s) {
    return fail(s.error());
  }
  if (!acted.is_null()) {
    const auto typeError = [](const nlohmann::json& x) {
      return fail("json: cannot unmarshal " + std::string(x.type_name()) +
                  " into field \"acted_comments\" of type []int64");
    };
    if (!acted.is_array()) return typeError(acted);
    for (const nlohmann::json& id : acted) {
      if (!id.is_number_integer() || id.is_number_unsigned()) return typeError(id);
      st.ActedComments.push_back(id.get<int64_t>());
    }
  }
  if (!slots.is_null()) {
    if (auto s = json::requireObject(slots, "slots"); !s) return fail(s.error());
    for (const auto& [name, entry] : slots.items()) {
      persistedSlot p;
      if (!entry.is_null()) {
        json::Reader r(entry);
        r.get("status", p.Status)
            .get("assigned_issue", p.AssignedIssue)
            .get("assigned_repo", p.AssignedRepo)
            .get("assigned_at", p.AssignedAt)
            .get("opened_pr", p.OpenedPR);
        readStatusComment(r, p.Comment);
        if (!r.status()) return fail(r.status().error());
      }
      // A null entry still puts the slot in the map, with an empty status that load treats as
      // free.
      st.Slots[name] = std::move(p);
    }
  }
  if (!queue.is_null()) {
    if (!queue.is_array()) {
      return fail("json: cannot unmarshal " + std::string(queue.type_name()) +
                  " into field \"queue\" of type array");
    }
    for (const nlohmann::json& item : queue) {
      queuedWork w;
      statusComment c;
      if (!item.is_null()) {
        nlohmann::json evt;
        json::Reader r(item);
        r.get("evt", evt).get("intent", w.Intent);
        readStatusComment(r, c);
        if (!r.status()) return fail(r.status().error());
        if (!evt.is_null()) {
          auto ev = wakeupEventFromJSON(evt);
          if (!ev) return fail(ev.error());
          w.Evt = std::move(*ev);
        }
      }
      // Both lists grow together, even for a null item, because load pairs them by index.
      st.Queue.push_back(std::move(w));
      st.QueueComments.push_back(std::move(c));
    }
  }
  return st;
}

}  // namespace

void Dispatcher::load() {
  if (options_.stateFile.empty()) return;
  auto text = files::readFile(options_.stateFile);
  if (!text) {
    // No file is the normal first start and is not logged. After any other failure the dispatcher
    // logs it and starts with free slots and an empty queue.
    if (text.error().sysErrno() == ENOENT) return;
    logger().logf("dispatcher: load: read failed: {}", text.error().message());
    return;
  }
  auto st = parseState(*text);
  // Parsing is all or nothing: one member of the wrong type fails it, and nothing from the file is
  // applied.
  if (!st) {
    logger().logf("dispatcher: load: unmarshal failed: {}", st.error().message());
    return;
  }
  std::unique_lock lock(mu_);
  for (const auto& [name, p] : st->Slots) {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      logger().logf("dispatcher: load: ignoring state for unknown slot {}", gotext::quote(name));
      continue;
    }
    // Restored before the test for busy, so that a free slot keeps its pull request number as
    // well.
    it->second.OpenedPR = p.OpenedPR;
    // Only a busy slot is restored; any other text leaves it free, as a free one.
    if (p.Status != statusText(slotStatus::busy)) continue;
    // Copied because the lock is released for the identity check, which asks the slot itself; mu_
    // is not held for as long as an answer takes.
    const SlotConfig cfg = it->second.Config;
    lock.unlock();
    Status alive = verifySlotIdentity(cfg);
    lock.lock();
    // Looked up again, since mu_ was free in the meantime.
    slotState& s = slots_.at(name);
    if (alive) {
      s.Status = slotStatus::busy;
      s.AssignedIssue = p.AssignedIssue;
      s.AssignedRepo = p.AssignedRepo;
      s.AssignedAt = p.AssignedAt;
      s.Comment = restoredStatusLocked(p.Comment);
      logger().logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
                    p.AssignedIssue, p.AssignedRepo);
    } else {
      logger().logf(
          "dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — "
          "marking free",
          name, p.AssignedIssue, alive.error().message());
      // The work is given up: its comment says so.
      const statusComment c = restoredStatusLocked(p.Comment);
      if (c.Key != 0) askStatusEditLocked(c, p.AssignedRepo, p.AssignedIssue, stoppedStatus(name));
    }
  }
  // The members of reconciliation are taken over only when it is switched on; otherwise they are
  // read and dropped.
  if (options_.reconcile) {
    newestEvent_ = st->NewestEvent;
    for (int64_t id : st->ActedComments) claimCommentLocked(id);
  }
  if (!st->Queue.empty()) {
    const gotext::Time restored = options_.now();
    for (size_t i = 0; i < st->Queue.size(); ++i) {
      queuedWork& w = st->Queue[i];
      // The file does not hold the time of queueing, so the waiting time of restored work counts
      // from this start.
      w.QueuedAt = restored;
      // queued() encodes the entry anew from the restored status comment, so that the next save
      // writes the comment as it is known now.
      queue_.push_back(queued(std::move(w), restoredStatusLocked(st->QueueComments[i])));
    }
    logger().logf("dispatcher: load: restored {} queued items", st->Queue.size());
  }
  // Counts the restored state as a change without asking for a write.
  changes_.fetch_add(1);
}

}  // namespace korvo
