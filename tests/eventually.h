// Waiting in a test for what another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace korvo {

// Asks pred every `every` until it holds or `limit` has passed; then its last answer.
template <typename Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace korvo
