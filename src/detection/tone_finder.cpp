/*
 * Groups blocks of nearly constant, pure frequency into runs, and reports a pair of runs or one
 * long run that no tone set explained. step extends or ends the current run; run_ended measures it
 * and either parks it as pending, joins it to the pending one or pairs the two. report drops
 * sequences the detector matched and uses near_miss to name the closest set. Gaps are counted in
 * calls of step, so it must be called for quiet blocks too.
 */
#include "detection/tone_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "detection/tone_table.h"

namespace halvane {

namespace {

constexpr double kSteady = 0.01;          // a run's blocks stay this close to its mean
constexpr double kPure = 0.5;             // a tone's block holds at least this share of the energy
constexpr double kShortest = 0.4 - 0.05;  // seconds, less the length measurement's error
constexpr double kLongTone = 2.0 - 0.05;
// At 0.186 s a block, this is about 0.56 s.
constexpr long long kMaxGapBlocks = 3;  // between A and B, or inside a tone with a break
// A tone this much shorter than configured is named short; the measurement itself is good to
// about a tenth of a second.
constexpr double kLengthSlack = 0.15;
constexpr double kShortestNearMiss = 0.6;  // up to 40 % shorter than configured

std::string fixed1(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string percent(double fraction) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", fraction * 100);
  return text;
}

bool same_tone(double a, double b) { return std::fabs(a / b - 1) <= kSteady; }

}  // namespace

std::optional<NearMiss> near_miss(const std::vector<HeardTone>& tones, const ToneSet& set) {
  struct Wanted {
    const char* name;
    double hz, seconds;
  };
  std::vector<Wanted> wanted;
  if (set.toneType == "longTone") {
    wanted = {{"long", set.longTone, set.longToneLength}};
  } else {
    wanted = {{"A", set.Atone, set.AtoneLength}, {"B", set.Btone, set.BtoneLength}};
  }
  // A lone tone is compared only with long-tone sets, and a pair only with two-tone sets.
  if (wanted.size() != tones.size()) return std::nullopt;
  const double tolerance = set.toneTolerance;
  NearMiss miss;
  auto because = [&miss](const std::string& reason) {
    miss.why += (miss.why.empty() ? "" : "; ") + reason;
  };
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const Wanted& w = wanted[i];
    const HeardTone& heard = tones[i];
    if (!(w.hz > 0)) return std::nullopt;
    const double off = std::fabs(heard.hz / w.hz - 1);
    if (!(off <= 2 * tolerance)) return std::nullopt;
    // A deviation equal to the tolerance already counts as a miss, as in Detector::matches. With
    // tolerance 0.02, 1030 Hz against 1000 is off by 0.03: inside the doubled limit of 0.04,
    // adding 1.5 to the score.
    if (off >= tolerance) {
      because(std::string(w.name) + " tone " + fixed1(heard.hz) + " Hz, needs " + fixed1(w.hz) +
              " Hz ± " + percent(tolerance) + " %");
      miss.score += off / tolerance;
    }
    const double shortfall = w.seconds - heard.seconds;
    if (shortfall > kLengthSlack) {
      // For a configured 3 s, 2.85 s or more passes, 1.65 to 2.85 s is named short, and anything
      // less is not near. A tone that is too long is not held against the set.
      if (heard.seconds < kShortestNearMiss * w.seconds - kLengthSlack) return std::nullopt;
      because(std::string(w.name) + " tone " + fixed1(heard.seconds) + " s, needs " +
              fixed1(w.seconds) + " s");
      miss.score += shortfall / w.seconds;
    }
  }
  // Everything fits, so there is no reason to give for the missing match.
  if (miss.why.empty()) return std::nullopt;
  return miss;
}

std::string heard_line(const Heard& heard) {
  std::string line = "tones heard with no tone set: ";
  auto tone = [](const HeardTone& t) { return fixed1(t.hz) + " Hz " + fixed1(t.seconds) + " s"; };
  if (heard.tones.size() == 1) {
    line += "long tone " + tone(heard.tones[0]);
  } else {
    for (std::size_t i = 0; i < heard.tones.size(); ++i) {
      line += std::string(i ? ", " : "") + static_cast<char>('A' + i) + " " + tone(heard.tones[i]);
    }
  }
  if (!heard.nearest.empty()) line += " - nearest tone set " + heard.nearest + ": " + heard.why;
  return line;
}

// Computes the run's edges in fractions of a block. Blocks 10 to 13 with strongest magnitude 100,
// first 50, last 100, lead 0 and trail 20 give start 10.5 and end 14.2, which is 3.7 blocks or
// 0.69 s.
void ToneFinder::Run::finish() {
  auto share = [this](double magnitude) {
    return max_mag > 0 ? std::min(1.0, magnitude / max_mag) : 0.0;
  };
  const auto first_block = static_cast<double>(first);
  const auto last_block = static_cast<double>(last);
  if (count() >= 2) {
    start = first_block + 1 - share(first_mag) - share(lead);
    end = last_block + share(last_mag) + share(trail);
  } else {
    // A single block is its own maximum, so it counts whole and only its neighbours add a share.
    start = first_block - share(lead);
    end = first_block + 1 + share(trail);
  }
  // The edge blocks hold part of the tone and part of something else: the inner ones say more.
  hz = count() >= 3 ? (sum_hz - first_hz - last_hz) / static_cast<double>(count() - 2) : mean();
}

std::optional<Heard> ToneFinder::step(const Detector::Result& result, const Spectrum& spectrum,
                                      double now, const ToneTable& table) {
  const long long block = block_++;
  if (!result.matches.empty()) last_match_ = block;
  const bool above = result.above_threshold;
  // On a quiet block the spectrum still belongs to an earlier one, so it is not read.
  double hz = above ? spectrum.refined_peak() : 0;
  if (hz > 0 && spectrum.purity(hz) < kPure) hz = 0;  // no tone, however loud
  auto tone_here = [&](double f) { return above ? spectrum.magnitude_near(f) : 0.0; };

  std::optional<Heard> found;
  if (current_) {
    // The mean does not include this block yet, so a slow drift is accepted as long as the mean
    // follows it.
    if (hz > 0 && same_tone(hz, current_->mean())) {
      Run& run = *current_;
      run.last = block;
      run.sum_hz += hz;
      run.last_hz = hz;
      run.last_mag = tone_here(hz);
      run.max_mag = std::max(run.max_mag, run.last_mag);
    } else {
      // The block that breaks the run may still hold the tone's tail; a quiet one gives 0.
      current_->trail = tone_here(current_->mean());
      Run ended = *current_;
      current_.reset();
      found = run_ended(ended, table);
    }
  }
  // The block that ended one run can begin the next, so a B that directly follows A loses no
  // block.
  if (!current_ && hz > 0) {
    Run run;
    run.first = run.last = block;
    run.start_time = now;
    run.sum_hz = run.first_hz = run.last_hz = hz;
    run.first_mag = run.last_mag = run.max_mag = tone_here(hz);
    // previous_ is updated only at the end of step, so here it still holds the preceding block.
    run.lead = previous_.magnitude_near(hz);
    current_ = run;
  }
  // A tone with nothing after it within the gap is alone.
  if (!found && pending_ && block - pending_->last > kMaxGapBlocks &&
      !(current_ && current_->first - pending_->last <= kMaxGapBlocks + 1)) {
    // With the pending run ending at block 100, this happens from block 104 on, unless a current
    // run began by 104. That run may yet become the second tone, so the decision waits until it
    // ends.
    found = report({*pending_}, table);
    pending_.reset();
  }
  if (above) {
    previous_.magnitude.assign(spectrum.magnitude.begin(), spectrum.magnitude.end());
    previous_.hz_per_bin = spectrum.hz_per_bin;
  } else {
    // An empty spectrum yields a lead of 0 for a run that starts after silence.
    previous_.magnitude.clear();
  }
  return found;
}

std::optional<Heard> ToneFinder::run_ended(Run run, const ToneTable& table) {
  run.finish();
  // Dropping a short blip leaves the pending tone in place, so it can still pair with a later one.
  if (run.count() < 2 || run.seconds() < kShortest) return std::nullopt;
  if (!pending_) {
    pending_ = run;
    return std::nullopt;
  }
  Run& before = *pending_;
  if (run.first - before.last - 1 <= kMaxGapBlocks) {
    if (same_tone(run.hz, before.hz)) {
      // One tone with a break in it.
      const double weight = before.seconds() + run.seconds();
      // The frequency is weighted by length: 1000 Hz for 1 s and 1006 Hz for 2 s give 1004. It
      // must be computed before end moves, because seconds() depends on end. The joined length
      // includes the break.
      before.hz = (before.hz * before.seconds() + run.hz * run.seconds()) / weight;
      before.last = run.last;
      before.end = run.end;
      return std::nullopt;
    }
    auto found = report({before, run}, table);
    pending_.reset();
    return found;
  }
  // Too far apart to pair, so the earlier tone is reported alone. before refers into pending_, so
  // the report must precede the assignment.
  auto found = report({before}, table);
  pending_ = run;
  return found;
}

// Returns nothing when a match came no earlier than one block before the first run, or when a lone
// tone is under 1.95 s.
std::optional<Heard> ToneFinder::report(const std::vector<Run>& runs, const ToneTable& table) {
  // The detector matched a set while these tones were heard: they are known.
  if (last_match_ >= runs.front().first - 1) return std::nullopt;
  if (runs.size() == 1 && runs.front().seconds() < kLongTone) return std::nullopt;
  Heard heard;
  heard.time = runs.front().start_time;
  for (const Run& run : runs) heard.tones.push_back({run.hz, run.seconds()});
  double best = 0;
  table.for_each_active([&](const ToneSet& set) {
    auto miss = near_miss(heard.tones, set);
    // The strict comparison lets the set that comes first in the table win a tie.
    if (miss && (heard.nearest.empty() || miss->score < best)) {
      best = miss->score;
      heard.nearest = set.description;
      heard.why = miss->why;
    }
  });
  // Built last, because heard_line reads nearest and why.
  heard.line = heard_line(heard);
  say(heard.line);
  return heard;
}

}  // namespace halvane
