/*
 * Puts threads to sleep on an atomic word and wakes them through the Linux futex call, with no
 * lock in the program.
 */
#include "base/word_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace halvane {
namespace {

// The futex word is the 32-bit counter itself; std::atomic<uint32_t> has its layout.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* futex_word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

}  // namespace

void wait_on_word(std::atomic<uint32_t>& word, uint32_t expected, double seconds) {
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds);
  // 1.25 seconds becomes tv_sec 1 and tv_nsec 250000000.
  timeout.tv_nsec = static_cast<long>((seconds - static_cast<double>(timeout.tv_sec)) * 1e9);
  // The kernel compares the word with expected before sleeping, so a change made before the call
  // ends it at once.
  syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void wake_word_waiters(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace halvane
