#include "toolkit/ci_workflow.h"

#include <memory>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

const char* const kRunLong = R"(Trigger a workflow_dispatch event for a workflow.

The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).

Examples:
  korvo ci workflow run publish-homebrew-packages.yml
  korvo ci workflow run ci.yml --ref feat/my-branch)";

struct forgeTarget {
  std::string host;
  std::string repo;
};

Result<forgejoClient> clientFor(const forgeTarget& target, const Environment& env) {
  auto stall = settings::httpStall(env);
  if (!stall) return fail(stall.error());
  auto token = resolveSlotToken(env, target.host);
  if (!token) return fail(token.error());
  return newForgejoClient(target.host, target.repo, *token, *stall);
}

}  // namespace

Result<std::vector<workflowFile>> parseWorkflowList(const nlohmann::json& reply) {
  std::vector<workflowFile> files;
  // A null reply counts as an empty list, while any other value that is not an array fails.
  if (reply.is_null()) return files;
  if (!reply.is_array()) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type array",
                            reply.is_object() ? "object" : reply.type_name()));
  }
  for (const nlohmann::json& entry : reply) {
    workflowFile f;
    // A null entry is kept as a file with empty name and path, so the result has as many elements
    // as the reply.
    if (!entry.is_null()) {
      // One unreadable field fails the whole list instead of dropping its entry.
      if (auto s = json::Reader(entry).get("name", f.name).get("path", f.path).status(); !s) {
        return fail(s.error());
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

Result<std::vector<workflowFile>> listWorkflows(const forgejoClient& c) {
  // A malformed repo is refused here, before any request is built.
  auto repo = repoPath(c.repo);
  if (!repo) return fail(repo.error());
  auto reply = c.get(fmt::format("repos/{}/contents/.forgejo/workflows", *repo));
  if (!reply) return fail(reply.error());
  return parseWorkflowList(*reply);
}

Status dispatchWorkflow(const forgejoClient& c, std::string_view file, std::string_view ref) {
  auto repo = repoPath(c.repo);
  if (!repo) return fail(repo.error());
  nlohmann::ordered_json body;
  body["ref"] = ref;
  auto req =
      newPostRequest(fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches",
                                 c.host, *repo, http::pathEscape(file)),
                     c.token, json::encode(body));
  if (!req) return fail(req.error());
  auto resp = c.client->send(*req);
  if (!resp) return fail(resp.error());
  if (resp->status >= 400)
    return fail(Error::status(resp->status, fmt::format("HTTP {}: {}", resp->status, resp->body)));
  return {};
}

void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files) {
  // The space after the padding keeps the columns apart even when a name fills all 40 places.
  out << gotext::padRight("FILE", 40) << " PATH\n" << std::string(80, '-') << '\n';
  for (const workflowFile& f : files) out << gotext::padRight(f.name, 40) << ' ' << f.path << '\n';
}

const jsonRecord<workflowFile>& workflowJson() {
  static const jsonRecord<workflowFile> record =
      jsonRecord<workflowFile>()
          .field("name", [](const workflowFile& f) { return f.name; })
          .field("path", [](const workflowFile& f) { return f.path; });
  return record;
}

void addCiWorkflowCommands(cli::Command& root, const Environment& env) {
  cli::Command* ci = root.find("ci");
  cli::Command& workflow = (ci ? *ci : root).add("workflow", "Manage Forgejo Actions workflows");

  auto list =
      std::make_shared<forgeTarget>(forgeTarget{settings::forgejoHost(env), settings::repo(env)});
  cli::Command& listCmd = workflow.add("list", "List all workflows in the repo")
                              .stringFlag("host", &list->host, "Forgejo hostname")
                              .stringFlag("repo", &list->repo, "repo in owner/name form");
  auto listJson = jsonOutput::addFlag(listCmd, workflowJson().names());
  listCmd.setAction([list, listJson](cli::Context& ctx, const cli::Invocation& inv) -> Status {
    if (auto s = listJson->check(inv); !s) return s;
    auto client = clientFor(*list, ctx.env);
    if (!client) return fail(client.error());
    auto files = listWorkflows(*client);
    if (!files) return failWrap("listing workflows", files.error());
    if (listJson->on()) {
      listJson->writeList(ctx.out, workflowJson(), *files);
      return {};
    }
    if (files->empty()) {
      ctx.out << "no workflows found\n";
      return {};
    }
    printWorkflows(ctx.out, *files);
    return {};
  });

  struct runFlags {
    forgeTarget target;
    std::string ref = "main";
  };
  auto run = std::make_shared<runFlags>();
  run->target = {settings::forgejoHost(env), settings::repo(env)};
  workflow.add("run <workflow-file>", "Dispatch a workflow_dispatch event")
      .setLong(kRunLong)
      .setArgs(cli::ArgRule::exactly(1))
      .stringFlag("host", &run->target.host, "Forgejo hostname")
      .stringFlag("repo", &run->target.repo, "repo in owner/name form")
      .stringFlag("ref", &run->ref, "git ref (branch, tag, or SHA) to run the workflow on")
      .setAction([run](cli::Context& ctx, const cli::Invocation& inv) -> Status {
        auto client = clientFor(run->target, ctx.env);
        if (!client) return fail(client.error());
        const std::string& file = inv.args[0];
        if (auto s = dispatchWorkflow(*client, file, run->ref); !s) {
          return failWrap("dispatching workflow", s.error());
        }
        ctx.out << fmt::format("Dispatched {} on ref {}\n", file, gotext::quote(run->ref));
        return {};
      });
}

}  // namespace korvo
