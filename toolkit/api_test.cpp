// `korvo api` in-process against an HTTPS fake forge: the path rules, the method, the
// fields and the input, and the exact requests that go out.
#include "toolkit/api.h"

#include <gtest/gtest.h>

#include "tests/command_harness.h"

namespace korvo {
namespace {

using testing::FakeResponse;
using testing::RecordedRequest;

// Runs apiPath over a table of accepted and refused paths, then checks the messages that refuse a
// path for its characters rather than for where it leads.
TEST(ApiPath, StaysUnderApiV1) {
  struct Case {
    std::string path, want;  // want "": refused as outside /api/v1
  };
  // An accepted path may come bare, with a leading slash or with the full prefix, and its query
  // and escapes such as feat%2Fx come back unchanged. The segment "..c" passes because it only
  // begins with dots, while "%2e%2E" and "..%2Fx" are refused, since %2e is an escaped dot and %2F
  // an escaped slash.
  const std::vector<Case> cases = {
      {"repos/o/r", "/api/v1/repos/o/r"},
      {"/repos/o/r", "/api/v1/repos/o/r"},
      {"/api/v1/repos/o/r/issues?state=all&limit=5", "/api/v1/repos/o/r/issues?state=all&limit=5"},
      {"api/v1/version", "/api/v1/version"},
      {"repos/o/r/branches/feat%2Fx", "/api/v1/repos/o/r/branches/feat%2Fx"},
      {"repos/o/r/contents/a.b/..c", "/api/v1/repos/o/r/contents/a.b/..c"},
      {"../admin", ""},
      {"repos/../../x", ""},
      {"repos/%2e%2E/x", ""},
      {"repos/..%2Fx", ""},
      {"repos/.", ""},
      {"/api/v2/x", ""},
      {"/api/actions/runner.v1.RunnerService/Register", ""},
      {"/api", ""},
      {"/api/v1", ""},
      {"", ""},
      {"https://elsewhere/api/v1/x", ""},
      {"//elsewhere/api/v1/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = apiPath(c.path);
    // No accepted row expects an empty string, so an empty want can stand for a refusal.
    if (c.want.empty()) {
      ASSERT_FALSE(p);
      // The message quotes the path as it was typed, without the prefix.
      EXPECT_EQ(p.error().message(), "path \"" + c.path + "\" is outside /api/v1");
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(*p, c.want);
    }
  }
  EXPECT_EQ(apiPath("repos/a b").error().message(),
            "path \"repos/a b\" holds characters a URL cannot carry; escape them as %XX");
  EXPECT_EQ(apiPath("repos/%zz").error().message(),
            "path \"repos/%zz\" holds a malformed %XX escape");
  // One unknown placeholder refuses the whole path, even though {owner} in the same path is a
  // known one.
  EXPECT_EQ(apiPath("repos/{owner}/x/{branch}").error().message(),
            "path \"repos/{owner}/x/{branch}\": only {owner} and {repo} are filled in; escape "
            "other braces as %7B, %7D");
}

// Covers how a field's text becomes a JSON value, how fields form a body or a query, and how flags
// with bad values are named in errors.
TEST(ApiFields, TypedUnlessRaw) {
  std::vector<apiField> fields;
  // "012", "+3" and "1.5" stay strings in the expected body, unlike 12 and -3. "j=x=y" splits at
  // its first "=", so the value is "x=y". The key d comes twice on purpose, for the replacement
  // checked below.
  for (const char* f : {"a=true", "b=false", "c=null", "d=12", "e=-3", "f=012", "g=+3", "h=1.5",
                        "i=", "j=x=y", "d=13"}) {
    auto parsed = parseApiField(f, false);
    ASSERT_TRUE(parsed) << f;
    fields.push_back(*parsed);
  }
  // The second argument asks for the raw reading, so this "true" ends up quoted in the body while
  // the one of key a does not.
  fields.push_back(*parseApiField("k=true", true));
  // A later key replaces the earlier one in its place.
  EXPECT_EQ(apiFieldsBody(fields),
            R"({"a":true,"b":false,"c":null,"d":13,"e":-3,"f":"012","g":"+3","h":"1.5","i":"",)"
            R"("j":"x=y","k":"true"})");
  // In a query the space turns into "+" and the "&" inside the value into "%26", so that it cannot
  // start another parameter.
  EXPECT_EQ(apiFieldsQuery({{"state", "all", false}, {"q", "a b&c", true}}), "state=all&q=a+b%26c");
  // An empty key is refused just as a missing "=" is, and the second argument decides whether the
  // error names --field or --raw-field.
  EXPECT_EQ(parseApiField("=v", false).error().message(), "--field \"=v\": expected key=value");
  EXPECT_EQ(parseApiField("novalue", true).error().message(),
            "--raw-field \"novalue\": expected key=value");
  // A method may be typed in lower case and comes back in upper case.
  EXPECT_EQ(*apiMethod("patch"), "PATCH");
  EXPECT_EQ(apiMethod("HEAD").error().message(),
            "--method \"HEAD\": the forge's API takes GET, POST, PUT, PATCH or DELETE");
}

class ApiCommand : public testing::ForgeCommandTest {
 protected:
  ApiCommand() : ForgeCommandTest(addApiCommand) {}
  // The newest request the fake forge has recorded. With none recorded it gives an empty one,
  // because back() on an empty vector is undefined; the expectations on it then fail normally.
  RecordedRequest last() {
    auto rs = forge.requests();
    return rs.empty() ? RecordedRequest{} : rs.back();
  }
};

// Makes several calls in a row against one fake forge, checking after each what was printed and,
// through last(), what was sent.
TEST_F(ApiCommand, SendsOneCallAndPrintsTheReplyAsItCame) {
  // This reply has no final newline and the next one does. Both must be printed exactly so, which
  // shows that none is added or dropped.
  forge.on("GET", "/api/v1/repos/o/r/labels", FakeResponse{200, "[{\"id\":1}]"});
  forge.on("POST", "/api/v1/repos/o/r/labels", FakeResponse{201, "{\"id\":2}\n"});
  // The fake answers this PATCH with 201, and the command must still exit with 0.
  forge.on("PATCH", "/api/v1/repos/o/r/issues/7", FakeResponse{201, "{}"});
  forge.on("DELETE", "/api/v1/repos/o/r/labels/2", FakeResponse{204, "", ""});
  forge.on("GET", "/api/v1/repos/o/r/issues", FakeResponse{200, "[]"});
  const std::vector<std::string> kRemote = {"git", "remote", "get-url", "origin"};

  // {owner} and {repo} from the git remote; the default GET.
  h.processes.expect(kRemote, "git@" + host + ":o/r.git\n");
  testing::CommandOutcome r = run({"api", "repos/{owner}/{repo}/labels"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"id\":1}]");
  RecordedRequest req = last();
  EXPECT_EQ(req.header("Authorization"), "token tok");
  EXPECT_EQ(req.header("Accept"), "application/json");
  // A GET without fields has no body, so it must not announce a content type.
  EXPECT_EQ(req.header("Content-Type"), "");

  // Fields make a POST with a JSON body; --repo fills the placeholders without git.
  r = run({"api", "--repo", "o/r", "/repos/{owner}/{repo}/labels", "--field", "name=bug",
           "--raw-field", "color=00ff00"});
  EXPECT_EQ(r.out, "{\"id\":2}\n") << r.err;
  req = last();
  EXPECT_EQ(req.method, "POST");
  // The fields keep the order of the command line, whichever of the two flags gave them.
  EXPECT_EQ(req.body, R"({"name":"bug","color":"00ff00"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");

  // A body from standard input, sent as it is.
  h.in.str("{\"state\":\"closed\"}");
  // The "-" reads the body from standard input, the method is given in lower case, and the path
  // has its prefix but no leading slash.
  r = run({"api", "--method", "patch", "--input", "-", "api/v1/repos/o/r/issues/7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last().method, "PATCH");
  EXPECT_EQ(last().body, "{\"state\":\"closed\"}");

  r = run({"api", "--method", "DELETE", "repos/o/r/labels/2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // With GET the fields join the query that the path already has.
  r = run({"api", "--method", "GET", "repos/o/r/issues?type=issues", "--field", "state=all",
           "--field", "q=a b"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The path's own query stays in front and the fields follow in order, joined by "&"; "a b"
  // becomes "a+b".
  EXPECT_EQ(last().query, "type=issues&state=all&q=a+b");
  EXPECT_EQ(last().body, "");
}

TEST_F(ApiCommand, RefusalsComeBeforeAnyRequest) {
  // Only the last part of this test asks for this path; the table of refusals never reaches it.
  forge.on("GET", "/api/v1/repos/o/r/nothing",
           FakeResponse{404, "{\"message\":\"The target couldn't be found.\"}\n"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows cover a bad path, method, field, flag combination, input file, repo and argument
  // count. The missing input file shows that the body is read before anything is sent.
  const std::vector<Case> cases = {
      {{"api", "../../admin/users"}, "path \"../../admin/users\" is outside /api/v1"},
      {{"api", "--method", "TRACE", "repos"},
       "--method \"TRACE\": the forge's API takes GET, POST, PUT, PATCH or DELETE"},
      {{"api", "repos", "--field", "x"}, "--field \"x\": expected key=value"},
      {{"api", "repos", "--field", "a=1", "--input", "-"},
       "--input and --field cannot be used together"},
      {{"api", "--method", "GET", "repos", "--input", "-"},
       "--input: a GET request carries no body"},
      {{"api", "repos", "--input", "/nonexistent/body.json"},
       "reading /nonexistent/body.json: open /nonexistent/body.json: no such file or directory"},
      {{"api", "--repo", "o/r/../x", "repos/{owner}/{repo}"},
       R"(invalid repo "o/r/../x": expected owner/name made of letters, digits, "-", "_" and ".")"},
      {{"api"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::CommandOutcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.out, "");
  }
  // One check covers every row above, and it has to stand before the next run, which does send a
  // request.
  EXPECT_TRUE(forge.requests().empty());

  // A refusal by the forge: its status and body, and nothing on standard output.
  testing::CommandOutcome r = run({"api", "repos/o/r/nothing"});
  EXPECT_EQ(r.status, 1);
  // The forge's body ends in a newline that the message leaves out.
  EXPECT_EQ(r.message(),
            "Forgejo returned HTTP 404: {\"message\":\"The target couldn't be found.\"}");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvo
