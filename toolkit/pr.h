// The `pr` group: create, list, view, merge, close, diff and check out pull requests under
// the identity that resolveForgejoToken finds (inside a slot, the slot's own), through the
// pull-request calls (15 seconds each; `pr diff`, whose size has no bound, has the stall
// guard instead). list, view and create also write JSON (--json).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/gotext.h"
#include "toolkit/issue.h"
#include "toolkit/json_output.h"

namespace korvo {

struct pullRequest {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string htmlURL;
  std::string login;  // "login" inside "user"
  std::string head;   // "ref" inside "head"
  std::string base;   // "ref" inside "base"
  gotext::Time created;
  // Read for --json and the commands that act on the head branch.
  bool merged = false;
  bool draft = false;
  bool mergeable = false;
  std::vector<std::string> labels;
  std::string headSHA;   // "sha" inside "head"
  std::string headRepo;  // "full_name" inside "repo" inside "head"; "" when it is gone
  std::string baseRepo;  // "full_name" inside "repo" inside "base"
  gotext::Time updated;
  gotext::Time mergedAt;               // "merged_at"
  gotext::Time closed;                 // "closed_at"
  std::vector<issueComment> comments;  // the thread, when it was fetched
};

// One comment of a pull request's thread, read through the issue endpoint.
using pullRequestComment = issueComment;

// The reply texts as the forge sends them; errors are the JSON reader's.
Result<pullRequest> parsePullRequest(std::string_view text);
Result<std::vector<pullRequest>> parsePullRequests(std::string_view text);

// Rows of `pr list` unless --limit says otherwise, and the forge's page size.
inline constexpr int64_t kPullRequestRows = 20;
inline constexpr int64_t kPullRequestPage = 50;

// The create request: {"base","body","head","title"} in that order.
std::string createRequestBody(const std::string& title, const std::string& body,
                              const std::string& head, const std::string& base);

// The `pr list` table: a header, a ruler of 90 "-", one line per pull request; a title of 40
// bytes or more is cut to its first 36 bytes and "..."; columns padded like Go's %-Ns.
void printPullRequestTable(std::ostream& out, const std::vector<pullRequest>& prs);
// `pr view`: heading, "@login · head → base · url", the body or "_(no body)_"; its comments
// print with printComments.
void printPullRequest(std::ostream& out, const pullRequest& pr);

// The JSON record of a pull request (with its thread as "comments" when withThread).
const jsonRecord<pullRequest>& pullRequestJson(bool withThread);

// Adds the `pr` group (persistent --host and --repo) with create, list (ls), view, merge,
// close, diff and checkout.
void addPrCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
