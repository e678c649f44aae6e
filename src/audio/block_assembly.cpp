#include "audio/block_assembly.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/audio.h"
#include "base/clock.h"

namespace halvane {
namespace {

constexpr int kTimedOut = -20100;

}  // namespace

void BlockAssembler::read(FragmentSource& source, uint8_t* out, std::size_t bytes) {
  std::size_t filled = 0;
  const double deadline = clock_.monotonic() + timeout_;
  bool rested = false;
  while (filled < bytes) {
    FragmentSource::Piece piece = source.peek();
    if (piece.size == 0 && !rested && bytes_per_second_ > 0) {
      // Only what has not been taken in yet can complete the block sooner.
      source.wait(0);
      piece = source.peek();
      if (piece.size == 0) {
        const double missing = static_cast<double>(bytes - filled) / bytes_per_second_;
        source.rest(std::min(missing, deadline - clock_.monotonic()));
        rested = true;
        continue;
      }
    }
    if (piece.size == 0) {
      const double left = deadline - clock_.monotonic();
      if (left <= 0) {
        throw AudioError(kTimedOut, "a block of audio did not arrive within " +
                                        std::to_string(static_cast<int>(timeout_ * 1000)) + " ms");
      }
      source.wait(left);
      continue;
    }
    if (offset_ == 0 && piece.data == nullptr) ++holes_;
    const std::size_t n = std::min(bytes - filled, piece.size - offset_);
    if (piece.data != nullptr) {
      std::memcpy(out + filled, static_cast<const uint8_t*>(piece.data) + offset_, n);
    } else {
      std::memset(out + filled, 0, n);
    }
    filled += n;
    offset_ += n;
    if (offset_ >= piece.size) {
      source.drop();
      offset_ = 0;
    }
  }
}

}  // namespace halvane
