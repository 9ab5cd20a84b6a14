// Feeds event bodies to the listener's /pending answer: whatever the bytes, the answer is
// one valid JSON array of one element, the body itself when it is one JSON value (compacted
// without changing its meaning) and a JSON string otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "platform/json.h"
#include "toolkit/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string answer = korvo::pendingBody(std::deque<std::string>{body});
  if (answer.empty() || answer.back() != '\n') std::abort();
  auto parsed = korvo::json::parse(answer);
  if (!parsed || !parsed->is_array() || parsed->size() != 1) std::abort();

  std::string compact;
  const bool isJSON = korvo::json::appendCompact(compact, body);
  // What is not one JSON value is answered as a string of its bytes.
  if (!isJSON && !(*parsed)[0].is_string()) std::abort();
  if (isJSON && compact.size() > body.size()) std::abort();
  if (auto original = korvo::json::parse(body)) {
    // Every JSON text the reader takes is compacted, to the same value.
    if (!isJSON || (*parsed)[0] != *original) std::abort();
  }
  return 0;
}
