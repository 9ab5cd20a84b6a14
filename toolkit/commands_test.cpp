#include "toolkit/commands.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvo {
namespace {

// Everything help, parsing and completion read from a command and those below it.
std::string dump(const cli::Command& c) {
  std::string out = fmt::format("{}|{}|{}|{}|{}|{}|{}\n", c.path(), c.use(), c.shortHelp(),
                                c.longHelp(), c.hidden(), c.runnable(), c.rawArgs());
  for (const std::string& a : c.aliases()) out += "alias " + a + "\n";
  for (const cli::Flag* f : c.localFlags()) {
    out += fmt::format("flag {}|{}|{}|{}|{}\n", f->name, f->usage, static_cast<int>(f->type),
                       f->defaultText, f->required);
  }
  out += c.usageText();
  for (const auto& child : c.children()) out += dump(*child);
  return out;
}

std::vector<std::string> names(const cli::Command& root) {
  std::vector<std::string> out;
  for (const auto& child : root.children()) out.push_back(child->name());
  return out;
}

// A service's process builds only its own group: the same commands, flags and help as in
// the whole tree, beside the standard commands.
TEST(CommandTree, AServiceGroupAloneIsTheGroupOfTheWholeTree) {
  auto whole = buildRootCommand();
  std::vector<std::string> standard;
  for (const std::string& n : names(*whole)) {
    if (n == "help" || n == "completion" || n.starts_with("__")) standard.push_back(n);
  }
  ASSERT_FALSE(standard.empty());
  for (const std::string group : {"agent", "dispatcher"}) {
    SCOPED_TRACE(group);
    auto narrow = buildRootCommand(group);
    std::vector<std::string> want = {group};
    want.insert(want.end(), standard.begin(), standard.end());
    EXPECT_EQ(names(*narrow), want);
    ASSERT_NE(narrow->find(group), nullptr);
    EXPECT_EQ(dump(*narrow->find(group)), dump(*whole->find(group)));
  }
  // Any other first word gets the whole tree.
  for (const char* other : {"", "ci", "help", "--help", "agentx"}) {
    EXPECT_EQ(names(*buildRootCommand(other)), names(*whole)) << other;
  }
}

}  // namespace
}  // namespace korvo
