#include <windows.h>

#include <algorithm>
#include <cmath>

#include "base/word_wait.h"

namespace halvane {

// WaitOnAddress compares the word's bytes with `expected`; std::atomic<uint32_t> has the
// layout of a plain uint32_t.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void wait_on_word(std::atomic<uint32_t>& word, uint32_t expected, double seconds) {
  // Whole milliseconds, rounded up so that a short wait still sleeps; kept below INFINITE.
  const double ms = std::ceil(std::max(0.0, seconds) * 1000.0);
  const DWORD timeout = ms >= 0xFFFFFFFE ? 0xFFFFFFFE : static_cast<DWORD>(ms);
  ::WaitOnAddress(&word, &expected, sizeof expected, timeout);
}

void wake_word_waiters(std::atomic<uint32_t>& word) { ::WakeByAddressAll(&word); }

}  // namespace halvane
