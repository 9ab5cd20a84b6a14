// What the two HTTP clients (http_client: one request at a time; http_multi: many side by
// side) share of libcurl: the library, loaded with dlopen on first use, one easy handle's
// setup from a Request, and the wording of transfer failures. Not for use elsewhere.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "platform/error.h"
#include "platform/http_client.h"

// <curl/curl.h> provides types and constants only: every curl_* function is reached through
// the table below, so the program never links libcurl at load time.

namespace korvo::http::curl {

struct Api {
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
  CURLM* (*multiInit)();
  CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiCleanup)(CURLM*);
};

// The library, once per process; error is empty when api is usable ("cannot load
// libcurl.so.4: ..." otherwise). Thread-safe.
struct Load {
  Api api{};
  std::string error;
};
const Load& load();

// "Post" for POST, as Go names the operation in its URL errors.
std::string methodOp(std::string_view method);
// The URL with any password replaced by "***", as Go prints URLs in errors.
std::string redactedUrl(std::string_view url);
// Lower-cased host name of a URL, without user information, port and IPv6 brackets; "" for
// a URL that does not parse.
std::string hostName(std::string_view url);
// The port of a URL: the one written, else the scheme's.
std::string portOf(std::string_view url);
// Whether a host is reached without a proxy, as in Go: loopback names and addresses.
bool isLoopback(const std::string& host);

// What a transfer collects: the body (at most maxBody bytes kept; the rest is read and
// dropped) and the headers of the last response; and what its progress checks watch.
struct Transfer {
  std::string body;
  Headers headers;
  size_t maxBody = std::string::npos;
  // The cancel and stall checks of the progress callback.
  const std::stop_token* stop = nullptr;
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
  curl_off_t downloaded = 0, uploaded = 0;
  bool stalled = false;

  void moved() { lastByte = std::chrono::steady_clock::now(); }
};

// One easy handle and the lists it points to, freed with it.
class Easy {
 public:
  explicit Easy(const Api& api) : api_(api), h_(api.easyInit()) {}
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return h_; }
  template <class T>
  void set(CURLoption opt, T value) {
    api_.easySetopt(h_, opt, value);
  }
  // Clears every option, the lists and the error buffer, for the next transfer.
  void reset();
  char* errorBuffer() { return errbuf_; }

  // Sets up one request of a transfer (no redirect handling here): URL, method and body,
  // headers, the pinned addresses, time limits (overall: timeout, zero for none; no byte
  // moving for stall, zero for no such guard), TLS trust from caFile and caDir, and where the
  // response goes. Errors: "out of memory ...".
  Status prepare(const Request& request, std::string_view url, std::string_view method,
                 bool hasBody, std::string_view body, bool keepSensitive,
                 std::chrono::milliseconds timeout, std::chrono::milliseconds stall,
                 const std::string& caFile, const std::string& caDir, Transfer& into);

 private:
  const Api& api_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// Why a transfer failed, worded as Go's client words it ("connect: connection refused",
// "request timed out after 5s", "lookup h: no such host", "tls: ..."), without the operation
// and URL; the errno behind it when there is one.
struct failure {
  ErrorKind kind = ErrorKind::transport;
  std::string reason;
  int err = 0;
};
failure describe(const Api& api, CURL* easy, CURLcode rc, const char* errbuf,
                 const std::string& url, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds connectTimeout, const Transfer& transfer);

// `Post "http://h/p": <reason>`, the URL redacted.
Error requestError(std::string_view method, std::string_view url, const failure& f);

}  // namespace korvo::http::curl
