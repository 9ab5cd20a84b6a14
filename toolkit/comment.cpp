#include "toolkit/comment.h"

#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/json.h"
#include "toolkit/client.h"
#include "toolkit/settings.h"

namespace korvo {

Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t issue,
                            const std::string& body, const std::string& token) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  nlohmann::ordered_json payload;
  payload["body"] = body;
  auto req = newPostRequest(
      fmt::format("https://{}/api/v1/repos/{}/issues/{}/comments", host, *path, issue), token,
      json::encode(payload));
  if (!req) return fail(req.error());
  auto reply = forgejoCall(*req, std::chrono::milliseconds::zero());
  if (!reply) return fail(reply.error());
  auto doc = json::parse(*reply);
  int64_t id = 0;
  if (!doc) return failWrap("parsing response", doc.error());
  if (auto s = json::get(*doc, "id", id); !s) return failWrap("parsing response", s.error());
  return id;
}

Result<issueTarget> issueArguments(const std::vector<std::string>& args, const std::string& repo,
                                   proc::Runner& runner) {
  issueTarget t;
  t.repo = args.size() == 2 ? args[0] : repo;
  const std::string& number = args.back();
  auto r = repoOrInferred(t.repo, runner);
  if (!r) return fail(r.error());
  t.repo = *r;
  auto n = parseInteger(number);
  if (!n || *n <= 0) {
    return fail(fmt::format("issue must be a positive integer, got {}", gotext::quote(number)));
  }
  t.issue = *n;
  return t;
}

namespace {

struct commentFlags {
  std::string host;
  std::string repo;
  std::string body;
  bool readStdin = false;
};

constexpr const char* kCommentLong = R"(Post a comment on a Forgejo issue or PR.

If repo is omitted it is inferred from the current git remote.
Body is provided via --body or --stdin (for multiline content).

Examples:
  korvo comment 123 --body "short note"
  korvo comment zembric/korvo 123 --body "short note"
  cat notes.md | korvo comment 123 --stdin
  korvo comment 123 --stdin <<'EOF'
  Multi-line comment
  with **markdown**
  EOF)";

Status runComment(const commentFlags& flags, const std::vector<std::string>& args,
                  cli::Context& ctx, proc::Runner& runner) {
  auto target = issueArguments(args, flags.repo, runner);
  if (!target) return fail(target.error());
  std::string body = flags.body;
  if (flags.readStdin) {
    if (!flags.body.empty()) return fail("--body and --stdin are mutually exclusive");
    body.assign(std::istreambuf_iterator<char>(ctx.in), std::istreambuf_iterator<char>());
    if (ctx.in.bad()) {
      return failWrap("reading stdin", Error("read /dev/stdin: input/output error"));
    }
  }
  if (body.empty()) return fail("comment body is empty; use --body or --stdin");
  auto token = resolveToken(ctx.env, flags.host);
  if (!token) return fail(token.error());
  auto id = postComment(flags.host, target->repo, target->issue, body, *token);
  if (!id) return fail(id.error());
  ctx.out << *id << "\n";
  return {};
}

}  // namespace

void addCommentCommand(cli::Command& root, const Environment& env) {
  auto flags = std::make_shared<commentFlags>();
  flags->host = settings::forgejoHost(env);
  cli::Command& comment =
      root.add("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR")
          .setLong(kCommentLong)
          .setArgs(cli::ArgRule::between(1, 2));
  addHostRepoFlags(comment, &flags->host, &flags->repo);
  comment.stringFlag("body", &flags->body, "comment body text")
      .boolFlag("stdin", &flags->readStdin, "read comment body from stdin")
      .setAction([flags](cli::Context& ctx, const cli::Invocation& inv) {
        return runComment(*flags, inv.args, ctx, ctx.processes);
      });
}

}  // namespace korvo
