// Where the tone finder's sequences go, and where the Heard page reads them.
//
// HeardStore is the seam: the page journal keeps the sequences when it is open (the runtime's
// adapter implements these two calls over it). Without it HeardFile keeps them in ./heard.log,
// one JSON object a line: {"time": <epoch s>, "tones": [{"hz": <Hz>, "seconds": <s>}, ...],
// "nearest": <description or "">, "why": <text>, "line": <console line>, "clip": <file name,
// only when there is one>}. The file is bounded:
// when an entry takes it past its size limit it becomes heard.log.1 (replacing the older one)
// and a new file starts, so at most twice the limit is kept. Lines that do not read as an entry
// are skipped. record runs on the main loop (one short append, like a console line's);
// recent on any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "detection/tone_finder.h"

namespace halvane {

class HeardStore {
 public:
  virtual ~HeardStore() = default;
  virtual void record(const Heard& heard) = 0;
  // The newest `limit` entries at most, newest first.
  virtual std::vector<Heard> recent(std::size_t limit) const = 0;
};

std::string heard_to_json(const Heard& heard);
// Throws on text that is not an entry.
Heard heard_from_json(const std::string& text);

class HeardFile : public HeardStore {
 public:
  explicit HeardFile(std::string path = "heard.log", std::size_t max_bytes = 256 * 1024);
  // A file that cannot be written costs a console line, never the detection.
  void record(const Heard& heard) override;
  std::vector<Heard> recent(std::size_t limit) const override;

 private:
  std::string path_;
  std::size_t max_bytes_;
  mutable std::mutex mutex_;
};

}  // namespace halvane
