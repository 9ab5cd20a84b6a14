/*
 * Searches code and lists repositories through Sourcebot's HTTP API and prints the results as text
 * or as JSON. A command action checks its JSON flag, resolves the API key and calls
 * sourcebotSearch or sourcebotListRepos. These build the request, send it through sourcebotCall
 * and hand the body to a parser that fills plain records. The records then go either to a text
 * formatter or to a JSON field table. The parsers tolerate missing and null values by keeping
 * defaults, but report a value of the wrong type as an error.
 */
#include "toolkit/codesearch.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/json.h"
#include "toolkit/credentials.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

// Applies to each request separately, since sourcebotCall makes a client for every call.
constexpr std::chrono::seconds kSourcebotLimit(15);

// obj[outer][inner] as an integer; a missing or null outer object leaves out unchanged.
Status getNestedInt(const nlohmann::json& obj, std::string_view outer, std::string_view inner,
                    int64_t& out) {
  nlohmann::json member;
  if (auto s = json::get(obj, outer, member); !s) return s;
  // Has to come before requireObject, so that only a value that is present and of another type is
  // reported as an error.
  if (member.is_null()) return {};
  if (auto s = json::requireObject(member, outer); !s) return s;
  return json::get(member, inner, out);
}

// Reduces each match range to the line it starts on. The list keeps one entry per range in the
// order received: a null range, or one without a start line, contributes 0 and is not skipped.
Result<sourcebotChunk> parseChunk(const nlohmann::json& item) {
  sourcebotChunk c;
  if (auto s = json::Reader(item).get("content", c.content).status(); !s) return fail(s.error());
  if (auto s = getNestedInt(item, "contentStart", "lineNumber", c.contentStartLine); !s) {
    return fail(s.error());
  }
  auto ranges = json::getArray(item, "matchRanges");
  if (!ranges) return fail(ranges.error());
  // Two separate questions: the check above is about a value of the wrong type, this one about
  // whether there is a list at all. Without one the chunk simply has no match lines.
  if (*ranges) {
    for (const nlohmann::json& range : **ranges) {
      int64_t line = 0;
      if (!range.is_null()) {
        if (auto s = json::requireObject(range); !s) return fail(s.error());
        if (auto s = getNestedInt(range, "start", "lineNumber", line); !s) return fail(s.error());
      }
      c.matchStartLines.push_back(line);
    }
  }
  return c;
}

// Reads one file entry. The file's name is not a plain string in the reply but an object with a
// "text" member, so it is first fetched raw and unwrapped afterwards; the other fields are read
// directly.
Result<sourcebotFile> parseFile(const nlohmann::json& item) {
  sourcebotFile f;
  nlohmann::json name;
  if (auto s = json::Reader(item)
                   .get("fileName", name)
                   .get("repository", f.repository)
                   .get("language", f.language)
                   .get("webUrl", f.webUrl)
                   .get("branches", f.branches)
                   .status();
      !s) {
    return fail(s.error());
  }
  // A missing or null name leaves fileName at its default, and the rest of the entry is still
  // used.
  if (!name.is_null()) {
    if (auto s = json::requireObject(name, "fileName"); !s) return fail(s.error());
    if (auto s = json::get(name, "text", f.fileName); !s) return fail(s.error());
  }
  auto chunks = json::getArray(item, "chunks");
  if (!chunks) return fail(chunks.error());
  if (*chunks) {
    for (const nlohmann::json& c : **chunks) {
      // A null entry becomes a default chunk, so the chunks keep the count and positions they had
      // in the reply.
      if (c.is_null()) {
        f.chunks.emplace_back();
        continue;
      }
      auto chunk = parseChunk(c);
      if (!chunk) return fail(chunk.error());
      f.chunks.push_back(std::move(*chunk));
    }
  }
  return f;
}

// Shared by both API calls. A status of 300 or more becomes an error that carries the status and
// the trimmed body; below that the body is returned exactly as received. Failures to get a
// response pass through unchanged.
Result<std::string> sourcebotCall(const http::Request& req) {
  auto resp = sourcebotClient().send(req);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(
        Error::status(resp->status, fmt::format("Sourcebot returned HTTP {}: {}", resp->status,
                                                gotext::trimSpace(resp->body))));
  }
  // The body is a member of a local result, which a plain return would copy, so it is moved out
  // explicitly.
  return std::move(resp->body);
}

// Escapes the characters that RE2 gives a meaning outside a character class.
std::string escapeRE2(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The backslash is in the set too, so one in the value is doubled and does not escape its
    // neighbour. "a.b" becomes "a\.b", which matches only a real dot. "-" needs no escape, as it
    // is special only inside a character class.
    if (std::string_view("\\.+*?()[]{}|^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A raw string, so the backslashes in the query examples print as written. The literal ends at the
// first closing bracket directly followed by a double quote, so the help text must not contain
// that pair.
const char* const kSearchLong = R"(Search code across the repositories indexed by Sourcebot (Zoekt).

The API key is read from $SOURCEBOT_TOKEN or the file ~/.config/korvo/sourcebot-token.

QUERY SYNTAX (Zoekt)
  Literal text, case-insensitive by default; a phrase in double quotes matches exactly:
    handleWakeup
    "slot is busy"
  Case-sensitive search:
    case:yes HandleWakeup
  Regular expressions (RE2 syntax):
    foo.*bar
    func\s+resolve\w+Token
  Restrict by file path (a regular expression on the path):
    f:_test\.cpp$ pendingQueue
  Restrict by language:
    lang:typescript useState
    lang:go context.Context
  Symbol search over indexed definitions (the exact name, or a prefix):
    sym:resolveToken
    sym:resolve
  Restrict by repository (the --repo flag does the same):
    repo:zembric/korvo dispatcher
  Boolean operators (AND, OR, and a minus sign to exclude a term or a bracketed group):
    resolveToken AND lang:go
    slot OR worktree
    wakeup -f:_test
    dispatcher -(lang:markdown OR f:docs/)

EXAMPLES
  korvo codesearch search 'sym:resolveToken'
  korvo codesearch search 'lang:go func main' --repo zembric/korvo
  korvo codesearch search 'TODO' --repo zembric/korvo --repo zembric/infra
  korvo codesearch search 'f:\.yml$ runs-on' --files 20
  korvo codesearch search 'pendingQueue' --matches 2 --context 3
  korvo codesearch search 'kubectl exec' --stats)";

}  // namespace

http::Client sourcebotClient() {
  return http::Client(kSourcebotLimit);
}

std::string repoFilterQuery(std::string_view query, const std::vector<std::string>& repos) {
  if (repos.empty()) return std::string(query);
  std::string filter;
  if (repos.size() == 1) {
    filter = "repo:^" + escapeRE2(repos[0]) + "$";
  } else {
    // Several names go into one alternation, because Zoekt combines separate terms with AND and a
    // repository would then have to match every name. The brackets make both anchors apply to each
    // name; without them "^" would bind only to the first and "$" only to the last.
    filter = "repo:^(";
    for (size_t i = 0; i < repos.size(); ++i) {
      if (i > 0) filter += '|';
      filter += escapeRE2(repos[i]);
    }
    filter += ")$";
  }
  // Avoids a trailing space when there is nothing to search for but the repositories themselves.
  if (query.empty()) return filter;
  return filter + " " + std::string(query);
}

// Writes the query in every case but leaves out options that are 0, so the default --context 0
// sends no contextLines at all. The ordered JSON type keeps the members in the order they are
// added here.
std::string encodeSearchRequest(const sourcebotSearchRequest& req) {
  nlohmann::ordered_json body;
  body["query"] = req.query;
  if (req.matches != 0) body["matches"] = req.matches;
  if (req.contextLines != 0) body["contextLines"] = req.contextLines;
  if (req.maxFileCount != 0) body["maxFileCount"] = req.maxFileCount;
  return json::encode(body);
}

// Turns a reply body into records, starting from defaults and overwriting what the reply provides.
// The first value of a wrong type ends the parse with an error, so a partly filled response is
// never returned.
Result<sourcebotSearchResponse> parseSearchResponse(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  sourcebotSearchResponse resp;
  // A body of just "null" is an empty result, which formatSearchReport prints as "No results."
  if (doc->is_null()) return resp;
  nlohmann::json stats;
  if (auto s = json::Reader(*doc)
                   .get("isSearchExhaustive", resp.isSearchExhaustive)
                   .get("stats", stats)
                   .status();
      !s) {
    return fail(s.error());
  }
  // Without a stats object the totals keep their defaults, while the files below are still read.
  if (!stats.is_null()) {
    if (auto s = json::requireObject(stats, "stats"); !s) return fail(s.error());
    if (auto s = json::Reader(stats)
                     .get("totalMatchCount", resp.totalMatchCount)
                     .get("actualMatchCount", resp.actualMatchCount)
                     .get("fileCount", resp.fileCount)
                     .get("duration", resp.duration)
                     .status();
        !s) {
      return fail(s.error());
    }
  }
  auto files = json::getArray(*doc, "files");
  if (!files) return fail(files.error());
  if (*files) {
    for (const nlohmann::json& item : **files) {
      // Keeps a place for a null entry, as parseFile does for chunks.
      if (item.is_null()) {
        resp.files.emplace_back();
        continue;
      }
      auto f = parseFile(item);
      if (!f) return fail(f.error());
      resp.files.push_back(std::move(*f));
    }
  }
  return resp;
}

// Expects the list at the top level of the reply, unlike a search reply, which is an object with a
// "files" member.
Result<std::vector<sourcebotRepo>> parseRepoList(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  std::vector<sourcebotRepo> repos;
  // Must precede the array check, which would otherwise report null as a wrong type.
  if (doc->is_null()) return repos;
  if (!doc->is_array()) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type array",
                            doc->is_object() ? "object" : doc->type_name()));
  }
  for (const nlohmann::json& item : *doc) {
    sourcebotRepo r;
    // A null entry skips the reading but is still appended below, as a repository with default
    // fields.
    if (!item.is_null()) {
      if (auto s = json::Reader(item)
                       .get("repoId", r.repoId)
                       .get("repoName", r.repoName)
                       .get("repoDisplayName", r.repoDisplayName)
                       .get("codeHostType", r.codeHostType)
                       .get("webUrl", r.webUrl)
                       .get("indexedAt", r.indexedAt)
                       .status();
          !s) {
        return fail(s.error());
      }
    }
    repos.push_back(std::move(r));
  }
  return repos;
}

// Builds the text report: a heading with the totals, one block per file, and a statistics line on
// request. An empty file list returns at once, so in that case no statistics are printed even when
// stats is set.
std::string formatSearchReport(const sourcebotSearchResponse& resp, bool stats) {
  if (resp.files.empty()) return "No results.\n";
  // These are the totals from the reply, not counts of what is listed below; with a limit on files
  // they can be larger.
  std::string out =
      fmt::format("# {} match(es) across {} file(s)", resp.totalMatchCount, resp.fileCount);
  if (!resp.isSearchExhaustive) out += " (results truncated — use --files or narrow your query)";
  out += "\n\n";
  for (const sourcebotFile& f : resp.files) {
    if (!f.language.empty()) {
      out += fmt::format("## {}  [{}]  ({})\n", f.fileName, f.repository, f.language);
    } else {
      out += fmt::format("## {}  [{}]\n", f.fileName, f.repository);
    }
    if (!f.webUrl.empty()) out += fmt::format("   {}\n", f.webUrl);
    for (const sourcebotChunk& c : f.chunks) {
      // The label is the line of the first match, or the chunk's first line when it lists no
      // matches: a start of 40 with matches at 42 and 45 prints "L42". The "line" field in
      // searchJson makes the same choice, so change both together.
      const int64_t line = c.matchStartLines.empty() ? c.contentStartLine : c.matchStartLines[0];
      // A view, so trailing newlines are cut without copying or changing the record. Newlines
      // inside the content stay, so a chunk with context lines covers several lines of output.
      std::string_view content = c.content;
      while (content.ends_with('\n')) content.remove_suffix(1);
      out += fmt::format("   L{}: {}\n", line, content);
    }
    out += "\n";
  }
  // The duration is held in nanoseconds; the integer division by 1000000 gives whole milliseconds
  // and drops the rest, so 1999999 prints as 1ms. "Shown" counts the files in this reply, "total"
  // is the count the service reported.
  if (stats) {
    out += fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n",
                       resp.files.size(), resp.fileCount, resp.totalMatchCount,
                       resp.duration / 1000000, resp.isSearchExhaustive ? "true" : "false");
  }
  return out;
}

std::string formatRepoList(const std::vector<sourcebotRepo>& repos) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  for (const sourcebotRepo& r : repos) {
    // The two spaces keep the URL apart from a name that takes up the whole 50-column field.
    out += gotext::padRight(r.repoName, 50) + "  " + r.webUrl + "\n";
  }
  return out;
}

// baseURL must include the scheme and have no trailing slash, since the path is appended as it
// stands. Only a body that cannot be read gets the "parsing response" prefix; errors from
// sourcebotCall come back as they are.
Result<std::vector<sourcebotRepo>> sourcebotListRepos(const std::string& baseURL,
                                                      const std::string& token) {
  http::Request req{"GET", baseURL + "/api/repos", {{"X-Sourcebot-Api-Key", token}}, std::nullopt};
  auto body = sourcebotCall(req);
  if (!body) return fail(body.error());
  auto repos = parseRepoList(*body);
  if (!repos) return failWrap("parsing response", repos.error());
  return repos;
}

Result<sourcebotSearchResponse> sourcebotSearch(const std::string& baseURL,
                                                const std::string& token, std::string_view query,
                                                const std::vector<std::string>& repos,
                                                int64_t matches, int64_t contextLines,
                                                int64_t maxFileCount) {
  // The repository filter has no field of its own in the request; it travels inside the query
  // text.
  const sourcebotSearchRequest request{repoFilterQuery(query, repos), matches, contextLines,
                                       maxFileCount};
  http::Request req{"POST",
                    baseURL + "/api/search",
                    {{"X-Sourcebot-Api-Key", token}, {"Content-Type", "application/json"}},
                    encodeSearchRequest(request)};
  auto body = sourcebotCall(req);
  if (!body) return fail(body.error());
  auto resp = parseSearchResponse(*body);
  if (!resp) return failWrap("parsing response", resp.error());
  return resp;
}

// The table of JSON fields for a search result, used both for the names offered by the JSON flag
// and for writing the output. The tables are function-local statics, built once on the first call,
// so the returned reference stays valid.
const jsonRecord<sourcebotSearchResponse>& searchJson() {
  // Built from the inside out: chunk, then file, then the whole response. The lambdas can use
  // chunk and file without capturing them because these are static; as ordinary locals they would
  // need a capture and would be gone when the output is written.
  static const jsonRecord<sourcebotChunk> chunk =
      jsonRecord<sourcebotChunk>()
          .field("line",
                 [](const sourcebotChunk& c) {
                   return c.matchStartLines.empty() ? c.contentStartLine : c.matchStartLines[0];
                 })
          .field("content", [](const sourcebotChunk& c) { return c.content; })
          .field("content_start_line", [](const sourcebotChunk& c) { return c.contentStartLine; })
          .field("match_start_lines",
                 [](const sourcebotChunk& c) { return nlohmann::ordered_json(c.matchStartLines); });
  static const jsonRecord<sourcebotFile> file =
      jsonRecord<sourcebotFile>()
          .field("file_name", [](const sourcebotFile& f) { return f.fileName; })
          .field("repository", [](const sourcebotFile& f) { return f.repository; })
          .field("language", [](const sourcebotFile& f) { return f.language; })
          .field("web_url", [](const sourcebotFile& f) { return f.webUrl; })
          .field("branches", [](const sourcebotFile& f) { return jsonTexts(f.branches); })
          .field("chunks", [](const sourcebotFile& f) { return chunk.all(f.chunks); });
  // The duration goes out in raw nanoseconds, as the field name says, while the text report
  // converts it to milliseconds.
  static const jsonRecord<sourcebotSearchResponse> record =
      jsonRecord<sourcebotSearchResponse>()
          .field("files", [](const sourcebotSearchResponse& r) { return file.all(r.files); })
          .field("is_search_exhaustive",
                 [](const sourcebotSearchResponse& r) { return r.isSearchExhaustive; })
          .field("total_match_count",
                 [](const sourcebotSearchResponse& r) { return r.totalMatchCount; })
          .field("actual_match_count",
                 [](const sourcebotSearchResponse& r) { return r.actualMatchCount; })
          .field("file_count", [](const sourcebotSearchResponse& r) { return r.fileCount; })
          .field("duration_ns", [](const sourcebotSearchResponse& r) { return r.duration; });
  return record;
}

// Built once and returned by reference like searchJson, but flat, since a repository entry has no
// nested records.
const jsonRecord<sourcebotRepo>& repoJson() {
  static const jsonRecord<sourcebotRepo> record =
      jsonRecord<sourcebotRepo>()
          .field("repo_id", [](const sourcebotRepo& r) { return r.repoId; })
          .field("repo_name", [](const sourcebotRepo& r) { return r.repoName; })
          .field("repo_display_name", [](const sourcebotRepo& r) { return r.repoDisplayName; })
          .field("code_host_type", [](const sourcebotRepo& r) { return r.codeHostType; })
          .field("web_url", [](const sourcebotRepo& r) { return r.webUrl; })
          .field("indexed_at", [](const sourcebotRepo& r) { return r.indexedAt; });
  return record;
}

// Registers the group and its two subcommands. The actions run after this function has returned,
// so everything they need is held in shared pointers that the lambdas copy.
void addCodesearchCommands(cli::Command& root, const Environment& env) {
  // Starts as the configured host, which --host overwrites when given. The flag keeps only a raw
  // pointer to the string; the copies of the shared pointer in both actions keep it alive.
  auto host = std::make_shared<std::string>(settings::sourcebotHost(env));
  cli::Command& group =
      root.add("codesearch", "Search code via Sourcebot")
          .stringFlag("host", host.get(), "Sourcebot hostname", cli::Scope::persistent);

  cli::Command& repos =
      group.add("repos", "List repositories indexed by Sourcebot").setArgs(cli::ArgRule::none());
  auto reposJson = jsonOutput::addFlag(repos, repoJson().names());
  repos.setAction([host, reposJson](cli::Context& ctx, const cli::Invocation& inv) -> Status {
    // Comes first, so an unusable JSON selection fails before the token is looked up and before
    // any request is sent.
    if (auto s = reposJson->check(inv); !s) return s;
    auto token = resolveSourcebotToken(ctx.env);
    if (!token) return fail(token.error());
    auto list = sourcebotListRepos("https://" + *host, *token);
    if (!list) return fail(list.error());
    if (reposJson->on()) {
      reposJson->writeList(ctx.out, repoJson(), *list);
    } else {
      ctx.out << formatRepoList(*list);
    }
    return {};
  });

  // The initial values are the flags' defaults: 5 chunks per file and 10 files are sent unless the
  // user says otherwise, while a context of 0 is left out of the request.
  struct searchFlags {
    std::vector<std::string> repos;
    int64_t matches = 5;
    int64_t context = 0;
    int64_t files = 10;
    bool stats = false;
  };
  // Shared for the same reason as host: the flags below store raw pointers into this record, and
  // the action's copy keeps it alive until they have been parsed and read.
  auto flags = std::make_shared<searchFlags>();
  cli::Command& search =
      group.add("search <query>", "Search code across indexed repositories")
          .setLong(kSearchLong)
          .setArgs(cli::ArgRule::exactly(1))
          .stringArrayFlag("repo", &flags->repos, "restrict search to this repo (may be repeated)")
          .intFlag("matches", &flags->matches, "max matching chunks per file")
          .intFlag("context", &flags->context, "lines of context around each match")
          .intFlag("files", &flags->files, "max number of files to return")
          .boolFlag("stats", &flags->stats,
                    "print search statistics (match count, duration, exhaustiveness)");
  auto searchOut = jsonOutput::addFlag(search, searchJson().names());
  search.setAction(
      [host, flags, searchOut](cli::Context& ctx, const cli::Invocation& inv) -> Status {
        if (auto s = searchOut->check(inv); !s) return s;
        auto token = resolveSourcebotToken(ctx.env);
        if (!token) return fail(token.error());
        // Reading args[0] relies on the rule of exactly one argument set above. A query of several
        // words therefore has to be quoted in the shell.
        auto resp = sourcebotSearch("https://" + *host, *token, inv.args[0], flags->repos,
                                    flags->matches, flags->context, flags->files);
        if (!resp) return fail(resp.error());
        // The stats flag affects only the text report; in JSON the totals are fields of the record
        // whether or not it is given.
        if (searchOut->on()) {
          searchOut->write(ctx.out, searchJson(), *resp);
        } else {
          ctx.out << formatSearchReport(*resp, flags->stats);
        }
        return {};
      });
}

}  // namespace korvo
