// `korvo comment`: posts a comment on an issue or pull request (the forge numbers both in one
// sequence) and prints the new comment's ID. Also the argument handling that `issue view`
// shares: [repo] <issue>, the repository inferred from the git remote.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace korvo {

// POST https://{host}/api/v1/repos/{repo}/issues/{issue}/comments with {"body": body}, on
// client (issueCallClient); the new comment's ID. Errors: "Forgejo returned HTTP %d: %s"
// (trimmed body), "parsing response: ...", the client's own, an invalid repository.
Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t issue,
                            const std::string& body, const std::string& token,
                            const http::Client& client);

// All of in, verbatim; "reading stdin: ..." when the read fails.
Result<std::string> readStandardInput(std::istream& in);
// The text of a --body / --stdin pair: with readStdin, all of in verbatim ("--body and
// --stdin are mutually exclusive" when body is also given, before anything is read; "reading
// stdin: ..." when the read fails); else body.
Result<std::string> bodyFromFlags(const std::string& body, bool readStdin, std::istream& in);

// postComment's request; the reply's body as the forge sent it.
Result<std::string> postCommentReply(const std::string& host, const std::string& repo,
                                     int64_t issue, const std::string& body,
                                     const std::string& token, const http::Client& client);

struct issueTarget {
  std::string repo;
  int64_t issue = 0;
};
// The repository and issue of `comment [repo] <issue>` and `issue view [repo] <issue>`: a
// second argument makes the first the repository (over --repo); an empty repository is
// inferred from the git remote (its failure first); then the number must be above 0:
// "issue must be a positive integer, got %q".
Result<issueTarget> issueArguments(const std::vector<std::string>& args, const std::string& repo,
                                   proc::Runner& runner);

// Adds `comment` to root; env gives the default --host.
void addCommentCommand(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
