// The Matrix messaging commands run as a user runs them (build/korvo), against a fake
// homeserver. The same commands meet a real homeserver in tests/matrix_synapse_test.cpp.
#include "toolkit/matrix.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_server.h"
#include "tests/korvo_cli.h"

namespace korvo {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::KorvoResult;
using testing::lastLine;
using testing::RecordedRequest;
using testing::runKorvo;

// Passing env replaces the default list as a whole, so a caller that gives its own has to include
// MATRIX_TOKEN if the command should find one. HOME and TZ are appended in both cases: a home that
// does not exist keeps settings saved by the person running the tests out of the result, and UTC
// fixes the clock times that matrix-read prints.
KorvoResult korvo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                  std::vector<std::pair<std::string, std::string>> env = {
                      {"MATRIX_TOKEN", "tok"}}) {
  env.emplace_back("HOME", "/nonexistent");
  env.emplace_back("TZ", "UTC");
  return runKorvo({std::move(args), std::move(env), "/", std::move(input)});
}

// The leading ! or # is escaped while the colon stays as it is. The request paths expected further
// down are written in this form, so a change here has to be carried into them.
TEST(MatrixCommands, EscapeRoom) {
  EXPECT_EQ(escapeRoom("!abc:srv"), "%21abc:srv");
  EXPECT_EQ(escapeRoom("#team:srv"), "%23team:srv");
  EXPECT_EQ(escapeRoom("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  // Escaping works byte by byte with upper-case hex digits: the lone byte 0xff, which is not valid
  // UTF-8, becomes %FF instead of being rejected.
  EXPECT_EQ(escapeRoom("a/b?c d,e;f%\xff"), "a%2Fb%3Fc%20d%2Ce%3Bf%25%FF");
}

// One server is shared by the whole table, so the check after the loop shows that no case got as
// far as a request.
TEST(MatrixSendCommand, MessageChecksComeFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string wantErr;
    // False leaves MATRIX_TOKEN out. The "nothing given" case lacks both body and token and
    // expects the complaint about the body, which pins the order of the two checks.
    bool withToken = true;
  };
  // An empty --body does not count as given: together with --stdin it leads to the "body is empty"
  // message, while --body x with --stdin is the conflict. In the conflict case the input is
  // non-empty, so the error cannot come from empty input.
  const std::vector<Case> cases = {
      {"body and stdin",
       {"--stdin", "--body", "x"},
       "unread",
       "--body and --stdin are mutually exclusive"},
      {"nothing given", {}, std::nullopt, "message body is empty; use --body or --stdin", false},
      {"empty stdin", {"--stdin"}, "", "message body is empty; use --body or --stdin"},
      {"empty stdin, empty body",
       {"--stdin", "--body", ""},
       "",
       "message body is empty; use --body or --stdin"},
      {"no token",
       {"--body", "hi"},
       std::nullopt,
       "no Matrix token found; set MATRIX_TOKEN, run 'korvo matrix provision --save', or set "
       "MATRIX_BOT_TOKEN",
       false},
  };
  FakeServer hs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"matrix-send", "!r:srv", "--homeserver", hs.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Built by hand and passed even when empty, because leaving the argument out would bring back
    // the default token.
    std::vector<std::pair<std::string, std::string>> env;
    if (c.withToken) env.emplace_back("MATRIX_TOKEN", "tok");
    KorvoResult r = korvo(args, c.input, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastLine(r.err), c.wantErr);
  }
  EXPECT_TRUE(hs.requests().empty());
}

// The room is already escaped, and the final slash ends the fixed part of the path; what follows
// it in a request is the transaction id.
constexpr const char* kSendPrefix = "/_matrix/client/v3/rooms/%21abc:srv/send/m.room.message/";

// Covers the successful send: the event id goes to stdout with a line feed, stderr stays empty,
// and exactly one request is made.
TEST(MatrixSendCommand, SendsTheMessage) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"body flag",
       {"--body", "hello <world> & co"},
       std::nullopt,
       R"({"body":"hello \u003cworld\u003e \u0026 co","msgtype":"m.text"})"},
      {"stdin keeps its line feed", {"--stdin"}, "hi\n", R"({"body":"hi\n","msgtype":"m.text"})"},
      {"stdin with an empty body flag",
       {"--stdin", "--body="},
       " \n",
       R"({"body":" \n","msgtype":"m.text"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps the request count below down to that case's own request.
    FakeServer hs;
    hs.onPrefix("PUT", kSendPrefix, [](const RecordedRequest&) {
      return FakeResponse(200, R"({"event_id":"$ev1:srv"})");
    });
    // Two extra slashes are added to the base URL. The path must still begin with kSendPrefix, so
    // dropping just one of them would not be enough.
    std::vector<std::string> args = {"matrix-send", "!abc:srv", "--homeserver", hs.url() + "//"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KorvoResult r = korvo(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$ev1:srv\n");
    EXPECT_EQ(r.err, "");
    auto seen = hs.requests();
    // ASSERT stops the test here, since seen[0] would be out of range if nothing had been
    // recorded.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.wantBody);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The transaction id differs from run to run, so its form is tested instead of its value: cut
    // off the known prefix, then require a long run of digits. A homeserver takes a repeated id
    // from the same client for a resend, which is why it has to change between messages.
    std::string txn = seen[0].path.substr(std::string(kSendPrefix).size());
    EXPECT_GE(txn.size(), 19u) << txn;  // nanoseconds since 1970
    EXPECT_EQ(txn.find_first_not_of("0123456789"), std::string::npos) << txn;
  }
}

// A # address needs two requests: the directory lookup turns the alias into a room id, then the
// message goes to that id.
TEST(MatrixSendCommand, AliasIsResolvedThroughTheDirectory) {
  FakeServer hs;
  hs.expect("GET", "/_matrix/client/v3/directory/room/%23team:srv",
            {200, R"({"room_id":"!abc:srv","servers":["srv"]})"});
  // This handler answers under the path of !abc:srv, so the send succeeds only if the room_id from
  // the lookup replaced the alias.
  hs.onPrefix("PUT", kSendPrefix,
              [](const RecordedRequest&) { return FakeResponse(200, R"({"event_id":"$e"})"); });
  KorvoResult r = korvo({"matrix-send", "#team:srv", "--homeserver", hs.url(), "--body", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$e\n");

  // The answer ends in a line feed that the expected message lacks: the body is trimmed before it
  // is quoted. The error also names the alias as typed, not in its escaped form.
  hs.on("GET", "/_matrix/client/v3/directory/room/%23gone:srv",
        {404, "{\"errcode\":\"M_NOT_FOUND\",\"error\":\"Room alias not found\"}\n"});
  r = korvo({"matrix-send", "#gone:srv", "--homeserver", hs.url(), "--body", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err),
            "resolving room alias #gone:srv: Matrix returned HTTP 404: "
            R"({"errcode":"M_NOT_FOUND","error":"Room alias not found"})");
}

// In the table, a failed send exits with 1, leaves stdout empty and puts the reason on the last
// line of stderr. A 200 status is not enough for success: the answer must also parse and hold
// event_id as a string.
TEST(MatrixSendCommand, Failures) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"refused",
       {403, "  {\"errcode\":\"M_FORBIDDEN\"}\n"},
       R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN"})"},
      {"not JSON",
       {200, "<html>"},
       "parsing response: invalid character '<' looking for beginning of value"},
      {"wrong type",
       {200, R"({"event_id":7})"},
       R"(parsing response: json: cannot unmarshal number into field "event_id" of type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer hs;
    // Capturing c by reference works because hs is destroyed at the end of the loop body, while
    // the case it refers to is still alive.
    hs.onPrefix("PUT", kSendPrefix, [&c](const RecordedRequest&) { return c.answer; });
    KorvoResult r = korvo({"matrix-send", "!abc:srv", "--homeserver", hs.url(), "--body", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastLine(r.err), c.wantErr);
  }
  // Nothing is expected to listen on port 1, so connecting fails at once. The message holds the
  // full URL with its changing transaction id, so its start and its end are checked separately.
  KorvoResult down =
      korvo({"matrix-send", "!abc:srv", "--homeserver", "http://127.0.0.1:1", "--body", "x"});
  EXPECT_TRUE(lastLine(down.err).starts_with(
      "Put \"http://127.0.0.1:1/_matrix/client/v3/rooms/%21abc:srv/send/m.room.message/"))
      << down.err;
  EXPECT_TRUE(lastLine(down.err).ends_with("\": connect: connection refused")) << down.err;
}

// Holds the path without a query; FakeServer records the query in a field of its own.
constexpr const char* kMessagesPath = "/_matrix/client/v3/rooms/%21abc:srv/messages";

// 2025-03-01T14:05:09Z and one second later, in milliseconds.
std::string msg(const std::string& sender, const std::string& content, int64_t ts = 1740837909000,
                const std::string& type = "m.room.message") {
  // The content is pasted in as raw JSON, which lets a case pass a string or a number where an
  // object belongs. Sender and type are not escaped, so they must not contain quotes or
  // backslashes.
  return R"({"type":")" + type + R"(","sender":")" + sender + R"(","origin_server_ts":)" +
         std::to_string(ts) + R"(,"content":)" + content + "}";
}

// Takes events that are already encoded and joins them into a JSON array, in the order given.
std::string chunk(const std::vector<std::string>& events) {
  return fmt::format("[{}]", fmt::join(events, ","));
}

// The server's list runs from newest to oldest and the command prints it in reverse. In the first
// case Bob's message of 14:05:10 is listed first and printed last, and the room name event between
// the two messages is left out.
TEST(MatrixReadCommand, PrintsMessagesOldestFirst) {
  struct Case {
    std::string name;
    // A raw JSON array, or "{}" to stand for a whole answer that has no chunk key.
    std::string chunk;
    std::string wantOut;
  };
  // The line feed inside Bob's body is printed as it is, so "line" starts a row with no time or
  // sender. Of the three odd events in the second case one leaves a row, with nothing after the
  // sender; the others are skipped without failing the command.
  const std::vector<Case> cases = {
      {"messages around a state event",
       chunk({msg("@bob:srv", R"({"msgtype":"m.text","body":"second\nline"})", 1740837910000),
              msg("@x:srv", R"({"name":"Room"})", 1740837909500, "m.room.name"),
              msg("@alice:srv", R"({"msgtype":"m.text","body":"first"})")}),
       "[14:05:09] @alice:srv: first\n[14:05:10] @bob:srv: second\nline\n"},
      {"content that is not an object, a body of the wrong type, no body",
       chunk({msg("@a:srv", R"("text")"), msg("@a:srv", R"({"body":5})"),
              msg("@a:srv", R"({"msgtype":"m.image"})")}),
       "[14:05:09] @a:srv: \n"},
      {"one event", chunk({msg("@a:srv", R"({"body":"only"})")}), "[14:05:09] @a:srv: only\n"},
      {"empty chunk", "[]", ""},
      {"no chunk", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer hs;
    std::string body = c.chunk == "{}" ? "{}" : R"({"start":"t1","chunk":)" + c.chunk + "}";
    hs.expect("GET", kMessagesPath, {200, body});
    KorvoResult r = korvo({"matrix-read", "!abc:srv", "--homeserver", hs.url() + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, "");
  }
}

// The limit reaches the server as typed, even 0 or -3; the command does not check its range.
TEST(MatrixReadCommand, SendsTheLimitUnchanged) {
  FakeServer hs;
  hs.on("GET", kMessagesPath, {200, R"({"chunk":[]})"});
  // The empty string stands for a run without --limit, which has to send the default of 50.
  for (std::string limit : {"", "100", "0", "-3"}) {
    std::vector<std::string> args = {"matrix-read", "!abc:srv", "--homeserver", hs.url()};
    // The value is an argument of its own, so "-3" must be taken as the limit and not as another
    // flag.
    if (!limit.empty()) args.insert(args.end(), {"--limit", limit});
    EXPECT_EQ(korvo(args).status, 0);
  }
  std::vector<std::string> queries;
  for (const RecordedRequest& r : hs.requests()) {
    queries.push_back(r.query);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  }
  // The four runs share one server, so the queries appear in the order of the loop. In the Matrix
  // API dir=b walks backwards from the latest event, which is why the output has to be reversed.
  EXPECT_THAT(queries, ::testing::ElementsAre("dir=b&limit=50", "dir=b&limit=100", "dir=b&limit=0",
                                              "dir=b&limit=-3"));
}

// A wrong type anywhere in the answer fails the whole command before a message is printed, unlike
// the odd content above, which costs no more than its own event.
TEST(MatrixReadCommand, Failures) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"forbidden",
       {403, R"({"errcode":"M_FORBIDDEN"})"},
       R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN"})"},
      {"chunk of the wrong type",
       {200, R"({"chunk":{}})"},
       R"(parsing response: json: cannot unmarshal object into field "chunk" of type array)"},
      {"time of the wrong type",
       {200, R"({"chunk":[{"origin_server_ts":"x"}]})"},
       "parsing response: json: cannot unmarshal string into field \"origin_server_ts\" of type "
       "int64"},
      {"cut short", {200, R"({"chunk":[)"}, "parsing response: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer hs;
    hs.on("GET", kMessagesPath, c.answer);
    KorvoResult r = korvo({"matrix-read", "!abc:srv", "--homeserver", hs.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastLine(r.err), c.wantErr);
  }
  // The token comes first.
  KorvoResult r =
      korvo({"matrix-read", "!abc:srv", "--homeserver", "http://127.0.0.1:1"}, std::nullopt, {});
  // The address given would refuse the connection, so seeing the token message instead shows that
  // the token is looked up before a request is tried.
  EXPECT_TRUE(lastLine(r.err).starts_with("no Matrix token found")) << r.err;
}

// One request lists the rooms, then each room is asked for its name. A failed lookup is not an
// error: 404, 403 and a name that is not a string all reduce the row to the bare id, with status 0
// and nothing on stderr.
TEST(MatrixRoomsCommand, ListsRoomsWithNamesWhereTheyHaveOne) {
  FakeServer hs;
  hs.expect("GET", "/_matrix/client/v3/joined_rooms",
            {200, R"({"joined_rooms":["!named:srv","!nameless:srv","!secret:srv","!odd:srv"]})"});
  // The path ends in a slash because m.room.name is stored under an empty state key.
  hs.expect("GET", "/_matrix/client/v3/rooms/%21named:srv/state/m.room.name/",
            {200, R"({"name":"Team Room"})"});
  hs.expect("GET", "/_matrix/client/v3/rooms/%21nameless:srv/state/m.room.name/",
            {404, R"({"errcode":"M_NOT_FOUND"})"});
  hs.expect("GET", "/_matrix/client/v3/rooms/%21secret:srv/state/m.room.name/",
            {403, R"({"errcode":"M_FORBIDDEN"})"});
  hs.expect("GET", "/_matrix/client/v3/rooms/%21odd:srv/state/m.room.name/",
            {200, R"({"name":["not","text"]})"});
  KorvoResult r = korvo({"matrix-rooms", "--homeserver", hs.url() + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Rows keep the order of joined_rooms. Two spaces separate id and name, and a room without a
  // name gets no trailing spaces.
  EXPECT_EQ(r.out, "!named:srv  Team Room\n!nameless:srv\n!secret:srv\n!odd:srv\n");
  EXPECT_EQ(r.err, "");
  for (const RecordedRequest& req : hs.requests()) {
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  }
}

// Unlike a failed name lookup, a failure of the room list itself ends the command with an error.
TEST(MatrixRoomsCommand, Failures) {
  FakeServer hs;
  hs.on("GET", "/_matrix/client/v3/joined_rooms", {401, " {\"errcode\":\"M_UNKNOWN_TOKEN\"} "});
  KorvoResult r = korvo({"matrix-rooms", "--homeserver", hs.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), R"(Matrix returned HTTP 401: {"errcode":"M_UNKNOWN_TOKEN"})");

  // Registering the same path again replaces the 401 answer for the second run.
  hs.on("GET", "/_matrix/client/v3/joined_rooms", {200, R"({"joined_rooms":"!a:srv"})"});
  r = korvo({"matrix-rooms", "--homeserver", hs.url()});
  EXPECT_EQ(lastLine(r.err),
            "parsing response: json: cannot unmarshal string into field \"joined_rooms\" of type "
            "[]string");
}

// Without --homeserver the address comes from KORVO_MATRIX_HOMESERVER. The help text shows the
// same value as the flag's default, and printing it needs no token.
TEST(MatrixCommands, DefaultHomeserverComesFromTheDeployment) {
  FakeServer hs;
  hs.expect("GET", "/_matrix/client/v3/joined_rooms", {200, R"({"joined_rooms":[]})"});
  KorvoResult r = korvo({"matrix-rooms"}, std::nullopt,
                        {{"MATRIX_TOKEN", "t"}, {"KORVO_MATRIX_HOMESERVER", hs.url()}});
  EXPECT_EQ(r.status, 0) << r.err;
  KorvoResult help = korvo({"matrix-read", "--help"}, std::nullopt,
                           {{"KORVO_MATRIX_HOMESERVER", "https://chat.example.org"}});
  EXPECT_NE(help.out.find("Matrix homeserver base URL (default \"https://chat.example.org\")"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("number of messages to fetch (default 50)"), std::string::npos);
}

}  // namespace
}  // namespace korvo
