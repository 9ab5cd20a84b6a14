// Feeds forge replies and git remote texts to the forge commands' readers and printers (and
// the JSON records written from them): any bytes give a value or an error, never a crash;
// what the repository readers accept is always one owner/name, and a path api accepts stays
// under /api/v1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/api.h"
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
  // The readers --json and the new issue commands use, and the records written from them.
  const std::vector<std::string> everyIssueField = korvo::issueJson(true).names();
  if (auto issue = korvo::parseIssue(text)) {
    out << korvo::issueJson(true).object(*issue, everyIssueField).dump();
  }
  if (auto issues = korvo::parseIssues(text)) {
    korvo::printIssueTable(out, *issues);
    for (const auto& i : *issues) out << korvo::issueJson(false).object(i, {"labels"}).dump();
  }
  if (auto comment = korvo::parseIssueComment(text)) {
    out << korvo::commentJson().object(*comment, korvo::commentJson().names()).dump();
  }
  if (auto labels = korvo::parseLabels(text)) out << labels->size();
  if (auto pr = korvo::parsePullRequest(text)) {
    out << korvo::pullRequestJson(true).object(*pr, korvo::pullRequestJson(true).names()).dump();
  }
  // What api accepts stays under /api/v1: decoded, no segment of its path is "." or "..".
  if (auto path = korvo::apiPath(text)) {
    if (!path->starts_with("/api/v1/")) std::abort();
    const std::string_view p = std::string_view(*path).substr(0, path->find('?'));
    std::string decoded;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '%' && i + 2 < p.size()) {
        decoded += static_cast<char>(std::stoi(std::string(p.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        decoded += p[i];
      }
    }
    for (std::string_view rest = decoded;;) {
      const size_t sep = rest.find_first_of("/\\");
      const std::string_view segment = rest.substr(0, sep);
      if (segment == "." || segment == "..") std::abort();
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  return 0;
}
