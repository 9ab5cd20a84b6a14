// Runs the built korvo executable as a user would, with a clean environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvo::testing {

struct KorvoRun {
  std::vector<std::string> args;
  // The whole environment besides PATH (the system directories, then the directory of the
  // korvo binary); nothing leaks in from the test's own environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  std::string dir = {};                   // working directory; empty: the test's
  std::optional<std::string> input = {};  // standard input; none: /dev/null
  std::string binary = {};                // the executable; empty: korvo
};

struct KorvoResult {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

KorvoResult runKorvo(const KorvoRun& run);

// The last line of an output without its line feed: where the entry point repeats an error.
inline std::string lastLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// The path of the korvo executable under test, and its directory.
std::string korvoBinary();
std::string korvoBinaryDir();
// The korvo-relay executable under test.
std::string relayBinary();

}  // namespace korvo::testing
