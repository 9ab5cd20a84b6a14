/*
 * Turns HTTP/1.x text into request data and response data back into text. parseHead splits a
 * request head into views on the caller's buffer and settles how the body is framed and whether
 * the connection closes afterwards. ChunkDecoder::feed then unpacks a chunked body piece by piece,
 * keeping its place between calls. ServerRequest::queryValue decodes the query when asked, and
 * formatResponse writes the response head and hands the body back separately. The current date
 * text is cached per thread.
 */
#include "platform/http_wire.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/ascii.h"

namespace korvo::http {

namespace {

// HTTP's optional white space.
constexpr std::string_view kOptionalSpace = " \t";

// Whether the comma-separated token list holds token (any case).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Whole elements are compared, so "closed" does not match "close". Without a comma, substr
    // takes the rest of the list.
    if (equalsIgnoreCase(ascii::trim(list.substr(0, comma), kOptionalSpace), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Visible ASCII except the separators. The unsigned parameter matters: bytes from 0x80 up compare
// as large values and are refused.
bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Tabs and bytes from 0x80 up pass, as does an empty value. Since parseHead splits only at CRLF, a
// lone CR or LF is still inside the value and is refused here.
bool isFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Gives an empty view for a status not in the table; formatResponse then writes a status line that
// ends in a space after the number.
std::string_view reasonPhrase(int status) {
  struct Phrase {
    int status;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const Phrase& p : kPhrases) {
    if (p.status == status) return p.text;
  }
  return {};
}

// Writes 29 characters and a terminator, which is why the array holds 30. Time 0 gives "Thu, 01
// Jan 1970 00:00:00 GMT". The names come from fixed tables because HTTP dates are in English
// whatever the locale.
void formatHttpDate(time_t when, char (&out)[30]) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm t{};
  gmtime_r(&when, &t);
  fmt::format_to_n(out, sizeof out - 1, "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday],
                   t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  out[29] = '\0';
}

// The text is formatted again only when the second changes. Each thread has its own buffer, so no
// lock is needed, but the view must be used or copied before a later call on the same thread
// rewrites it.
std::string_view httpDate() {
  thread_local time_t cachedAt = -1;
  thread_local char text[30];
  time_t now = std::time(nullptr);
  if (now != cachedAt) {
    formatHttpDate(now, text);
    cachedAt = now;
  }
  return {text, 29};
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // An escape needs two hex digits inside the string: "%41" becomes 4 * 16 + 1 = 65, "A",
      // while "100%" or "%4" at the end stays as it is. Output is not scanned again, so "%2B"
      // yields a plus sign, not a space.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && ascii::hexValue(s[i + 1]) >= 0 &&
               ascii::hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(ascii::hexValue(s[i + 1]) * 16 + ascii::hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every line in head, the last included, must end in CRLF, and the blank line that closes the head
// must be left out, as it would count as a malformed header. Pass a fresh Head, because several
// fields are only ever set, not reset. The views in h and headers point into head's buffer, which
// must outlive them. Returns nullopt on success; after an error, h and headers may be partly
// filled.
std::optional<BadRequest> parseHead(std::string_view head, Head& h,
                                    std::vector<HeaderView>& headers) {
  headers.clear();
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  head.remove_prefix(lineEnd + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line must hold exactly two spaces; a third one makes it malformed.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return BadRequest{400, "malformed HTTP request"};
  }
  h.method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0") {
    h.http10 = true;
  } else if (version != "HTTP/1.1") {
    // Text of the right shape, such as "HTTP/2.0", gets 505; anything else, such as "HTTP/11",
    // gets 400.
    if (version.starts_with("HTTP/") && version.size() == 8) {
      return BadRequest{505, "unsupported HTTP version"};
    }
    return BadRequest{400, "malformed HTTP version"};
  }
  if (!isToken(h.method) || target.empty()) return BadRequest{400, "malformed HTTP request"};
  // origin-form "/p?q", or absolute-form "http://host/p?q" as sent to proxies
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t qmark = target.find('?');
  h.path = target.substr(0, qmark);
  h.query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  bool hasLength = false;
  // HTTP/1.0 closes by default and HTTP/1.1 stays open; a Connection header below can change
  // either.
  h.closeAfter = h.http10;
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos
                                 ? std::string_view()
                                 : ascii::trim(line.substr(colon + 1), kOptionalSpace);
    // Also rejects continuation lines, which start with a space.
    if (colon == std::string_view::npos || !isToken(name) || !isFieldValue(value)) {
      return BadRequest{400, "malformed HTTP header"};
    }
    headers.emplace_back(name, value);
    // The length picks the one name worth comparing, so most headers cost no string comparison.
    switch (name.size()) {
      case 14:
        if (equalsIgnoreCase(name, "Content-Length")) {
          uint64_t n = 0;
          // Eighteen digits stay below 2^64, so an accepted number cannot have overflowed. For
          // longer or non-digit input n may wrap, but valid is already false and n is not used.
          bool valid = !value.empty() && value.size() <= 18;
          for (char c : value) {
            valid = valid && c >= '0' && c <= '9';
            n = n * 10 + static_cast<uint64_t>(c - '0');
          }
          // Repeated lengths pass only if they agree, since differing ones leave the end of the
          // body in doubt.
          if (!valid || (hasLength && h.contentLength != n)) {
            return BadRequest{400, "bad Content-Length"};
          }
          h.contentLength = n;
          hasLength = true;
        }
        break;
      case 17:
        if (equalsIgnoreCase(name, "Transfer-Encoding")) {
          // Only a single "chunked" is decoded; a list of codings or a second such header is
          // refused.
          if (!equalsIgnoreCase(value, "chunked") || h.chunked) {
            return BadRequest{501, "unsupported transfer encoding"};
          }
          h.chunked = true;
        }
        break;
      case 10:
        if (equalsIgnoreCase(name, "Connection")) {
          if (hasToken(value, "close")) h.closeAfter = true;
          if (h.http10 && hasToken(value, "keep-alive")) h.closeAfter = false;
        }
        break;
      case 6:
        if (equalsIgnoreCase(name, "Expect") && equalsIgnoreCase(value, "100-continue")) {
          h.expectContinue = true;
        }
        break;
    }
  }
  // A length beside chunked coding is ignored, and such a connection is not trusted further.
  if (h.chunked) {
    h.contentLength = 0;
    h.closeAfter = true;
  }
  return std::nullopt;
}

// Fills out with the head and returns the body to send after it, empty for HEAD-style replies and
// statuses without a body. The view points into res.body, so res must stay alive and unchanged
// until it is sent.
std::string_view formatResponse(std::string& out, const ServerResponse& res,
                                ResponseOptions options) {
  const int status = res.status;
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  out.clear();
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  if (!res.contentType.empty()) {
    out.append("Content-Type: ").append(res.contentType).append("\r\n");
  } else if (!res.body.empty() && bodyAllowed) {
    out.append("Content-Type: text/plain; charset=utf-8\r\n");
  }
  for (const auto& [name, value] : res.headers) {
    // These three are written below from the real body size, the options and the clock, so a
    // handler's own copies are dropped to avoid duplicates.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Date")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (bodyAllowed) {
    // Also written when headOnly is set, giving the size the body would have had.
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  }
  out.append("Date: ").append(httpDate()).append("\r\n");
  if (options.close) {
    out.append("Connection: close\r\n");
  } else if (options.keepAlive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return options.headOnly || !bodyAllowed ? std::string_view() : std::string_view(res.body);
}

// Call again with further input while it returns more, passing the same body, which must not
// exceed maxBody. On complete, used stops just after the closing line, so the remaining bytes
// belong to whatever follows.
ChunkDecoder::Result ChunkDecoder::feed(std::string_view in, size_t& used, std::string& body,
                                        size_t maxBody) {
  used = 0;
  while (used < in.size()) {
    switch (state_) {
      case State::size:
      case State::trailer: {
        std::string_view rest = in.substr(used);
        size_t lf = rest.find('\n');
        // line_ outlives the call, so a line split anywhere, even between CR and LF, is joined
        // here.
        line_.append(rest.substr(0, lf));
        if (lf == std::string_view::npos) {
          used = in.size();
          // The extra one leaves room for a CR whose LF has not arrived yet.
          if (line_.size() > kMaxChunkLine + 1) return Result::malformed;
          return Result::more;
        }
        used += lf + 1;
        if (!line_.ends_with('\r')) {  // a bare LF belongs to the line
          line_ += '\n';
          if (line_.size() > kMaxChunkLine + 1) return Result::malformed;
          continue;
        }
        line_.pop_back();
        if (line_.size() > kMaxChunkLine) return Result::malformed;
        if (state_ == State::trailer) {
          // Trailer fields are read and dropped.
          if (line_.empty()) return Result::complete;
          line_.clear();
          continue;
        }
        std::string_view size =
            ascii::trim(std::string_view(line_).substr(0, line_.find(';')), kOptionalSpace);
        // Fifteen hex digits are 60 bits, so n cannot overflow. For "1a;x=1" the part before the
        // semicolon gives 1 * 16 + 10 = 26.
        if (size.empty() || size.size() > 15) return Result::malformed;
        uint64_t n = 0;
        for (char c : size) {
          int v = ascii::hexValue(c);
          if (v < 0) return Result::malformed;
          n = n * 16 + static_cast<uint64_t>(v);
        }
        line_.clear();
        if (n == 0) {
          state_ = State::trailer;
        } else {
          // Checked only for a non-empty chunk, so a body of exactly maxBody bytes can still
          // complete.
          if (body.size() >= maxBody) return Result::truncated;
          left_ = n;
          state_ = State::data;
        }
        break;
      }
      case State::data: {
        // Takes the least of chunk remainder, input and room. With 10 bytes left, 6 in hand and
        // room for 3, it takes 3, leaves 7 and reports truncated.
        size_t take = static_cast<size_t>(
            std::min<uint64_t>(left_, std::min(in.size() - used, maxBody - body.size())));
        body.append(in.substr(used, take));
        used += take;
        left_ -= take;
        if (left_ > 0 && body.size() >= maxBody) return Result::truncated;
        if (left_ == 0) state_ = State::dataCR;
        break;
      }
      case State::dataCR:
      case State::dataLF:
        if (in[used] != (state_ == State::dataCR ? '\r' : '\n')) return Result::malformed;
        ++used;
        state_ = state_ == State::dataCR ? State::dataLF : State::size;
        break;
    }
  }
  return Result::more;
}

// The first match wins: "b=2&b=3" gives "2" for b. Pairs are split before decoding, so an escaped
// "&" or "=" stays part of its text. A missing key and an empty value both give an empty string.
std::string ServerRequest::queryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (queryUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
  }
  return {};
}

// Replaces body and content type and drops headers set earlier, so add any extra ones after this
// call.
void ServerResponse::error(int code, std::string_view message) {
  status = code;
  contentType = "text/plain; charset=utf-8";
  headers.clear();
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  body.assign(message);
  body += '\n';
}

// On false the 405 is already in response, so the caller should just return. The comparison is
// case-sensitive.
bool allowMethod(const ServerRequest& request, ServerResponse& response, std::string_view method) {
  if (request.method == method) return true;
  response.error(405, "method not allowed");
  return false;
}

}  // namespace korvo::http
