// Sleeping until a 32-bit atomic word changes. A thread that saw the word hold a value waits
// while it still holds it, for at most a given time; the thread that changes the word wakes
// every waiter. Linux uses a private futex, Windows WaitOnAddress and WakeByAddressAll: neither
// takes a lock, so the waker (the capture thread) never waits for a sleeper. A wait may end
// early (a signal, a spurious wake): callers look at their condition again.
#pragma once

#include <atomic>
#include <cstdint>

namespace halvane {

// Returns once `word` no longer holds `expected`, after a wake, or after `seconds`.
void wait_on_word(std::atomic<uint32_t>& word, uint32_t expected, double seconds);
// Wakes every thread waiting on `word`.
void wake_word_waiters(std::atomic<uint32_t>& word);

}  // namespace halvane
