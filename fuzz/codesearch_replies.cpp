// Feeds Sourcebot replies to the code-search readers and report writers (text and JSON): any
// body must give a report or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolkit/codesearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto resp = korvo::parseSearchResponse(body)) {
    (void)korvo::formatSearchReport(*resp, true);
    (void)korvo::searchJson().object(*resp, korvo::searchJson().names()).dump();
  }
  if (auto repos = korvo::parseRepoList(body)) {
    (void)korvo::formatRepoList(*repos);
    (void)korvo::repoJson().all(*repos).dump();
  }
  return 0;
}
