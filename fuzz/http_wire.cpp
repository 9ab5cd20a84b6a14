// The server's wire without sockets. The input's first two bytes choose a body limit and
// where its text is cut; the text is a request head and what follows it. Whatever the bytes:
// parsing never reads outside the head; a parsed head's views lie inside it; the chunk
// decoder takes no more than it is given, keeps to its limit, and ends the same way however
// its input is cut; a response to the request is a well-formed head with its length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_wire.h"

namespace {

using korvo::http::ChunkDecoder;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

struct Decoded {
  ChunkDecoder::Result result;
  std::string body;
  size_t used;
};

Decoded decode(std::string_view text, size_t maxBody, size_t step) {
  ChunkDecoder decoder;
  Decoded d{ChunkDecoder::Result::more, {}, 0};
  for (size_t from = 0; from < text.size() || from == 0; from += step) {
    std::string_view piece = text.substr(from, step);
    size_t used = 0;
    d.result = decoder.feed(piece, used, d.body, maxBody);
    if (used > piece.size() || d.body.size() > maxBody) __builtin_trap();
    d.used = from + used;
    if (d.result != ChunkDecoder::Result::more) break;
    if (used != piece.size()) __builtin_trap();  // more, yet input left
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t maxBody = data[0];
  const size_t step = 1 + data[1] % 17;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The head as the server cuts it: up to and with the CRLF of its last line.
  size_t end = input.find("\r\n\r\n");
  std::string_view body = input;
  if (end != std::string::npos && end + 4 <= korvo::http::kMaxHeadBytes) {
    // A copy of its own, so that a read past its end is one the sanitizer sees.
    std::string head = input.substr(0, end + 2);
    korvo::http::Head h;
    std::vector<korvo::http::HeaderView> headers;
    if (!parseHead(head, h, headers)) {
      // An absolute-form target without a path stands for "/".
      if (!inside(h.method, head) || !inside(h.query, head) ||
          (!inside(h.path, head) && h.path != "/")) {
        __builtin_trap();
      }
      for (const auto& [name, value] : headers) {
        if (name.empty() || !inside(name, head) || !inside(value, head)) __builtin_trap();
      }
      if (h.chunked && h.contentLength != 0) __builtin_trap();
    }
    korvo::http::ServerResponse res;
    res.status = 100 + data[0] % 500;
    res.body.assign(h.path);
    std::string out;
    std::string_view sent = formatResponse(out, res, {.close = h.closeAfter});
    if (!out.starts_with("HTTP/1.1 ") || !out.ends_with("\r\n\r\n")) __builtin_trap();
    if (!sent.empty() && out.find("\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n") ==
                             std::string::npos) {
      __builtin_trap();
    }
    body = std::string_view(input).substr(end + 4);
  }

  Decoded whole = decode(body, maxBody, body.size() + 1);
  Decoded cut = decode(body, maxBody, step);
  const bool malformed = whole.result == ChunkDecoder::Result::malformed;
  if (malformed != (cut.result == ChunkDecoder::Result::malformed) ||
      (!malformed && (whole.result != cut.result || whole.body != cut.body ||
                      (whole.result != ChunkDecoder::Result::more && whole.used != cut.used)))) {
    std::fprintf(stderr, "cutting the body every %zu bytes changed the result\n", step);
    __builtin_trap();
  }
  return 0;
}
