/*
 * Checks request heads, chunked bodies, response heads, dates and query unescaping against tables
 * of literal inputs and expected results. A test loops over its rows, naming the row with
 * SCOPED_TRACE where the failing values alone would not identify it. The chunk decoder gets more:
 * each text is decoded once in one piece, and that result is the reference for the same text cut
 * at many offsets. No socket is opened, and the one value that depends on the clock, the Date
 * field, is copied from the output into the expected text before comparing.
 */
#include "platform/http_wire.h"

#include <gtest/gtest.h>

namespace korvo::http {
namespace {

TEST(ParseHead, RequestLineAndFields) {
  struct Case {
    // Rows are filled by position and may stop early, the rest taking the defaults below. A field
    // inserted in the middle shifts the rows without always failing to compile, so a new one
    // belongs at the end.
    std::string name, head;
    // The error, or the request: status 0.
    int status = 0;
    std::string message;
    std::string method, path, query;
    uint64_t contentLength = 0;
    bool chunked = false, http10 = false, closeAfter = false, expectContinue = false;
  };
  // The first rows are requests that parse, the later ones heads to refuse. Three answers are told
  // apart: 400 for malformed text, 505 for a well-formed version that is not supported, and 501
  // for a transfer coding other than a single chunked. So HTTP/2.0 expects 505, but HTTP/1.10
  // expects 400.
  const std::vector<Case> cases = {
      {"origin form", "GET /a/b?c=d&e HTTP/1.1\r\nHost: x\r\n", 0, "", "GET", "/a/b", "c=d&e"},
      {"absolute form", "GET http://h:1/p?q HTTP/1.1\r\n", 0, "", "GET", "/p", "q"},
      {"absolute form without a path", "OPTIONS https://h HTTP/1.1\r\n", 0, "", "OPTIONS", "/"},
      {"a sized body", "POST / HTTP/1.1\r\ncontent-length: 42\r\n", 0, "", "POST", "/", "", 42},
      {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n", 0,
       "", "POST", "/", "", 5},
      {"chunked, any case", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n", 0, "", "POST", "/",
       "", 0, true, false, true},
      // A length beside chunked coding is dropped, and the connection not trusted further.
      {"chunked with a length",
       "POST / HTTP/1.1\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n", 0, "", "POST", "/",
       "", 0, true, false, true},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n", 0, "", "GET", "/", "", 0, false, true, true},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", 0, "", "GET", "/", "",
       0, false, true, false},
      {"close in a token list", "GET / HTTP/1.1\r\nConnection: keep-alive , CLOSE\r\n", 0, "",
       "GET", "/", "", 0, false, false, true},
      {"a token that only contains close", "GET / HTTP/1.1\r\nConnection: closed\r\n", 0, "", "GET",
       "/"},
      {"expect", "PUT / HTTP/1.1\r\nExpect: 100-Continue\r\n", 0, "", "PUT", "/", "", 0, false,
       false, false, true},

      {"no version", "GET /\r\n", 400, "malformed HTTP request"},
      {"a space too many", "GET / x HTTP/1.1\r\n", 400, "malformed HTTP request"},
      {"an empty target", "GET  HTTP/1.1\r\n", 400, "malformed HTTP request"},
      {"a method that is no token", "G(T / HTTP/1.1\r\n", 400, "malformed HTTP request"},
      {"another HTTP version", "GET / HTTP/2.0\r\n", 505, "unsupported HTTP version"},
      {"a malformed version", "GET / HTTP/1.10\r\n", 400, "malformed HTTP version"},
      {"no colon", "GET / HTTP/1.1\r\nHost x\r\n", 400, "malformed HTTP header"},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n", 400, "malformed HTTP header"},
      {"a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n", 400, "malformed HTTP header"},
      {"a control character", "GET / HTTP/1.1\r\nX: a\x01z\r\n", 400, "malformed HTTP header"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n", 400,
       "bad Content-Length"},
      {"a signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n", 400, "bad Content-Length"},
      {"an empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n", 400, "bad Content-Length"},
      {"a length that overflows", "POST / HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n", 400,
       "bad Content-Length"},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501,
       "unsupported transfer encoding"},
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501,
       "unsupported transfer encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Head h;
    std::vector<HeaderView> headers;
    // The views in h point into c.head, which the table owns, so they stay valid for the
    // comparisons below.
    std::optional<BadRequest> bad = parseHead(c.head, h, headers);
    // For a refused head just the status and message are compared; what h and headers hold after
    // an error is left open.
    if (c.status != 0) {
      ASSERT_TRUE(bad.has_value());
      EXPECT_EQ(bad->status, c.status);
      EXPECT_EQ(bad->message, c.message);
      continue;
    }
    // The message is read only when the assertion fails, which is when bad holds a value.
    ASSERT_FALSE(bad.has_value()) << bad->message;
    EXPECT_EQ(h.method, c.method);
    EXPECT_EQ(h.path, c.path);
    EXPECT_EQ(h.query, c.query);
    EXPECT_EQ(h.contentLength, c.contentLength);
    EXPECT_EQ(h.chunked, c.chunked);
    EXPECT_EQ(h.http10, c.http10);
    EXPECT_EQ(h.closeAfter, c.closeAfter);
    EXPECT_EQ(h.expectContinue, c.expectContinue);
  }
}

TEST(ParseHead, FieldsInOrderWithValuesTrimmed) {
  Head h;
  // The stale entry proves that parseHead replaces what the vector held instead of appending to
  // it.
  std::vector<HeaderView> headers = {{"stale", "entry"}};
  ASSERT_FALSE(parseHead("GET / HTTP/1.1\r\nA: \t one two \t\r\nb:\r\nA: 3\r\n", h, headers));
  // A repeated name stays as two entries in order of arrival, names keep their case, and a field
  // without a value gives an empty string rather than being dropped.
  std::vector<HeaderView> want = {{"A", "one two"}, {"b", ""}, {"A", "3"}};
  EXPECT_EQ(headers, want);
}

// Feeds text in pieces cut at the given offsets, as reads would bring it; the result, the
// body and how much of text was taken once the decoder stopped asking for more.
struct Decoded {
  ChunkDecoder::Result result;
  std::string body;
  // Counted from the start of the whole text, not of the last piece, so that runs with different
  // cuts can be compared.
  size_t used;
  bool operator==(const Decoded&) const = default;
};

// The cuts must ascend and lie within text. The end is added as a last cut, so an empty list feeds
// the text in one piece, while {1, 3} feeds bytes 0 to 1, 1 to 3 and 3 to the end, each range
// without its upper bound.
Decoded decodeInPieces(std::string_view text, size_t maxBody, std::vector<size_t> cuts) {
  cuts.push_back(text.size());
  ChunkDecoder decoder;
  Decoded d{ChunkDecoder::Result::more, "", 0};
  size_t from = 0;
  for (size_t cut : cuts) {
    size_t used = 0;
    d.result = decoder.feed(text.substr(from, cut - from), used, d.body, maxBody);
    d.used = from + used;
    if (d.result != ChunkDecoder::Result::more) return d;
    // Goes on at the cut and not at from + used: a decoder that asks for more is expected to have
    // taken its whole piece. If it had not, the skipped bytes would show up as a different result.
    from = cut;
  }
  return d;
}

TEST(ChunkDecoder, SameResultHoweverTheInputIsCut) {
  using R = ChunkDecoder::Result;
  struct Case {
    std::string name, text;
    size_t maxBody;
    R result;
    std::string body;
    size_t left = 0;  // bytes after the body, not taken (checked when complete or truncated)
  };
  // Passing the limit needs data beyond it: with a limit of 3, the chunk abc still completes. With
  // a limit of 2, chunks ab and cd stop after the second size line, 3 + 2 + 2 + 3 = 10 bytes of
  // 19, hence 9 left. The size 1000000000000000 would fit 64 bits as hex, being 2^60, yet must be
  // refused. The 5000-byte lines exceed kMaxChunkLine.
  const std::vector<Case> cases = {
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", 100, R::complete, "abc"},
      {"extensions, trailers and the next request",
       "4;a=b\r\nabcd\r\n1\r\ne\r\n0\r\nT: v\r\nU: w\r\n\r\nGET /", 100, R::complete, "abcde", 5},
      {"upper-case hex and spaces", "A \r\n0123456789\r\n0\r\n\r\n", 100, R::complete,
       "0123456789"},
      {"exactly at the limit", "3\r\nabc\r\n0\r\n\r\n", 3, R::complete, "abc"},
      {"over the limit in a chunk", "8\r\n01234567\r\n0\r\n\r\n", 5, R::truncated, "01234", 10},
      {"over the limit at the next chunk", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", 2, R::truncated, "ab",
       9},
      {"still arriving", "5\r\nabc", 100, R::more, "abc"},
      {"trailers still arriving", "1\r\na\r\n0\r\nT: v\r\n", 100, R::more, "a"},
      {"not hex", "zz\r\n", 100, R::malformed, ""},
      {"an empty size", "\r\nabc", 100, R::malformed, ""},
      {"a size too long", "1000000000000000\r\n", 100, R::malformed, ""},
      {"a bare LF ends no line", "3\nabc\r\n0\r\n\r\n", 100, R::malformed, ""},
      {"data without its CRLF", "3\r\nabcd\r\n", 100, R::malformed, "abc"},
      {"a size line too long", "1;" + std::string(5000, 'x'), 100, R::malformed, ""},
      {"a trailer too long", "0\r\n" + std::string(5000, 'x') + "\r\n\r\n", 100, R::malformed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The uncut run is checked against the table first, then serves as the reference for the cut
    // ones, including its count of bytes taken.
    Decoded whole = decodeInPieces(c.text, c.maxBody, {});
    EXPECT_EQ(whole.result, c.result);
    EXPECT_EQ(whole.body, c.body);
    if (c.result == R::complete || c.result == R::truncated) {
      EXPECT_EQ(c.text.size() - whole.used, c.left);
    }
    // Every cut in one place and in two, and one byte at a time.
    std::vector<std::vector<size_t>> splits;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.text.size(); ++i) {
      splits.push_back({i});
      bytes.push_back(i);
      // Pairs of cuts grow with the square of the length: a text of 18 bytes has 136 pairs, one of
      // 5002 bytes over 12 million. Long texts therefore get single cuts and the byte-by-byte run
      // alone.
      if (c.text.size() < 64) {
        for (size_t j = i + 1; j < c.text.size(); ++j) splits.push_back({i, j});
      }
    }
    // With a cut at each offset the decoder sees one byte per call, so whatever it must remember
    // between calls is put to use.
    splits.push_back(bytes);
    for (const auto& cuts : splits) {
      Decoded pieces = decodeInPieces(c.text, c.maxBody, cuts);
      // Where malformed input is noticed may depend on the cut; that it is may not.
      if (c.result == R::malformed) {
        ASSERT_EQ(pieces.result, R::malformed) << "cut at " << cuts.front();
      } else {
        ASSERT_EQ(pieces, whole) << "cut at " << cuts.front();
      }
    }
  }
}

TEST(FormatResponse, HeadFieldsAndBody) {
  auto response = [](int status, std::string type, Headers headers, std::string body) {
    ServerResponse r;
    r.status = status;
    r.contentType = std::move(type);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  ServerResponse notFound;
  // The expected row below shows what error() sets up: a plain text type, the nosniff field and a
  // newline after the message, which makes 18 characters a Content-Length of 19.
  notFound.error(404, "404 page not found");
  struct Case {
    std::string name;
    ServerResponse res;
    ResponseOptions options;
    std::string head, body;  // "DATE" stands for the Date field's value
  };
  // An empty type becomes text/plain when there is a body and no Content-Type field at all when
  // there is none. Statuses 1xx, 204 and 304 lose the Content-Length together with the body,
  // whereas HEAD keeps the length of the body it does not send.
  const std::vector<Case> cases = {
      {"a plain body",
       response(200, "", {}, "hi"),
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Date: DATE\r\n\r\n",
       "hi"},
      {"fields in order, the server's own left out",
       response(201, "application/json",
                {{"X-A", "1"},
                 {"content-length", "99"},
                 {"CONNECTION", "keep-alive"},
                 {"Date", "x"},
                 {"X-B", "2"}},
                "{}"),
       {.close = true},
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-A: 1\r\nX-B: 2\r\n"
       "Content-Length: 2\r\nDate: DATE\r\nConnection: close\r\n\r\n",
       "{}"},
      {"an error",
       notFound,
       {.keepAlive = true},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nDate: DATE\r\n"
       "Connection: keep-alive\r\n\r\n",
       "404 page not found\n"},
      {"close wins over keep-alive",
       response(200, "", {}, ""),
       {.close = true, .keepAlive = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\nConnection: close\r\n\r\n",
       ""},
      {"HEAD gives the length of the body it leaves out",
       response(200, "text/plain", {}, "abc"),
       {.headOnly = true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nDate: DATE\r\n\r\n",
       ""},
      {"204 has no body",
       response(204, "", {}, "dropped"),
       {},
       "HTTP/1.1 204 No Content\r\nDate: DATE\r\n\r\n",
       ""},
      {"304 has no body",
       response(304, "", {}, "dropped"),
       {},
       "HTTP/1.1 304 Not Modified\r\nDate: DATE\r\n\r\n",
       ""},
      {"1xx has no body",
       response(101, "", {}, "dropped"),
       {},
       "HTTP/1.1 101 Switching Protocols\r\nDate: DATE\r\n\r\n",
       ""},
      {"a status without a phrase",
       response(299, "", {}, ""),
       {},
       "HTTP/1.1 299 \r\nContent-Length: 0\r\nDate: DATE\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old content must be replaced: if the head were appended, the comparison with want would fail
    // on this word.
    std::string out = "stale";
    std::string_view body = formatResponse(out, c.res, c.options);
    // The date is the clock's; its form is HttpDate's.
    size_t date = out.find("\r\nDate: ");
    // Stops here when the field is missing, because npos + 8 would wrap around to 7 and cut the
    // date out of the wrong place.
    ASSERT_NE(date, std::string::npos);
    std::string want = c.head;
    // The searched text, CRLF included, is 8 characters long, so the value starts at date + 8 and
    // runs for the 29 characters of the fixed form. Each row must contain DATE, since replace
    // throws on npos.
    want.replace(want.find("DATE"), 4, out.substr(date + 8, 29));
    EXPECT_EQ(out, want);
    EXPECT_EQ(body, c.body);
  }
}

TEST(HttpDate, IMFFixdate) {
  struct Case {
    time_t when;
    std::string text;
  };
  // The rows cover the epoch, days padded to two digits, the leap day of a century year and the
  // last second of a year.
  for (const Case& c : std::vector<Case>{
           {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
           {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
           {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
       }) {
    // 29 characters and the terminating NUL. The function takes a reference to an array of exactly
    // this size, so another length does not compile.
    char text[30];
    formatHttpDate(c.when, text);
    EXPECT_EQ(std::string(text), c.text);
  }
  // The value changes with the clock, so only its length can be fixed here.
  EXPECT_EQ(httpDate().size(), 29u);
}

TEST(QueryUnescape, PercentAndPlus) {
  struct Case {
    std::string in, out;
  };
  // Escapes decode to bytes, not characters: three of them make the one euro sign. An escape with
  // bad digits or cut off by the end stays as written. The NUL row builds its string by count,
  // because a literal would end at the NUL and compare as empty.
  for (const Case& c : std::vector<Case>{
           {"a%2Fb+c", "a/b c"},
           {"%41%42", "AB"},
           {"%e2%82%ac", "\xe2\x82\xac"},
           {"%zz%4", "%zz%4"},
           {"100%", "100%"},
           {"%00", std::string(1, '\0')},
       }) {
    EXPECT_EQ(queryUnescape(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace korvo::http
