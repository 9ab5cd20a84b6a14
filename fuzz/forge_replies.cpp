// Feeds forge replies and git remote texts to the forge commands' readers and printers: any
// bytes give a value or an error, never a crash, and what the repository readers accept is
// always one owner/name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "toolkit/client.h"
#include "toolkit/issue.h"
#include "toolkit/pr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ostringstream out;
  if (auto issue = korvo::parseIssue(text)) korvo::printIssue(out, *issue);
  if (auto comments = korvo::parseIssueComments(text)) korvo::printComments(out, *comments);
  if (auto pr = korvo::parsePullRequest(text)) korvo::printPullRequest(out, *pr);
  if (auto prs = korvo::parsePullRequests(text)) korvo::printPullRequestTable(out, *prs);
  if (auto repo = korvo::repoFromRemoteURL(text)) {
    if (repo->find('/') != repo->rfind('/') || repo->find('/') == std::string::npos) std::abort();
  }
  if (auto path = korvo::repoPath(text)) {
    // Only letters, digits, "-", "_", "." and the one "/" pass, so nothing was escaped.
    if (*path != text) std::abort();
  }
  return 0;
}
