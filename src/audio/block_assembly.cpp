#include "audio/block_assembly.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/audio.h"
#include "base/clock.h"

namespace halvane {
namespace {

constexpr int kTimedOut = -20100;
// How much sooner the next look comes after a block complete at the first look, in seconds:
// faster than a sound card's clock drifts from its nominal rate (0.1 ms per 0.19 s block is
// 0.05 %), so the estimate of the audio's time follows it.
constexpr double kMarginShrink = 0.0001;

}  // namespace

void BlockAssembler::take(FragmentSource& source, uint8_t* out, std::size_t bytes,
                          std::size_t& filled) {
  const std::size_t before = filled;
  while (filled < bytes) {
    const FragmentSource::Piece piece = source.peek();
    if (piece.size == 0) break;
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
  if (filled == before || bytes_per_second_ <= 0) return;
  // Audio taken in cannot have been captured later than now.
  const double now = clock_.monotonic();
  const double added = static_cast<double>(filled - before) / bytes_per_second_;
  captured_ = captured_ < 0 ? now : std::min(captured_ + added, now);
}

void BlockAssembler::read(FragmentSource& source, uint8_t* out, std::size_t bytes) {
  std::size_t filled = 0;
  const double start = clock_.monotonic();
  const double deadline = start + timeout_;
  const bool resting = bytes_per_second_ > 0;
  // Right after the last read everything there was taken in; a reader that was away longer
  // takes in what came meanwhile, so that the rest is not longer than the audio still missing.
  if (resting && start - returned_ > kMinMargin) source.wait(0);
  take(source, out, bytes, filled);

  double due = -1;  // when the block's last frame is captured
  if (filled < bytes && resting) {
    const double now = clock_.monotonic();
    due =
        (captured_ < 0 ? now : captured_) + static_cast<double>(bytes - filled) / bytes_per_second_;
    source.rest(std::min(due + margin_, deadline) - now);
    source.wait(0);
    take(source, out, bytes, filled);
  }
  bool late = false;
  while (filled < bytes) {
    late = true;
    const double left = deadline - clock_.monotonic();
    if (left <= 0) {
      throw AudioError(kTimedOut, "a block of audio did not arrive within " +
                                      std::to_string(static_cast<int>(timeout_ * 1000)) + " ms");
    }
    source.wait(left);
    take(source, out, bytes, filled);
  }

  const double now = clock_.monotonic();
  if (due >= 0 && late) {
    margin_ = std::clamp(now - due + kMinMargin, kMinMargin, kMaxMargin);
    // Later than any margin: the sound card's clock runs slower than its nominal rate (or the
    // server fell behind); the estimate of the audio's time moves on to the middle of the
    // margins, so that the next blocks are on time again.
    if (now - due > kMaxMargin) captured_ = std::min(captured_ + (now - due - kMaxMargin / 2), now);
  } else if (due >= 0) {
    // On time: look a little sooner next time, first by a smaller margin, then by an earlier
    // estimate of the audio's time (it may have been taken too late, when the first pieces
    // came), until a block is found short again and shows how late the server really is.
    if (margin_ > kMinMargin) {
      margin_ = std::max(kMinMargin, margin_ - kMarginShrink);
    } else {
      captured_ -= kMarginShrink;
    }
  }
  returned_ = now;
}

}  // namespace halvane
