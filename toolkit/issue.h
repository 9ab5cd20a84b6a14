// `korvo issue view`: one issue as Markdown-flavoured text (heading, author line, body) and,
// on request, its comments.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/gotext.h"

namespace korvo {

struct issueResponse {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string login;  // "login" inside "user"
  gotext::Time created;
  std::string htmlURL;
};

// One comment of an issue's or a pull request's thread.
struct issueComment {
  int64_t id = 0;
  std::string body;
  std::string login;
  gotext::Time created;
  gotext::Time updated;
  std::string issueURL;  // "issue_url", else "pull_request_url": the thread it is on
};

// The reply texts as the forge sends them; errors are the JSON reader's.
Result<issueResponse> parseIssue(std::string_view text);
Result<std::vector<issueComment>> parseIssueComments(std::string_view text);

// GET https://{host}/api/v1/repos/{repo}/issues/{issue}[/comments?limit=50], no time limit.
// Errors: "Forgejo returned HTTP %d: %s" (trimmed body), "parsing response: ...".
Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t issue,
                               const std::string& token);
Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t issue, const std::string& token);

// "# #N title (state)", the author line with the date in the offset the forge wrote, and the
// body ("_(no body)_" when empty).
void printIssue(std::ostream& out, const issueResponse& issue);
// "\n---\n**@login** · YYYY-MM-DD HH:MM\n\nbody\n" per comment, in order.
void printComments(std::ostream& out, const std::vector<issueComment>& comments);

// Adds the `issue` group with `view` to root; env gives the default --host.
void addIssueCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
