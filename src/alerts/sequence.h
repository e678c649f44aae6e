// The alert sequence: everything that happens for one detected page, on a thread of its own.
//
// It marks the tone set inactive, starts the pre-alert at the responder service on a thread of
// its own (nothing of the page waits for it), runs the alert command and the status line, sends
// the "before record" text e-mail, then joins the group of a page heard within 20 s (and ends) or
// owns a new group: records, converts to MP3 and AMR, copies the recording for stacked pages,
// and delivers for each page of its group (audio e-mails, post-e-mail command, "after record"
// text e-mail, reactivation). It ends by deleting the WAV (unless kept) and leaving the
// registry. Each phase guards its own work; a failure outside the inner guards takes the
// failure path, which leaves the registry and reactivates the pages it did not deliver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/registry.h"
#include "detection/tone_set.h"

namespace halvane {

class AudioSystem;
class DuplexStream;
class Clock;
class Mailer;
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
  // The recording's input when set: a stream made for this page (the capture ring from the
  // page's block on), used instead of opening a stream through `audio`.
  std::function<std::unique_ptr<DuplexStream>()> recording_stream;
  // Whether ffmpeg was found at start-up.
  bool ffmpeg = false;
  std::function<void(const std::string&)> status_line;
  AlertHooks hooks;
};

// Runs the whole sequence for one page on the calling thread.
void alert(const AlertServices& services, ToneSet record);

}  // namespace halvane
