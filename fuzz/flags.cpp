// Feeds command lines (words separated by NUL bytes) to the command tree: parsing, help,
// suggestions and errors must never crash, whatever the words.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli.h"

namespace {

// Targets of the tree's flags, which hold pointers to these members, so a Values has to outlive
// the tree built on it.
struct Values {
  std::string text;
  int64_t number = 7;
  bool flag = false;
  std::vector<std::string> many;
  std::string fields;
  std::string state;
};

std::unique_ptr<korvo::cli::Command> buildTree(Values& v) {
  using namespace korvo::cli;
  auto root = std::make_unique<Command>("korvo", "fuzzed tree");
  Command& group =
      root->add("group", "a group").stringFlag("host", &v.text, "host", Scope::persistent);
  group.add("leaf <x>", "one argument")
      .setArgs(ArgRule::exactly(1))
      .intFlag("port", &v.number, "port")
      .boolFlag("all", &v.flag, "all")
      .stringArrayFlag("slot", &v.many, "slots")
      .markRequired("port")
      .setAction([](Context&, const Invocation&) -> korvo::Status { return {}; });
  group.add("list", "any arguments")
      .addAlias("ls")
      .optionalStringFlag("json", &v.fields, "", "fields", "fields")
      .setChoices("json", {"number", "title"}, true)
      .stringFlag("state", &v.state, "state")
      .setChoices("state", {"open", "closed"})
      .setAction([](Context&, const Invocation& inv) -> korvo::Status {
        // No argument rule is set on this command, so the action itself draws the limit: "list a b
        // c" succeeds and "list a b c d" fails. It is the one action here that can return an
        // error.
        if (inv.args.size() > 3) return korvo::fail("too many");
        return {};
      });
  root->add("none", "no arguments")
      .setArgs(ArgRule::none())
      .setAction([](Context&, const Invocation&) -> korvo::Status { return {}; });
  addStandardCommands(*root);
  return root;
}

// No action of the tree starts a process.
struct NoProcesses final : korvo::proc::Runner {
  // Trapping makes a call show up as a crash of the fuzzer.
  korvo::Result<korvo::proc::Outcome> run(const korvo::proc::Spec&) override { __builtin_trap(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv;
  std::string word;
  // Each NUL ends a word, even an empty one: the bytes a, NUL, NUL, b give "a", "" and "b".
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  // The last word has no NUL after it. Pushing it unconditionally means argv holds at least one
  // word: empty input gives a single empty one.
  argv.push_back(word);
  if (argv.size() > 64) return 0;
  // Made anew for each input, so no flag value carries over to the next, and declared before root
  // so that it is destroyed after it.
  Values v;
  auto root = buildTree(v);
  std::istringstream in;
  std::ostringstream out, err;
  // Left empty, so the result does not depend on the variables of the process running the fuzzer.
  korvo::MapEnvironment env;
  NoProcesses processes;
  korvo::cli::Context ctx{in, out, err, env, processes, korvo::systemClock()};
  int status = korvo::cli::execute(*root, argv, ctx);
  if (status != 0 && status != 1) __builtin_trap();
  // A failure always ends with its message on a line of its own.
  if (status == 1 && (err.str().empty() || err.str().back() != '\n')) __builtin_trap();
  return 0;
}
