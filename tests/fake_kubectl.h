// A stand-in `kubectl` for black-box tests: a bash script in a directory of its own, placed
// first on the PATH of the korvo under test. Each call records its arguments and then runs
// the test's script, which sees the arguments as "$@" and the call's number (from 1) as $n,
// and prints and exits as the real tool would. Calls may come from concurrent processes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/korvo_cli.h"
#include "tests/temp_dir.h"

namespace korvo::testing {

class FakeKubectl {
 public:
  explicit FakeKubectl(const std::string& script) {
    std::ofstream(dir_.path() / "script") << script << "\n";
    const std::filesystem::path tool = dir_.path() / "kubectl";
    std::ofstream(tool) << "#!/bin/bash\n"
                        << "d='" << dir_.path().string() << "'\n"
                        << R"(exec 9>>"$d/lock"
flock 9
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$d/count"
printf '%s\0' "$@" >"$d/argv.$n"
flock -u 9
exec 9>&-
source "$d/script"
)";
    ::chmod(tool.c_str(), 0755);
  }

  // The PATH value that finds this kubectl first, then the system's tools and korvo.
  std::string path() const {
    return dir_.path().string() + ":/usr/local/bin:/usr/bin:/bin:" + korvoBinaryDir();
  }

  // The arguments of every call so far, in the order of the calls.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1;; ++n) {
      std::ifstream in(dir_.path() / ("argv." + std::to_string(n)), std::ios::binary);
      if (!in) return out;
      std::vector<std::string> argv;
      for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
      out.push_back(std::move(argv));
    }
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace korvo::testing
