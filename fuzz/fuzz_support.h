// Helpers shared by the fuzz targets: a private scratch directory for targets that go through
// files (made once per process under $TMPDIR or /tmp, removed at exit), and a check that aborts
// with a message when a property of the code under test does not hold, so that libFuzzer
// records the input as a crash, and a clock that stands still.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/clock.h"

namespace halvane::fuzz {

inline const std::filesystem::path& scratch_dir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "halvane-fuzz-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static Dir dir;
  return dir.path;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// A clock that stands still: the targets' console lines carry no changing times.
class StillClock final : public Clock {
 public:
  double now() const override { return 1700000000.0; }
  double monotonic() const override { return 100.0; }
};

inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace halvane::fuzz
