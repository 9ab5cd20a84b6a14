// Code search through the deployment's Sourcebot server: `codesearch search` and
// `codesearch repos`, one request each, with the API key from resolveSourcebotToken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "toolkit/json_output.h"

namespace korvo {

struct sourcebotSearchRequest {
  std::string query;
  int64_t matches = 0;       // left out of the JSON when 0
  int64_t contextLines = 0;  // left out of the JSON when 0
  int64_t maxFileCount = 0;  // left out of the JSON when 0
};

struct sourcebotChunk {
  std::string content;
  int64_t contentStartLine = 0;          // contentStart.lineNumber
  std::vector<int64_t> matchStartLines;  // matchRanges[].start.lineNumber
};

struct sourcebotFile {
  std::string fileName;  // fileName.text
  std::string repository;
  std::string language;
  std::string webUrl;
  std::vector<std::string> branches;
  std::vector<sourcebotChunk> chunks;
};

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> files;
  bool isSearchExhaustive = false;
  int64_t totalMatchCount = 0;
  int64_t actualMatchCount = 0;
  int64_t fileCount = 0;
  int64_t duration = 0;  // nanoseconds
};

struct sourcebotRepo {
  int64_t repoId = 0;
  std::string repoName;
  std::string repoDisplayName;
  std::string codeHostType;
  std::string webUrl;
  std::string indexedAt;
};

// Every Sourcebot request gets a fresh client with a 15-second overall limit.
http::Client sourcebotClient();

// The query with the repository filter in front: repo:^v$ for one value,
// repo:^(v1|v2)$ for several, each value escaped for RE2; the query follows after a space
// unless it is empty. Without values the query is returned unchanged.
std::string repoFilterQuery(std::string_view query, const std::vector<std::string>& repos);

// The request as sent: members in declaration order, zero integers left out.
std::string encodeSearchRequest(const sourcebotSearchRequest& req);

// Replies, decoded as a whole; errors are the JSON reader's.
Result<sourcebotSearchResponse> parseSearchResponse(std::string_view body);
Result<std::vector<sourcebotRepo>> parseRepoList(std::string_view body);

// The search report: "No results." alone for no files, else the header, one block per
// file and, with stats, the statistics line.
std::string formatSearchReport(const sourcebotSearchResponse& resp, bool stats);
// One line per repository: the name padded to 50, two spaces, the link.
std::string formatRepoList(const std::vector<sourcebotRepo>& repos);

Result<std::vector<sourcebotRepo>> sourcebotListRepos(const std::string& baseURL,
                                                      const std::string& token);
Result<sourcebotSearchResponse> sourcebotSearch(const std::string& baseURL,
                                                const std::string& token, std::string_view query,
                                                const std::vector<std::string>& repos,
                                                int64_t matches, int64_t contextLines,
                                                int64_t maxFileCount);

// The JSON records of --json: the search (its files, each with its chunks, and the
// statistics), one indexed repository.
const jsonRecord<sourcebotSearchResponse>& searchJson();
const jsonRecord<sourcebotRepo>& repoJson();

// Adds the codesearch group (persistent --host, default from env) with repos and search.
void addCodesearchCommands(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
