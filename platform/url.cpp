/*
 * Splits a URL into its parts and rebuilds what a request needs from them. parseURL cuts from the
 * outside in: fragment, scheme, query, then authority, leaving the path. It stores host with its
 * port and brackets, and hostname() and port() take that apart on demand; parseURL uses both to
 * validate the host. Nothing is percent-decoded, and failures are badInput errors that quote the
 * whole input.
 */
#include "platform/url.h"

#include <cctype>

#include <fmt/format.h>

#include "platform/gotext.h"

namespace korvo {

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

Error parseError(std::string_view raw, std::string_view why) {
  return Error(ErrorKind::badInput, fmt::format("parse {}: {}", gotext::quote(raw), why));
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    // For "[::1]:80" the bracket closes at index 4, so the 3 characters from index 1 give "::1".
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::port() const {
  std::string_view h = host;
  size_t start = 0;
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    start = close + 1;
  }
  // The search starts after the bracket, past the colons of an IPv6 address. It takes the first
  // colon where hostname() takes the last, so "a:1:2" gives port "1:2", which parseURL rejects as
  // not all digits.
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::requestTarget() const {
  std::string target = path.empty() ? "/" : path;
  if (!rawQuery.empty()) target += "?" + rawQuery;
  return target;
}

Result<URL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(parseError(raw, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so that a "?" or ":" inside it is not taken for a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return fail(parseError(raw, "missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
      break;
    }
    // Any other character means there is no scheme, and rest stays whole: "/a:b" stops at the
    // slash and is all path.
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    // Catches "1a:b", where the digit ended the scheme search before the colon. In "//h:80" the
    // first segment is empty, so the port's colon does no harm.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return fail(parseError(raw, "first path segment in URL cannot contain colon"));
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" divides, so "a@b@h" has userinfo "a@b" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
    std::string port = u.port();
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return fail(
            parseError(raw, fmt::format("invalid port {} after host", gotext::quote(":" + port))));
    }
    if (u.host.starts_with("[") && u.host.find(']') == std::string::npos)
      return fail(parseError(raw, "missing ']' in host"));
    for (char c : u.hostname()) {
      if (c == ' ' || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
          c == '`' || c == '{' || c == '|' || c == '}')
        return fail(parseError(raw, fmt::format("invalid character {} in host name",
                                                gotext::quote(std::string(1, c)))));
    }
  }
  u.path = std::string(rest);
  return u;
}

std::string_view withoutHTTPScheme(std::string_view text) {
  if (text.starts_with("https://")) text.remove_prefix(8);
  if (text.starts_with("http://")) text.remove_prefix(7);
  return text;
}

// The wide type lets a value such as 70000 arrive intact and be named in the message.
Status checkPort(std::string_view name, int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  return fail(ErrorKind::badInput, fmt::format("invalid {} {}: expected 1 to 65535", name, port));
}

}  // namespace korvo
