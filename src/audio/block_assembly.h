// Blocks of a fixed size assembled from the pieces an audio library hands over.
//
// A record stream delivers audio in pieces (fragments) of whatever size the server sends; a
// reader wants blocks of exactly the size it asks for. The assembler copies from the piece at
// the head of the source into the block, drops a piece only once it is used up and keeps the
// rest of a piece for the next block, so every byte is passed on once and in order. A piece
// without data is a hole (audio the server had to drop): it is passed on as silence and
// counted.
//
// Wake-ups: audio arrives in real time, so a block cannot be complete before its last frame
// has been captured. The assembler keeps an estimate of when the audio it has taken in was
// captured (the time of the first pieces, moved on by the audio's own length, never past the
// time it is taken in). When the pieces there do not fill the block, it sleeps until the
// block's last frame is due plus a margin for the server's delivery, then takes in everything
// that has come without waiting: one wake-up per block while the server delivers within the
// margin. A block still short after that waits on the source for each further piece and
// completes the moment its last piece arrives; how late that piece was teaches the margin
// (never below kMinMargin nor above kMaxMargin, so a block is handed on about kMaxMargin at
// most after its last piece came, well within one block). Every block complete at the first
// look moves the next look a little sooner, so the estimate follows a sound card whose clock
// drifts and the margin shrinks back after a late piece. A block not complete within the
// timeout (the server stopped answering) fails the read, so a read returns within the timeout
// whatever the server does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvane {

class Clock;

// Where the pieces come from (the client library's stream).
class FragmentSource {
 public:
  struct Piece {
    const void* data = nullptr;  // null: a hole of `size` bytes
    std::size_t size = 0;        // 0: nothing there yet
  };
  virtual ~FragmentSource() = default;
  // The piece at the head, without taking it. Throws AudioError when the stream failed.
  virtual Piece peek() = 0;
  // Lets go of the piece at the head.
  virtual void drop() = 0;
  // Waits up to `seconds` for something to happen on the connection (may return early; 0:
  // takes in everything that has come, without waiting). Throws AudioError when the stream
  // failed.
  virtual void wait(double seconds) = 0;
  // Lets `seconds` pass without looking at the connection.
  virtual void rest(double seconds) = 0;
};

class BlockAssembler {
 public:
  // Seconds the assembler waits past a block's last frame before it looks.
  static constexpr double kMinMargin = 0.002;
  // Up to a 50 ms piece (a null sink's, or a card's at a short latency) late: a block whose last
  // frame falls early in such a piece is then still found complete at the first look.
  static constexpr double kMaxMargin = 0.060;

  // `timeout`: the longest one read takes, in seconds. `bytes_per_second`: the rate audio is
  // captured at (0: never rests; every piece is waited for).
  BlockAssembler(const Clock& clock, double timeout, double bytes_per_second = 0)
      : clock_(clock), timeout_(timeout), bytes_per_second_(bytes_per_second) {}

  // Fills `out` with exactly `bytes` bytes. Throws AudioError when they did not arrive within
  // the timeout, and whatever the source throws.
  void read(FragmentSource& source, uint8_t* out, std::size_t bytes);
  // Holes passed on as silence so far.
  long holes() const { return holes_; }
  // The margin the next rest adds, in seconds.
  double margin() const { return margin_; }

 private:
  // Copies from the pieces already taken in until `out` is full or none is left.
  void take(FragmentSource& source, uint8_t* out, std::size_t bytes, std::size_t& filled);

  const Clock& clock_;
  const double timeout_;
  const double bytes_per_second_;
  // How much of the piece at the head earlier reads took.
  std::size_t offset_ = 0;
  long holes_ = 0;
  double margin_ = kMinMargin;
  // Estimated capture time of the last byte taken in (negative: none taken yet): the time of
  // the first piece, then moved on by the audio's own length, never past the time it was taken.
  double captured_ = -1;
  // When the last read returned (its last look at the connection took in everything there).
  double returned_ = -1e300;
};

}  // namespace halvane
