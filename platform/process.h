// Running child processes from argv vectors (never through a shell), with their output
// captured or passed through. Command code takes a Runner so that tests can hand it a fake
// that matches argv and returns canned output.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace korvo::proc {

// Where the child's standard output goes.
enum class Out {
  capture,  // into Outcome::out
  inherit,  // this process's standard output
  discard,  // /dev/null
  stream,   // piece by piece to Spec::onOutput as it arrives, never held whole
};

// Where the child's standard error goes.
enum class Err {
  capture,   // into Outcome::err
  inherit,   // this process's standard error
  toStdout,  // wherever standard output goes, interleaved as written
  discard,   // /dev/null
};

struct Spec {
  // argv[0] is looked up on $PATH of this process unless it contains a slash.
  std::vector<std::string> argv;
  Out out = Out::capture;
  Err err = Err::capture;
  // Bytes for the child's standard input; none means /dev/null, or inputFile.
  std::optional<std::string> input{};
  // Working directory of the child; empty means this process's.
  std::string dir{};
  // Variables set (or replaced) on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  // With Out::stream: each piece of the child's standard output, in order. Returning false
  // stops the reading; the child's further writes then meet a closed pipe.
  std::function<bool(std::string_view)> onOutput{};
  // A child still running after this long is killed (SIGKILL), and what it wrote until then
  // is its output; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Without input: the child's standard input is this file, read from its start (opened
  // here; a failure is "open <path>: <why>").
  std::string inputFile{};
};

struct Outcome {
  int exitCode = 0;  // -1 when ended by a signal
  int signal = 0;    // the terminating signal, 0 when the child exited
  bool coreDumped = false;
  bool timedOut = false;  // killed for running past Spec::timeout
  std::string out;        // captured standard output (and standard error with Err::toStdout)
  std::string err;        // captured standard error

  bool success() const { return signal == 0 && exitCode == 0; }
  // Success, or the error as Go's exec.ExitError words it: "exit status 2",
  // "signal: killed", "signal: segmentation fault (core dumped)".
  Status status() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the command to its end. Fails only when it could not be started, with Go's texts:
  // `exec: "kubectl": executable file not found in $PATH`, "fork/exec /x: permission denied",
  // "chdir /nowhere: no such file or directory". A non-zero exit is an Outcome.
  virtual Result<Outcome> run(const Spec& spec) = 0;
};

// Runs real processes with posix_spawn. Thread-safe; waits for every child it starts.
class SystemRunner final : public Runner {
 public:
  Result<Outcome> run(const Spec& spec) override;
};

// run() folded with status(): the outcome of a command that started and succeeded.
Result<Outcome> runChecked(Runner& runner, const Spec& spec);

// Go's exec.LookPath against the given $PATH value: the path of an executable regular file.
Result<std::string> lookPath(std::string_view name, std::string_view pathEnv);

// The CPUs this process may run on (its affinity mask), at least 1.
size_t usableCores();

// Raises this process's soft limit of open files to its hard limit (as Go's runtime does), for
// a service that holds a connection to each of many peers. What the limit is now.
size_t raiseOpenFileLimit();

// argv as one line for messages and test failures: words quoted with gotext::quote when
// they are empty or hold anything but [A-Za-z0-9@%+=:,./_-].
std::string describe(const std::vector<std::string>& argv);

}  // namespace korvo::proc
