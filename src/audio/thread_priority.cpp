#include "audio/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace halvane {
namespace {

// Low in the real-time range: above every normal thread, below the audio server's own.
constexpr int kRealtimePriority = 10;
constexpr int kNiceValue = -10;

}  // namespace

std::string raise_thread_priority() {
  sched_param param{};
  param.sched_priority = std::min(kRealtimePriority, sched_get_priority_max(SCHED_RR));
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) {
    return "SCHED_RR " + std::to_string(param.sched_priority);
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNiceValue) == 0) {
    return "nice " + std::to_string(kNiceValue);
  }
  return "normal";
}

}  // namespace halvane
