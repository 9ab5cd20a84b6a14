// The HTTP/1.1 wire of the server, without sockets: request heads, chunked bodies, response
// heads, dates and reason phrases. Pure functions of their input, so that they are tested
// and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.h"

namespace korvo::http {

inline constexpr size_t kMaxHeadBytes = 64 * 1024;  // request line and header fields
inline constexpr size_t kMaxChunkLine = 4096;       // a chunk's size line, or a trailer field

// What the server needs of a request head. The views point into the parsed text.
struct Head {
  std::string_view method, path, query;
  uint64_t contentLength = 0;
  bool chunked = false;
  bool http10 = false;
  bool closeAfter = false;  // the connection closes after the response
  bool expectContinue = false;
};

struct BadRequest {
  int status;
  std::string_view message;
};

// Parses the request line and header fields into h and headers; the error to answer when
// they are malformed. Every line of head, the last one included, ends with CRLF; the blank
// line that ends a head is not part of it.
std::optional<BadRequest> parseHead(std::string_view head, Head& h,
                                    std::vector<HeaderView>& headers);

struct ResponseOptions {
  bool close = false;      // "Connection: close": the connection ends after this response
  bool keepAlive = false;  // "Connection: keep-alive", which an HTTP/1.0 peer must hear back
  bool headOnly = false;   // the answer to HEAD: the head alone
};

// Writes the head of res into out; gives the body to send after it ("" when the status or
// the options allow none). Content-Length, Date and Connection are the server's: a handler's
// fields of those names are left out.
std::string_view formatResponse(std::string& out, const ServerResponse& res,
                                ResponseOptions options = {});

// The standard reason phrase of a status, "" for one without.
std::string_view reasonPhrase(int status);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT", 29 characters) into out.
void formatHttpDate(time_t when, char (&out)[30]);
// The Date field's value now, formatted once a second per thread.
std::string_view httpDate();

// Percent-decoding with '+' as space; malformed escapes stay as they are.
std::string queryUnescape(std::string_view s);

// Decodes a chunked body as it arrives, in pieces of any size.
class ChunkDecoder {
 public:
  enum class Result { more, complete, truncated, malformed };

  // Decodes from in, appending to body at most maxBody bytes; used tells how much of in was
  // taken. truncated: the body goes on beyond maxBody (the rest is left unread).
  Result feed(std::string_view in, size_t& used, std::string& body, size_t maxBody);

 private:
  enum class State { size, data, dataCR, dataLF, trailer };
  State state_ = State::size;
  std::string line_;   // a size or trailer line so far
  uint64_t left_ = 0;  // of the current chunk's data
};

}  // namespace korvo::http
