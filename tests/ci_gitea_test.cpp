// The ci commands against a real forge (Gitea, started by scripts/gitea over HTTPS with a test
// CA): a workflow pushed with real git is listed and dispatched, its run appears in the runs
// listing, and once the test, acting as a runner, has finished its task, the task in the
// tasks listing. Behaviours this forge does not have (the ref and run_number filters, the
// Forgejo names of run fields and statuses) are tested on the fakes of ci_blackbox_test.cpp.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/process.h"
#include "tests/git_repo.h"
#include "tests/gitea.h"
#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::KorvoResult;

class GiteaCi : public testing::GiteaTest {
 protected:
  void SetUp() override {
    GiteaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto r = forge().createRepo(unique("ci"));
    ASSERT_TRUE(r) << r.error().message();
    repo = *r;
  }

  nlohmann::json api(int want, const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) {
    auto r = forge().expect(want, method, path, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nlohmann::json();
  }

  KorvoResult korvo(std::vector<std::string> args) {
    auto env = forge().clientEnv(home.string());
    env.emplace_back("FORGEJO_TOKEN", forge().token);
    env.emplace_back("KORVO_FORGEJO_HOST", forge().host);
    env.emplace_back("KORVO_REPO", repo);
    return testing::runKorvo({std::move(args), std::move(env)});
  }

  // One call of the runner protocol (JSON over POST), as a runner daemon makes it.
  nlohmann::json runnerCall(const std::string& method, const nlohmann::json& body,
                            const std::string& uuid = {}, const std::string& token = {}) {
    proc::Spec spec;
    spec.argv = {"curl",          "-sS", "--fail-with-body",
                 "--max-time",    "60",  "--cacert",
                 forge().caFile,  "-H",  "Content-Type: application/json",
                 "--data-binary", "@-"};
    if (!uuid.empty()) {
      spec.argv.insert(spec.argv.end(),
                       {"-H", "x-runner-uuid: " + uuid, "-H", "x-runner-token: " + token});
    }
    spec.argv.push_back(forge().url + "/api/actions/runner.v1.RunnerService/" + method);
    spec.input = json::encode(body);
    proc::SystemRunner runner;
    auto out = proc::runChecked(runner, spec);
    EXPECT_TRUE(out) << method << ": " << out.error().message();
    if (!out) return nullptr;
    auto reply = json::parse(out->out);
    EXPECT_TRUE(reply) << method << ": " << out->out;
    return reply ? *reply : nlohmann::json();
  }

  // Registers a runner for label, takes the one task waiting for it and reports it done
  // with result; gives the task's ID.
  int64_t runTask(const std::string& label, const std::string& result) {
    proc::SystemRunner runner;
    auto token = proc::runChecked(runner, {.argv = {forge().binary, "--config", forge().config,
                                                    "actions", "generate-runner-token"}});
    EXPECT_TRUE(token) << token.error().message();
    if (!token) return 0;
    const nlohmann::json registered =
        runnerCall("Register", {{"name", label},
                                {"token", std::string(gotext::trimSpace(token->out))},
                                {"labels", {label}}});
    const std::string uuid = registered["runner"].value("uuid", "");
    const std::string secret = registered["runner"].value("token", "");
    nlohmann::json task;
    for (int attempt = 0; attempt < 50 && task.is_null(); ++attempt) {
      const nlohmann::json reply = runnerCall("FetchTask", {{"tasksVersion", 0}}, uuid, secret);
      if (reply.is_object() && reply.contains("task")) task = reply["task"];
      if (task.is_null()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(task.is_null()) << "no task for the runner";
    if (task.is_null()) return 0;
    const std::string id = task.value("id", "");
    runnerCall("UpdateTask",
               {{"state",
                 {{"id", id},
                  {"result", result},
                  {"stoppedAt", gotext::formatRFC3339Nano(gotext::toUTC(gotext::now()))}}}},
               uuid, secret);
    return std::stoll(id);
  }

  TempDir tmp;
  const fs::path home = tmp.dir("home");
  std::string repo;
};

TEST_F(GiteaCi, WorkflowIsListedDispatchedAndItsRunListed) {
  // The repository as a developer pushes it: one workflow that only runs on dispatch, for a
  // runner label of this test alone. korvo lists .forgejo/workflows, where Forgejo reads
  // workflows; Gitea reads the same file from .gitea/workflows.
  const std::string label = unique("runner");
  const std::string workflow = fmt::format(
      "name: ci\non:\n  workflow_dispatch:\njobs:\n  build:\n    runs-on: {}\n"
      "    steps:\n      - run: echo hello\n",
      label);
  const fs::path checkout = tmp.path() / "checkout";
  const auto gitEnv = forge().clientEnv(home.string());
  testing::git(
      tmp.path(),
      {"clone", "-q", forge().gitURL(repo, {forge().admin, forge().token}), checkout.string()},
      gitEnv);
  for (const std::string dir : {".forgejo/workflows", ".gitea/workflows"}) {
    fs::create_directories(checkout / dir);
    std::ofstream(checkout / dir / "ci.yml") << workflow;
  }
  std::ofstream(checkout / ".forgejo/workflows/README.md") << "Workflows of this repository.\n";
  testing::git(checkout, {"add", "."});
  testing::git(checkout, {"commit", "-q", "-m", "ci workflow"});
  testing::git(checkout, {"push", "-q", "origin", "main"}, gitEnv);

  KorvoResult r = korvo({"ci", "workflow", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{:<40} PATH\n{}\n{:<40} .forgejo/workflows/README.md\n"
                               "{:<40} .forgejo/workflows/ci.yml\n",
                               "FILE", std::string(80, '-'), "README.md", "ci.yml"));

  // Nothing has run yet: the workflow runs on dispatch only.
  r = korvo({"ci", "logs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no runs found\n");

  r = korvo({"ci", "workflow", "run", "ci.yml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"main\"\n");

  const nlohmann::json runs = api(200, "GET", "/repos/" + repo + "/actions/runs");
  ASSERT_EQ(runs["workflow_runs"].size(), 1u) << runs.dump();
  const nlohmann::json& run = runs["workflow_runs"][0];
  EXPECT_EQ(run["event"], "workflow_dispatch");
  EXPECT_EQ(run["path"], "ci.yml@refs/heads/main");
  EXPECT_EQ(run["head_branch"], "main");
  const int64_t number = run["run_number"];
  const std::string status = run["status"];

  // korvo's runs listing shows the run. Gitea names the run number, title and times
  // differently from Forgejo, so those columns stay empty; the status and event are shared.
  const std::string header = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                             std::string(100, '-') + "\n";
  const std::string hint =
      "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  r = korvo({"ci", "logs", "--branch", "main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{}0      {:<12} -         {:<14} workflow_dispatch \n{}", header,
                               status, "", hint));

  // Without a runner the run waits: ci status gives up at its deadline, and the run has no
  // tasks yet.
  r = korvo({"ci", "status", std::to_string(number), "--timeout", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: timed out after 0s waiting for run {0} (last status: {1})\n"
                               "timed out after 0s waiting for run {0} (last status: {1})\n",
                               number, status));
  r = korvo({"ci", "logs", "--run", std::to_string(number), "--logs"});
  EXPECT_EQ(r.out, fmt::format("no tasks found for run {}\n", number)) << r.err;

  // The test takes the task as a runner and finishes it; the tasks listing then shows it.
  const int64_t taskID = runTask(label, "RESULT_SUCCESS");
  ASSERT_NE(taskID, 0);
  r = korvo({"ci", "logs", "--run", std::to_string(number)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("TASK_ID  STATUS       NAME\n{}\n{:<8} success      build\n",
                                   std::string(60, '-'), taskID)),
            std::string::npos)
      << r.out;

  // Refusals of the real forge come back with its body.
  r = korvo({"ci", "workflow", "run", "missing.yml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: dispatching workflow: HTTP 404: ")) << r.err;
  const std::string empty = forge().admin + "/" + unique("empty");
  api(201, "POST", "/user/repos",
      {{"name", empty.substr(empty.find('/') + 1)}, {"auto_init", true}});
  r = korvo({"ci", "workflow", "list", "--repo", empty});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: listing workflows: HTTP 404: ")) << r.err;
}

}  // namespace
}  // namespace korvo
