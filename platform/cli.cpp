/*
 * Parses a command line against a tree of commands and runs the command it names; help,
 * suggestions and shell completion are drawn from the same tree. execute lets findCommand walk
 * down the tree, gives the leftover words to parseFlags, checks argument count and required flags,
 * and then calls the action. Flag values are written straight into the variables that were
 * registered, so those must outlive parsing. The changed mark on each Flag is what the required
 * check and Invocation::changed rely on. A command owns its children and flags and reaches its
 * parent through a raw pointer that add sets.
 */
#include "platform/cli.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/gotext.h"

namespace korvo::cli {

namespace {

// Least width of the name column in the command list; a longer name widens it. With the one space
// usageText adds, "help" is followed by 11 - 4 + 1 = 8 spaces.
constexpr int kMinNamePadding = 11;

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and bytes of UTF-8 text can be
  // negative as char, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A boolean has an empty type name, which flagUsages takes as the sign to print no value after the
// flag.
std::string typeName(FlagType t) {
  switch (t) {
    case FlagType::string:
      return "string";
    case FlagType::integer:
      return "int";
    case FlagType::boolean:
      return "";
    case FlagType::stringArray:
      return "stringArray";
    case FlagType::duration:
      return "duration";
  }
  return "";
}

// Only these exact spellings count: "yes", "tRUE" and the empty string are errors. The error is
// the bare reason, because each caller wraps it in a message that names its own flag.
std::expected<bool, std::string> parseFlagBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::unexpected("invalid syntax");
}

// appendValue: a repeatable flag already set on this command line keeps its earlier values;
// its first occurrence replaces the default.
Status setFlag(Flag& f, std::string_view value, bool appendValue) {
  // Wraps a conversion error with the value and the flag. Durations build their own message below,
  // without the "parsing ..." part.
  auto invalid = [&](const std::string& why) {
    return fail(fmt::format("invalid argument {} for {} flag: parsing {}: {}", gotext::quote(value),
                            gotext::quote("--" + f.name), gotext::quote(value), why));
  };
  switch (f.type) {
    case FlagType::string:
      *f.stringValue = std::string(value);
      break;
    case FlagType::integer: {
      auto v = gotext::parseInt(value);
      if (!v) return invalid(v.error().message());
      *f.intValue = *v;
      break;
    }
    case FlagType::boolean: {
      auto v = parseFlagBool(value);
      if (!v) return invalid(v.error());
      *f.boolValue = *v;
      break;
    }
    case FlagType::stringArray:
      // The target still holds its default at the first occurrence. With default [x], `--f a --f
      // b` clears once and ends as [a, b].
      if (!appendValue) f.arrayValue->clear();
      f.arrayValue->emplace_back(value);
      break;
    case FlagType::duration: {
      auto v = gotext::parseDuration(value);
      if (!v) {
        return fail(fmt::format("invalid argument {} for {} flag: {}", gotext::quote(value),
                                gotext::quote("--" + f.name), v.error().message()));
      }
      *f.durationValue = *v;
      break;
    }
  }
  // Reached only once the value has been converted, so a rejected value leaves both the target and
  // this mark as they were. Giving the default value explicitly still counts as a change.
  f.changed = true;
  return {};
}

// Works in two passes: the first builds the left part of each line, and the longest of these, in
// bytes, sets the column at which the second pass starts the usage texts.
std::string flagUsages(const std::vector<const Flag*>& flags, bool withHelp,
                       const std::string& helpName) {
  struct Line {
    std::string head, usage;
  };
  std::vector<std::pair<std::string, Line>> lines;
  for (const Flag* f : flags) {
    Line l;
    // Six spaces are the width of "  -h, ", so the long names line up with "--help".
    l.head = "      --" + f->name;
    // The brackets show that the value may be left out; if given, it must be joined with "=".
    if (f->noValue) {
      l.head += "[=" + f->valueName + "]";
    } else if (std::string t = typeName(f->type); !t.empty()) {
      l.head += " " + t;
    }
    l.usage = f->usage;
    if (!f->defaultText.empty()) {
      l.usage += f->type == FlagType::string ? " (default " + gotext::quote(f->defaultText) + ")"
                                             : " (default " + f->defaultText + ")";
    }
    lines.emplace_back(f->name, std::move(l));
  }
  // Help is not a registered Flag, so its line is added by hand, before the sort that puts it in
  // its alphabetical place. The table of inherited flags leaves it out, or it would appear twice.
  if (withHelp) lines.push_back({"help", Line{"  -h, --help", "help for " + helpName}});
  std::sort(lines.begin(), lines.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t width = 0;
  for (const auto& [_, l] : lines) width = std::max(width, l.head.size());
  std::string out;
  for (const auto& [_, l] : lines) {
    std::string usage = l.usage;
    // Continuation lines of a multi-line usage line up under the first.
    std::string indent(width + 3, ' ');
    // p moves past the newline and the indent just inserted: with width 12 the indent is 15 bytes
    // and p advances by 16, so no newline is handled twice.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += indent.size() + 1)
      usage.insert(p + 1, indent);
    out += l.head + std::string(width - l.head.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

// A command is listed if it can run or if some visible descendant can, so a group whose children
// are all hidden vanishes too. "help" is refused here, which also keeps it out of suggestions;
// usageText lets it back in by name.
bool isAvailable(const Command& c) {
  if (c.hidden()) return false;
  if (c.parent() && c.name() == "help") return false;
  if (c.runnable()) return true;
  for (const auto& ch : c.children())
    if (isAvailable(*ch)) return true;
  return false;
}

// Sorts pointers, so the children keep their order of registration. The pointers are borrowed from
// the command that owns the children.
std::vector<const Command*> sortedChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& ch : c.children()) out.push_back(ch.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

bool hasAvailableChildren(const Command& c) {
  for (const auto& ch : c.children())
    if (isAvailable(*ch)) return true;
  return false;
}

// Offers a child within two edits of the typed word or starting with it, ignoring case. "stauts"
// is two substitutions from "status" and so suggests it. The result is empty when nothing fits, so
// it can be appended to a message unconditionally.
std::string suggestionsFor(const Command& c, std::string_view typed) {
  std::string out;
  for (const Command* ch : sortedChildren(c)) {
    if (!isAvailable(*ch)) continue;
    if (editDistance(typed, ch->name()) <= 2 || lower(ch->name()).starts_with(lower(typed)))
      out += "\t" + ch->name() + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

Error unknownCommand(const Command& c, std::string_view word) {
  return Error(fmt::format("unknown command {} for {}{}", gotext::quote(word),
                           gotext::quote(c.path()), suggestionsFor(c, word)));
}

// Whether a flag written without "=" takes the next word as its value.
bool takesNextWord(const Flag* flag) {
  // An unknown flag, passed as null, takes nothing, so the word after it is still looked at on its
  // own.
  return flag && flag->type != FlagType::boolean && !flag->noValue;
}

// The result of walking the leading words of a command line down the tree.
struct Found {
  Command* command;
  std::vector<std::string> rest;  // every word but the subcommand names
};

// Only finds the command and sets no flag. Flags stay in rest in their order, with their values,
// for parseFlags to read against the final command. If the root has a flag --state that takes a
// value, `--state op run x` gives the command run and the rest `--state op x`.
Found findCommand(Command& root, const std::vector<std::string>& argv) {
  Found f{&root, {}};
  bool descending = true;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // Tested before each word, so once a raw command is reached, everything after its name is
    // passed on untouched, "--" and flags included.
    if (f.command->rawArgs()) {
      f.rest.insert(f.rest.end(), argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    // The "--" itself is kept in rest, because parseFlags needs to see it too to treat the words
    // behind it as positional.
    if (w == "--") {
      f.rest.insert(f.rest.end(), argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    if (w.size() > 2 && w.starts_with("--")) {
      f.rest.push_back(w);
      if (w.find('=') == std::string::npos) {
        // The flag is looked up on the command reached so far. Its value is moved along with it,
        // since a value that happens to equal a subcommand's name would otherwise descend into
        // that subcommand.
        const Flag* flag = f.command->lookupFlag(std::string_view(w).substr(2));
        if (takesNextWord(flag) && i + 1 < argv.size()) f.rest.push_back(argv[++i]);
      }
      continue;
    }
    if (descending && !w.starts_with("-")) {
      if (Command* child = f.command->find(w)) {
        f.command = child;
        continue;
      }
      // The first word that names no child ends the descent, so a later argument that equals a
      // subcommand's name stays an argument. Words that start with a hyphen do not end it.
      descending = false;
    }
    f.rest.push_back(w);
  }
  return f;
}

struct Parsed {
  std::vector<std::string> positional;
  // The last occurrence decides: `--help --help=false` leaves this false.
  bool help = false;
};

// "-3", "-0.5", "-1e3": a one-hyphen word that is a number stays a positional argument.
bool readsAsNegativeNumber(std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return false;
  size_t i = 1;
  auto digits = [&] {
    size_t start = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    return i > start;
  };
  // Digits are needed on at least one side of the point: "-5." and "-.5" are numbers, "-." is not.
  // An exponent needs digits of its own, so "-1e" is refused.
  bool whole = digits();
  bool fraction = false;
  if (i < w.size() && w[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (!whole && !fraction) return false;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Leftover characters make the word no number: "-3d" stops at 'd', and parseFlags then reports
  // it as the unknown shorthand '3'.
  return i == w.size();
}

// A byte as Go's %q writes it when it is taken for a rune: 'R', '\n', '\x00', 'é'.
std::string quoteByteRune(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  if (c <= 0xa0 || c == 0xad) return fmt::format("'\\u{:04x}'", c);
  std::string out = "'";
  gotext::appendRune(out, c);
  return out + "'";
}

// The letters after one hyphen: "h" asks for help (also "h=BOOL"); any other letter is an
// unknown shorthand, named with what is left of the word from it on.
Status parseShorthands(std::string_view letters, bool& help) {
  // Letters are handled one by one, so "-hx" first sets help and then fails on 'x'; the caller
  // returns the failure and the help request is dropped.
  while (!letters.empty()) {
    if (letters[0] != 'h') {
      return fail(fmt::format("unknown shorthand flag: {} in -{}",
                              quoteByteRune(static_cast<unsigned char>(letters[0])), letters));
    }
    // "=" makes all the rest of the word the value, so nothing can follow it. "-h=" has an empty
    // value, which is no boolean and fails.
    if (letters.size() > 1 && letters[1] == '=') {
      std::string_view value = letters.substr(2);
      auto b = parseFlagBool(value);
      if (!b) {
        return fail(fmt::format("invalid argument {} for \"-h, --help\" flag: parsing {}: {}",
                                gotext::quote(value), gotext::quote(value), b.error()));
      }
      help = *b;
      return {};
    }
    help = true;
    letters.remove_prefix(1);
  }
  return {};
}

// Separates flags from positional arguments. Each flag is stored as soon as it is read, so when a
// later word fails, the targets of the earlier flags have already changed.
Result<Parsed> parseFlags(Command& cmd, const std::vector<std::string>& words) {
  Parsed p;
  // Holds each flag set during this call, whatever its type; setFlag uses the answer only for
  // repeatable flags. It is local to the call, while the changed mark stays on the Flag.
  std::vector<const Flag*> arraysSet;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Here the "--" is dropped, and what follows is positional even if it starts with a hyphen.
    if (w == "--") {
      p.positional.insert(p.positional.end(), words.begin() + static_cast<long>(i) + 1,
                          words.end());
      break;
    }
    if (!w.starts_with("--")) {
      // A lone "-" and negative numbers are arguments; any other word with a single hyphen is read
      // as shorthand letters.
      if (!w.starts_with("-") || w == "-" || readsAsNegativeNumber(w)) {
        p.positional.push_back(w);
        continue;
      }
      // The only one-letter flag is -h, so any other letter is a mistake, never a word.
      if (auto s = parseShorthands(std::string_view(w).substr(1), p.help); !s)
        return fail(s.error());
      continue;
    }
    std::string_view spec = std::string_view(w).substr(2);
    std::string_view name = spec;
    std::optional<std::string_view> value;
    if (size_t eq = spec.find('='); eq != std::string_view::npos) {
      name = spec.substr(0, eq);
      value = spec.substr(eq + 1);
    }
    // Refuses an empty name, as in "--=x", and a third hyphen, as in "---x".
    if (name.empty() || name.starts_with("-")) return fail("bad flag syntax: " + w);
    // Handled before the lookup because help is not in the tree's flags.
    if (name == "help") {
      if (value) {
        auto b = parseFlagBool(*value);
        if (!b)
          return fail(fmt::format("invalid argument {} for \"--help\" flag: parsing {}: {}",
                                  gotext::quote(*value), gotext::quote(*value), b.error()));
        p.help = *b;
      } else {
        p.help = true;
      }
      continue;
    }
    Flag* flag = cmd.lookupFlag(name);
    if (!flag) return fail(fmt::format("unknown flag: --{}", name));
    std::string text;
    // The order matters: a joined value wins, then a boolean means true, then an optional value
    // falls back to its preset, and only then is the next word used, even if it starts with
    // hyphens. This must match takesNextWord, or findCommand would pair flags and values
    // differently from this loop.
    if (value) {
      text = std::string(*value);
    } else if (flag->type == FlagType::boolean) {
      text = "true";
    } else if (flag->noValue) {
      text = *flag->noValue;
    } else if (i + 1 < words.size()) {
      text = words[++i];
    } else {
      return fail(fmt::format("flag needs an argument: --{}", name));
    }
    bool seen = std::find(arraysSet.begin(), arraysSet.end(), flag) != arraysSet.end();
    if (auto s = setFlag(*flag, text, seen); !s) return fail(s.error());
    if (!seen) arraysSet.push_back(flag);
  }
  return p;
}

// For `none`, the first surplus word is reported as an unknown command. `exact` keeps its count in
// min and does not look at max; both bounds of `range` are inclusive.
Status checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  switch (cmd.argRule().kind) {
    case ArgRule::Kind::any:
      return {};
    case ArgRule::Kind::none:
      if (n > 0)
        return fail(fmt::format("unknown command {} for {}", gotext::quote(args[0]),
                                gotext::quote(cmd.path())));
      return {};
    case ArgRule::Kind::exact:
      if (n != cmd.argRule().min)
        return fail(fmt::format("accepts {} arg(s), received {}", cmd.argRule().min, n));
      return {};
    case ArgRule::Kind::range:
      if (n < cmd.argRule().min || n > cmd.argRule().max)
        return fail(fmt::format("accepts between {} and {} arg(s), received {}", cmd.argRule().min,
                                cmd.argRule().max, n));
      return {};
  }
  return {};
}

// A default does not satisfy a required flag; only a value given on the command line does, since
// the test is on changed. Persistent flags of the ancestors are checked as well.
Status checkRequired(const Command& cmd) {
  std::vector<std::string> missing;
  auto visit = [&](const std::vector<const Flag*>& flags) {
    for (const Flag* f : flags)
      if (f->required && !f->changed) missing.push_back(f->name);
  };
  visit(cmd.localFlags());
  visit(cmd.inheritedFlags());
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  std::string joined;
  // The separator closes one quote and opens the next, and the format string below adds the outer
  // pair: a and b become "a", "b".
  for (size_t i = 0; i < missing.size(); ++i) joined += (i ? "\", \"" : "") + missing[i];
  return fail(fmt::format("required flag(s) \"{}\" not set", joined));
}

// A flag's values that start with typed, each after prefix; for a list, the last item is the
// one completed and the items before it stay. No choices: nothing, the shell's own
// completion (file names) applies.
std::vector<std::string> valueCandidates(const Flag& f, std::string_view typed,
                                         const std::string& prefix) {
  std::vector<std::string> out;
  std::string_view head, last = typed;
  // For a list, "a,b" splits into the head "a," and the last item "b". Without a comma the head is
  // empty and the whole text is matched.
  if (f.valueList) {
    if (size_t comma = typed.rfind(','); comma != std::string_view::npos) {
      head = typed.substr(0, comma + 1);
      last = typed.substr(comma + 1);
    }
  }
  for (const std::string& c : f.choices) {
    if (!c.starts_with(last)) continue;
    // Commas on both sides make this compare whole items: after "open," the choice "op" is still
    // offered, because ",op," does not occur in ",open,".
    const std::string item = "," + c + ",";
    if (f.valueList && ("," + std::string(head)).find(item) != std::string::npos) continue;
    // The candidate stands for the whole word, so the prefix and the earlier items are repeated:
    // "a,b" with the choice "bc" gives "a,bc".
    out.push_back(prefix + std::string(head) + c);
  }
  return out;
}

// Completion candidates for the words typed so far; the last word is the one being completed.
std::vector<std::string> complete(Command& root, std::vector<std::string> words) {
  // No words at all counts as one empty word, so back() below has an element.
  if (words.empty()) words.emplace_back();
  std::string partial = words.back();
  words.pop_back();
  // The unfinished word is kept out of the walk. If it were included, a fully typed subcommand
  // name would descend and offer that command's children instead of the name itself.
  Found found = findCommand(root, words);
  Command& cmd = *found.command;
  std::vector<std::string> out;
  // The flag whose value is being typed, when the word before names one: "--state", or
  // "--state" "=" as bash splits "--state=op".
  auto valueOf = [&](size_t back) -> const Flag* {
    if (found.rest.size() < back) return nullptr;
    const std::string& w = found.rest[found.rest.size() - back];
    if (!w.starts_with("--") || w.find('=') != std::string::npos) return nullptr;
    const Flag* f = cmd.lookupFlag(std::string_view(w).substr(2));
    // back is 1 for a flag directly before the word and 2 for one before a separate "=". After
    // "=", a flag with an optional value has a value too, although it would not take the next word
    // otherwise.
    return takesNextWord(f) || (back == 2 && f && f->noValue) ? f : nullptr;
  };
  // Asked before the word's own spelling is considered, so after a flag that needs a value even a
  // word starting with "-" is completed as that value.
  if (const Flag* f = valueOf(1)) return valueCandidates(*f, partial, "");
  if (!found.rest.empty() && found.rest.back() == "=") {
    if (const Flag* f = valueOf(2)) return valueCandidates(*f, partial, "");
  }
  if (size_t eq = partial.find('='); partial.starts_with("--") && eq != std::string::npos) {
    // In "--state=op" the "=" is at index 7, so the name is the 7 - 2 = 5 characters from index 2.
    // The prefix "--state=" is kept in each candidate.
    const Flag* f = cmd.lookupFlag(std::string_view(partial).substr(2, eq - 2));
    if (!f || f->type == FlagType::boolean) return out;
    return valueCandidates(*f, std::string_view(partial).substr(eq + 1), partial.substr(0, eq + 1));
  }
  if (partial.starts_with("-")) {
    std::vector<const Flag*> flags = cmd.localFlags();
    for (const Flag* f : cmd.inheritedFlags()) flags.push_back(f);
    // "--help" is not a registered Flag and is added by hand. A bare "-" is a prefix of every name
    // here and lists them all.
    std::vector<std::string> names{"--help"};
    for (const Flag* f : flags) names.push_back("--" + f->name);
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
      if (n.starts_with(partial)) out.push_back(n);
    return out;
  }
  bool positionalSeen = false;
  for (const auto& w : found.rest)
    if (!w.starts_with("-")) positionalSeen = true;
  if (positionalSeen) return out;
  for (const Command* ch : sortedChildren(cmd)) {
    if (ch->hidden()) continue;
    if (ch->name().starts_with(partial)) out.push_back(ch->name());
  }
  return out;
}

// The slice passes the words from the first after the program up to the one at the cursor. IFS is
// a newline alone, so a candidate with spaces stays whole, and `-o default` falls back to file
// names when there are no candidates.
const char* const kBashScript = R"(# bash completion for %ROOT%
_%ROOT%_complete() {
    local IFS=$'\n'
    local words=("${COMP_WORDS[@]:1:COMP_CWORD}")
    COMPREPLY=($(%ROOT% __complete "${words[@]}" 2>/dev/null))
}
complete -o default -F _%ROOT%_complete %ROOT%
)";

// The (@f) flag splits the output at newlines, and no candidates means file names through _files.
// The last block completes at once when zsh autoloaded the file as the function, and registers the
// function when the file was sourced.
const char* const kZshScript = R"(#compdef %ROOT%
# zsh completion for %ROOT%
_%ROOT%() {
    local -a candidates
    candidates=("${(@f)$(%ROOT% __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    if [[ -n "${candidates[*]}" ]]; then
        compadd -- "${candidates[@]}"
    else
        _files
    fi
}
if [ "$funcstack[1]" = "_%ROOT%" ]; then
    _%ROOT% "$@"
else
    compdef _%ROOT% %ROOT%
fi
)";

// tokens holds the words before the cursor and then the current one; [2..-1] drops the program
// name. `-f` turns off fish's file names for this command.
const char* const kFishScript = R"(# fish completion for %ROOT%
function __%ROOT%_complete
    set -l tokens (commandline -opc) (commandline -ct)
    %ROOT% __complete $tokens[2..-1] 2>/dev/null
end
complete -c %ROOT% -f -a '(__%ROOT%_complete)'
)";

// The parsed command has no element for a word not yet begun, so an empty one is appended;
// otherwise the finished word before it would be completed.
const char* const kPowershellScript = R"(# powershell completion for %ROOT%
Register-ArgumentCompleter -Native -CommandName '%ROOT%' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') { $words += '""' }
    & %ROOT% __complete @words 2>$null | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";

std::string fillScript(const char* tmpl, const std::string& root) {
  std::string s(tmpl);
  // p moves past the inserted name, so the replacement is not searched again. The 6 below is the
  // length of the placeholder.
  for (size_t p = 0; (p = s.find("%ROOT%", p)) != std::string::npos; p += root.size())
    s.replace(p, 6, root);
  return s;
}

}  // namespace

// ---- Command ----

Command::Command(std::string use, std::string shortHelp)
    : use_(std::move(use)), short_(std::move(shortHelp)) {}

// Returns the child, not this command as the setters do, so calls chained after add configure the
// child. The reference stays valid as more children are added, because the vector holds owning
// pointers. The child must not be null.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::add(std::string use, std::string shortHelp) {
  return add(std::make_unique<Command>(std::move(use), std::move(shortHelp)));
}

// Looks at direct children only and compares exactly. The first child in order of registration
// that has the word as its name or an alias wins.
Command* Command::find(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name() == name) return c.get();
    for (const auto& a : c->aliases_)
      if (a == name) return c.get();
  }
  return nullptr;
}

Command& Command::setLong(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::setArgs(ArgRule rule) {
  args_ = rule;
  return *this;
}
Command& Command::setAction(Action action) {
  action_ = std::move(action);
  return *this;
}
Command& Command::addAlias(std::string alias) {
  aliases_.push_back(std::move(alias));
  return *this;
}
Command& Command::silenceUsageOnError() {
  silenceUsage_ = true;
  return *this;
}
Command& Command::setHidden() {
  hidden_ = true;
  return *this;
}
Command& Command::setRawArgs() {
  rawArgs_ = true;
  return *this;
}

// Flags are held by pointer so that references to them survive the growth of the vector. Duplicate
// names are not refused; lookupFlag finds the first.
Flag& Command::addFlag(Flag f) {
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

Command& Command::stringFlag(std::string name, std::string* target, std::string usage,
                             Scope scope) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.type = FlagType::string;
  f.scope = scope;
  // The default is read now, so the target must hold it before registration; a later change to the
  // target does not reach the help text. The other kinds of flag work the same way.
  f.defaultText = *target;
  f.stringValue = target;
  addFlag(std::move(f));
  return *this;
}

Command& Command::intFlag(std::string name, int64_t* target, std::string usage, Scope scope) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.type = FlagType::integer;
  f.scope = scope;
  // Zero is not shown as a default, and neither are false, an empty list or a zero duration below.
  if (*target != 0) f.defaultText = std::to_string(*target);
  f.intValue = target;
  addFlag(std::move(f));
  return *this;
}

Command& Command::boolFlag(std::string name, bool* target, std::string usage, Scope scope) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.type = FlagType::boolean;
  f.scope = scope;
  if (*target) f.defaultText = "true";
  f.boolValue = target;
  addFlag(std::move(f));
  return *this;
}

Command& Command::stringArrayFlag(std::string name, std::vector<std::string>* target,
                                  std::string usage, Scope scope) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.type = FlagType::stringArray;
  f.scope = scope;
  // Shown as a bracketed list: the items a and b give "[a,b]".
  if (!target->empty()) {
    f.defaultText = "[";
    for (size_t i = 0; i < target->size(); ++i) f.defaultText += (i ? "," : "") + (*target)[i];
    f.defaultText += "]";
  }
  f.arrayValue = target;
  addFlag(std::move(f));
  return *this;
}

Command& Command::durationFlag(std::string name, std::chrono::nanoseconds* target,
                               std::string usage, Scope scope) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.type = FlagType::duration;
  f.scope = scope;
  if (target->count() != 0) f.defaultText = gotext::formatDuration(*target);
  f.durationValue = target;
  addFlag(std::move(f));
  return *this;
}

Command& Command::optionalStringFlag(std::string name, std::string* target, std::string noValue,
                                     std::string valueName, std::string usage, Scope scope) {
  stringFlag(std::move(name), target, std::move(usage), scope);
  // stringFlag has just appended its flag, so the last one is the one to complete. Setting noValue
  // makes the bare flag take that preset and stops it from consuming the next word.
  Flag& f = *flags_.back();
  f.noValue = std::move(noValue);
  f.valueName = std::move(valueName);
  return *this;
}

Command& Command::optionalDurationFlag(std::string name, std::chrono::nanoseconds* target,
                                       std::string noValue, std::string valueName,
                                       std::string usage, Scope scope) {
  durationFlag(std::move(name), target, std::move(usage), scope);
  Flag& f = *flags_.back();
  f.noValue = std::move(noValue);
  f.valueName = std::move(valueName);
  return *this;
}

// Call it after registering the flag: it searches this command's own flags, and a name not found
// changes nothing. The choices feed completion; setFlag does not hold values to them.
Command& Command::setChoices(std::string_view flag, std::vector<std::string> choices, bool list) {
  for (auto& f : flags_) {
    if (f->name != flag) continue;
    f->choices = std::move(choices);
    f->valueList = list;
    break;
  }
  return *this;
}

// The flag must already be registered on this command; ancestors are not searched and an unknown
// name has no effect.
Command& Command::markRequired(std::string_view flag) {
  for (auto& f : flags_)
    if (f->name == flag) f->required = true;
  return *this;
}

std::string Command::name() const {
  // The name ends at the first space, so "help [command]" is named "help"; without a space the
  // whole text is the name.
  return use_.substr(0, use_.find(' '));
}

std::string Command::path() const {
  return parent_ ? parent_->path() + " " + name() : name();
}

Flag* Command::lookupFlag(std::string_view name) {
  // Shares the search of the const overload; the cast only takes off the const that as_const
  // added.
  return const_cast<Flag*>(std::as_const(*this).lookupFlag(name));
}

// The command's own flags come first, whatever their scope, and then the persistent ones of its
// ancestors, nearest first. A flag therefore shadows one of the same name further up.
const Flag* Command::lookupFlag(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->flags_)
      if (f->scope == Scope::persistent && f->name == name) return f.get();
  return nullptr;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

// The lookup drops a flag shadowed by a nearer one. Help then lists only flags that can be set
// from here, and checkRequired does not ask for one that cannot.
std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->flags_)
      if (f->scope == Scope::persistent && lookupFlag(f->name) == f.get()) out.push_back(f.get());
  return out;
}

std::string Command::usageText() const {
  std::string s = "Usage:";
  if (runnable()) {
    s += "\n  " + (parent_ ? parent_->path() + " " + use_ : use_);
    // Skipped if the usage line already places "[flags]" itself.
    if (use_.find("[flags]") == std::string::npos) s += " [flags]";
  }
  const bool subs = hasAvailableChildren(*this);
  if (subs) s += "\n  " + path() + " [command]";
  if (!aliases_.empty()) {
    s += "\n\nAliases:\n  " + name();
    for (const auto& a : aliases_) s += ", " + a;
  }
  if (subs) {
    // The width must cover each name printed below, so both loops use the same condition. A name
    // longer than pad would make the unsigned padding computation wrap round to a huge count.
    size_t pad = kMinNamePadding;
    for (const auto& c : children_)
      if (isAvailable(*c) || c->name() == "help") pad = std::max(pad, c->name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* c : sortedChildren(*this)) {
      if (!isAvailable(*c) && c->name() != "help") continue;
      s += "\n  " + c->name() + std::string(pad - c->name().size() + 1, ' ') + c->shortHelp();
    }
  }
  // The table ends in a newline, which is trimmed so that each section can bring its own blank
  // line.
  s += "\n\nFlags:\n" + std::string(ascii::trimRight(flagUsages(localFlags(), true, name())));
  if (auto inherited = inheritedFlags(); !inherited.empty())
    s +=
        "\n\nGlobal Flags:\n" + std::string(ascii::trimRight(flagUsages(inherited, false, name())));
  if (subs)
    s += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::helpText() const {
  // The short text stands in for a missing long one; with neither, the help starts at "Usage:".
  std::string head(ascii::trimRight(long_.empty() ? short_ : long_));
  std::string s = head.empty() ? "" : head + "\n\n";
  return s + usageText();
}

bool Invocation::changed(std::string_view flag) const {
  // Covers inherited flags as well; an unknown name gives false.
  const Flag* f = command.lookupFlag(flag);
  return f && f->changed;
}

// ---- standard commands ----

void addStandardCommands(Command& root) {
  // The actions for __complete and help below capture root by reference, so root must stay where
  // it is and outlive them. The name is copied into the completion actions.
  const std::string rootName = root.name();
  Command& completion =
      root.add("completion", "Generate the autocompletion script for the specified shell");
  completion.setLong(
      fmt::format("Generate the autocompletion script for {0} for the specified shell.\n"
                  "See each sub-command's help for details on how to use the generated script.",
                  rootName));
  struct Shell {
    const char* name;
    const char* script;
    const char* howto;
  };
  // The how-to texts go through fmt, which fills in {0}. The scripts use %ROOT% and fillScript
  // instead, because fmt would take the braces of shell code for fields.
  static const Shell shells[] = {
      {"bash", kBashScript,
       "To load completions in your current shell session:\n\n"
       "\tsource <({0} completion bash)\n\n"
       "To load completions for every new session, write the output to\n"
       "/etc/bash_completion.d/{0} or ~/.local/share/bash-completion/completions/{0}."},
      {"zsh", kZshScript,
       "To load completions in your current shell session:\n\n"
       "\tsource <({0} completion zsh)\n\n"
       "To load completions for every new session, write the output to a file named _{0}\n"
       "in a directory on your $fpath."},
      {"fish", kFishScript,
       "To load completions in your current shell session:\n\n"
       "\t{0} completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion fish > ~/.config/fish/completions/{0}.fish"},
      {"powershell", kPowershellScript,
       "To load completions in your current shell session:\n\n"
       "\t{0} completion powershell | Out-String | Invoke-Expression\n\n"
       "To load completions for every new session, add the output of the above command\n"
       "to your powershell profile."},
  };
  for (const Shell& sh : shells) {
    completion.add(sh.name, fmt::format("Generate the autocompletion script for {}", sh.name))
        .setLong(fmt::format(fmt::runtime(std::string("Generate the autocompletion script for ") +
                                          sh.name + ".\n\n" + sh.howto),
                             rootName))
        .setArgs(ArgRule::none())
        .setAction([script = sh.script, rootName](Context& ctx, const Invocation&) -> Status {
          ctx.out << fillScript(script, rootName);
          return {};
        });
  }

  // Raw arguments let words such as "--help" arrive as text to complete instead of being acted on
  // as flags of this command.
  root.add("__complete", "Print completion candidates for the given words")
      .setHidden()
      .setRawArgs()
      .setAction([&root](Context& ctx, const Invocation& inv) -> Status {
        // One candidate a line is the format that the shell scripts split on.
        for (const auto& c : complete(root, inv.args)) ctx.out << c << "\n";
        return {};
      });

  root.add("help [command]", "Help about any command")
      .setLong(fmt::format("Help provides help for any command in the application.\n"
                           "Simply type {} help [path to command] for full details.",
                           rootName))
      .setAction([&root](Context& ctx, const Invocation& inv) -> Status {
        // Walks the topic like a command line: no words give the root's help, and a leftover word
        // without a hyphen means the path names no command. An unknown topic goes to the normal
        // output and still counts as success.
        Found f = findCommand(root, inv.args);
        bool unknown = false;
        for (const auto& w : f.rest)
          if (!w.starts_with("-")) unknown = true;
        if (unknown) {
          ctx.out << "Unknown help topic "
                  << gotext::quote(fmt::format("{}", fmt::join(inv.args, " "))) << "\n"
                  << root.usageText();
          return {};
        }
        ctx.out << f.command->helpText();
        return {};
      });
}

// ---- execution ----

int execute(Command& root, const std::vector<std::string>& argv, Context& ctx) {
  Found found = findCommand(root, argv);
  Command& cmd = *found.command;

  // Repeats the message after the usage, so that it is also the last line printed. It returns the
  // exit code 1 for the caller to pass on.
  auto report = [&](const Error& e, bool withUsage) {
    ctx.err << "Error: " << e.message() << "\n";
    if (withUsage && !cmd.silenceUsage_) ctx.err << cmd.usageText() << "\n";
    ctx.err << e.message() << "\n";
    ctx.err.flush();
    return 1;
  };

  // A raw command gets its words unparsed, so "--help" reaches its action as an ordinary argument.
  auto parsed =
      cmd.rawArgs_ ? Result<Parsed>(Parsed{found.rest, false}) : parseFlags(cmd, found.rest);
  if (!parsed) return report(parsed.error(), true);
  // Comes before the argument and required-flag checks, so help can be had for a command line that
  // is still incomplete.
  if (parsed->help) {
    ctx.out << cmd.helpText();
    ctx.out.flush();
    return 0;
  }
  // A command that only groups others fails on a word it does not know, with suggestions, and
  // prints its help with exit code 0 when given none. Its argument rule is not consulted.
  if (!cmd.runnable()) {
    if (!parsed->positional.empty()) {
      Error e = unknownCommand(cmd, parsed->positional[0]);
      ctx.err << "Error: " << e.message() << "\n"
              << "Run '" << cmd.path() << " --help' for usage.\n"
              << e.message() << "\n";
      ctx.err.flush();
      return 1;
    }
    ctx.out << cmd.helpText();
    ctx.out.flush();
    return 0;
  }
  if (auto s = checkArgs(cmd, parsed->positional); !s) return report(s.error(), true);
  if (auto s = checkRequired(cmd); !s) return report(s.error(), true);
  // The arguments are moved out here, so parsed->positional must not be read after this line.
  Invocation inv{cmd, std::move(parsed->positional)};
  Status result;
  try {
    result = cmd.action_(ctx, inv);
  } catch (const std::exception& e) {
    result = fail(std::string("internal error: ") + e.what());
  }
  // Flushed before an error is reported, so that on a shared terminal the command's output comes
  // before the message.
  ctx.out.flush();
  if (!result) return report(result.error(), true);
  return 0;
}

// Levenshtein distance, ignoring case and counted in bytes, with two rows instead of a full table.
// At the start of row i, prev[j] is the distance from the first i - 1 bytes of x to the first j of
// y.
int editDistance(std::string_view a, std::string_view b) {
  std::string x = lower(a), y = lower(b);
  std::vector<int> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      int cost = x[i - 1] == y[j - 1] ? 0 : 1;
      // The three options are dropping a byte of x, inserting one of y, and matching or
      // substituting. From "rn" to "run", one insertion gives 1.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. With an empty x the loop never runs, and the
  // initial row correctly gives y's length.
  return prev[y.size()];
}

}  // namespace korvo::cli
