// The tones.cfg key table.
#include "detection/tone_keys.h"

#include "base/log.h"
#include "detection/test_windows.h"
#include "settings/ini.h"

namespace halvane {
namespace {

using T = ToneSet;
using Form = ToneKey::Form;
using Sets = ToneKey::Sets;
using Check = ToneKey::Check;

// Both quiet-hours entries fall back to this one constant, so a section that sets neither ends up
// with the same start and end, which the help text of exclude_to defines as no quiet hours. If the
// two fallbacks ever differed, a section without these keys would gain quiet hours.
constexpr const char* kNoTime = "00:00";

// Each entry uses designated initializers, so its fields have to follow the order in which ToneKey
// declares them, and a field left out keeps its default there: text form, read by every set, "" as
// the fallback, no limits. The build in tone_set.cpp picks its parser from the type of `member`
// and not from `form`, so the two have to be kept in step by hand.
std::vector<ToneKey> build_table() {
  // Position matters beyond the editor's layout, because a `loaded` step sees only the values of
  // its own entry and those above it. The step of exclude_to resets both ends of the quiet hours,
  // so exclude_from has to stay above it; placed below, its value would be taken after the reset
  // and undo it. Two entries may share a service_order only when no set reads both: atone and
  // longtone both have 1, but one belongs to two-tone sets and the other to long-tone sets.
  return {
      {.key = "description",
       .member = &T::description,
       .fallback = nullptr,
       .label = "Name",
       .help = "The tone set's name in messages, file names and [d].",
       .check = Check::required,
       .service = "name",
       .service_order = 10,
       .loaded = [](ToneSet& r, const IniDocument&,
                    const std::string&) { r.description = clean_description(r.description); }},
      {.key = "atone",
       .member = &T::Atone,
       .form = Form::decimal,
       .sets = Sets::two_tone,
       .fallback = nullptr,
       .label = "A tone",
       .unit = "Hz",
       .help = "Frequency of the first tone.",
       .check = Check::number,
       .service = "atone",
       .service_order = 1},
      {.key = "btone",
       .member = &T::Btone,
       .form = Form::decimal,
       .sets = Sets::two_tone,
       .fallback = nullptr,
       .label = "B tone",
       .unit = "Hz",
       .help = "Frequency of the second tone.",
       .check = Check::number,
       .service = "btone",
       .service_order = 3},
      {.key = "longtone",
       .member = &T::longTone,
       .form = Form::decimal,
       .sets = Sets::long_tone,
       .fallback = nullptr,
       .label = "Long tone",
       .unit = "Hz",
       .help = "Frequency of the long tone.",
       .check = Check::number,
       .service = "longtone",
       .service_order = 1},
      {.key = "atonelength",
       .member = &T::AtoneLength,
       .form = Form::decimal,
       .sets = Sets::two_tone,
       .fallback = "0.6",
       .lowest = 0.2,
       .highest = 4,
       .label = "A tone length",
       .unit = "s",
       .help = "How long the A tone must be heard: 0.2 to 4 s, in steps of 0.2 s.",
       .check = Check::number,
       .service = "atonelength",
       .service_order = 2},
      {.key = "btonelength",
       .member = &T::BtoneLength,
       .form = Form::decimal,
       .sets = Sets::two_tone,
       .fallback = "0.6",
       .lowest = 0.2,
       .highest = 4,
       .label = "B tone length",
       .unit = "s",
       .help = "How long the B tone must be heard: 0.2 to 4 s, in steps of 0.2 s.",
       .check = Check::number,
       .service = "btonelength",
       .service_order = 4},
      {.key = "longtonelength",
       .member = &T::longToneLength,
       .form = Form::decimal,
       .sets = Sets::long_tone,
       .fallback = "6",
       .lowest = 0.2,
       .highest = 8,
       .label = "Long tone length",
       .unit = "s",
       .help = "How long the tone must be heard: 0.2 to 8 s.",
       .check = Check::number,
       .service = "longtonelength",
       .service_order = 2},
      {.key = "gaplength",
       .member = &T::gapLength,
       .form = Form::decimal,
       .sets = Sets::two_tone,
       .fallback = "0",
       .label = "Gap between tones",
       .unit = "s",
       .help = "Pause allowed between the A and the B tone.",
       .check = Check::number,
       .service = "gaplength",
       .service_order = 5},
      {.key = "tone_tolerance",
       .member = &T::toneTolerance,
       .form = Form::decimal,
       .fallback = "0.02",
       .lowest = 0.01,
       .highest = 0.1,
       .label = "Tolerance",
       .unit = "fraction",
       .help = "Allowed deviation: 0.02 accepts 980 to 1020 Hz for 1000 Hz; 0.01 to 0.1.",
       .check = Check::number,
       .service = "tone_tolerance",
       .service_order = 13},
      {.key = "record_seconds",
       .member = &T::recordSeconds,
       .form = Form::decimal,
       .fallback = "15",
       .lowest = 0,
       .highest = 120,
       .label = "Recording length",
       .unit = "s",
       .help = "Length of the recording, 0 to 120 s.",
       .check = Check::number,
       .service = "record_seconds",
       .service_order = 15},
      {.key = "record_delay",
       .member = &T::recordDelay,
       .form = Form::decimal,
       .fallback = "0",
       .label = "Recording delay",
       .unit = "s",
       .help = "Seconds skipped before the recording starts.",
       .check = Check::number,
       .service = "record_delay",
       .service_order = 18},
      {.key = "preroll_seconds",
       .member = &T::prerollSeconds,
       .form = Form::decimal,
       .fallback = "0",
       .lowest = 0,
       .highest = 30,
       .label = "Audio before the start",
       .unit = "s",
       .help = "Seconds of audio from before the recording's start put at its head (0 to 30), so "
               "words spoken over the end of the tones are kept.",
       .check = Check::number},
      {.key = "release_time",
       .member = &T::releaseTime,
       .form = Form::decimal,
       .fallback = "0",
       .lowest = 0,
       .highest = 15,
       .label = "Quiet before stop",
       .unit = "s",
       .help = "After the recording length, record on until the channel has been quiet this long "
               "(0 to 15 s).",
       .check = Check::number,
       .service = "release_time",
       .service_order = 14},
      {.key = "ignore_after",
       .member = &T::ignoreAfter,
       .form = Form::decimal,
       .fallback = "-1",
       .label = "Ignore repeats for",
       .unit = "s",
       .help = "Seconds the set stays deaf after its delivery begins; -1: ready again at once.",
       .check = Check::number,
       .service = "ignore_after",
       .service_order = 17},
      {.key = "mp3_emails",
       .member = &T::mp3Emails,
       .label = "MP3 e-mail to",
       .help = "Comma-separated addresses that get the MP3 recording."},
      {.key = "amr_emails",
       .member = &T::amrEmails,
       .label = "AMR e-mail to",
       .help = "Addresses that get the small AMR recording (phones, SMS/MMS gateways)."},
      {.key = "text_emails",
       .member = &T::textEmails,
       .label = "Text e-mail to",
       .help = "Addresses that get a text-only message."},
      {.key = "text_email_send",
       .member = &T::textEmailSend,
       .fallback = "before record",
       .label = "Text e-mail when",
       .help = "before record, after record or both."},
      {.key = "email_subject",
       .member = &T::emailSubject,
       .fallback = "[d] Page Received at [t]",
       .empty_is_fallback = true,
       .label = "E-mail subject",
       .help = "Subject template: [d] the name, [t] the time."},
      {.key = "email_body",
       .member = &T::emailBody,
       .label = "E-mail text",
       .help = "Body template.",
       .shown_default = "empty"},
      {.key = "alert_command",
       .member = &T::alertCommand,
       .label = "Command when heard",
       .help = "Shell command started as soon as the tones are heard.",
       .service = "alert_command",
       .service_order = 20},
      {.key = "post_email_command",
       .member = &T::postEmailCommand,
       .label = "Command after e-mail",
       .help = "Shell command started after the MP3 and AMR e-mails.",
       .service = "post_email_command",
       .service_order = 19},
      {.key = "playback_during_record",
       .member = &T::playbackDuringRecord,
       .form = Form::whole,
       .fallback = "0",
       .label = "Play while recording",
       .unit = "0/1",
       .help = "1: the received audio plays on the output device while recording.",
       .check = Check::flag,
       .service = "playback_during_record",
       .service_order = 16},
      {.key = "exclude_emails",
       .member = &T::excludeEmails,
       .label = "Quiet-hours exclusions",
       .help = "Addresses dropped from all lists during quiet hours."},
      {.key = "exclude_from",
       .member = &T::excludeFrom,
       .fallback = kNoTime,
       .empty_is_fallback = true,
       .label = "Quiet hours from",
       .unit = "HH:MM",
       .help = "Start of the quiet hours.",
       .check = Check::time},
      // The quiet hours go together: when either end cannot be had, neither counts.
      {.key = "exclude_to",
       .member = &T::excludeTo,
       .fallback = kNoTime,
       .empty_is_fallback = true,
       .label = "Quiet hours to",
       .unit = "HH:MM",
       .help = "End of the quiet hours; the same as the start: none.",
       .check = Check::time,
       .loaded =
           [](ToneSet& r, const IniDocument& doc, const std::string& section) {
             // Asks the document again, because the record no longer shows whether 00:00 was
             // written in the file or came from the fallback. With exclude_from = 22:00 and no
             // exclude_to, the record holds 22:00 and 00:00 at this point, which would mean two
             // quiet hours that nobody asked for. The test covers presence and readability, not
             // content: text that is not a time passes it.
             if (!readable_text(doc, section, "exclude_from") ||
                 !readable_text(doc, section, "exclude_to")) {
               // The end that could not be had already holds this value through its fallback; the
               // assignments matter for the other end, whose value was taken from the file.
               r.excludeFrom = kNoTime;
               r.excludeTo = kNoTime;
             }
           }},
      {.key = "notify_urls",
       .member = &T::notifyUrls,
       .label = "Notification URLs",
       .help = "Apprise URLs, comma-separated, that this tone set's pages go to besides the "
               "station's own notification URLs (Settings): for example ntfy://ntfy.sh/engine-7, "
               "tgram://bottoken/chatid. They hold tokens: keep this file private."},
      {.key = "test_windows",
       .member = &T::testWindows,
       .label = "Test windows",
       .help = "Scheduled tests, comma-separated, e.g. Wed 12:00-12:15 (local time): a page heard "
               "inside one goes only to the test list, marked TEST.",
       .loaded =
           [](ToneSet& r, const IniDocument&, const std::string& section) {
             // Only the list of rejected entries is used here. r.testWindows keeps the text as it
             // was taken, rejected entries included, so whoever uses the windows later has to
             // parse that text again. The step runs each time a set is built, so the lines come
             // back whenever a changed file is loaded.
             for (const std::string& bad : parse_test_windows(r.testWindows).bad) {
               say("[" + section + "] test_windows entry \"" + bad +
                   "\" is not a weekday and HH:MM-HH:MM - it is left out");
             }
           }},
      {.key = "test_emails",
       .member = &T::testEmails,
       .label = "Test e-mail to",
       .help = "Addresses that get the pages heard inside a test window; none: they are only "
               "logged."},
      // The responder service's ids: kept with the set, not edited.
      {.key = "vantry_tone_id", .member = &T::vantryToneId, .service = "_id", .service_order = 11},
      {.key = "vantry_subscriber_id",
       .member = &T::vantrySubscriberId,
       .service = "subscriberId",
       .service_order = 12},
  };
}

}  // namespace

// The table is built on the first call, and C++ guarantees that this happens once even when
// several threads call at the same time. It is const and handed out by reference, so references
// and pointers to its entries stay valid until the program's statics are destroyed.
const std::vector<ToneKey>& tone_keys() {
  static const std::vector<ToneKey> table = build_table();
  return table;
}

// Returns a pointer into the shared table, which the caller must not delete. The search is linear
// and does no case folding: "atone" finds its entry, "Atone" gives nullptr, so a caller with
// mixed-case input has to lower it first.
const ToneKey* find_tone_key(const std::string& key) {
  for (const ToneKey& entry : tone_keys()) {
    // The left side is a std::string, so this compares the characters and not the two addresses.
    if (key == entry.key) return &entry;
  }
  return nullptr;
}

bool read_by(const ToneKey& entry, bool long_tone) {
  // For an entry tied to one kind, both sides of the second comparison say "long-tone", so it
  // holds when entry and set agree. For btone and a long-tone set it is false == true, so the key
  // is skipped; for btone and a two-tone set it is false == false, so it is read. The test for
  // `every` has to stay: without it such an entry would count as two-tone and long-tone sets would
  // lose it.
  return entry.sets == Sets::every || (entry.sets == Sets::long_tone) == long_tone;
}

// The first rule that fits wins, and an explicit text beats all others. So email_body shows
// "empty" although its fallback is "", mp3_emails with the same fallback shows "none", description
// shows "required" and atonelength shows "0.6".
std::string shown_default(const ToneKey& entry) {
  if (entry.shown_default != nullptr) return entry.shown_default;
  if (entry.fallback == nullptr) return "required";
  // This reads the first character of the fallback, so the nullptr test has to come before it.
  if (*entry.fallback == '\0') return "none";
  return entry.fallback;
}

// Joins two cases that need the same treatment: get() finding no value, and get() throwing
// IniError. No console line is printed for either, so a caller that must tell them apart, as
// required_text in tone_set.cpp does, has to call get() itself.
std::optional<std::string> readable_text(const IniDocument& doc, const std::string& section,
                                         const std::string& key) {
  try {
    return doc.get(section, key);
  } catch (const IniError&) {
    // Only IniError becomes nullopt; an exception of another type still reaches the caller.
    return std::nullopt;
  }
}

}  // namespace halvane
