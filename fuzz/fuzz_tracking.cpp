// The readers of the redundancy tracking files (lines of "<name>\t<number>..." written by other
// instances, possibly cut short or garbled) on arbitrary bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "redundancy/text_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : halvane::split_lines(text)) {
    halvane::fuzz::require(line.find('\n') == std::string::npos, "a line holds no line end");
    try {
      (void)halvane::parse_tabbed(line);
    } catch (const std::exception&) {
    }
    (void)halvane::parse_number(line);
  }
  return 0;
}
