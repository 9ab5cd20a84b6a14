// Feeds homeserver sync responses to the reader the Matrix loop uses: any body must give a
// response or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolkit/matrix_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto resp = korvo::parseSyncResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (resp) {
    for (const auto& [room, events] : resp->join) {
      for (const auto& ev : events) (void)ev.content.is_object();
    }
  }
  return 0;
}
