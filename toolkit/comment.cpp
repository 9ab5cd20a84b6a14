/*
 * Checks the command line of `comment`, sends one POST to the forge and prints the new ID or, with
 * the JSON flag, the whole created comment. runComment sets the order: target, body, settings and
 * token are settled before the request, and the first failure ends the run with nothing posted.
 * postCommentReply makes the request for both output forms; postComment adds the reading of the
 * ID. The flag values live in one shared commentFlags, which the parser fills and the action
 * reads.
 */
#include "toolkit/comment.h"

#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/json.h"
#include "toolkit/client.h"
#include "toolkit/issue.h"
#include "toolkit/json_output.h"
#include "toolkit/settings.h"

namespace korvo {

Result<std::string> postCommentReply(const std::string& host, const std::string& repo,
                                     int64_t issue, const std::string& body,
                                     const std::string& token, const http::Client& client) {
  nlohmann::ordered_json payload;
  payload["body"] = body;
  return issueCall("POST", host, repo, fmt::format("issues/{}/comments", issue), token, client,
                   json::encode(payload));
}

Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t issue,
                            const std::string& body, const std::string& token,
                            const http::Client& client) {
  auto reply = postCommentReply(host, repo, issue, body, token, client);
  if (!reply) return fail(reply.error());
  // The comment is already posted when this parse runs, so a "parsing response" failure does not
  // mean that nothing was created, and running the command again would post a second one.
  auto doc = json::parse(*reply);
  int64_t id = 0;
  if (!doc) return failWrap("parsing response", doc.error());
  if (auto s = json::get(*doc, "id", id); !s) return failWrap("parsing response", s.error());
  return id;
}

Result<std::string> readStandardInput(std::istream& in) {
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return failWrap("reading stdin", Error("read /dev/stdin: input/output error"));
  return text;
}

Result<std::string> bodyFromFlags(const std::string& body, bool readStdin, std::istream& in) {
  if (!readStdin) return body;
  // An empty --body counts as not given, so `--body "" --stdin` reads the input instead of
  // failing.
  if (!body.empty()) return fail("--body and --stdin are mutually exclusive");
  return readStandardInput(in);
}

Result<issueTarget> issueArguments(const std::vector<std::string>& args, const std::string& repo,
                                   proc::Runner& runner) {
  issueTarget t;
  // args must hold one or two entries, since back() needs at least one; the argument rule in
  // addCommentCommand ensures it. {"given/repo", "12"} takes the repository from args[0], {"12"}
  // falls back to the --repo value.
  t.repo = args.size() == 2 ? args[0] : repo;
  const std::string& number = args.back();
  auto r = repoOrInferred(t.repo, runner);
  if (!r) return fail(r.error());
  t.repo = *r;
  auto n = gotext::parseInt(number, 10);
  // "+12" is read as 12, while "0", "-3" and "x" all end in the same message.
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
  std::shared_ptr<jsonOutput> json;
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

Status runComment(const commentFlags& flags, const cli::Invocation& inv, cli::Context& ctx) {
  if (auto s = flags.json->check(inv); !s) return s;
  auto target = issueArguments(inv.args, flags.repo, ctx.processes);
  if (!target) return fail(target.error());
  auto body = bodyFromFlags(flags.body, flags.readStdin, ctx.in);
  if (!body) return fail(body.error());
  // Only a body of no bytes at all is refused here; it covers both a missing --body and an empty
  // standard input.
  if (body->empty()) return fail("comment body is empty; use --body or --stdin");
  auto stall = settings::httpStall(ctx.env);
  if (!stall) return fail(stall.error());
  auto token = resolveSlotToken(ctx.env, flags.host);
  if (!token) return fail(token.error());
  const http::Client client = issueCallClient(*stall);
  if (flags.json->on()) {
    // The comment as created, read whole.
    auto reply = postCommentReply(flags.host, target->repo, target->issue, *body, *token, client);
    if (!reply) return fail(reply.error());
    auto created = parseIssueComment(*reply);
    if (!created) return failWrap("parsing response", created.error());
    flags.json->write(ctx.out, commentJson(), *created);
    return {};
  }
  auto id = postComment(flags.host, target->repo, target->issue, *body, *token, client);
  if (!id) return fail(id.error());
  ctx.out << *id << "\n";
  return {};
}

}  // namespace

void addCommentCommand(cli::Command& root, const Environment& env) {
  auto flags = std::make_shared<commentFlags>();
  // Set before the flag is bound to this field, so that the environment's host stands when --host
  // is not given.
  flags->host = settings::forgejoHost(env);
  cli::Command& comment =
      root.add("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR")
          .setLong(kCommentLong)
          .setArgs(cli::ArgRule::between(1, 2));
  addHostRepoFlags(comment, &flags->host, &flags->repo);
  comment.stringFlag("body", &flags->body, "comment body text")
      .boolFlag("stdin", &flags->readStdin, "read comment body from stdin");
  flags->json = jsonOutput::addFlag(comment, commentJson().names());
  // The flags were bound by address, and the parser writes through those pointers after this
  // function has returned. The copy of the shared pointer held by the action keeps the struct
  // alive until then.
  comment.setAction([flags](cli::Context& ctx, const cli::Invocation& inv) {
    return runComment(*flags, inv, ctx);
  });
}

}  // namespace korvo
