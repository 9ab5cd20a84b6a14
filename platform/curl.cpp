#include "platform/curl.h"

#include <dlfcn.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/netaddr.h"
#include "platform/url.h"

namespace korvo::http::curl {

const Load& load() {
  static Load loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr const char* kLibrary = "libcurl.so.4";
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      loaded.error = fmt::format("cannot load {}: {}", kLibrary, why ? why : "unknown error");
      return;
    }
    // Kept loaded for the life of the process.
    bool missing = false;
    auto sym = [&]<class F>(F& target, const char* name) {
      target = reinterpret_cast<F>(dlsym(lib, name));
      if (!target && !missing) {
        missing = true;
        loaded.error = fmt::format("cannot load {}: symbol {} missing", kLibrary, name);
      }
    };
    Api& a = loaded.api;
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
    sym(a.multiInit, "curl_multi_init");
    sym(a.multiSetopt, "curl_multi_setopt");
    sym(a.multiAddHandle, "curl_multi_add_handle");
    sym(a.multiRemoveHandle, "curl_multi_remove_handle");
    sym(a.multiPerform, "curl_multi_perform");
    sym(a.multiPoll, "curl_multi_poll");
    sym(a.multiWakeup, "curl_multi_wakeup");
    sym(a.multiInfoRead, "curl_multi_info_read");
    sym(a.multiCleanup, "curl_multi_cleanup");
    if (missing) return;
    if (CURLcode rc = a.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      loaded.error = fmt::format("cannot initialise libcurl: {}", a.easyStrerror(rc));
    }
  });
  return loaded;
}

namespace {

// The authority part of a URL: [user[:password]@]host[:port].
std::pair<size_t, size_t> authoritySpan(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {0, 0};
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return {start, end};
}

// The host of a URL as written, without user information and port (IPv6 keeps brackets);
// "" for a URL that does not parse.
std::string hostForResolve(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return "";
  const std::string host = u->hostname();
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string portOf(std::string_view url) {
  auto u = parseURL(url);
  if (u && !u->port().empty()) return u->port();
  return u && u->scheme == "https" ? "443" : "80";
}

namespace {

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

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->moved();
  const size_t n = size * count;
  if (t->body.size() < t->maxBody) t->body.append(data, std::min(n, t->maxBody - t->body.size()));
  return n;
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

}  // namespace

std::string methodOp(std::string_view method) {
  std::string op;
  for (char c : method) {
    op += op.empty() ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return op;
}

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

std::string hostName(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return "";
  std::string out = u->hostname();
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const std::optional<IPAddress> ip = parseIP(host);
  return ip && ip->isLoopback();
}

Easy::~Easy() {
  if (headers_) api_.slistFreeAll(headers_);
  if (resolve_) api_.slistFreeAll(resolve_);
  if (h_) api_.easyCleanup(h_);
}

void Easy::reset() {
  api_.easyReset(h_);
  if (headers_) api_.slistFreeAll(headers_);
  if (resolve_) api_.slistFreeAll(resolve_);
  headers_ = resolve_ = nullptr;
  errbuf_[0] = '\0';
}

Status Easy::prepare(const Request& request, std::string_view url, std::string_view method,
                     bool hasBody, std::string_view body, bool keepSensitive,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds stall,
                     const std::string& caFile, const std::string& caDir, Transfer& into) {
  reset();
  const std::string urlText(url);
  set(CURLOPT_URL, urlText.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&into));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&into));
  if (isLoopback(hostName(url)) || !request.connectAddresses.empty()) set(CURLOPT_PROXY, "");
  if (request.stop.stop_possible()) into.stop = &request.stop;
  into.stall = stall;
  if (into.stop || into.stall > std::chrono::milliseconds::zero()) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&into));
  }
  if (!request.connectAddresses.empty()) {
    // The URL's own host and port mapped to the addresses, in order, so TLS and the Host
    // field keep the name.
    std::string entry = hostForResolve(url) + ":" + portOf(url) + ":";
    for (size_t i = 0; i < request.connectAddresses.size(); ++i) {
      const std::string& a = request.connectAddresses[i];
      if (i > 0) entry += ',';
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    resolve_ = api_.slistAppend(nullptr, entry.c_str());
    if (!resolve_) return fail("out of memory building the address pin");
    set(CURLOPT_RESOLVE, resolve_);
  }
  if (request.connectTimeout > std::chrono::milliseconds::zero()) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  }
  if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) set(CURLOPT_CAPATH, caDir.c_str());
  if (timeout > std::chrono::milliseconds::zero()) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }

  if (method == "GET" && !hasBody) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !hasBody) {
    set(CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    // libcurl copies string options, but not the body: it must outlive the transfer.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  } else {
    set(CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  bool hasContentType = false;
  bool appended = true;
  auto append = [&](const std::string& line) {
    if (curl_slist* next = api_.slistAppend(headers_, line.c_str())) {
      headers_ = next;
      return true;
    }
    return false;
  };
  for (const auto& [name, value] : request.headers) {
    if (!keepSensitive && isSensitiveHeader(name)) continue;
    if (equalsIgnoreCase(name, "Content-Type")) hasContentType = true;
    // "Name;" is curl's way of sending a header with an empty value.
    appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No default form content type, and no "Expect: 100-continue" wait on large bodies.
  if (hasBody && !hasContentType) appended = appended && append("Content-Type:");
  if (hasBody) appended = appended && append("Expect:");
  set(CURLOPT_HTTPHEADER, headers_);
  if (!appended) return fail("out of memory building headers");
  return {};
}

failure describe(const Api& api, CURL* easy, CURLcode rc, const char* errbuf,
                 const std::string& url, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds connectTimeout, const Transfer& transfer) {
  long osErr = 0;
  api.easyGetinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  std::string detail = lowerFirst(errbuf[0] ? errbuf : api.easyStrerror(rc));
  const int err = static_cast<int>(osErr);
  using K = ErrorKind;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (connectTimeout > std::chrono::milliseconds::zero()) {
        curl_off_t connected = 0;
        api.easyGetinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0 &&
            (timeout == std::chrono::milliseconds::zero() || connectTimeout < timeout)) {
          return {K::timeout, "connect: timed out after " + gotext::formatDuration(connectTimeout)};
        }
      }
      if (timeout > std::chrono::milliseconds::zero()) {
        return {K::timeout, "request timed out after " + gotext::formatDuration(timeout)};
      }
      return {K::timeout, detail};
    case CURLE_COULDNT_CONNECT:
      if (osErr) return {K::transport, "connect: " + errnoText(err), err};
      return {K::transport, "connect: " + detail};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {K::nameLookup, fmt::format("lookup {}: no such host", hostName(url))};
    case CURLE_URL_MALFORMAT:
      return {K::badInput, "malformed URL"};
    case CURLE_UNSUPPORTED_PROTOCOL: {
      size_t colon = url.find("://");
      return {K::badInput,
              "unsupported protocol scheme " +
                  gotext::quote(colon == std::string::npos ? std::string() : url.substr(0, colon))};
    }
    case CURLE_ABORTED_BY_CALLBACK:
      if (transfer.stalled) {
        return {K::timeout, "server stopped answering: nothing received for " +
                                gotext::formatDuration(transfer.stall)};
      }
      return {K::other, "request canceled"};
    case CURLE_GOT_NOTHING:
      return {K::transport, "EOF"};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return {K::transport, "tls: " + detail};
    case CURLE_SEND_ERROR:
      if (osErr) return {K::transport, "write: " + errnoText(err), err};
      return {K::transport, detail};
    case CURLE_RECV_ERROR:
      if (osErr) return {K::transport, "read: " + errnoText(err), err};
      return {K::transport, detail};
    default:
      return {K::transport, detail, err};
  }
}

Error requestError(std::string_view method, std::string_view url, const failure& f) {
  return Error(
      f.kind, fmt::format("{} {}: {}", methodOp(method), gotext::quote(redactedUrl(url)), f.reason),
      f.err);
}

}  // namespace korvo::http::curl
