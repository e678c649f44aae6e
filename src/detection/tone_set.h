// Tone sets: the records built from the sections of tones.cfg.
//
// A section whose name contains "long" (any case) is a long-tone set, any other an A/B set.
// Each key takes its default when missing or unparsable, and is clamped to its limits; the
// description and the tone frequencies are required. The keys, their defaults and limits are
// the table of tone_keys.h. The description is cleaned (each of
// . ! , ; : $ % ^ & * | ( ) ? / \ < > becomes "_", tabs and line ends become blanks) and
// identifies the set.
// toneArray holds the expected detector history, one entry per 0.2 s of tone, with 0.001 at
// the gap positions.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane {

class IniDocument;

class ToneSetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ToneSet {
  std::string description;
  std::string toneType;  // "longTone" or "abTone"
  double longTone = 0, longToneLength = 0;
  double Atone = 0, Btone = 0;
  double AtoneLength = 0, gapLength = 0, BtoneLength = 0;
  std::string excludeFrom = "00:00", excludeTo = "00:00";
  double ignoreAfter = -1;
  std::string alertCommand, postEmailCommand;
  long long playbackDuringRecord = 0;
  double recordDelay = 0;
  double prerollSeconds = 0;  // audio from before the record start at the head (0 - 30)
  std::string emailBody;
  std::string emailSubject = "[d] Page Received at [t]";
  double recordSeconds = 15;
  double toneTolerance = 0.02;
  double releaseTime = 0;
  std::string vantryToneId, vantrySubscriberId;
  std::string mp3Emails, amrEmails, textEmails;
  std::string textEmailSend = "before record";
  std::string excludeEmails;
  // Apprise URLs for this set's pages (comma-separated), beside config.cfg's notify_urls. They
  // may hold tokens: never logged.
  std::string notifyUrls;
  // Scheduled tests: a page heard inside one of these windows (test_windows.h) goes only to
  // testEmails, marked TEST.
  std::string testWindows, testEmails;
  std::vector<double> toneArray;
  bool Active = true;
  // From a remote tone file or the responder service: alertCommand and postEmailCommand run
  // only with allow_remote_commands = 1. Set by the loader, not read from the section.
  bool fromRemote = false;
  // A test page started from the pages (not heard on the channel): delivered as usual, with
  // its subjects marked TEST. Set by the caller, never read from a section.
  bool test = false;
};

// The detector's history length; a toneArray longer than this can never match.
constexpr std::size_t kHistoryLength = 40;

// The lowest tone frequency a set may have. The match test divides each history value by the
// expected one and lets a position pass when the ratio is huge (that is how the 0.001 gap
// positions take any block), so a tone of 0 Hz, a negative one or one this close to 0 would
// pass every block, quiet ones included. From 1 Hz up a quiet block (-99999) fails.
constexpr double kLowestTone = 1.0;

// The first tone of the record below kLowestTone or not a number; nullopt when there is none.
std::optional<double> tone_below_lowest(const ToneSet& record);

std::string clean_description(const std::string& description);

// Whole number nearest to seconds / 0.2, halves to even; negative counts give 0. Counts are
// capped at 100000 (far beyond any detectable set). Throws ToneSetError for NaN.
int tone_count(double seconds);

std::vector<double> build_tone_array(const ToneSet& record);

// Builds the record of one section. Throws ToneSetError (naming the section and key) when the
// description or a required tone is missing or not a number.
ToneSet build_tone_set(const IniDocument& doc, const std::string& section);

}  // namespace halvane
