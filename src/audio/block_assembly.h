// Blocks of a fixed size assembled from the pieces an audio library hands over.
//
// A record stream delivers audio in pieces (fragments) of whatever size the server sends; a
// reader wants blocks of exactly the size it asks for. The assembler copies from the piece at
// the head of the source into the block, drops a piece only once it is used up and keeps the
// rest of a piece for the next block, so every byte is passed on once and in order. A piece
// without data is a hole (audio the server had to drop): it is passed on as silence and
// counted. When no piece is there, the assembler first lets the time pass that the rest of the
// block takes to be captured (audio arrives in real time, so it cannot be complete sooner):
// one wake-up per block rather than one per piece, without adding latency. Then it lets the
// source wait for the next piece. A block not
// complete within the timeout (the server stopped answering) fails the read, so a read returns
// within the timeout whatever the server does.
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
  // takes in what has come without waiting). Throws AudioError when the stream failed.
  virtual void wait(double seconds) = 0;
  // Lets `seconds` pass without looking at the connection.
  virtual void rest(double seconds) = 0;
};

class BlockAssembler {
 public:
  // `timeout`: the longest one read takes, in seconds. `bytes_per_second`: the rate audio is
  // captured at (0: never rests).
  BlockAssembler(const Clock& clock, double timeout, double bytes_per_second = 0)
      : clock_(clock), timeout_(timeout), bytes_per_second_(bytes_per_second) {}

  // Fills `out` with exactly `bytes` bytes. Throws AudioError when they did not arrive within
  // the timeout, and whatever the source throws.
  void read(FragmentSource& source, uint8_t* out, std::size_t bytes);
  // Holes passed on as silence so far.
  long holes() const { return holes_; }

 private:
  const Clock& clock_;
  const double timeout_;
  const double bytes_per_second_;
  // How much of the piece at the head earlier reads took.
  std::size_t offset_ = 0;
  long holes_ = 0;
};

}  // namespace halvane
