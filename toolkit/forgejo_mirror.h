// `korvo forgejo mirror-repo`: a pull mirror of an outside Git repository on the forge,
// created with one call of the forge's migration endpoint.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"

namespace korvo {

struct migrateRepoResponse {
  std::string full_name;
  std::string html_url;
};

// The members read from a successful migration reply; errors read "parsing response: ...".
Result<migrateRepoResponse> parseMigrateRepoResponse(std::string_view body);

// POST {base}/api/v1/repos/migrate (every trailing "/" of base dropped) with a 30-second
// limit. 409 gives "repository already exists on Forgejo"; another status of 300 or more
// "Forgejo returned HTTP %d: %s" with the body trimmed.
Result<migrateRepoResponse> forgejoMirrorRepo(const std::string& base, const std::string& token,
                                              const std::string& cloneAddr,
                                              const std::string& repoName, const std::string& owner,
                                              bool mirror, const std::string& mirrorInterval,
                                              bool isPrivate);

// The repository name a clone URL suggests: the last "/"-separated piece, without one
// trailing ".git"; "" for a URL that ends in "/".
std::string mirrorNameFromURL(std::string url);

// Adds `mirror-repo` to the forgejo group; env gives the default host and repository.
void addForgejoMirrorCommand(cli::Command& forgejo, const Environment& env);

}  // namespace korvo
