// Bounded polling for effects that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace halvane::test_support {

// Checks `done` every few milliseconds until it holds (true) or `limit` has passed (false).
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace halvane::test_support
