// Resident memory across failed capture reopen attempts, with the real audio library and no
// audio server: how much an unplugged input device costs over a weekend.
//
//   build/bench/reopen_memory_bench [attempts] [--relist-always]
//
// Prints the resident size after 50 warm-up attempts and after all attempts, the growth, and
// how many times the audio library listed the devices afresh. --relist-always lists them at
// every attempt (how reopening worked before listings were kept), for comparison. The clock is
// simulated (10 s back-off per attempt), so 1000 attempts take seconds, not hours.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "audio/capture.h"
#include "base/clock.h"
#include "base/log.h"

namespace {

class SimulatedClock final : public halvane::Clock {
 public:
  double now() const override { return 1.8e9 + t_; }
  double monotonic() const override { return t_; }
  void advance(double seconds) { t_ += seconds; }

 private:
  double t_ = 0;
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int attempts = 1000;
  bool relist_always = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--relist-always") == 0) {
      relist_always = true;
    } else {
      attempts = std::atoi(argv[i]);
    }
  }
  // No audio server anywhere: every attempt fails, as with the input device unplugged.
  setenv("PULSE_SERVER", "unix:/nonexistent/halvane-bench", 1);
  std::freopen("/dev/null", "w", stderr);  // the audio libraries complain on every listing

  SimulatedClock clock;
  halvane::CaptureOptions options;
  options.clock = &clock;
  int changes = 0;
  if (relist_always) options.environment = [&changes] { return std::to_string(changes++); };
  halvane::CaptureSource capture(options);

  std::FILE* out = ::fdopen(::dup(1), "w");
  std::freopen("/dev/null", "w", stdout);  // the attempt lines
  capture.wait_for("pulse", "pulse");
  long warm = 0;
  for (int i = 0; i < attempts; ++i) {
    if (capture.read(1)) {
      std::fprintf(out, "unexpected: capture opened\n");
      return 1;
    }
    clock.advance(std::max(0.25, capture.seconds_to_next_attempt()));
    if (i == 49) warm = resident_kib();
  }
  const long end = resident_kib();
  std::fprintf(out,
               "%s: %d failed attempts over %.1f h simulated; resident %ld KiB after 50, %ld KiB "
               "after %d (growth %ld KiB); %d device listings\n",
               relist_always ? "relist at every attempt" : "relist on change", attempts,
               clock.monotonic() / 3600, warm, end, attempts, end - warm, capture.listings());
  return 0;
}
