// Test pages: proving the whole chain without waking the crews.
//
// A one-click test (the pages' button, the page call test_page) synthesises the tones of a tone
// set as the capture would hand them over, one block per history slot (a quiet block in a gap),
// and runs them through a detector of its own against a table holding only that set: the page
// starts only when the detector recognises it. The page is then delivered like a heard one,
// every subject marked TEST.
//
// A page heard inside one of its tone set's test_windows is a scheduled test: it goes only to
// the set's test_emails (as the audio e-mail; to nobody when that is empty), without the
// commands, the responder service, the other lists or the upload, every subject marked TEST.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "detection/tone_set.h"

namespace halvane {

inline constexpr const char* kTestMark = "TEST ";

// The blocks of samples that carry the record's tones to the detector, `tone_offset` taken out
// so that the detector reports the set's own frequencies; `amplitude` is the sine's peak.
std::vector<std::vector<int16_t>> synthetic_blocks(const ToneSet& record, double tone_offset,
                                                   double amplitude = 12000);

// Runs the synthetic blocks through a fresh detector; returns the matched record (a copy of
// `record`, active) or nullopt when the detector does not recognise it.
std::optional<ToneSet> detect_synthetic_page(const ToneSet& record, double tone_offset,
                                             long long threshold);

// The record as a scheduled test delivers it (see above); the subject marked.
ToneSet as_window_test(ToneSet record);
// The subject template marked TEST (once).
std::string test_subject(const std::string& subject);

}  // namespace halvane
