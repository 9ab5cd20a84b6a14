// The `pr` group: create, list, view and merge pull requests under the identity that
// resolveForgejoToken finds (inside a slot, the slot's own), through the pull-request calls
// (forgejoGet / forgejoPost: 15 seconds each).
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
};

// One comment of a pull request's thread, read through the issue endpoint.
using pullRequestComment = issueComment;

// The reply texts as the forge sends them; errors are the JSON reader's.
Result<pullRequest> parsePullRequest(std::string_view text);
Result<std::vector<pullRequest>> parsePullRequests(std::string_view text);

// The create request: {"base","body","head","title"} in that order.
std::string createRequestBody(const std::string& title, const std::string& body,
                              const std::string& head, const std::string& base);

// The `pr list` table: a header, a ruler of 90 "-", one line per pull request; a title of 40
// bytes or more is cut to its first 36 bytes and "..."; columns padded like Go's %-Ns.
void printPullRequestTable(std::ostream& out, const std::vector<pullRequest>& prs);
// `pr view`: heading, "@login · head → base · url", the body or "_(no body)_"; its comments
// print with printComments.
void printPullRequest(std::ostream& out, const pullRequest& pr);

// Adds the `pr` group (persistent --host and --repo) with create, list (ls), view and merge.
void addPrCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
