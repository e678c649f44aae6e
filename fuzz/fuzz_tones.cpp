// The tone file loader on an arbitrary tones.cfg: the header warnings, the parse, the records
// built section by section and the table they are stored in. A stored tone set must never match
// a history of quiet blocks alone: that would page a crew on silence.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "detection/detector.h"
#include "detection/tone_loader.h"
#include "detection/tone_table.h"
#include "fuzz_support.h"

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = (fuzz::scratch_dir() / "tones.cfg").string();
  fuzz::write_bytes(path, text);

  static const fuzz::StillClock clock;
  ToneTable table;
  ToneLoaderHooks hooks;
  hooks.warn = [](const std::string&, const std::string&, const std::string&) {};
  ToneLoader loader(table, path, hooks, clock);
  loader.readtones();
  (void)loader.last_problem();

  std::array<double, kHistoryLength> quiet;
  quiet.fill(-99999);
  for (const ToneSet& record : table.snapshot()) {
    fuzz::require(record.toneArray.size() <= kHistoryLength, "a stored set fits the history");
    fuzz::require(!Detector::matches(record.toneArray, quiet, record.toneTolerance),
                  "a stored tone set does not match quiet blocks");
  }
  return 0;
}
