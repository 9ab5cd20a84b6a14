/*
 * Turns Forgejo's issue, comment and label JSON into structs, prints them as text or JSON, and
 * runs the issue view, list, create, close and reopen commands. addIssueCommands ties a flags
 * struct to a command; once the flags are parsed, the command's run function checks its arguments,
 * obtains a token and client through access, and sends requests with issueCall. Replies pass
 * through the parse functions and then the print functions or the jsonRecord tables. Failures
 * travel back as Status or Result values, and a run function stops at the first one it meets.
 * Arguments are checked before requests, so a bad flag changes nothing on the forge.
 */
#include "toolkit/issue.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/process.h"
#include "toolkit/client.h"
#include "toolkit/comment.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// A JSON null counts as success and leaves i as the caller made it. Otherwise a failure from any
// of the three reads is returned at once, and i may then be partly filled; the callers here drop
// it in that case.
Status readIssue(const nlohmann::json& doc, issueResponse& i) {
  if (doc.is_null()) return {};
  nlohmann::json pull;
  if (auto s = json::Reader(doc)
                   .get("number", i.number)
                   .get("title", i.title)
                   .get("state", i.state)
                   .get("body", i.body)
                   .get("created_at", i.created)
                   .get("html_url", i.htmlURL)
                   .get("updated_at", i.updated)
                   .get("closed_at", i.closed)
                   .get("pull_request", pull)
                   .status();
      !s)
    return s;
  // The contents of the pull_request value are not used, just whether it is there: pull starts as
  // null, so the flag turns true when the reader has stored something other than null. listIssues
  // relies on this flag to leave pull requests out.
  i.pullRequest = !pull.is_null();
  if (auto s = readLabelNames(doc, i.labels); !s) return s;
  return getNested(doc, "user", "login", i.login);
}

Status readComment(const nlohmann::json& item, issueComment& c) {
  if (item.is_null()) return {};
  std::string pullURL;
  if (auto s = json::Reader(item)
                   .get("id", c.id)
                   .get("body", c.body)
                   .get("created_at", c.created)
                   .get("html_url", c.htmlURL)
                   .get("updated_at", c.updated)
                   .get("issue_url", c.issueURL)
                   .get("pull_request_url", pullURL)
                   .status();
      !s)
    return s;
  // A comment without an issue_url takes its pull_request_url instead, so issueURL can hold either
  // kind of address. When both are present, issue_url wins.
  if (c.issueURL.empty()) c.issueURL = std::move(pullURL);
  return getNested(item, "user", "login", c.login);
}

// Shared by the issue, comment and label lists; read is the function for one element. The first
// element that fails ends the whole parse, and those already read are dropped. A null element is
// not skipped but becomes a T with its initial values, so the result has as many entries as the
// array. The paging loops in listIssues and labelIDs depend on that count to recognise the last
// page.
template <class T>
Result<std::vector<T>> readList(std::string_view text, Status (*read)(const nlohmann::json&, T&)) {
  auto list = parseList(text);
  if (!list) return fail(list.error());
  std::vector<T> out;
  for (const nlohmann::json& item : *list) {
    T value;
    if (auto s = read(item, value); !s) return fail(s.error());
    out.push_back(std::move(value));
  }
  return out;
}

Status readLabel(const nlohmann::json& item, issueLabel& l) {
  if (item.is_null()) return {};
  return json::Reader(item).get("id", l.id).get("name", l.name).status();
}

}  // namespace

// Used for the reply to a GET of one issue and for the reply to the POST that creates one.
Result<issueResponse> parseIssue(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  issueResponse i;
  if (auto s = readIssue(*doc, i); !s) return fail(s.error());
  return i;
}

Result<std::vector<issueResponse>> parseIssues(std::string_view text) {
  return readList<issueResponse>(text, readIssue);
}

Result<issueComment> parseIssueComment(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  issueComment c;
  if (auto s = readComment(*doc, c); !s) return fail(s.error());
  return c;
}

Result<std::vector<issueComment>> parseIssueComments(std::string_view text) {
  return readList<issueComment>(text, readComment);
}

Result<std::vector<issueLabel>> parseLabels(std::string_view text) {
  return readList<issueLabel>(text, readLabel);
}

// A failed request is returned as it is, while a reply that can't be parsed gets the prefix
// "parsing response", which lets the user tell the two apart. getIssueComments and listIssues
// follow the same rule.
Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t issue,
                               const std::string& token, const http::Client& client) {
  auto body = issueCall("GET", host, repo, fmt::format("issues/{}", issue), token, client);
  if (!body) return fail(body.error());
  auto parsed = parseIssue(*body);
  if (!parsed) return failWrap("parsing response", parsed.error());
  return parsed;
}

Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t issue, const std::string& token,
                                                   const http::Client& client) {
  auto body = issueCall("GET", host, repo, fmt::format("issues/{}/comments?limit=50", issue), token,
                        client);
  if (!body) return fail(body.error());
  auto parsed = parseIssueComments(*body);
  if (!parsed) return failWrap("parsing response", parsed.error());
  return parsed;
}

// Fetches pages until query.limit issues are collected or a page comes back short. A limit of zero
// or less never enters the loop and gives an empty list; runIssueList refuses such a limit
// beforehand. query.state goes into the URL unescaped, so it has to be one of the plain words that
// checkState accepts.
Result<std::vector<issueResponse>> listIssues(const std::string& host, const std::string& repo,
                                              const issueQuery& query, const std::string& token,
                                              const http::Client& client) {
  std::string filter;
  if (!query.labels.empty()) {
    std::vector<std::string> escaped;
    // Names are escaped one at a time and joined afterwards, so the commas between them stay
    // literal separators while an & or a space inside a name can't break up the query string.
    for (const std::string& l : query.labels) escaped.push_back(http::queryEscape(l));
    filter = fmt::format("&labels={}", fmt::join(escaped, ","));
  }
  std::vector<issueResponse> out;
  // One page size throughout, so that page N means the same items at every request.
  const int64_t size = std::min(kIssuePage, query.limit);
  // With a limit of 10 and kIssuePage at least that large, size is 10. If page 1 holds 10 entries
  // of which 2 are pull requests, 8 are kept and out is still short, so page 2 is requested, again
  // with size 10, and its first 2 issues complete the list.
  for (int64_t page = 1; static_cast<int64_t>(out.size()) < query.limit; ++page) {
    auto body = issueCall("GET", host, repo,
                          fmt::format("issues?state={}&type=issues{}&limit={}&page={}", query.state,
                                      filter, size, page),
                          token, client);
    if (!body) return fail(body.error());
    auto issues = parseIssues(*body);
    if (!issues) return failWrap("parsing response", issues.error());
    for (issueResponse& i : *issues) {
      // The limit is tested again per entry because the last page can hold more issues than are
      // still needed; the surplus is dropped.
      if (!i.pullRequest && static_cast<int64_t>(out.size()) < query.limit)
        out.push_back(std::move(i));
    }
    // Compares the number of entries received, pull requests included, rather than the number
    // kept. Counting the kept ones would end the loop early on a full page that happened to
    // contain a pull request.
    if (static_cast<int64_t>(issues->size()) < size) break;
  }
  return out;
}

void printIssue(std::ostream& out, const issueResponse& issue) {
  out << fmt::format("# #{} {} ({})\n\n", issue.number, issue.title, issue.state);
  out << fmt::format("@{} \u00b7 {} \u00b7 {}\n\n", issue.login, forgeDate(issue.created),
                     issue.htmlURL);
  out << (issue.body.empty() ? "_(no body)_" : issue.body) << "\n";
}

// Every comment begins with its own newline and rule, so the output can follow printIssue
// directly, and an empty list prints nothing.
void printComments(std::ostream& out, const std::vector<issueComment>& comments) {
  for (const issueComment& c : comments) {
    out << fmt::format("\n---\n**@{}** \u00b7 {}\n\n{}\n", c.login, forgeDateTime(c.created),
                       c.body);
  }
}

void printIssueTable(std::ostream& out, const std::vector<issueResponse>& issues) {
  std::vector<listingRow> rows;
  for (const issueResponse& i : issues) rows.push_back({i.number, i.state, i.title, i.htmlURL});
  printListingTable(out, rows, "No issues found.");
}

// Built on the first call and shared from then on, so the returned reference stays valid for the
// rest of the run. The strings given to field are the keys users see in the output; issueJson
// nests this record under its "comments" field.
const jsonRecord<issueComment>& commentJson() {
  static const jsonRecord<issueComment> record =
      jsonRecord<issueComment>()
          .field("id", [](const issueComment& c) { return c.id; })
          .field("author", [](const issueComment& c) { return c.login; })
          .field("body", [](const issueComment& c) { return c.body; })
          .field("html_url", [](const issueComment& c) { return c.htmlURL; })
          .field("created_at", [](const issueComment& c) { return jsonTime(c.created); })
          .field("updated_at", [](const issueComment& c) { return jsonTime(c.updated); });
  return record;
}

// Picks between two records that differ in the "comments" field alone. Both are built on the first
// call, whichever is asked for. A command must register its --json names from the same variant
// that it later writes with, as otherwise the accepted names and the written fields would differ.
const jsonRecord<issueResponse>& issueJson(bool withThread) {
  auto build = [](bool thread) {
    jsonRecord<issueResponse> r;
    r.field("number", [](const issueResponse& i) { return i.number; })
        .field("title", [](const issueResponse& i) { return i.title; })
        .field("state", [](const issueResponse& i) { return i.state; })
        .field("author", [](const issueResponse& i) { return i.login; })
        .field("labels", [](const issueResponse& i) { return jsonTexts(i.labels); })
        .field("body", [](const issueResponse& i) { return i.body; })
        .field("html_url", [](const issueResponse& i) { return i.htmlURL; })
        .field("created_at", [](const issueResponse& i) { return jsonTime(i.created); })
        .field("updated_at", [](const issueResponse& i) { return jsonTime(i.updated); })
        .field("closed_at", [](const issueResponse& i) { return jsonTime(i.closed); });
    // Just the view command uses the variant with comments, since it is the one that fetches them.
    // In list and create, i.comments is never filled, so offering the field there would show an
    // empty thread for issues that do have comments.
    if (thread) {
      r.field("comments", [](const issueResponse& i) { return commentJson().all(i.comments); });
    }
    return r;
  };
  static const jsonRecord<issueResponse> plain = build(false), threaded = build(true);
  return withThread ? threaded : plain;
}

namespace {

constexpr const char* kViewLong = R"(Fetch and display a Forgejo issue including its body text.

If repo is omitted it is inferred from the current git remote.

Examples:
  korvo issue view 112
  korvo issue view zembric/korvo 112
  korvo issue view 112 --comments
  korvo issue view 112 --json=title,body,comments)";

constexpr const char* kListLong =
    R"(List the issues of a repository, newest first (pull requests are not
listed).

If repo is omitted it is inferred from the current git remote.

Examples:
  korvo issue list
  korvo issue list --state all --label bug --limit 50
  korvo issue list --json=number,title,labels)";

constexpr const char* kCreateLong = R"(Create an issue and print its number, title and web address.

The body comes from --body or --stdin, as for comment; each --label names an existing label
of the repository.

Examples:
  korvo issue create --title "Flaky test in ci" --body "Fails one run in ten."
  korvo issue create --title "Crash on start" --label bug --stdin < report.md)";

// Serves both the choices offered for --state and the test in checkState. The error text in
// checkState spells the words out by hand and has to be changed along with this array.
constexpr std::array<std::string_view, 3> kIssueStates = {"open", "closed", "all"};

// Base of the flags structs of all the issue commands, which lets access take any of them.
// addIssueCommands sets host from the environment before the flags are bound; repo stays empty
// unless a flag sets it.
struct issueCommonFlags {
  std::string host;
  std::string repo;
};

// What every issue command needs before its requests, once its own arguments are checked:
// the stall guard's client and the token.
struct issueAccess {
  std::string token;
  http::Client client;
};

// The stall setting is read before the token is looked up, so a bad setting is reported first. The
// run functions call this after their argument checks, which means a mistyped flag is reported
// without needing a token.
Result<issueAccess> access(const issueCommonFlags& flags, cli::Context& ctx) {
  auto stall = settings::httpStall(ctx.env);
  if (!stall) return fail(stall.error());
  auto token = resolveSlotToken(ctx.env, flags.host);
  if (!token) return fail(token.error());
  return issueAccess{*token, issueCallClient(*stall)};
}

// The repository of the commands whose one optional argument is it.
Result<std::string> repoArgument(const std::vector<std::string>& args, const std::string& repo,
                                 proc::Runner& runner) {
  // A repository given as a positional argument wins over the --repo flag; without one, the flag's
  // value, which may be empty, is passed on.
  return repoOrInferred(args.empty() ? repo : args[0], runner);
}

struct issueViewFlags : issueCommonFlags {
  bool comments = false;
  std::shared_ptr<jsonOutput> json;
};

// Text and JSON output part ways after the issue has been fetched. In JSON mode nothing is written
// until every request has succeeded, whereas in text mode the issue is already printed when
// fetching its comments fails.
Status runIssueView(const issueViewFlags& flags, const cli::Invocation& inv, cli::Context& ctx) {
  if (auto s = flags.json->check(inv); !s) return s;
  auto target = issueArguments(inv.args, flags.repo, ctx.processes);
  if (!target) return fail(target.error());
  auto a = access(flags, ctx);
  if (!a) return fail(a.error());
  auto issue = getIssue(flags.host, target->repo, target->issue, a->token, a->client);
  if (!issue) return fail(issue.error());
  if (flags.json->on()) {
    // In JSON mode the field list decides, not --comments: --json=title makes one request,
    // --json=title,comments makes two. Skipping the second request when the field is not wanted
    // also means it can't fail the command.
    if (flags.json->wants("comments")) {
      auto comments =
          getIssueComments(flags.host, target->repo, target->issue, a->token, a->client);
      if (!comments) return failWrap("fetching comments", comments.error());
      issue->comments = std::move(*comments);
    }
    flags.json->write(ctx.out, issueJson(true), *issue);
    return {};
  }
  printIssue(ctx.out, *issue);
  if (!flags.comments) return {};
  auto comments = getIssueComments(flags.host, target->repo, target->issue, a->token, a->client);
  if (!comments) return failWrap("fetching comments", comments.error());
  printComments(ctx.out, *comments);
  return {};
}

struct issueListFlags : issueCommonFlags {
  issueQuery query;
  std::shared_ptr<jsonOutput> json;
};

// The comparison is exact, so "Open" is refused. Passing this check is what allows listIssues to
// put the word straight into its URL.
Status checkState(const std::string& state) {
  if (std::find(kIssueStates.begin(), kIssueStates.end(), state) != kIssueStates.end()) return {};
  return fail(fmt::format("--state must be open, closed or all, got {}", gotext::quote(state)));
}

Status runIssueList(const issueListFlags& flags, const cli::Invocation& inv, cli::Context& ctx) {
  if (auto s = flags.json->check(inv); !s) return s;
  if (auto s = checkState(flags.query.state); !s) return s;
  if (flags.query.limit <= 0) {
    return fail(fmt::format("--limit must be a positive integer, got {}", flags.query.limit));
  }
  // listIssues joins the names with commas, so a single label "a,b" would look the same as the two
  // labels a and b. It is refused here instead of silently filtering on something else.
  for (const std::string& label : flags.query.labels) {
    // The forge reads the filter as a list split at commas.
    if (label.empty() || label.find(',') != std::string::npos) {
      return fail(fmt::format("--label {}: a label name to filter on is not empty and has no comma",
                              gotext::quote(label)));
    }
  }
  auto repo = repoArgument(inv.args, flags.repo, ctx.processes);
  if (!repo) return fail(repo.error());
  auto a = access(flags, ctx);
  if (!a) return fail(a.error());
  auto issues = listIssues(flags.host, *repo, flags.query, a->token, a->client);
  if (!issues) return fail(issues.error());
  if (flags.json->on()) {
    flags.json->writeList(ctx.out, issueJson(false), *issues);
  } else {
    printIssueTable(ctx.out, *issues);
  }
  return {};
}

struct issueCreateFlags : issueCommonFlags {
  std::string title;
  std::string body;
  bool readStdin = false;
  std::vector<std::string> labels;
  std::shared_ptr<jsonOutput> json;
};

// The IDs of the named labels of repo, in the order named; a name the repository lacks is
// an error before anything is created.
Result<std::vector<int64_t>> labelIDs(const std::string& host, const std::string& repo,
                                      const std::vector<std::string>& names, const issueAccess& a) {
  // Without names there is nothing to look up, and no request is made.
  std::vector<int64_t> ids;
  if (names.empty()) return ids;
  std::vector<issueLabel> known;
  // The names are resolved locally against the full label list, so all pages are read first. A
  // page with fewer than kIssuePage labels is the last; when the total is an exact multiple of
  // kIssuePage, one more request returns an empty page and ends the loop.
  for (int64_t page = 1;; ++page) {
    auto body =
        issueCall("GET", host, repo, fmt::format("labels?limit={}&page={}", kIssuePage, page),
                  a.token, a.client);
    if (!body) return failWrap("listing labels", body.error());
    auto labels = parseLabels(*body);
    if (!labels) return failWrap("listing labels: parsing response", labels.error());
    known.insert(known.end(), labels->begin(), labels->end());
    if (static_cast<int64_t>(labels->size()) < kIssuePage) break;
  }
  for (const std::string& name : names) {
    // Names are matched exactly, including case. Should two labels share a name, the one listed
    // first is taken.
    auto it = std::find_if(known.begin(), known.end(),
                           [&](const issueLabel& l) { return l.name == name; });
    if (it == known.end()) {
      return fail(fmt::format("label {} not found in {}", gotext::quote(name), repo));
    }
    // Repeated names yield one ID. If bug has ID 7 and ui has ID 3, the names bug, ui, bug give 7,
    // 3.
    if (std::find(ids.begin(), ids.end(), it->id) == ids.end()) ids.push_back(it->id);
  }
  return ids;
}

// Everything that can fail without changing the forge comes before the POST: flags, repository,
// body, token and label lookup. A later step that fails, such as parsing the reply, does so after
// the forge has answered the POST, so an error at that point does not mean that no issue was
// created.
Status runIssueCreate(const issueCreateFlags& flags, const cli::Invocation& inv,
                      cli::Context& ctx) {
  if (auto s = flags.json->check(inv); !s) return s;
  // A title of nothing but white space is refused too, which requiring the flag alone would not
  // catch. The trimmed text is used for this test only; the title is sent as typed.
  if (gotext::trimSpace(flags.title).empty()) return fail("--title must not be empty");
  auto repo = repoArgument(inv.args, flags.repo, ctx.processes);
  if (!repo) return fail(repo.error());
  // Runs before bodyFromFlags so that a malformed repository is reported before standard input is
  // consumed.
  if (auto s = checkRepo(*repo); !s) return s;
  auto body = bodyFromFlags(flags.body, flags.readStdin, ctx.in);
  if (!body) return fail(body.error());
  auto a = access(flags, ctx);
  if (!a) return fail(a.error());
  auto ids = labelIDs(flags.host, *repo, flags.labels, *a);
  if (!ids) return fail(ids.error());
  nlohmann::ordered_json req;
  req["title"] = flags.title;
  req["body"] = *body;
  // The key is left out altogether when no labels were named, rather than sent as an empty list.
  if (!ids->empty()) req["labels"] = *ids;
  auto reply =
      issueCall("POST", flags.host, *repo, "issues", a->token, a->client, json::encode(req));
  if (!reply) return fail(reply.error());
  auto issue = parseIssue(*reply);
  if (!issue) return failWrap("parsing response", issue.error());
  if (flags.json->on()) {
    flags.json->write(ctx.out, issueJson(false), *issue);
  } else {
    ctx.out << fmt::format("#{} {}\n{}\n", issue->number, issue->title, issue->htmlURL);
  }
  return {};
}

// An empty comment means that none is posted, so --comment "" acts the same as leaving the flag
// out.
struct issueStateFlags : issueCommonFlags {
  std::string comment;
};

// close or reopen: the comment first (so that it is there when the state changes), then
// PATCH the state.
Status runIssueState(const issueStateFlags& flags, const std::vector<std::string>& args,
                     const std::string& state, cli::Context& ctx) {
  auto target = issueArguments(args, flags.repo, ctx.processes);
  if (!target) return fail(target.error());
  auto a = access(flags, ctx);
  if (!a) return fail(a.error());
  // If posting fails, the command stops and the state is untouched. If the PATCH fails afterwards,
  // the comment remains, and running the same command again posts it a second time.
  if (!flags.comment.empty()) {
    auto id =
        postComment(flags.host, target->repo, target->issue, flags.comment, a->token, a->client);
    if (!id) return failWrap("posting comment", id.error());
  }
  nlohmann::ordered_json req;
  req["state"] = state;
  auto reply = issueCall("PATCH", flags.host, target->repo, fmt::format("issues/{}", target->issue),
                         a->token, a->client, json::encode(req));
  if (!reply) return fail(reply.error());
  // The message is made from the request, not from the reply, whose body is not read. State
  // "closed" prints as closed, and "open" as reopened.
  ctx.out << fmt::format("Issue #{} {}.\n", target->issue,
                         state == "closed" ? "closed" : "reopened");
  return {};
}

}  // namespace

// The flag definitions hold raw pointers into a flags struct, and the action runs after this
// function has returned. The shared_ptr captured by the action keeps the struct alive until then,
// so dropping that capture would leave the pointers dangling.
void addIssueCommands(cli::Command& root, const Environment& env) {
  cli::Command& issue = root.add("issue", "Manage Forgejo issues");

  auto view = std::make_shared<issueViewFlags>();
  view->host = settings::forgejoHost(env);
  cli::Command& viewCmd =
      issue.add("view [repo] <issue>", "View a Forgejo issue with its full body")
          .setLong(kViewLong)
          .setArgs(cli::ArgRule::between(1, 2));
  addHostRepoFlags(viewCmd, &view->host, &view->repo);
  viewCmd.boolFlag("comments", &view->comments, "also print comments");
  // Uses the variant with comments, matching the record that runIssueView writes. The json member
  // is set here, before the action can run, and the run functions dereference it without a null
  // check.
  view->json = jsonOutput::addFlag(viewCmd, issueJson(true).names());
  viewCmd.setAction([view](cli::Context& ctx, const cli::Invocation& inv) {
    return runIssueView(*view, inv, ctx);
  });

  auto list = std::make_shared<issueListFlags>();
  list->host = settings::forgejoHost(env);
  cli::Command& listCmd = issue.add("list [repo]", "List Forgejo issues")
                              .setLong(kListLong)
                              .setArgs(cli::ArgRule::between(0, 1));
  addHostRepoFlags(listCmd, &list->host, &list->repo);
  listCmd.stringFlag("state", &list->query.state, "filter by state: open, closed, all")
      .setChoices("state", {kIssueStates.begin(), kIssueStates.end()})
      .stringArrayFlag("label", &list->query.labels, "only issues with this label (repeatable)")
      .intFlag("limit", &list->query.limit, "the most issues to list");
  list->json = jsonOutput::addFlag(listCmd, issueJson(false).names());
  listCmd.setAction([list](cli::Context& ctx, const cli::Invocation& inv) {
    return runIssueList(*list, inv, ctx);
  });

  auto create = std::make_shared<issueCreateFlags>();
  create->host = settings::forgejoHost(env);
  cli::Command& createCmd = issue.add("create [repo]", "Create a Forgejo issue")
                                .setLong(kCreateLong)
                                .setArgs(cli::ArgRule::between(0, 1));
  addHostRepoFlags(createCmd, &create->host, &create->repo);
  createCmd.stringFlag("title", &create->title, "issue title (required)")
      .stringFlag("body", &create->body, "issue body text")
      .boolFlag("stdin", &create->readStdin, "read issue body from stdin")
      .stringArrayFlag("label", &create->labels, "add this label (repeatable)")
      .markRequired("title");
  create->json = jsonOutput::addFlag(createCmd, issueJson(false).names());
  createCmd.setAction([create](cli::Context& ctx, const cli::Invocation& inv) {
    return runIssueCreate(*create, inv, ctx);
  });

  // Both verbs share runIssueState and differ in the state they send. A separate flags struct is
  // made in each round, so the two commands don't share a host, repository or comment. The state
  // is copied into the action as a std::string, which gives runIssueState the type it takes and
  // leaves nothing tied to the loop variables.
  for (const auto& [verb, state, help] : {std::tuple{"close", "closed", "Close a Forgejo issue"},
                                          std::tuple{"reopen", "open", "Reopen a Forgejo issue"}}) {
    auto flags = std::make_shared<issueStateFlags>();
    flags->host = settings::forgejoHost(env);
    cli::Command& cmd =
        issue.add(std::string(verb) + " [repo] <issue>", help).setArgs(cli::ArgRule::between(1, 2));
    addHostRepoFlags(cmd, &flags->host, &flags->repo);
    cmd.stringFlag("comment", &flags->comment, "post this comment first")
        .setAction(
            [flags, state = std::string(state)](cli::Context& ctx, const cli::Invocation& inv) {
              return runIssueState(*flags, inv.args, state, ctx);
            });
  }
}

}  // namespace korvo
