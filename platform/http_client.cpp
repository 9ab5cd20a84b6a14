#include "platform/http_client.h"
#include "platform/gotext.h"

#include <dlfcn.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/env.h"

// <curl/curl.h> provides types and constants only: every curl_* function is reached through
// the table below, so the program never links libcurl at load time.

namespace korvo::http {
namespace {

struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyReset)(CURL*);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

struct CurlLoad {
  CurlApi api{};
  std::string error;  // empty when api is usable
};

const CurlLoad& loadCurl() {
  static CurlLoad load;
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr const char* kLibrary = "libcurl.so.4";
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      load.error = fmt::format("cannot load {}: {}", kLibrary, why ? why : "unknown error");
      return;
    }
    // Kept loaded for the life of the process.
    bool missing = false;
    auto sym = [&]<class F>(F& target, const char* name) {
      target = reinterpret_cast<F>(dlsym(lib, name));
      if (!target && !missing) {
        missing = true;
        load.error = fmt::format("cannot load {}: symbol {} missing", kLibrary, name);
      }
    };
    CurlApi& a = load.api;
    sym(a.globalInit, "curl_global_init");
    sym(a.easyInit, "curl_easy_init");
    sym(a.easySetopt, "curl_easy_setopt");
    sym(a.easyPerform, "curl_easy_perform");
    sym(a.easyGetinfo, "curl_easy_getinfo");
    sym(a.easyReset, "curl_easy_reset");
    sym(a.easyCleanup, "curl_easy_cleanup");
    sym(a.easyStrerror, "curl_easy_strerror");
    sym(a.slistAppend, "curl_slist_append");
    sym(a.slistFreeAll, "curl_slist_free_all");
    if (missing) return;
    if (CURLcode rc = a.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      load.error = fmt::format("cannot initialise libcurl: {}", a.easyStrerror(rc));
    }
  });
  return load;
}

// "Post" for POST, as Go names the operation in its URL errors.
std::string methodOp(std::string_view method) {
  std::string op;
  for (char c : method) {
    op += op.empty() ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return op;
}

// The authority part of a URL: [user[:password]@]host[:port].
std::pair<size_t, size_t> authoritySpan(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {0, 0};
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return {start, end};
}

// The URL with any password replaced by "***", as Go prints URLs in errors.
std::string redactedUrl(std::string_view url) {
  auto [start, end] = authoritySpan(url);
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// Lower-cased host name of a URL, without user information and port.
std::string hostName(std::string_view url) {
  auto [start, end] = authoritySpan(url);
  std::string_view host = url.substr(start, end - start);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of a URL as written, without user information and port (IPv6 keeps brackets).
std::string hostForResolve(std::string_view url) {
  auto [start, end] = authoritySpan(url);
  std::string_view host = url.substr(start, end - start);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
}

// The port of a URL: the one written, else the scheme's.
std::string portOf(std::string_view url) {
  auto [start, end] = authoritySpan(url);
  std::string_view host = url.substr(start, end - start);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) host.remove_prefix(std::min(host.size(), host.find(']') + 1));
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && colon + 1 < host.size()) {
    return std::string(host.substr(colon + 1));
  }
  return url.starts_with("https") || url.starts_with("HTTPS") ? "443" : "80";
}

// Whether credentials may follow a redirect from one host to another: same host or a
// subdomain of it, as Go decides.
bool sameSite(const std::string& from, const std::string& to) {
  if (from == to) return true;
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

// Loopback peers are never reached through a proxy, as in Go.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "::1";
}

bool isSensitiveHeader(std::string_view name) {
  for (std::string_view s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (equalsIgnoreCase(name, s)) return true;
  }
  return false;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  while (!s.empty() && (s.back() == '\n' || s.back() == '.')) s.pop_back();
  return s;
}

struct Transfer {
  std::string body;
  Headers headers;
  // The cancel and stall checks of the progress callback.
  const std::stop_token* stop = nullptr;
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
  curl_off_t downloaded = 0, uploaded = 0;
  bool stalled = false;

  void moved() { lastByte = std::chrono::steady_clock::now(); }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->moved();
  t->body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->moved();
  std::string_view line(data, size * count);
  // Each status line starts a response (100 Continue, proxy CONNECT, the final one).
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.emplace_back(std::string(name), std::string(value));
  return size * count;
}

// libcurl calls it often while bytes move and about once a second while none do.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop && t->stop->stop_requested()) return 1;
  if (downloaded != t->downloaded || uploaded != t->uploaded) {
    t->downloaded = downloaded;
    t->uploaded = uploaded;
    t->moved();
  }
  if (t->stall > std::chrono::milliseconds::zero() &&
      std::chrono::steady_clock::now() - t->lastByte >= t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

class Easy {
 public:
  explicit Easy(const CurlApi& api) : api_(api), h_(api.easyInit()) {}
  ~Easy() {
    freeHeaders();
    if (resolve_) api_.slistFreeAll(resolve_);
    if (h_) api_.easyCleanup(h_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return h_; }
  template <class T>
  void set(CURLoption opt, T value) {
    api_.easySetopt(h_, opt, value);
  }
  void setHeaders(curl_slist* list) {
    freeHeaders();
    list_ = list;
    set(CURLOPT_HTTPHEADER, list_);
  }
  void setResolve(curl_slist* list) {
    if (resolve_) api_.slistFreeAll(resolve_);
    resolve_ = list;
    set(CURLOPT_RESOLVE, resolve_);
  }

 private:
  void freeHeaders() {
    if (list_) api_.slistFreeAll(list_);
    list_ = nullptr;
  }
  const CurlApi& api_;
  CURL* h_;
  curl_slist* list_ = nullptr;
  curl_slist* resolve_ = nullptr;
};

}  // namespace

Result<Response> Client::send(const Request& request) const {
  using Clock = std::chrono::steady_clock;
  const std::string op = methodOp(request.method);
  std::string url = request.url;
  auto failure = [&](ErrorKind kind, std::string reason, int err = 0) {
    return std::unexpected(
        Error(kind, fmt::format("{} {}: {}", op, gotext::quote(redactedUrl(url)), reason), err));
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

  const CurlLoad& load = loadCurl();
  if (!load.error.empty()) return failure(ErrorKind::other, load.error);
  const CurlApi& api = load.api;
  Easy easy(api);
  if (!easy.get()) return failure(ErrorKind::other, "cannot create a libcurl handle");

  const auto deadline = Clock::now() + timeout_;
  const std::string caFile = processEnvironment().get("SSL_CERT_FILE");
  const std::string caDir = processEnvironment().get("SSL_CERT_DIR");
  const std::string firstHost = hostName(url);
  std::string method = request.method;
  bool hasBody = request.body || method == "POST" || method == "PUT" || method == "PATCH";
  std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  bool keepSensitive = true;
  char errbuf[CURL_ERROR_SIZE];

  for (int requests = 1;; ++requests) {
    api.easyReset(easy.get());
    Transfer transfer;
    errbuf[0] = '\0';
    easy.set(CURLOPT_URL, url.c_str());
    easy.set(CURLOPT_NOSIGNAL, 1L);
    easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
    easy.set(CURLOPT_ERRORBUFFER, errbuf);
    easy.set(CURLOPT_WRITEFUNCTION, &onBody);
    easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    easy.set(CURLOPT_HEADERFUNCTION, &onHeader);
    easy.set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    if (isLoopback(hostName(url)) || !request.connectAddress.empty()) easy.set(CURLOPT_PROXY, "");
    if (request.stop.stop_requested()) return failure(ErrorKind::other, "request canceled");
    if (request.stop.stop_possible()) transfer.stop = &request.stop;
    transfer.stall = stall_;
    if (transfer.stop || transfer.stall > std::chrono::milliseconds::zero()) {
      easy.set(CURLOPT_NOPROGRESS, 0L);
      easy.set(CURLOPT_XFERINFOFUNCTION, &onProgress);
      easy.set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    }
    if (!request.connectAddress.empty()) {
      // The URL's own host and port mapped to the address, so TLS and the Host field keep
      // the name.
      curl_slist* resolve =
          api.slistAppend(nullptr, fmt::format("{}:{}:{}", hostForResolve(url), portOf(url),
                                               request.connectAddress.find(':') != std::string::npos
                                                   ? "[" + request.connectAddress + "]"
                                                   : request.connectAddress)
                                       .c_str());
      if (!resolve) return failure(ErrorKind::other, "out of memory building the address pin");
      easy.setResolve(resolve);
    }
    if (request.connectTimeout > std::chrono::milliseconds::zero()) {
      easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    }
    if (!caFile.empty()) easy.set(CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) easy.set(CURLOPT_CAPATH, caDir.c_str());
    if (timeout_ > std::chrono::milliseconds::zero()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return failure(ErrorKind::timeout,
                       "request timed out after " + gotext::formatDuration(timeout_));
      }
      easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (method == "GET" && !hasBody) {
      easy.set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !hasBody) {
      easy.set(CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
      easy.set(CURLOPT_POST, 1L);
      easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      easy.set(CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
      if (method != "POST") easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    bool hasContentType = false;
    auto append = [&](const std::string& line) {
      if (curl_slist* next = api.slistAppend(list, line.c_str())) {
        list = next;
        return true;
      }
      return false;
    };
    bool appended = true;
    for (const auto& [name, value] : request.headers) {
      if (!keepSensitive && isSensitiveHeader(name)) continue;
      if (equalsIgnoreCase(name, "Content-Type")) hasContentType = true;
      // "Name;" is curl's way of sending a header with an empty value.
      appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No default form content type, and no "Expect: 100-continue" wait on large bodies.
    if (hasBody && !hasContentType) appended = appended && append("Content-Type:");
    if (hasBody) appended = appended && append("Expect:");
    easy.setHeaders(list);
    if (!appended) return failure(ErrorKind::other, "out of memory building headers");

    CURLcode rc = api.easyPerform(easy.get());
    if (rc != CURLE_OK) {
      long osErr = 0;
      api.easyGetinfo(easy.get(), CURLINFO_OS_ERRNO, &osErr);
      std::string detail = lowerFirst(errbuf[0] ? errbuf : api.easyStrerror(rc));
      switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
          if (request.connectTimeout > std::chrono::milliseconds::zero()) {
            curl_off_t connected = 0;
            api.easyGetinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connected);
            if (connected == 0 && (timeout_ == std::chrono::milliseconds::zero() ||
                                   request.connectTimeout < timeout_)) {
              return failure(
                  ErrorKind::timeout,
                  "connect: timed out after " + gotext::formatDuration(request.connectTimeout));
            }
          }
          if (timeout_ > std::chrono::milliseconds::zero()) {
            return failure(ErrorKind::timeout,
                           "request timed out after " + gotext::formatDuration(timeout_));
          }
          return failure(ErrorKind::timeout, detail);
        case CURLE_COULDNT_CONNECT:
          if (osErr)
            return failure(ErrorKind::transport, "connect: " + errnoText(static_cast<int>(osErr)),
                           osErr);
          return failure(ErrorKind::transport, "connect: " + detail);
        case CURLE_COULDNT_RESOLVE_HOST:
          return failure(ErrorKind::nameLookup,
                         fmt::format("lookup {}: no such host", hostName(url)));
        case CURLE_URL_MALFORMAT:
          return failure(ErrorKind::badInput, "malformed URL");
        case CURLE_UNSUPPORTED_PROTOCOL: {
          size_t colon = url.find("://");
          return failure(
              ErrorKind::badInput,
              "unsupported protocol scheme " +
                  gotext::quote(colon == std::string::npos ? std::string() : url.substr(0, colon)));
        }
        case CURLE_ABORTED_BY_CALLBACK:
          if (transfer.stalled) {
            return failure(ErrorKind::timeout, "server stopped answering: nothing received for " +
                                                   gotext::formatDuration(stall_));
          }
          return failure(ErrorKind::other, "request canceled");
        case CURLE_GOT_NOTHING:
          return failure(ErrorKind::transport, "EOF");
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
          return failure(ErrorKind::transport, "tls: " + detail);
        case CURLE_SEND_ERROR:
          if (osErr)
            return failure(ErrorKind::transport, "write: " + errnoText(static_cast<int>(osErr)),
                           osErr);
          return failure(ErrorKind::transport, detail);
        case CURLE_RECV_ERROR:
          if (osErr)
            return failure(ErrorKind::transport, "read: " + errnoText(static_cast<int>(osErr)),
                           osErr);
          return failure(ErrorKind::transport, detail);
        default:
          return failure(ErrorKind::transport, detail, static_cast<int>(osErr));
      }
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
    keepSensitive = keepSensitive && sameSite(firstHost, hostName(url));
  }
}

Result<Response> Client::get(const std::string& url, Headers headers) const {
  return send(Request{"GET", url, std::move(headers), std::nullopt});
}

Result<Response> Client::post(const std::string& url, std::string contentType, std::string body,
                              Headers headers) const {
  headers.emplace_back("Content-Type", std::move(contentType));
  return send(Request{"POST", url, std::move(headers), std::move(body)});
}

namespace {

enum class EscapeMode { pathSegment, queryComponent };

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
