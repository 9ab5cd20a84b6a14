// The command tree: nested commands with long flags, argument rules, generated help and
// usage, suggestions for mistyped commands and shell-completion scripts. The tree is plain
// data; execute() parses one command line against it and runs one action.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/process.h"

namespace korvo::cli {

// The outside world of one command run. main passes the real streams, environment, process
// runner and clock; tests pass fakes.
struct Context {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  const Environment& env;
  proc::Runner& processes;  // git, kubectl, zstd: every child process a command starts
  Clock& clock;
};

class Command;

// What an action receives besides the context.
struct Invocation {
  const Command& command;
  std::vector<std::string> args;
  // Whether the flag was given on the command line (even with its default value or empty).
  bool changed(std::string_view flag) const;
};

using Action = std::function<Status(Context&, const Invocation&)>;

struct ArgRule {
  enum class Kind { any, none, exact, range };
  Kind kind = Kind::any;
  int min = 0;
  int max = 0;

  static ArgRule any() { return {}; }
  static ArgRule none() { return {Kind::none, 0, 0}; }
  static ArgRule exactly(int n) { return {Kind::exact, n, n}; }
  static ArgRule between(int lo, int hi) { return {Kind::range, lo, hi}; }
};

enum class FlagType { string, integer, boolean, stringArray, duration };
enum class Scope { local, persistent };

struct Flag {
  std::string name;
  std::string usage;
  FlagType type = FlagType::string;
  Scope scope = Scope::local;
  bool required = false;
  bool changed = false;
  std::string defaultText;  // as help shows it; "" when the default is the zero value
  // Set: the value when the flag is written without "=" (then it never takes the next word),
  // and the name help shows for the optional value ("--json[=fields]").
  std::optional<std::string> noValue;
  std::string valueName;
  // Values that completion offers; with valueList, a comma-separated list of them.
  std::vector<std::string> choices;
  bool valueList = false;
  // Exactly one of these points at the caller's storage, by type.
  std::string* stringValue = nullptr;
  int64_t* intValue = nullptr;
  bool* boolValue = nullptr;
  std::vector<std::string>* arrayValue = nullptr;
  std::chrono::nanoseconds* durationValue = nullptr;
};

class Command {
 public:
  // use: the name followed by the argument synopsis, e.g. "comment [repo] <issue>".
  Command(std::string use, std::string shortHelp);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a child and returns it; children keep the order of adding.
  Command& add(std::unique_ptr<Command> child);
  Command& add(std::string use, std::string shortHelp);
  // The child found by name or alias, or nullptr.
  Command* find(std::string_view name) const;

  Command& setLong(std::string text);
  Command& setArgs(ArgRule rule);
  Command& setAction(Action action);
  Command& addAlias(std::string alias);
  // A failing action does not print the usage text.
  Command& silenceUsageOnError();
  Command& setHidden();
  // Every word after the command's name is a positional argument; no flag is parsed.
  Command& setRawArgs();

  // Flags bind the caller's storage, which must outlive the command; the storage's value
  // when binding is the default shown in help.
  Command& stringFlag(std::string name, std::string* target, std::string usage,
                      Scope scope = Scope::local);
  Command& intFlag(std::string name, int64_t* target, std::string usage,
                   Scope scope = Scope::local);
  Command& boolFlag(std::string name, bool* target, std::string usage, Scope scope = Scope::local);
  // Collects one value per occurrence, never split at commas.
  Command& stringArrayFlag(std::string name, std::vector<std::string>* target, std::string usage,
                           Scope scope = Scope::local);
  // Written as Go durations ("30s", "1h30m"); help shows the default the same way.
  Command& durationFlag(std::string name, std::chrono::nanoseconds* target, std::string usage,
                        Scope scope = Scope::local);
  // A text flag whose value is optional: written alone it takes noValue, and only
  // "--name=value" gives it another. Help shows "--name[=valueName]".
  Command& optionalStringFlag(std::string name, std::string* target, std::string noValue,
                              std::string valueName, std::string usage, Scope scope = Scope::local);
  // The same for a duration: written alone it takes noValue ("2s").
  Command& optionalDurationFlag(std::string name, std::chrono::nanoseconds* target,
                                std::string noValue, std::string valueName, std::string usage,
                                Scope scope = Scope::local);
  Command& markRequired(std::string_view flag);
  // The values completion offers for one of this command's own flags; list: the value is a
  // comma-separated list of them.
  Command& setChoices(std::string_view flag, std::vector<std::string> choices, bool list = false);

  std::string name() const;
  const std::string& use() const { return use_; }
  const std::string& shortHelp() const { return short_; }
  const std::string& longHelp() const { return long_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* parent() const { return parent_; }
  bool runnable() const { return static_cast<bool>(action_); }
  bool hidden() const { return hidden_; }
  const ArgRule& argRule() const { return args_; }
  bool rawArgs() const { return rawArgs_; }
  // "korvo agent wakeup"
  std::string path() const;

  // The flag of this command or inherited from an ancestor, or nullptr.
  Flag* lookupFlag(std::string_view name);
  const Flag* lookupFlag(std::string_view name) const;
  // Local flags (own local and own persistent), then inherited persistent flags.
  std::vector<const Flag*> localFlags() const;
  std::vector<const Flag*> inheritedFlags() const;

  std::string usageText() const;
  std::string helpText() const;

 private:
  friend int execute(Command&, const std::vector<std::string>&, Context&);
  friend struct Invocation;
  Flag& addFlag(Flag f);

  std::string use_;
  std::string short_;
  std::string long_;
  std::vector<std::string> aliases_;
  ArgRule args_;
  Action action_;
  bool silenceUsage_ = false;
  bool hidden_ = false;
  bool rawArgs_ = false;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
};

// Adds the standard `help [command]` and `completion` commands (and the hidden command the
// completion scripts call) to the root. Call once, after the tree is built.
void addStandardCommands(Command& root);

// Parses argv (without the program name) against the tree, runs one action and reports
// failures the standard way on ctx.err. Returns the process exit status: 0 or 1.
int execute(Command& root, const std::vector<std::string>& argv, Context& ctx);

// Levenshtein distance, case-insensitive, as used for suggestions.
int editDistance(std::string_view a, std::string_view b);

}  // namespace korvo::cli
