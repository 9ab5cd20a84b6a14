// The `issue` group: `issue view` prints one issue as Markdown-flavoured text (heading,
// author line, body) and, on request, its comments; `issue list`, `issue create`, `issue
// close` and `issue reopen` take issues through their life. All of them use the issue calls
// (no time limit, the stall guard, success below 300); the read commands and `issue create`
// also write JSON (--json).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/gotext.h"
#include "platform/http_client.h"
#include "toolkit/json_output.h"

namespace korvo {

// One comment of an issue's or a pull request's thread.
struct issueComment {
  int64_t id = 0;
  std::string body;
  std::string login;
  gotext::Time created;
  // Read for --json only.
  std::string htmlURL;
  gotext::Time updated;
  // "issue_url", else "pull_request_url": the thread it is on (a repository's listing).
  std::string issueURL;
};

struct issueResponse {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string login;  // "login" inside "user"
  gotext::Time created;
  std::string htmlURL;
  // Read for --json and `issue list`; the text of `issue view` leaves them out.
  std::vector<std::string> labels;  // "name" of each of "labels"
  gotext::Time updated;
  gotext::Time closed;
  bool pullRequest = false;  // "pull_request" present and not null
  // The thread, when it was fetched.
  std::vector<issueComment> comments;
};

struct issueLabel {
  int64_t id = 0;
  std::string name;
};

// The reply texts as the forge sends them; errors are the JSON reader's.
Result<issueResponse> parseIssue(std::string_view text);
Result<std::vector<issueResponse>> parseIssues(std::string_view text);
Result<issueComment> parseIssueComment(std::string_view text);
Result<std::vector<issueComment>> parseIssueComments(std::string_view text);
Result<std::vector<issueLabel>> parseLabels(std::string_view text);

// GET https://{host}/api/v1/repos/{repo}/issues/{issue}[/comments?limit=50] on client
// (issueCallClient). Errors: "Forgejo returned HTTP %d: %s" (trimmed body), "parsing
// response: ...".
Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t issue,
                               const std::string& token, const http::Client& client);
Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t issue, const std::string& token,
                                                   const http::Client& client);

// What `issue list` asks for.
struct issueQuery {
  std::string state = "open";       // open, closed or all
  std::vector<std::string> labels;  // each must be on the issue
  int64_t limit = 20;
};
// The issues (never pull requests) of repo, newest first, at most query.limit: GET
// repos/{repo}/issues?state=..&type=issues[&labels=a,b]&limit=..&page=.. page after page
// (pages of kIssuePage, or of the limit when it is smaller) until the limit or a short page.
inline constexpr int64_t kIssuePage = 50;
Result<std::vector<issueResponse>> listIssues(const std::string& host, const std::string& repo,
                                              const issueQuery& query, const std::string& token,
                                              const http::Client& client);

// "# #N title (state)", the author line with the date in the offset the forge wrote, and the
// body ("_(no body)_" when empty).
void printIssue(std::ostream& out, const issueResponse& issue);
// "\n---\n**@login** · YYYY-MM-DD HH:MM\n\nbody\n" per comment, in order.
void printComments(std::ostream& out, const std::vector<issueComment>& comments);
// The `issue list` table, laid out as `pr list`'s: INDEX, STATE, TITLE (cut at 40 bytes to
// 36 and "..."), URL; "No issues found." for none.
void printIssueTable(std::ostream& out, const std::vector<issueResponse>& issues);

// The JSON records: an issue (with its thread as "comments" when withThread), a comment.
const jsonRecord<issueResponse>& issueJson(bool withThread);
const jsonRecord<issueComment>& commentJson();

// Adds the `issue` group with view, list, create, close and reopen to root; env gives the
// default --host.
void addIssueCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
