#include "toolkit/pr.h"

#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/process.h"
#include "toolkit/client.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

Status readPullRequest(const nlohmann::json& doc, pullRequest& pr) {
  if (doc.is_null()) return {};
  if (auto s = json::Reader(doc)
                   .get("number", pr.number)
                   .get("title", pr.title)
                   .get("state", pr.state)
                   .get("body", pr.body)
                   .get("html_url", pr.htmlURL)
                   .get("created_at", pr.created)
                   .status();
      !s)
    return s;
  if (auto s = getNested(doc, "user", "login", pr.login); !s) return s;
  if (auto s = getNested(doc, "head", "ref", pr.head); !s) return s;
  return getNested(doc, "base", "ref", pr.base);
}

}  // namespace

Result<pullRequest> parsePullRequest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  pullRequest pr;
  if (auto s = readPullRequest(*doc, pr); !s) return fail(s.error());
  return pr;
}

Result<std::vector<pullRequest>> parsePullRequests(std::string_view text) {
  auto list = parseList(text);
  if (!list) return fail(list.error());
  std::vector<pullRequest> out;
  for (const nlohmann::json& item : *list) {
    pullRequest pr;
    if (auto s = readPullRequest(item, pr); !s) return fail(s.error());
    out.push_back(std::move(pr));
  }
  return out;
}

std::string createRequestBody(const std::string& title, const std::string& body,
                              const std::string& head, const std::string& base) {
  nlohmann::ordered_json req;
  req["base"] = base;
  req["body"] = body;
  req["head"] = head;
  req["title"] = title;
  return json::encode(req);
}

void printPullRequestTable(std::ostream& out, const std::vector<pullRequest>& prs) {
  if (prs.empty()) {
    out << "No pull requests found.\n";
    return;
  }
  out << fmt::format("{} {} {} {}\n", gotext::padRight("INDEX", 6), gotext::padRight("STATE", 10),
                     gotext::padRight("TITLE", 40), "URL");
  out << std::string(90, '-') << "\n";
  for (const pullRequest& pr : prs) {
    // Cut by bytes, even inside a multi-byte character.
    std::string title = pr.title.size() >= 40 ? pr.title.substr(0, 36) + "..." : pr.title;
    out << fmt::format("{:<6} {} {} {}\n", pr.number, gotext::padRight(pr.state, 10),
                       gotext::padRight(title, 40), pr.htmlURL);
  }
}

void printPullRequest(std::ostream& out, const pullRequest& pr) {
  out << fmt::format("# #{} {} ({})\n\n", pr.number, pr.title, pr.state);
  out << fmt::format("@{} \u00b7 {} \u2192 {} \u00b7 {}\n\n", pr.login, pr.head, pr.base,
                     pr.htmlURL);
  out << (pr.body.empty() ? "_(no body)_" : pr.body) << "\n";
}

namespace {

struct prFlags {
  std::string host;
  std::string repo;
};

struct prCreateFlags {
  std::string title;
  std::string body;
  std::string bodyFile;
  bool readStdin = false;
  std::string base = "main";
  std::string head;
};

constexpr const char* kCreateLong = R"(Create a pull request on Forgejo.

The token is found automatically: FORGEJO_TOKEN when set, else the current slot's entry in
~/.config/korvo/credentials.json, else the tea configuration, so per-slot identities work
without extra flags.

Examples:
  korvo pr create --title "feat: my change" --body "See description." --head feat/my-branch
  korvo pr create --title "feat: my change" --head feat/my-branch --stdin < pr-body.md)";

// What every subcommand needs before its requests: the number (when it takes one) checked
// first, then the repository, then the token.
struct prTarget {
  std::string base;  // "https://" + host
  std::string repo;  // escaped for the path
  std::string token;
  int64_t number = 0;
};

Result<prTarget> prepare(const prFlags& flags, const std::string* number, cli::Context& ctx,
                         proc::Runner& runner) {
  prTarget t;
  if (number) {
    auto n = parseInteger(*number);
    if (!n || *n <= 0) {
      return fail(
          fmt::format("PR number must be a positive integer, got {}", gotext::quote(*number)));
    }
    t.number = *n;
  }
  auto repo = repoOrInferred(flags.repo, runner);
  if (!repo) return fail(repo.error());
  auto token = resolveForgejoToken(ctx.env, flags.host);
  if (!token) return fail(token.error());
  auto path = repoPath(*repo);
  if (!path) return fail(path.error());
  t.base = "https://" + flags.host;
  t.repo = *path;
  t.token = *token;
  return t;
}

Result<std::string> readAll(std::istream& in) {
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return failWrap("reading stdin", Error("read /dev/stdin: input/output error"));
  return text;
}

Status runCreate(const prFlags& flags, const prCreateFlags& c, cli::Context& ctx,
                 proc::Runner& runner) {
  auto t = prepare(flags, nullptr, ctx, runner);
  if (!t) return fail(t.error());
  std::string head = c.head;
  if (head.empty()) {
    proc::Spec spec;
    spec.argv = {"git", "branch", "--show-current"};
    auto out = proc::runChecked(runner, spec);
    if (!out) return failWrap("--head not set and could not determine current branch", out.error());
    head = gotext::trimSpace(out->out);
  }
  std::string body = c.body;
  if (c.readStdin) {
    auto text = readAll(ctx.in);
    if (!text) return fail(text.error());
    body = std::move(*text);
  } else if (!c.bodyFile.empty()) {
    auto text = files::readFile(c.bodyFile);
    if (!text) return failWrap(fmt::format("reading {}", c.bodyFile), text.error());
    body = std::move(*text);
  }
  auto resp = forgejoPost(t->base, fmt::format("repos/{}/pulls", t->repo), t->token,
                          createRequestBody(c.title, body, head, c.base));
  if (!resp) return fail(resp.error());
  if (resp->status != 201) {
    return fail(Error::status(resp->status, fmt::format("create PR: HTTP {}: {}", resp->status,
                                                        gotext::trimSpace(resp->body))));
  }
  auto pr = parsePullRequest(resp->body);
  if (!pr) return failWrap("parsing response", pr.error());
  ctx.out << fmt::format("#{} {}\n{}\n", pr->number, pr->title, pr->htmlURL);
  return {};
}

Status runList(const prFlags& flags, const std::string& state, cli::Context& ctx,
               proc::Runner& runner) {
  auto t = prepare(flags, nullptr, ctx, runner);
  if (!t) return fail(t.error());
  auto body = forgejoGet(t->base, fmt::format("repos/{}/pulls?state={}&limit=20", t->repo, state),
                         t->token);
  if (!body) return fail(body.error());
  auto prs = parsePullRequests(*body);
  if (!prs) return failWrap("parsing response", prs.error());
  printPullRequestTable(ctx.out, *prs);
  return {};
}

Status runView(const prFlags& flags, const std::string& number, bool comments, cli::Context& ctx,
               proc::Runner& runner) {
  auto t = prepare(flags, &number, ctx, runner);
  if (!t) return fail(t.error());
  auto body = forgejoGet(t->base, fmt::format("repos/{}/pulls/{}", t->repo, t->number), t->token);
  if (!body) return fail(body.error());
  auto pr = parsePullRequest(*body);
  if (!pr) return failWrap("parsing response", pr.error());
  printPullRequest(ctx.out, *pr);
  if (!comments) return {};
  auto thread = forgejoGet(
      t->base, fmt::format("repos/{}/issues/{}/comments?limit=50", t->repo, t->number), t->token);
  if (!thread) return failWrap("fetching comments", thread.error());
  auto parsed = parseIssueComments(*thread);
  if (!parsed) return failWrap("parsing comments", parsed.error());
  printComments(ctx.out, *parsed);
  return {};
}

Status runMerge(const prFlags& flags, const std::string& number, const std::string& style,
                cli::Context& ctx, proc::Runner& runner) {
  auto t = prepare(flags, &number, ctx, runner);
  if (!t) return fail(t.error());
  nlohmann::ordered_json req;
  req["Do"] = style;
  auto resp = forgejoPost(t->base, fmt::format("repos/{}/pulls/{}/merge", t->repo, t->number),
                          t->token, json::encode(req));
  if (!resp) return fail(resp.error());
  if (resp->status != 200 && resp->status != 204) {
    return fail(
        Error::status(resp->status, fmt::format("merge PR #{}: HTTP {}: {}", t->number,
                                                resp->status, gotext::trimSpace(resp->body))));
  }
  ctx.out << fmt::format("PR #{} merged.\n", t->number);
  return {};
}

}  // namespace

void addPrCommands(cli::Command& root, const Environment& env) {
  auto flags = std::make_shared<prFlags>();
  flags->host = settings::forgejoHost(env);
  cli::Command& pr = root.add("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  addHostRepoFlags(pr, &flags->host, &flags->repo, cli::Scope::persistent);

  auto create = std::make_shared<prCreateFlags>();
  pr.add("create", "Create a pull request")
      .setLong(kCreateLong)
      .stringFlag("title", &create->title, "PR title (required)")
      .stringFlag("body", &create->body, "PR body text")
      .stringFlag("body-file", &create->bodyFile, "read PR body from file")
      .boolFlag("stdin", &create->readStdin, "read PR body from stdin")
      .stringFlag("base", &create->base, "base branch")
      .stringFlag("head", &create->head, "head branch (default: current branch)")
      .markRequired("title")
      .setAction([flags, create](cli::Context& ctx, const cli::Invocation&) {
        return runCreate(*flags, *create, ctx, ctx.processes);
      });

  auto state = std::make_shared<std::string>("open");
  pr.add("list", "List pull requests")
      .addAlias("ls")
      .stringFlag("state", state.get(), "filter by state: open, closed, all")
      .setAction([flags, state](cli::Context& ctx, const cli::Invocation&) {
        return runList(*flags, *state, ctx, ctx.processes);
      });

  auto comments = std::make_shared<bool>(false);
  pr.add("view <number>", "View a pull request")
      .setArgs(cli::ArgRule::exactly(1))
      .boolFlag("comments", comments.get(), "also print comments")
      .setAction([flags, comments](cli::Context& ctx, const cli::Invocation& inv) {
        return runView(*flags, inv.args[0], *comments, ctx, ctx.processes);
      });

  auto style = std::make_shared<std::string>("squash");
  pr.add("merge <number>", "Merge a pull request")
      .setArgs(cli::ArgRule::exactly(1))
      .stringFlag("style", style.get(), "merge style: merge, squash, rebase")
      .setAction([flags, style](cli::Context& ctx, const cli::Invocation& inv) {
        return runMerge(*flags, inv.args[0], *style, ctx, ctx.processes);
      });
}

}  // namespace korvo
