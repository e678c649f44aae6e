// The alert sequence: everything that happens for one detected page, on a thread of its own.
//
// It marks the tone set inactive, starts the pre-alert at the responder service on a thread of
// its own (nothing of the page waits for it), runs the alert command and the status line, sends
// the "before record" text e-mail, then joins the group of a page heard within 20 s (and ends) or
// owns a new group: records, converts to MP3 (and to AMR on a thread of its own, which only the
// AMR steps wait for), copies the recording for stacked pages, and delivers for each page of its
// group (audio e-mails, post-e-mail command, "after record" text e-mail, reactivation). A
// conversion that failed sends its e-mails without the file, saying the recording could not be
// made. It ends by deleting the WAV (unless kept) and leaving the
// registry. Each phase guards its own work; a failure outside the inner guards takes the
// failure path, which leaves the registry and reactivates the pages it did not deliver.
//
// With a journal the page and each of its deliveries are written to it as they happen, and the
// e-mails whose first attempts fail go to the outbox (see alerts/page_journal.h). A stop
// request ends the recording where it stands; the page then converts and makes its first
// delivery attempts, each e-mail body saying the recording was cut short. The orderly exit
// waits for that (wait_for_pages_in_flight); what is not done by then stays in the journal, and
// complete_unfinished_pages finishes, at the next start, a page whose recording or conversion
// the last run did not finish (its e-mails then go through the outbox).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/convert.h"
#include "alerts/registry.h"
#include "delivery/page_event.h"
#include "detection/tone_set.h"

namespace halvane {

class AudioSystem;
class DuplexStream;
class Clock;
class Journal;
class Mailer;
class Outbox;
class ProcessLauncher;
class ToneTable;
struct Settings;

// Hooks that later subsystems fill in; each has a harmless default.
struct AlertHooks {
  // Pre-alert at the responder service: returns its id, or nullopt (the number 0). Runs on a
  // thread of its own, beside the recording and the deliveries.
  std::function<std::optional<std::string>(const ToneSet& record, const std::string& body,
                                           double alert_time)>
      prealert;
  // Audio alert at the responder service (runs on a thread of its own). It is given the page's
  // pre-alert id, waiting up to prealert_wait seconds for the pre-alert to answer; without an
  // answer by then it goes without the id.
  double prealert_wait = 45.0;
  std::function<void(const ToneSet& entry_record, const std::string& body, double alert_time,
                     const std::string& mp3_path, const std::optional<std::string>& prealert_id)>
      audio_alert;
  // Backup wait and duplicate check: waits the backup's delay, then removes the entries already
  // delivered from the notify list (a copy of the group). Without it the backup only waits.
  std::function<void(const AlertGroup& group_copy, AlertGroup& notify_list, double alert_time)>
      backup_check;
  // Tracking line for a delivered entry (redundant members).
  std::function<void(const AlertEntry& entry, double owner_alert_time)> tracking_line;
  // Upload of the MP3 files (runs on a thread of its own).
  std::function<void(const std::vector<std::string>& files)> upload;
  // The page's events for the notification channels: detected (after the tone set was found,
  // before anything else of the page), recorded and delivered (for each page of the group as
  // its delivery starts and ends). It only queues: it must not wait on a network.
  std::function<void(const PageEvent&)> page_event;
  // Whether this instance is a redundant member, its delay and alias.
  std::function<bool()> redundant_member;
  std::function<long long()> redundant_delay;
  std::function<std::string()> redundant_alias;
};

struct AlertServices {
  ToneTable* tones = nullptr;
  AlertRegistry* registry = nullptr;
  Mailer* mailer = nullptr;
  ProcessLauncher* launcher = nullptr;
  const Clock* clock = nullptr;
  // The audio system that recording streams open through (the current capture instance).
  std::function<std::shared_ptr<AudioSystem>()> audio;
  // Device indices used to open streams.
  std::function<int()> input_device;
  std::function<int()> output_device;
  // The MP3 encoder chosen at start-up; kNone: no conversion, the MP3 lists get the WAV.
  Mp3Encoder mp3_encoder = Mp3Encoder::kNone;
  // Makes the AMR file (on a thread of the sequence's own); empty: convert_to_amr.
  std::function<bool(const ConversionPaths& paths, const std::string& description)> amr_converter;
  // The recording's input when set: a stream made for this page (the capture ring from the
  // page's block on), used instead of opening a stream through `audio`.
  std::function<std::unique_ptr<DuplexStream>()> recording_stream;
  std::function<void(const std::string&)> status_line;
  AlertHooks hooks;
  // The page journal and the outbox; without them nothing is journaled or retried.
  Journal* journal = nullptr;
  Outbox* outbox = nullptr;
};

// Runs the whole sequence for one page on the calling thread.
void alert(const AlertServices& services, ToneSet record);

// Runs alert() for one page on a thread of the page workers (see end_page_work), so the exit
// knows what it waits for. Throws std::system_error when no thread can be started.
void start_page(AlertServices services, ToneSet record);

// Re-enables `description` in `registry` after `delay` on the reactivation scheduler (at once,
// on the calling thread, for no delay); the exit drops the ones not yet due.
void reactivate_after(AlertRegistry& registry, Delay delay, const std::string& description);

// Waits until no page is being recorded, converted or delivered (first attempts), at most
// `seconds`; true when none is.
bool wait_for_pages_in_flight(double seconds);

// The last step of the orderly exit, after wait_for_pages_in_flight: drops the tone-set
// reactivations not yet due (a line names them) and waits up to `seconds` for the threads pages
// started beside their sequences; returns (and logs) the names of those left running. Pages
// started later still run as before.
std::vector<std::string> end_page_work(double seconds);

// Completes the pages the journal holds as unfinished (recording or converting): the growing
// recording made whole, converted, and its e-mails queued in the outbox. Call at start-up,
// before the outbox starts.
void complete_unfinished_pages(const AlertServices& services);

}  // namespace halvane
