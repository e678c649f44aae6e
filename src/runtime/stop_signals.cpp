/*
 * Blocks SIGINT and SIGTERM so that one thread can collect them with sigwait; threads inherit the
 * mask of the thread that starts them.
 */
#include "runtime/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace halvane {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepare_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a closed pipe then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

std::string wait_for_stop_signal() {
  const sigset_t set = stop_set();
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return {};
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace halvane
