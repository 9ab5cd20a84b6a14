#include "toolkit/issue.h"

#include <memory>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/process.h"
#include "toolkit/client.h"
#include "toolkit/comment.h"
#include "toolkit/settings.h"

namespace korvo {

Result<issueResponse> parseIssue(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  issueResponse i;
  if (auto s = json::Reader(*doc)
                   .get("number", i.number)
                   .get("title", i.title)
                   .get("state", i.state)
                   .get("body", i.body)
                   .get("created_at", i.created)
                   .get("html_url", i.htmlURL)
                   .status();
      !s)
    return fail(s.error());
  if (auto s = getNested(*doc, "user", "login", i.login); !s) return fail(s.error());
  return i;
}

Result<std::vector<issueComment>> parseIssueComments(std::string_view text) {
  auto list = parseList(text);
  if (!list) return fail(list.error());
  std::vector<issueComment> out;
  for (const nlohmann::json& item : *list) {
    issueComment c;
    if (item.is_null()) {
      out.push_back(c);
      continue;
    }
    std::string pullURL;
    if (auto s = json::Reader(item)
                     .get("id", c.id)
                     .get("body", c.body)
                     .get("created_at", c.created)
                     .get("updated_at", c.updated)
                     .get("issue_url", c.issueURL)
                     .get("pull_request_url", pullURL)
                     .status();
        !s)
      return fail(s.error());
    if (c.issueURL.empty()) c.issueURL = std::move(pullURL);
    if (auto s = getNested(item, "user", "login", c.login); !s) return fail(s.error());
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// One GET of the issue calls: no time limit, success below 300.
Result<std::string> issueGet(const std::string& host, const std::string& repo, int64_t issue,
                             std::string_view suffix, const std::string& token) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  auto req = newGetRequest(
      fmt::format("https://{}/api/v1/repos/{}/issues/{}{}", host, *path, issue, suffix), token);
  if (!req) return fail(req.error());
  return forgejoCall(*req, std::chrono::milliseconds::zero());
}

}  // namespace

Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t issue,
                               const std::string& token) {
  auto body = issueGet(host, repo, issue, "", token);
  if (!body) return fail(body.error());
  auto parsed = parseIssue(*body);
  if (!parsed) return failWrap("parsing response", parsed.error());
  return parsed;
}

Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t issue, const std::string& token) {
  auto body = issueGet(host, repo, issue, "/comments?limit=50", token);
  if (!body) return fail(body.error());
  auto parsed = parseIssueComments(*body);
  if (!parsed) return failWrap("parsing response", parsed.error());
  return parsed;
}

void printIssue(std::ostream& out, const issueResponse& issue) {
  out << fmt::format("# #{} {} ({})\n\n", issue.number, issue.title, issue.state);
  out << fmt::format("@{} \u00b7 {} \u00b7 {}\n\n", issue.login, forgeDate(issue.created),
                     issue.htmlURL);
  out << (issue.body.empty() ? "_(no body)_" : issue.body) << "\n";
}

void printComments(std::ostream& out, const std::vector<issueComment>& comments) {
  for (const issueComment& c : comments) {
    out << fmt::format("\n---\n**@{}** \u00b7 {}\n\n{}\n", c.login, forgeDateTime(c.created),
                       c.body);
  }
}

namespace {

struct issueViewFlags {
  std::string host;
  std::string repo;
  bool comments = false;
};

constexpr const char* kViewLong = R"(Fetch and display a Forgejo issue including its body text.

If repo is omitted it is inferred from the current git remote.

Examples:
  korvo issue view 112
  korvo issue view zembric/korvo 112
  korvo issue view 112 --comments)";

Status runIssueView(const issueViewFlags& flags, const std::vector<std::string>& args,
                    cli::Context& ctx, proc::Runner& runner) {
  auto target = issueArguments(args, flags.repo, runner);
  if (!target) return fail(target.error());
  auto token = resolveToken(ctx.env, flags.host);
  if (!token) return fail(token.error());
  auto issue = getIssue(flags.host, target->repo, target->issue, *token);
  if (!issue) return fail(issue.error());
  printIssue(ctx.out, *issue);
  if (!flags.comments) return {};
  auto comments = getIssueComments(flags.host, target->repo, target->issue, *token);
  if (!comments) return failWrap("fetching comments", comments.error());
  printComments(ctx.out, *comments);
  return {};
}

}  // namespace

void addIssueCommands(cli::Command& root, const Environment& env) {
  auto flags = std::make_shared<issueViewFlags>();
  flags->host = settings::forgejoHost(env);
  cli::Command& issue = root.add("issue", "Manage Forgejo issues");
  cli::Command& view = issue.add("view [repo] <issue>", "View a Forgejo issue with its full body")
                           .setLong(kViewLong)
                           .setArgs(cli::ArgRule::between(1, 2));
  addHostRepoFlags(view, &flags->host, &flags->repo);
  view.boolFlag("comments", &flags->comments, "also print comments")
      .setAction([flags](cli::Context& ctx, const cli::Invocation& inv) {
        return runIssueView(*flags, inv.args, ctx, ctx.processes);
      });
}

}  // namespace korvo
