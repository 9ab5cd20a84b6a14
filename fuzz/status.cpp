// Feeds bytes to what `dispatcher status` reads from a dispatcher's GET /status: whatever
// they are, parsing fails cleanly or gives a view that the tables render and that survives a
// write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolkit/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto view = korvo::parseStatus(text);
  if (!view) return 0;
  (void)korvo::renderStatusTable(*view, 80);
  (void)korvo::renderStatusPage(*view, 5);
  auto again = korvo::parseStatus(korvo::encodeStatus(*view));
  if (!again) std::abort();
  // The totals and positions are written as read; texts may have had invalid UTF-8 replaced.
  if (again->slots.size() != view->slots.size() || again->queue.size() != view->queue.size() ||
      again->recent.size() != view->recent.size() || !(again->totals == view->totals)) {
    std::abort();
  }
  return 0;
}
