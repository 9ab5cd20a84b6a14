#include "platform/http_client.h"

#include <cctype>

#include "platform/curl.h"
#include "platform/env.h"
#include "platform/gotext.h"

namespace korvo::http {
namespace {

// The scheme of a URL, lower-cased.
std::string schemeOf(std::string_view url) {
  std::string scheme(url.substr(0, url.find("://")));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// Whether credentials may follow a redirect from one URL to another: the same host or a
// subdomain of it, as Go decides, but never from https to plain http (the token would cross
// the network in the clear) nor to another port of the same host (another service), save
// http's own port to https's.
bool sameSite(std::string_view from, std::string_view to) {
  const std::string fromScheme = schemeOf(from), toScheme = schemeOf(to);
  if (fromScheme == "https" && toScheme != "https") return false;
  const std::string fromHost = curl::hostName(from), toHost = curl::hostName(to);
  if (fromHost == toHost) {
    const std::string fromPort = curl::portOf(from), toPort = curl::portOf(to);
    return fromPort == toPort ||
           (fromScheme == "http" && toScheme == "https" && fromPort == "80" && toPort == "443");
  }
  return toHost.size() > fromHost.size() && toHost.ends_with(fromHost) &&
         toHost[toHost.size() - fromHost.size() - 1] == '.';
}

}  // namespace

Result<Response> Client::send(const Request& request) const {
  using Clock = std::chrono::steady_clock;
  std::string url = request.url;
  auto failure = [&](ErrorKind kind, std::string reason, int err = 0) {
    return std::unexpected(curl::requestError(request.method, url, {kind, std::move(reason), err}));
  };

  // Only http and https, checked here so that a URL without a scheme is not guessed at.
  {
    size_t colon = url.find("://");
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") {
      return failure(ErrorKind::badInput, "unsupported protocol scheme " + gotext::quote(scheme));
    }
  }

  const curl::Load& load = curl::load();
  if (!load.error.empty()) return failure(ErrorKind::other, load.error);
  const curl::Api& api = load.api;
  curl::Easy easy(api);
  if (!easy.get()) return failure(ErrorKind::other, "cannot create a libcurl handle");

  const auto deadline = Clock::now() + timeout_;
  const std::string caFile = processEnvironment().get("SSL_CERT_FILE");
  const std::string caDir = processEnvironment().get("SSL_CERT_DIR");
  const std::string firstURL = url;
  std::string method = request.method;
  bool hasBody = request.body || method == "POST" || method == "PUT" || method == "PATCH";
  std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  bool keepSensitive = true;

  for (int requests = 1;; ++requests) {
    curl::Transfer transfer;
    if (request.stop.stop_requested()) return failure(ErrorKind::other, "request canceled");
    std::chrono::milliseconds left = std::chrono::milliseconds::zero();
    if (timeout_ > std::chrono::milliseconds::zero()) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return failure(ErrorKind::timeout,
                       "request timed out after " + gotext::formatDuration(timeout_));
      }
    }
    if (auto s = easy.prepare(request, url, method, hasBody, body, keepSensitive, left, stall_,
                              caFile, caDir, transfer);
        !s) {
      return failure(ErrorKind::other, s.error().message());
    }

    CURLcode rc = api.easyPerform(easy.get());
    if (rc != CURLE_OK) {
      return std::unexpected(
          curl::requestError(request.method, url,
                             curl::describe(api, easy.get(), rc, easy.errorBuffer(), url, timeout_,
                                            request.connectTimeout, transfer)));
    }

    long status = 0;
    api.easyGetinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* next = nullptr;
    if (redirect) api.easyGetinfo(easy.get(), CURLINFO_REDIRECT_URL, &next);
    if (!redirect || !request.followRedirects || !next || !*next ||
        headerValue(transfer.headers, "Location").empty()) {
      return Response{static_cast<int>(status), std::move(transfer.body),
                      std::move(transfer.headers)};
    }
    if (requests == 10) {
      url = next;
      return failure(ErrorKind::transport, "stopped after 10 redirects");
    }
    url = next;
    if (status != 307 && status != 308 && method != "HEAD") {
      method = "GET";
      hasBody = false;
      body = {};
    }
    keepSensitive = keepSensitive && sameSite(firstURL, url);
  }
}

Result<Response> Client::get(const std::string& url, Headers headers) const {
  return send(Request{"GET", url, std::move(headers), std::nullopt});
}

// The content type is added as an ordinary header, which also keeps send from adding its line that
// suppresses libcurl's default.
Result<Response> Client::post(const std::string& url, std::string contentType, std::string body,
                              Headers headers) const {
  headers.emplace_back("Content-Type", std::move(contentType));
  return send(Request{"POST", url, std::move(headers), std::move(body)});
}

namespace {

enum class EscapeMode { pathSegment, queryComponent };

// Letters, digits and -_.~ stay as they are in both modes. Of the reserved characters, a path
// segment escapes only '/', ';', ',' and '?', so "a=b&c" passes unchanged there but becomes
// "a%3Db%26c" in a query.
bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == EscapeMode::pathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

// Works on bytes, so each byte of a UTF-8 character is escaped separately. '/' is 0x2F, whose
// halves 2 and 15 give "%2F". "a b/c" becomes "a+b%2Fc" for a query and "a%20b%2Fc" for a path.
std::string escape(std::string_view text, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == ' ' && mode == EscapeMode::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view text) {
  return escape(text, EscapeMode::queryComponent);
}
std::string pathEscape(std::string_view text) {
  return escape(text, EscapeMode::pathSegment);
}

}  // namespace korvo::http
