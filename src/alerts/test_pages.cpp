/*
 * Turns a tone set's frequencies into sample blocks, feeds them in order to a detector and table
 * local to the call, and hands back the first match, so no state outlives a test. The remaining
 * functions rewrite a copy of a record for scheduled delivery.
 */
#include "alerts/test_pages.h"

#include <cmath>
#include <numbers>

#include "audio/audio.h"
#include "detection/detector.h"
#include "detection/tone_table.h"

namespace halvane {
namespace {
constexpr std::size_t kBlock = 2048;
}  // namespace

std::vector<std::vector<int16_t>> synthetic_blocks(const ToneSet& record, double tone_offset,
                                                   double amplitude) {
  std::vector<std::vector<int16_t>> blocks;
  // A quiet lead-in clears whatever a history held before.
  for (std::size_t i = 0; i < kHistoryLength; ++i) blocks.emplace_back(kBlock, 0);
  // Carried across blocks, so one tone runs into the next without a jump in the waveform.
  double phase = 0;
  for (double hz : record.toneArray) {
    std::vector<int16_t> block(kBlock, 0);
    // Entries of 1 Hz or less are gaps: their block stays silent and the phase stands still.
    if (hz > 1.0) {
      // With an offset of 0.01, a 1000 Hz tone is synthesised at about 990.1 Hz.
      const double step = 2 * std::numbers::pi * hz / (1 + tone_offset) / kSampleRate;
      for (auto& sample : block) {
        sample = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
        phase += step;
      }
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::optional<ToneSet> detect_synthetic_page(const ToneSet& record, double tone_offset,
                                             long long threshold) {
  ToneSet only = record;
  // Set on the copy, so an inactive set can be tested too.
  only.Active = true;
  ToneTable table;
  table.store(only);
  Detector detector;
  detector.reset_history();
  for (const auto& block : synthetic_blocks(record, tone_offset)) {
    long long level = 0;
    for (int16_t s : block) level = std::max<long long>(level, std::llabs(s));
    auto result = detector.step(block, level, threshold, tone_offset, table, 0);
    if (!result.matches.empty()) return result.matches.front();
  }
  return std::nullopt;
}

std::string test_subject(const std::string& subject) {
  // Matches at position 0 only: "TEST Fire" stays as it is, "Fire TEST " still gets the mark.
  if (subject.rfind(kTestMark, 0) == 0) return subject;
  return kTestMark + subject;
}

ToneSet as_window_test(ToneSet record) {
  record.mp3Emails = record.testEmails;
  record.amrEmails.clear();
  record.textEmails.clear();
  record.alertCommand.clear();
  record.postEmailCommand.clear();
  record.vantryToneId.clear();
  record.emailSubject = test_subject(record.emailSubject);
  return record;
}

}  // namespace halvane
