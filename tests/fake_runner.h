// A process runner for tests: it answers commands it was told to expect, in any order, with
// canned outcomes; an unexpected command fails the test, and so does an expectation that no
// command used by the time the fake is destroyed.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace korvo::fakes {

class FakeRunner final : public proc::Runner {
 public:
  FakeRunner() = default;
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;
  ~FakeRunner() override {
    for (const Expectation& e : expected_) {
      if (!e.used) ADD_FAILURE() << "expected command never ran: " << proc::describe(e.argv);
    }
  }

  // The command with exactly this argv ends with outcome. Streams that the caller did not
  // capture come back empty, as from a real run; a streamed output goes to the caller's
  // onOutput in one piece.
  FakeRunner& expect(std::vector<std::string> argv, proc::Outcome outcome) {
    expected_.push_back({std::move(argv), std::move(outcome), {}, false});
    return *this;
  }
  FakeRunner& expect(std::vector<std::string> argv, std::string out, int exitCode = 0) {
    proc::Outcome o;
    o.out = std::move(out);
    o.exitCode = exitCode;
    return expect(std::move(argv), std::move(o));
  }
  // The command with exactly this argv cannot be started.
  FakeRunner& expectStartFailure(std::vector<std::string> argv, Error error) {
    expected_.push_back({std::move(argv), {}, std::move(error), false});
    return *this;
  }

  Result<proc::Outcome> run(const proc::Spec& spec) override {
    calls_.push_back(spec);
    // Standard input from a file is read as the child would, and recorded as its input.
    if (!spec.input && !spec.inputFile.empty()) {
      std::ifstream in(spec.inputFile, std::ios::binary);
      calls_.back().input = std::string(std::istreambuf_iterator<char>(in), {});
    }
    for (Expectation& e : expected_) {
      if (e.used || e.argv != spec.argv) continue;
      e.used = true;
      if (!e.startError.message().empty()) return fail(e.startError);
      proc::Outcome o = e.outcome;
      if (spec.out == proc::Out::stream && spec.onOutput && !o.out.empty()) spec.onOutput(o.out);
      if (spec.out != proc::Out::capture) o.out.clear();
      if (spec.err != proc::Err::capture) o.err.clear();
      return o;
    }
    ADD_FAILURE() << "unexpected command: " << proc::describe(spec.argv);
    return fail("unexpected command: " + proc::describe(spec.argv));
  }

  // Every spec run() saw, in order.
  const std::vector<proc::Spec>& calls() const { return calls_; }

 private:
  struct Expectation {
    std::vector<std::string> argv;
    proc::Outcome outcome;
    Error startError;
    bool used;
  };
  std::vector<Expectation> expected_;
  std::vector<proc::Spec> calls_;
};

}  // namespace korvo::fakes
