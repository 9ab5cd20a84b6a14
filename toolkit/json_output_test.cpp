// The --json mechanism on a small command: the flag's three forms, the field check that
// comes before the action's work, and what is written.
#include "toolkit/json_output.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/command_harness.h"

namespace korvo {
namespace {

struct item {
  int64_t number = 0;
  std::string title;
  gotext::Time closed;
};

const jsonRecord<item>& itemJson() {
  static const jsonRecord<item> record =
      jsonRecord<item>()
          .field("number", [](const item& i) { return i.number; })
          .field("title", [](const item& i) { return i.title; })
          .field("closed_at", [](const item& i) { return jsonTime(i.closed); });
  return record;
}

struct listRun {
  testing::CommandOutcome outcome;
  bool worked = false;  // the action went past the check
};

listRun list(const std::vector<std::string>& words) {
  cli::Command root("korvo", "test");
  cli::Command& cmd = root.add("list", "List");
  auto out = jsonOutput::addFlag(cmd, itemJson().names());
  listRun run;
  cmd.setAction([&](cli::Context& ctx, const cli::Invocation& inv) -> Status {
    if (auto s = out->check(inv); !s) return s;
    run.worked = true;
    auto closed = gotext::parseRFC3339("2024-03-05T01:30:00+09:00");
    std::vector<item> items = {{1, "<a> & b", gotext::zeroTime()}, {2, "two", *closed}};
    if (out->on()) {
      out->writeList(ctx.out, itemJson(), items);
    } else {
      ctx.out << "table\n";
    }
    return {};
  });
  std::vector<std::string> argv = {"list"};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::CommandHarness h;
  run.outcome = h.run(root, argv);
  return run;
}

TEST(JsonOutput, FieldsAreChosenAfterAnEqualsSignAndCheckedFirst) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {{}, "table\n"},
      // Every field, in the record's order; the zero time is null; <>& escaped as always.
      {{"--json"},
       R"([{"number":1,"title":"\u003ca\u003e \u0026 b","closed_at":null},)"
       R"({"number":2,"title":"two","closed_at":"2024-03-05T01:30:00+09:00"}])"
       "\n"},
      {{"--json="},
       R"([{"number":1,"title":"\u003ca\u003e \u0026 b","closed_at":null},)"
       R"({"number":2,"title":"two","closed_at":"2024-03-05T01:30:00+09:00"}])"
       "\n"},
      // The record's order, whatever the order asked; a repeated field once.
      {{"--json=title,number,title"},
       R"([{"number":1,"title":"\u003ca\u003e \u0026 b"},{"number":2,"title":"two"}])"
       "\n"},
      {{"--json=nope"}, "", "unknown JSON field \"nope\"; valid fields: closed_at, number, title"},
      {{"--json=number,"}, "", "unknown JSON field \"\"; valid fields: closed_at, number, title"},
      {{"--json=Number"},
       "",
       "unknown JSON field \"Number\"; valid fields: closed_at, number, title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
    listRun r = list(c.words);
    EXPECT_EQ(r.outcome.out, c.out);
    if (c.error.empty()) {
      EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
    } else {
      EXPECT_EQ(r.outcome.message(), c.error);
      EXPECT_FALSE(r.worked);
    }
  }
}

TEST(JsonOutput, TheFieldListIsNeverTheNextWord) {
  // "number" after a bare --json is a positional argument, which list does not take here.
  cli::Command root("korvo", "test");
  cli::Command& cmd = root.add("view <n>", "View").setArgs(cli::ArgRule::exactly(1));
  auto out = jsonOutput::addFlag(cmd, itemJson().names());
  std::string seen;
  cmd.setAction([&](cli::Context&, const cli::Invocation& inv) -> Status {
    if (auto s = out->check(inv); !s) return s;
    seen = inv.args[0];
    EXPECT_TRUE(out->wants("title"));
    return {};
  });
  testing::CommandHarness h;
  EXPECT_EQ(h.run(root, {"view", "--json", "7"}).status, 0);
  EXPECT_EQ(seen, "7");
  // Help names the fields; completion offers them.
  EXPECT_NE(cmd.helpText().find("--json[=fields]   print JSON: every field, or those listed "
                                "after \"=\" (number,title,closed_at)"),
            std::string::npos)
      << cmd.helpText();
}

}  // namespace
}  // namespace korvo
