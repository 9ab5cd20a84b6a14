// The ci commands against a real forge (Gitea, started by scripts/gitea over HTTPS with a test
// CA) and the real Actions runner it starts beside it: workflows pushed with real git run on
// this machine, and korvo lists their runs and tasks, waits for them, dispatches them and
// reads their logs through the forge's API. Without a runner for its label a run stays
// queued. What this forge does not do (the specified member names, the ref and run_number
// filters, task logs in the forge's pod) is tested on the fakes of ci_blackbox_test.cpp.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
using testing::lastLine;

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

  KorvoResult korvo(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto env = forge().clientEnv(home.string());
    env.emplace_back("FORGEJO_TOKEN", forge().token);
    env.emplace_back("KORVO_FORGEJO_HOST", forge().host);
    env.emplace_back("KORVO_REPO", repo);
    env.insert(env.end(), extra.begin(), extra.end());
    return testing::runKorvo({std::move(args), std::move(env)});
  }

  // Commits files (path, content) to branch of a clone of the repository and pushes it.
  void push(const std::string& branch,
            const std::vector<std::pair<std::string, std::string>>& files,
            const std::string& message) {
    const auto gitEnv = forge().clientEnv(home.string());
    if (!fs::exists(checkout)) {
      testing::git(
          tmp.path(),
          {"clone", "-q", forge().gitURL(repo, {forge().admin, forge().token}), checkout.string()},
          gitEnv);
    }
    testing::git(checkout, {"checkout", "-q", "-B", branch});
    for (const auto& [path, content] : files) {
      fs::create_directories((checkout / path).parent_path());
      std::ofstream(checkout / path) << content;
    }
    testing::git(checkout, {"add", "."});
    testing::git(checkout, {"commit", "-q", "-m", message});
    testing::git(checkout, {"push", "-q", "origin", branch}, gitEnv);
  }

  // The run numbers of the repository's runs by branch, once there are n runs.
  std::map<std::string, int64_t> runNumbers(size_t n) {
    std::map<std::string, int64_t> numbers;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const nlohmann::json runs = api(200, "GET", "/repos/" + repo + "/actions/runs");
      if (runs["workflow_runs"].size() >= n) {
        for (const nlohmann::json& r : runs["workflow_runs"]) {
          numbers[r.value("head_branch", "")] = r["run_number"];
        }
        return numbers;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "fewer than " << n << " runs";
    return numbers;
  }

  TempDir tmp;
  const fs::path home = tmp.dir("home");
  const fs::path checkout = tmp.path() / "checkout";
  std::string repo;
};

const std::string kRunsHeader = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                                std::string(100, '-') + "\n";

TEST_F(GiteaCi, WorkflowIsListedDispatchedAndWaitsWithoutARunner) {
  // One workflow that runs on dispatch only, for a runner label that no runner serves. The
  // forge reads .forgejo/workflows, where korvo lists them (scripts/gitea configures it so).
  const std::string label = unique("nobody");
  push("main",
       {{".forgejo/workflows/ci.yml",
         fmt::format("name: ci\non:\n  workflow_dispatch:\njobs:\n  build:\n    runs-on: {}\n"
                     "    steps:\n      - run: echo hello\n",
                     label)},
        {".forgejo/workflows/README.md", "Workflows of this repository.\n"}},
       "ci workflow");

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
  const int64_t number = runNumbers(1)["main"];

  // Gitea's own names are read: the run number, the branch as its label, the title (the
  // head commit's subject).
  r = korvo({"ci", "logs", "--branch", "main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      fmt::format("{}{:<6} queued       -         main           workflow_dispatch ci workflow\n"
                  "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print "
                  "logs.\n",
                  kRunsHeader, number));

  r = korvo({"ci", "logs", "--branch", "main", "--json=run_number,status,head_branch,event"});
  EXPECT_EQ(r.out, fmt::format(R"([{{"run_number":{},"status":"queued",)"
                               R"("event":"workflow_dispatch","head_branch":"main"}}])"
                               "\n",
                               number))
      << r.err;
  r = korvo({"ci", "workflow", "list", "--json=name"});
  EXPECT_EQ(r.out, R"([{"name":"README.md"},{"name":"ci.yml"}])"
                   "\n")
      << r.err;

  // Without a runner the run stays queued: ci status gives up at its deadline, and the run
  // has no tasks.
  r = korvo({"ci", "status", std::to_string(number), "--timeout", "2s", "--interval", "500ms"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err),
            fmt::format("timed out after 2s waiting for run {} (last status: queued)", number));
  r = korvo({"ci", "logs", "--run", std::to_string(number), "--logs", "--log-source", "api"});
  EXPECT_EQ(r.out, fmt::format("no tasks found for run {}\n", number)) << r.err;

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

TEST_F(GiteaCi, RealRunnerRunsPassAndFailAndTheirLogsAreRead) {
  if (forge().runnerLabel.empty()) {
    if (!std::string(std::getenv("KORVO_TEST_GITEA_REQUIRED") ?: "").empty()) {
      FAIL() << "no runner: KORVO_TEST_RUNNER_LABEL is not set (scripts/gitea start failed?)";
    }
    GTEST_SKIP() << "no runner beside the forge";
  }
  // The check clones the repository from the forge's own URL (no JavaScript actions here)
  // and passes when the file "status" says ok.
  const std::string workflow = fmt::format(
      "name: check\non:\n  push:\n  workflow_dispatch:\njobs:\n  check:\n    runs-on: {}\n"
      "    steps:\n"
      "      - run: |\n"
      "          git clone -q -b \"${{{{ gitea.ref_name }}}}\" "
      "\"${{{{ gitea.server_url }}}}/${{{{ gitea.repository }}}}.git\" repo\n"
      "          cd repo && git log -1 --format='checking %s'\n"
      "          test \"$(cat status)\" = ok || {{ echo \"status is $(cat status)\"; exit 1; }}\n",
      forge().runnerLabel);
  push("main", {{".forgejo/workflows/check.yml", workflow}, {"status", "ok\n"}}, "good status");
  push("broken", {{"status", "bad\n"}}, "broken status");
  auto numbers = runNumbers(2);
  const std::string passing = std::to_string(numbers["main"]);
  const std::string failing = std::to_string(numbers["broken"]);

  KorvoResult r = korvo({"ci", "status", passing, "--interval", "1s", "--timeout", "3m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "success\n");
  r = korvo({"ci", "status", failing, "--interval", "1s", "--timeout", "3m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "failure\n");
  EXPECT_EQ(r.err, fmt::format("Error: run {0}: failure\nrun {0}: failure\n", failing));
  r = korvo({"ci", "status", failing, "--json=run_number,status,head_branch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, fmt::format(R"({{"run_number":{},"status":"failure","head_branch":"broken"}})"
                               "\n",
                               failing));

  // A run number the forge does not know fails at once, although the forge answers the
  // run_number filter with its newest run.
  r = korvo({"ci", "status", "999", "--interval", "1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "fetching run 999: run 999 not found");

  // The branch's runs only, with the branch as the label.
  r = korvo({"ci", "logs", "--branch", "broken"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(kRunsHeader + fmt::format("{:<6} failure      ", failing)))
      << r.out;
  EXPECT_NE(r.out.find(" broken         push       broken status\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;  // one run

  r = korvo({"ci", "logs", "--run", failing});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string heading = fmt::format("Run {}: failure [broken] broken status\n\n", failing);
  ASSERT_TRUE(r.out.starts_with(heading + "TASK_ID  STATUS       NAME\n")) << r.out;
  const int64_t failedTask = std::stoll(r.out.substr(r.out.find("---\n") + 4));
  EXPECT_NE(r.out.find(fmt::format("{:<8} failure      check\n", failedTask)), std::string::npos)
      << r.out;

  // The logs, through the forge's API, under the same headings as from the pod.
  r = korvo({"ci", "logs", "--run", failing, "--logs", "--log-source", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(fmt::format("=== Task {}: check [failure] ===\n", failedTask)))
      << r.out;
  EXPECT_NE(r.out.find(" checking broken status\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" status is bad\n"), std::string::npos) << r.out;

  r = korvo({"ci", "logs", "--run", passing});
  const int64_t passedTask = std::stoll(r.out.substr(r.out.find("---\n") + 4));
  r = korvo({"ci", "logs", "--task", std::to_string(passedTask), "--logs", "--log-source", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" checking good status\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" status is "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("=== Task"), std::string::npos) << r.out;

  // A rerun makes a new task and new jobs for the same run number: each task's log is still
  // its own (the runner writes the task's ID into its log).
  const nlohmann::json failed =
      api(200, "GET", "/repos/" + repo + "/actions/runs?branch=broken")["workflow_runs"][0];
  api(201, "POST",
      fmt::format("/repos/{}/actions/runs/{}/rerun", repo, failed["id"].get<int64_t>()));
  for (int attempt = 0; attempt < 600; ++attempt) {
    r = korvo({"ci", "logs", "--run", failing});
    if (std::count(r.out.begin(), r.out.end(), '\n') >= 8 &&
        r.out.find(" running ") == std::string::npos &&
        r.out.find(" waiting ") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  r = korvo({"ci", "logs", "--run", failing, "--logs", "--log-source", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> headings;
  for (size_t at = r.out.find("=== Task "); at != std::string::npos;
       at = r.out.find("=== Task ", at + 1)) {
    const int64_t id = std::stoll(r.out.substr(at + 9));
    headings.push_back(std::to_string(id));
    const size_t next = r.out.find("=== Task ", at + 1);
    EXPECT_NE(r.out.substr(at, next - at).find(fmt::format(" Task: {}\n", id)), std::string::npos)
        << "the log under task " << id << " is another task's";
  }
  EXPECT_EQ(headings.size(), 2u) << r.out;

  // A dispatched run is waited for like a pushed one.
  r = korvo({"ci", "workflow", "run", "check.yml"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json runs = api(200, "GET", "/repos/" + repo + "/actions/runs?limit=1");
  ASSERT_EQ(runs["workflow_runs"][0].value("event", ""), "workflow_dispatch");
  const std::string dispatched =
      std::to_string(runs["workflow_runs"][0]["run_number"].get<int64_t>());
  r = korvo({"ci", "status", dispatched, "--interval", "1s", "--timeout", "3m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "success\n");
}

}  // namespace
}  // namespace korvo
