#include "alerts/sequence.h"

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "alerts/audio_files.h"
#include "alerts/convert.h"
#include "alerts/page_journal.h"
#include "alerts/recording.h"
#include "alerts/templates.h"
#include "alerts/test_pages.h"
#include "audio/audio.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/health.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "base/workers.h"
#include "delivery/journal.h"
#include "delivery/mail.h"
#include "delivery/outbox.h"
#include "detection/test_windows.h"
#include "detection/tone_table.h"
#include "settings/settings.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// A failure outside the inner guards: the sequence leaves through its failure path.
class SequenceFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string with_extension(const std::string& wav_path, const std::string& ext) {
  return wav_path.substr(0, wav_path.size() - 4) + ext;
}

// Copies a recording for a stacked page, keeping the file's modification time and replacing a file
// of that name; the copy is written under a temporary name and renamed, so a reader never sees a
// half-written file.
void copy_keeping_times(const std::string& from, const std::string& to) {
  std::error_code error;
  const auto written = fs::last_write_time(from, error);
  if (error) throw fs::filesystem_error("cannot read recording", from, error);
  const std::string tmp = to + ".part";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  fs::last_write_time(tmp, written, error);
  fs::rename(tmp, to);
}

// Whether a command of the record may run. A command of a tone set from a remote tone file or
// the responder service runs only with allow_remote_commands = 1; otherwise a line names the
// command (its key, not its text, which may hold credentials) and the reason.
bool command_allowed(const ToneSet& record, const char* key) {
  if (!record.fromRemote || current_settings()->allow_remote_commands == 1) return true;
  say(std::string(key) + " of tone set " + record.description +
      " not run: it came from a remote tone source and allow_remote_commands is not 1 in "
      "config.cfg");
  return false;
}

// The recording to attach, or "" when its conversion failed (`made` false) or it does not
// exist; then the body says so and a line is printed.
std::string attachment_or_note(const std::string& path, bool made, std::string& body) {
  std::error_code ec;
  if (made && fs::exists(path, ec)) return path;
  say(Severity::warning, "recording " + path + (made ? " does not exist" : " could not be made") +
                             " - sending the e-mail without it");
  body += "\n\nThe recording of this page could not be made.";
  return "";
}

// The tone frequencies of a set as the notifications show them: "A/B" or the long tone, Hz.
std::string frequencies_of(const ToneSet& record) {
  if (record.toneType == "longTone") return format_decimal(record.longTone);
  return format_decimal(record.Atone) + "/" + format_decimal(record.Btone);
}

// Pages being recorded, converted or delivered, for the orderly exit to wait for.
class PagesInFlight {
 public:
  void enter() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
  }
  void leave() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      --count_;
    }
    done_.notify_all();
  }
  bool wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_ = 0;
};

PagesInFlight& pages_in_flight() {
  static auto* pages = new PagesInFlight;  // detached threads may use it at exit
  return *pages;
}

// Held by a page's sequence and by each of its detached deliveries.
class InFlight {
 public:
  InFlight() { pages_in_flight().enter(); }
  InFlight(const InFlight&) : InFlight() {}
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { pages_in_flight().leave(); }
};

// The threads a page starts beside its sequence (pre-alert, text e-mails, service alert,
// upload): each holds its own copies and counts as the page being in flight.
WorkerSet& page_workers() {
  static auto* workers = new WorkerSet("page work");  // its workers may still run at exit
  return *workers;
}

// Tone sets waiting out their ignore time before they are detected again.
Scheduler& reactivations() {
  static auto* scheduler = new Scheduler("reactivations");
  return *scheduler;
}

template <class F>
void beside_page(std::string name, F&& work) {
  page_workers().start(std::move(name), [work = std::forward<F>(work),
                                         in_flight = InFlight()]() mutable { work(); });
}

// Lists emptied by quiet hours are journaled as suppressed deliveries.
void journal_suppressed(const PageJournal& journal, const std::vector<std::string>& before,
                        const std::vector<std::string>& after,
                        const std::vector<std::string>& kinds) {
  for (std::size_t i = 0; i < kinds.size() && i < before.size() && i < after.size(); ++i) {
    if (!before[i].empty() && after[i].empty()) journal.suppressed(kinds[i], before[i]);
  }
}

class Sequence {
 public:
  Sequence(const AlertServices& services, ToneSet record)
      : s_(services), record_(std::move(record)) {}
  void run();

 private:
  void prepare();
  void start_prealert();
  void alert_command_and_status();
  void text_email_before();
  void own_group();
  void convert();
  void amr_ready();
  void deliver(const AlertEntry& entry);
  void finish();
  void failure_path(const std::exception& e);
  // The record as this page delivers it: a one-click test marked TEST, a page inside its test
  // window as a scheduled test.
  ToneSet as_delivered(ToneSet record, const AlertEntry& entry) const;

  void page_event(PageStage stage, const ToneSet& record, double time, const std::string& body,
                  const std::string& mp3, nlohmann::json results = nlohmann::json::object());

  bool converting() const { return s_.mp3_encoder != Mp3Encoder::kNone; }
  bool redundant_member() const { return s_.hooks.redundant_member && s_.hooks.redundant_member(); }
  long long redundant_delay() const {
    return s_.hooks.redundant_delay ? s_.hooks.redundant_delay() : 0;
  }

  const AlertServices& s_;
  ToneSet record_;
  std::string description_;
  double alert_time_ = 0;
  std::string wav_path_, mp3_path_, amr_path_;
  std::string subject_, body_;
  PrealertId prealert_id_;
  AlertEntry own_;
  AlertGroup group_copy_;
  AlertGroup notify_;
  bool delivered_ = false;
  bool window_test_ = false;  // heard inside its tone set's test window
  bool all_sent_ = true;      // every audio e-mail of the delivery went out
  double recording_end_ = 0;  // monotonic
  std::vector<AlertEntry> reactivated_;
  PageJournal journal_;
  bool cut_short_ = false;
  bool mp3_made_ = false;
  bool amr_made_ = false;
  bool amr_settled_ = false;   // the AMR conversion has ended and its copies are made
  std::future<bool> amr_job_;  // joined by amr_ready() or, on the failure path, its destructor
};

// A failing notification hook never costs the page anything.
void Sequence::page_event(PageStage stage, const ToneSet& record, double time,
                          const std::string& body, const std::string& mp3, nlohmann::json results) {
  if (!s_.hooks.page_event) return;
  try {
    PageEvent event;
    event.stage = stage;
    event.id = std::llround(time * 1000);
    event.journal_page = journal_.page_id();
    event.time = time;
    event.description = record.description;
    event.frequencies = frequencies_of(record);
    event.body = body;
    event.mp3_path = mp3;
    event.results = std::move(results);
    event.backup = redundant_delay() != 0;
    s_.hooks.page_event(event);
  } catch (const std::exception& e) {
    print_trace("page notification", e);
  }
}

void Sequence::run() {
  prepare();
  alert_command_and_status();
  text_email_before();

  own_ = AlertEntry{description_, alert_time_, prealert_id_};
  if (!s_.registry->join_or_create(own_, group_copy_)) {
    // Joined another group, whose sequence records and delivers for this page.
    journal_.recording({wav_path_}, false, "joined a group");
    journal_.stage("done");
    return;
  }

  try {
    own_group();
  } catch (const std::exception& e) {
    failure_path(e);
  }
}

ToneSet Sequence::as_delivered(ToneSet record, const AlertEntry& entry) const {
  if (entry.description == description_ && record_.test) {
    record.test = true;
    record.emailSubject = test_subject(record.emailSubject);
    return record;
  }
  if (in_test_window(record.testWindows, entry.time)) return as_window_test(std::move(record));
  return record;
}

void Sequence::prepare() {
  alert_time_ = s_.clock->now();
  description_ = record_.description;
  try {
    if (record_.test) {
      say("test page of " + description_ + " - delivered to every list, subjects marked TEST");
    } else if (in_test_window(record_.testWindows, alert_time_)) {
      window_test_ = true;
      say(description_ + " heard inside its test window - delivered only to test_emails (" +
          (record_.testEmails.empty() ? std::string("nobody") : record_.testEmails) +
          "), marked TEST");
    }
    record_ = as_delivered(std::move(record_), AlertEntry{description_, alert_time_, {}});
  } catch (const std::exception& e) {
    print_trace("test page", e);
  }
  try {
    subject_ = fill_subject(record_.emailSubject, description_, display_time(alert_time_));
    wav_path_ = recording_path(description_, alert_time_, ".wav");
    mp3_path_ = with_extension(wav_path_, ".mp3");
    amr_path_ = with_extension(wav_path_, ".amr");
    body_ = fill_body(record_.emailBody,
                      TemplateValues{description_, bare_name(mp3_path_), bare_name(amr_path_),
                                     bare_name(wav_path_), display_time(alert_time_)});
    journal_ = PageJournal(s_.journal, s_.outbox, s_.clock);
    JournalPage page;
    page.heard_unix = static_cast<int64_t>(alert_time_);
    page.tone_set = record_.description;
    page.description = description_;
    page.frequencies = record_.toneType == "longTone"
                           ? format_decimal(record_.longTone)
                           : format_decimal(record_.Atone) + ", " + format_decimal(record_.Btone);
    page.files = {wav_path_};
    journal_.open(page);
    s_.registry->deactivate(description_);
    auto settings = current_settings();
    if (!settings->vantry_api_key.empty() && !record_.vantryToneId.empty() && s_.hooks.prealert) {
      start_prealert();
    }
  } catch (const std::exception& e) {
    print_trace("preparing the alert", e);
  }
  page_event(PageStage::Detected, record_, alert_time_, body_, "");
}

// The pre-alert runs beside the rest of the page: a slow or silent service must not hold the
// recording, the command or the e-mails. Its id settles the entry's handle when it comes; a
// throw, or no thread to run it on, settles it with none.
void Sequence::start_prealert() {
  prealert_id_ = PrealertId::pending();
  try {
    beside_page("pre-alert for " + record_.description,
                [hook = s_.hooks.prealert, id = prealert_id_, record = record_, body = body_,
                 time = alert_time_, journal = journal_] {
                  std::optional<std::string> result;
                  try {
                    result = hook(record, body, time);
                  } catch (const std::exception& e) {
                    print_trace("pre-alert", e);
                  } catch (...) {
                    print_current_trace("pre-alert");
                  }
                  journal.outcome("prealert", "", result.has_value());
                  id.settle(std::move(result));
                });
  } catch (const std::exception& e) {
    print_trace("pre-alert", e);
    prealert_id_.settle(std::nullopt);
  }
}

void Sequence::alert_command_and_status() {
  try {
    if (!record_.alertCommand.empty() && command_allowed(record_, "alert_command")) {
      try {
        start_command(*s_.launcher,
                      fill_command(record_.alertCommand,
                                   TemplateValues{description_, mp3_path_, amr_path_, wav_path_,
                                                  display_time(alert_time_)}));
        journal_.outcome("command", "alert_command", true);
      } catch (const std::exception& e) {
        journal_.outcome("command", "alert_command", false, e.what());
        throw;
      }
    }
    if (s_.status_line) {
      s_.status_line(description_ + " page received at " + display_time(s_.clock->now()) + "\n");
    }
  } catch (const std::exception& e) {
    print_trace("alert command", e);
  }
}

void Sequence::text_email_before() {
  const long long delay = redundant_delay();
  if (record_.textEmails.empty() || delay != 0 ||
      (record_.textEmailSend != "before record" && record_.textEmailSend != "both")) {
    return;
  }
  try {
    std::vector<std::string> lists{record_.textEmails};
    try {
      lists[0] = trailing_comma(lists[0]);
    } catch (const std::exception& e) {
      print_trace("text e-mail list", e);
    }
    say("HEHA");
    say(record_.excludeFrom);
    try {
      std::vector<std::string> filtered = lists;
      apply_quiet_hours(filtered, record_.excludeFrom, record_.excludeTo, record_.excludeEmails,
                        s_.clock->now());
      journal_suppressed(journal_, lists, filtered, {"text_email"});
      lists = filtered;
    } catch (const std::exception& e) {
      print_trace("quiet hours", e);
    }
    say(record_.textEmails);
    say(lists[0]);
    say(std::to_string(delay));
    say(record_.textEmailSend);
    if (!lists[0].empty()) {
      Mailer* mailer = s_.mailer;
      beside_page("text e-mail for " + record_.description,
                  [mailer, to = lists[0], subject = subject_, body = body_, journal = journal_] {
                    journal.mail(*mailer, "text_email", to, subject, body, "");
                  });
    }
  } catch (const std::exception& e) {
    print_trace("text e-mail before recording", e);
  }
}

void Sequence::own_group() {
  // Phase 5: the recording stream.
  AlertRecording recording(*s_.registry, *s_.tones, *s_.clock, record_, alert_time_, wav_path_,
                           own_, group_copy_);
  if (s_.recording_stream) {
    recording.open(s_.recording_stream());
  } else {
    auto audio = s_.audio ? s_.audio() : nullptr;
    if (!audio) throw SequenceFailure("no audio system to record from");
    recording.open(*audio, s_.input_device(), s_.output_device());
  }

  // Phase 6: record.
  recording.record_delay();
  try {
    recording.capture();
  } catch (const std::exception& e) {
    print_trace("recording", e);
  }
  recording_end_ = s_.clock->monotonic();
  group_copy_ = recording.group_copy();
  cut_short_ = recording.cut_short();
  if (cut_short_) say("recording of " + description_ + " cut short by the stop");
  journal_.recording({wav_path_, mp3_path_, amr_path_}, cut_short_, to_text(group_copy_));
  journal_.stage("converting");
  // The group takes no more joins from here on, whatever ended the recording.
  s_.registry->close_group(own_, group_copy_);

  // Phase 7: convert.
  if (converting()) convert();
  journal_.stage("delivering");

  // Phase 8: backup wait and duplicate check.
  notify_ = group_copy_;
  delivered_ = false;
  const long long delay = redundant_delay();
  if (redundant_member() && delay != 0) {
    try {
      // The check waits the delay itself, so that its lines tell what it waits for.
      if (s_.hooks.backup_check) {
        s_.hooks.backup_check(group_copy_, notify_, alert_time_);
      } else {
        wait_sec(static_cast<double>(delay));
      }
    } catch (const std::exception& e) {
      print_trace("backup duplicate check", e);
      say(Severity::warning,
          "Could not access redundant file, program will attempt to send emails just to be safe!");
    }
  }

  // Phase 9: copies for stacked entries. A file that is missing is said and skipped: the
  // entry's e-mail then goes without it rather than the whole group being dropped. Without a
  // converter the WAV is what the MP3 list gets, so each stacked page gets a copy of the WAV.
  // The AMR copies are made when the AMR conversion has ended (amr_ready).
  if (group_copy_.size() > 1) {
    say("going to try to copy files now");
    for (std::size_t i = 1; i < group_copy_.size(); ++i) {
      const AlertEntry& entry = group_copy_[i];
      if (converting()) {
        try {
          copy_keeping_times(mp3_path_, recording_path(entry.description, entry.time, ".mp3"));
        } catch (const std::exception&) {
          say(Severity::warning, "could not copy MP3 - not found");
        }
      } else {
        try {
          copy_keeping_times(wav_path_, recording_path(entry.description, entry.time, ".wav"));
        } catch (const std::exception&) {
          say(Severity::warning, "could not copy WAV - not found");
        }
      }
    }
  }

  // Phase 10: delivery.
  for (const AlertEntry& entry : notify_) deliver(entry);
  if (delivered_) {
    health_counters().delivery(s_.clock->monotonic() - recording_end_, all_sent_);
  }

  finish();
}

// The MP3 first, then the AMR on a thread of its own: the MP3 e-mails go out while the AMR is
// made. Without a thread to run it on, the AMR is made here.
void Sequence::convert() {
  const ConversionPaths paths{wav_path_, mp3_path_, amr_path_};
  mp3_made_ = convert_to_mp3(s_.mp3_encoder, *s_.launcher, paths, current_settings()->mp3_bitrate,
                             description_, *s_.clock);
  std::function<bool(const ConversionPaths&, const std::string&)> amr = s_.amr_converter;
  if (!amr) {
    amr = [clock = s_.clock](const ConversionPaths& p, const std::string& description) {
      return convert_to_amr(p, description, *clock);
    };
  }
  try {
    amr_job_ = std::async(std::launch::async, amr, paths, description_);
  } catch (const std::exception& e) {
    print_trace("starting the AMR conversion", e);
    amr_made_ = amr(paths, description_);
  }
}

// Waits for the AMR conversion to end, then copies the AMR file for the stacked entries. Only
// the first call waits and copies.
void Sequence::amr_ready() {
  if (amr_settled_) return;
  amr_settled_ = true;
  if (amr_job_.valid()) {
    try {
      amr_made_ = amr_job_.get();
    } catch (const std::exception& e) {
      print_trace("AMR conversion", e);
    }
  }
  if (!converting()) return;
  for (std::size_t i = 1; i < group_copy_.size(); ++i) {
    const AlertEntry& entry = group_copy_[i];
    try {
      copy_keeping_times(amr_path_, recording_path(entry.description, entry.time, ".amr"));
    } catch (const std::exception&) {
      say(Severity::warning, "could not copy AMR - not found");
    }
  }
}

void Sequence::deliver(const AlertEntry& entry) {
  // 1. The entry's current record (the sequence's own copy when a reload dropped it).
  std::optional<ToneSet> found = s_.tones->get(entry.description);
  if (!found && entry.description == description_) found = record_;
  if (!found) throw SequenceFailure("no tone set named " + entry.description);
  const ToneSet entry_record = as_delivered(*found, entry);
  std::vector<std::string> lists{entry_record.mp3Emails, entry_record.amrEmails,
                                 entry_record.textEmails};

  // 2.-3. Trailing commas and quiet hours.
  try {
    for (auto& list : lists) list = trailing_comma(list);
  } catch (const std::exception& e) {
    print_trace("e-mail lists", e);
  }
  try {
    std::vector<std::string> filtered = lists;
    apply_quiet_hours(filtered, entry_record.excludeFrom, entry_record.excludeTo,
                      entry_record.excludeEmails, s_.clock->now());
    journal_suppressed(journal_, lists, filtered, {"mp3_email", "amr_email", "text_email"});
    lists = filtered;
  } catch (const std::exception& e) {
    print_trace("quiet hours", e);
  }
  const std::string& mp3_list = lists[0];
  const std::string& amr_list = lists[1];
  const std::string& text_list = lists[2];

  // 4. Paths, body and subject.
  const std::string entry_mp3 = recording_path(entry.description, entry.time, ".mp3");
  const std::string entry_amr = recording_path(entry.description, entry.time, ".amr");
  const std::string entry_wav = recording_path(entry.description, entry.time, ".wav");
  std::string entry_body =
      fill_body(entry_record.emailBody,
                TemplateValues{entry.description, bare_name(entry_mp3), bare_name(entry_amr),
                               bare_name(entry_wav), display_time(entry.time)});
  const std::string entry_subject =
      fill_subject(entry_record.emailSubject, entry.description, display_time(entry.time));
  if (cut_short_) entry_body += kCutShortNote;

  // 5. Service audio alert.
  try {
    if (!current_settings()->vantry_api_key.empty() && !entry_record.vantryToneId.empty() &&
        s_.hooks.audio_alert) {
      auto hook = s_.hooks.audio_alert;
      beside_page("service audio alert for " + entry_record.description,
                  [hook, entry_record, entry_body, time = alert_time_, entry_mp3,
                   id = entry.prealert_id, limit = s_.hooks.prealert_wait, journal = journal_] {
                    try {
                      const std::optional<std::string> known = id.wait(limit);
                      if (!id.settled()) {
                        say("no pre-alert answer for " + entry_record.description + " within " +
                            format_decimal(limit) +
                            " seconds - sending the audio alert without its id");
                      }
                      hook(entry_record, entry_body, time, entry_mp3, known);
                      journal.outcome("audio_alert", "", true);
                    } catch (const std::exception& e) {
                      print_trace("service audio alert", e);
                      journal.outcome("audio_alert", "", false, e.what());
                    }
                  });
    }
  } catch (const std::exception& e) {
    print_trace("service audio alert", e);
  }

  // 6.-7. Entry line and reactivation.
  say("entry");
  say(to_text(entry));
  {
    AlertRegistry* registry = s_.registry;
    Delay delay = entry_record.ignoreAfter != -1 ? Delay(entry_record.ignoreAfter) : Delay(0);
    reactivate_after(*registry, delay, entry.description);
    reactivated_.push_back(entry);
  }

  // 8. Delivery begins.
  delivered_ = true;
  const long long delay = redundant_delay();
  if (redundant_member() && delay == 0) {
    say("I am primary, did not check remote file, attempting to send emails at " +
        display_time(s_.clock->now()));
  } else if (redundant_member()) {
    say("sending from backup with delay = " + std::to_string(delay) + " at " +
        display_time(s_.clock->now()));
    entry_body += "\nSent from " + (s_.hooks.redundant_alias ? s_.hooks.redundant_alias() : "") +
                  " Halvane with delay = " + std::to_string(delay);
  }
  bool mp3_sent = false, amr_sent = false;
  page_event(PageStage::Recorded, entry_record, entry.time, entry_body, entry_mp3);

  // 9. MP3 e-mail (the WAV without a converter). A recording that could not be made (disk
  // full, ./audio unwritable) does not cost the recipients the page: they get the e-mail
  // without it, saying so.
  try {
    if (mp3_list.empty()) {
      mp3_sent = true;
    } else if (converting()) {
      std::string body = entry_body;
      const std::string attach = attachment_or_note(entry_mp3, mp3_made_, body);
      mp3_sent =
          journal_.mail(*s_.mailer, "mp3_email", mp3_list, entry_subject, body, attach).sent();
    } else {
      say("ffmpeg not found, sending as WAV file instead of mp3");
      std::string body = entry_body;
      const std::string attach = attachment_or_note(entry_wav, true, body);
      journal_.mail(*s_.mailer, "mp3_email", mp3_list, entry_subject, body, attach);
      mp3_sent = false;
    }
  } catch (const std::exception& e) {
    print_trace("MP3 e-mail", e);
  }

  if (!mp3_sent) all_sent_ = false;

  // 10. AMR e-mail, once the AMR conversion has ended (the command below may use the file too).
  amr_ready();
  try {
    if (amr_list.empty()) {
      amr_sent = true;
    } else if (converting()) {
      std::string body = entry_body;
      const std::string attach = attachment_or_note(entry_amr, amr_made_, body);
      amr_sent =
          journal_.mail(*s_.mailer, "amr_email", amr_list, entry_subject, body, attach).sent();
    } else {
      say("ffmpeg not found, AMR email not sent!");
      amr_sent = false;
    }
  } catch (const std::exception& e) {
    print_trace("AMR e-mail", e);
  }

  if (!amr_sent) all_sent_ = false;

  // 11. Post-e-mail command, with the owning sequence's alert time.
  try {
    if (!entry_record.postEmailCommand.empty() &&
        command_allowed(entry_record, "post_email_command")) {
      try {
        start_command(*s_.launcher,
                      fill_command(entry_record.postEmailCommand,
                                   TemplateValues{entry.description, entry_mp3, entry_amr,
                                                  entry_wav, display_time(alert_time_)}));
        journal_.outcome("command", "post_email_command", true);
      } catch (const std::exception& e) {
        journal_.outcome("command", "post_email_command", false, e.what());
        throw;
      }
    }
  } catch (const std::exception& e) {
    print_trace("post-e-mail command", e);
  }

  // 12. Text e-mail after recording.
  try {
    if (!text_list.empty() && (delay != 0 || entry_record.textEmailSend == "after record" ||
                               entry_record.textEmailSend == "both")) {
      Mailer* mailer = s_.mailer;
      beside_page(
          "text e-mail after recording for " + entry_record.description,
          [mailer, to = text_list, subject = entry_subject, body = entry_body, journal = journal_] {
            journal.mail(*mailer, "text_email", to, subject, body, "");
          });
    }
  } catch (const std::exception& e) {
    print_trace("text e-mail after recording", e);
  }

  auto result = [](const std::string& list, bool sent) {
    return list.empty() ? "none" : sent ? "sent" : "failed";
  };
  page_event(
      PageStage::Delivered, entry_record, entry.time, entry_body, entry_mp3,
      {{"mp3_email", result(mp3_list, mp3_sent)}, {"amr_email", result(amr_list, amr_sent)}});

  // 13. Tracking line.
  if (redundant_member() && mp3_sent && amr_sent && s_.hooks.tracking_line) {
    try {
      s_.hooks.tracking_line(entry, alert_time_);
    } catch (const std::exception& e) {
      print_trace("tracking line", e);
    }
  }
}

void Sequence::finish() {
  amr_ready();  // the AMR conversion reads the WAV, and stacked pages get their AMR copies
  auto settings = current_settings();
  try {
    if (settings->keep_wav == 0) {
      if (fs::exists(wav_path_)) fs::remove(wav_path_);
      // Copies made for stacked pages when there was no converter.
      for (std::size_t i = 1; i < group_copy_.size(); ++i) {
        const AlertEntry& entry = group_copy_[i];
        fs::remove(recording_path(entry.description, entry.time, ".wav"));
      }
    }
  } catch (const std::exception& e) {
    print_trace("deleting the WAV file", e);
  }

  if (!settings->upload_ftp_server.empty() && !settings->upload_ftp_username.empty() &&
      !settings->upload_ftp_password.empty() && delivered_ && !window_test_) {
    say("FTP UPLOAD STARTS HERE");
    std::vector<std::string> files;
    for (const AlertEntry& entry : group_copy_) {
      files.push_back(recording_path(entry.description, entry.time, ".mp3"));
    }
    if (s_.hooks.upload) {
      auto upload = s_.hooks.upload;
      beside_page("upload for " + record_.description, [upload, files, journal = journal_] {
        try {
          upload(files);
          health_counters().upload();
          journal.outcome("upload", "", true);
        } catch (const std::exception& e) {
          print_trace("upload", e);
          journal.outcome("upload", "", false, e.what());
        }
      });
    }
  }

  s_.registry->leave(group_copy_);
  journal_.stage("done");
}

void Sequence::failure_path(const std::exception& e) {
  print_trace("alert sequence", e);
  journal_.stage("done");
  // Pages can join while the copy is not being refreshed (the record delay makes no group
  // check): take the group as it stands, closed to joins, so that leaving finds and removes it
  // instead of leaving it registered until the stale sweep.
  s_.registry->close_group(own_, group_copy_);
  AlertGroup group = s_.registry->leave_after_failure(group_copy_);
  // Pages this sequence did not get to deliver would otherwise stay inactive for ever: the
  // stale sweep no longer sees them once the group is gone.
  for (const AlertEntry& entry : group) {
    bool done = false;
    for (const AlertEntry& r : reactivated_) done = done || r == entry;
    if (!done) s_.registry->reset_tones(Delay(0), entry.description);
  }
}

}  // namespace

void alert(const AlertServices& services, ToneSet record) {
  const InFlight in_flight;
  health_counters().page_detected(record.description);
  Sequence(services, std::move(record)).run();
}

void start_page(AlertServices services, ToneSet record) {
  std::string name = "page " + record.description;
  page_workers().start(std::move(name),
                       [services = std::move(services), record = std::move(record)]() mutable {
                         alert(services, std::move(record));
                       });
}

void reactivate_after(AlertRegistry& registry, Delay delay, const std::string& description) {
  if (delay.seconds <= 0) {
    registry.reactivate(delay, description);
    return;
  }
  AlertRegistry* target = &registry;
  reactivations().after(delay.seconds, "re-enabling " + description,
                        [target, delay, description] { target->reactivate(delay, description); });
}

bool wait_for_pages_in_flight(double seconds) { return pages_in_flight().wait(seconds); }

std::vector<std::string> end_page_work(double seconds) {
  reactivations().clear();
  return page_workers().join(seconds);
}

namespace {

// One page the last run left unfinished: its recording made whole and converted, its e-mails
// queued for the outbox with the note that the recording was cut short.
void complete_page(const AlertServices& services, const JournalPage& page) {
  PageJournal journal(services.journal, services.outbox, services.clock);
  journal.adopt(page.id);
  const std::string wav = page.files.empty() ? std::string() : page.files.front();
  say("completing the page of " + page.description + " heard at " +
      display_time(static_cast<double>(page.heard_unix)) + ", left unfinished by the last run");
  std::error_code ec;
  const std::string growing = growing_wav_path(wav);
  if (!wav.empty() && !fs::exists(wav, ec) && fs::exists(growing, ec)) {
    repair_growing_wav(growing);
    fs::rename(growing, wav);
  }
  const std::string mp3 = with_extension(wav, ".mp3");
  const std::string amr = with_extension(wav, ".amr");
  const bool converting = services.mp3_encoder != Mp3Encoder::kNone;
  bool mp3_made = false;
  bool amr_made = false;
  if (converting && fs::exists(wav, ec)) {
    const ConversionPaths paths{wav, mp3, amr};
    mp3_made = convert_to_mp3(services.mp3_encoder, *services.launcher, paths,
                              current_settings()->mp3_bitrate, page.description, *services.clock);
    amr_made = convert_to_amr(paths, page.description, *services.clock);
  }
  journal.recording({wav, mp3, amr}, true, page.alert_group);
  journal.stage("delivering");

  const std::optional<ToneSet> found = services.tones->get(page.description);
  if (!found) {
    say(Severity::error,
        "no tone set named " + page.description + " any more - its page is not delivered");
  } else {
    const ToneSet& record = *found;
    const double time = static_cast<double>(page.heard_unix);
    std::vector<std::string> lists{trailing_comma(record.mp3Emails),
                                   trailing_comma(record.amrEmails),
                                   trailing_comma(record.textEmails)};
    std::vector<std::string> filtered = lists;
    apply_quiet_hours(filtered, record.excludeFrom, record.excludeTo, record.excludeEmails,
                      services.clock->now());
    journal_suppressed(journal, lists, filtered, {"mp3_email", "amr_email", "text_email"});
    const std::string subject =
        fill_subject(record.emailSubject, page.description, display_time(time));
    const std::string body =
        fill_body(record.emailBody, TemplateValues{page.description, bare_name(mp3), bare_name(amr),
                                                   bare_name(wav), display_time(time)}) +
        kCutShortNote;
    const auto queue = [&](const char* kind, const std::string& to, const std::string& file,
                           bool made) {
      if (to.empty()) return;
      std::string text = body;
      const std::string attach = attachment_or_note(file, made, text);
      journal.queue_mail(kind, to, subject, text, attach);
    };
    if (converting) {
      queue("mp3_email", filtered[0], mp3, mp3_made);
      queue("amr_email", filtered[1], amr, amr_made);
    } else {
      queue("mp3_email", filtered[0], wav, true);
    }
    if (record.textEmailSend == "after record" || record.textEmailSend == "both") {
      if (!filtered[2].empty()) journal.queue_mail("text_email", filtered[2], subject, body, "");
    }
  }
  if (converting && current_settings()->keep_wav == 0) fs::remove(wav, ec);
  journal.stage("done");
}

}  // namespace

void complete_unfinished_pages(const AlertServices& services) {
  if (!services.journal) return;
  std::vector<JournalPage> pages;
  try {
    pages = services.journal->unfinished_pages();
  } catch (const std::exception& e) {
    print_trace("page journal", e);
    return;
  }
  for (const JournalPage& page : pages) {
    try {
      complete_page(services, page);
    } catch (const std::exception& e) {
      print_trace("completing an unfinished page", e);
      PageJournal journal(services.journal, services.outbox, services.clock);
      journal.adopt(page.id);
      journal.stage("done");
    }
  }
}

}  // namespace halvane
