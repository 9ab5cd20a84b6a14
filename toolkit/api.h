// `korvo api PATH`: one call to the forge's REST API for what no command covers, with korvo's
// own token lookup (the slot's identity inside a slot), {owner} and {repo} filled from the
// repository korvo infers, the reply body on standard output as it came, and a status of 400
// or more reported as an error with the status and the body. The call has no time limit of
// its own, only the stall guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cli.h"
#include "platform/env.h"
#include "platform/error.h"

namespace korvo {

// The path as it is sent: "repos/o/r", "/repos/o/r" and "/api/v1/repos/o/r" all give
// "/api/v1/repos/o/r" (a query kept). Anything that would reach outside /api/v1 (another
// prefix under /api, a scheme or host, "." or ".." segments, also percent-encoded) or that
// a URL cannot carry is refused: `path "..." is outside /api/v1`.
Result<std::string> apiPath(std::string_view path);

// The method in upper case when the forge's API takes it (GET, POST, PUT, PATCH, DELETE).
Result<std::string> apiMethod(std::string_view method);

// One --field or --raw-field: "key=value". A --field value true, false, null or a whole
// number written plainly ("12", "-3"; not "012" or "+3") is sent as that JSON value,
// anything else as text; a --raw-field value is text.
struct apiField {
  std::string key;
  std::string value;
  bool raw = false;
};
Result<apiField> parseApiField(std::string_view text, bool raw);
// The fields as a JSON object (keys in the order given, a later one replacing an earlier).
std::string apiFieldsBody(const std::vector<apiField>& fields);
// The fields as a query string without "?": key=value, escaped, joined with "&".
std::string apiFieldsQuery(const std::vector<apiField>& fields);

void addApiCommand(cli::Command& root, const Environment& env = processEnvironment());

}  // namespace korvo
