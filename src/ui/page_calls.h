// The calls that the pages make, as a table of short handlers.
//
// The Log page reads the log in pieces by byte offset (send_log_since): the first call (offset
// -1) answers the end of the log from a line start, later ones what was added since, ending
// after the last whole line; a log that shrank or was replaced, or more new bytes than one piece
// holds, starts over from the end (the answer says so). The settings page checks a document
// (check_config_json answers every refused key with its reason) and saves it
// (receive_config_json refuses the first such key as "key: reason", with nothing applied).
//
// Every handler runs on the main-loop thread during the loop's yield and must return within
// it: readouts and small files are answered at once; the log, e-mail, the reactivation delay,
// tone reloads and message boxes run on a worker thread that answers the page when done. Device
// changes close and reopen the capture stream right there, between two block reads.
//
// What the handlers reach outside the settings and the files of the working directory comes
// in through PageCallHooks, so that the logic can be tested without the program around it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/devices.h"
#include "delivery/mail.h"
#include "detection/block_meters.h"
#include "detection/tone_finder.h"
#include "settings/settings.h"
#include "ui/history.h"
#include "ui/web_server.h"

namespace halvane {

struct PageCallHooks {
  std::string version;
  std::function<double()> freq;
  std::function<long long()> max_audio_level;
  // The device lists of start-up (names, name to index and back).
  std::function<DeviceDiscovery()> devices;
  // Selects a device by index, saves the settings and reopens the capture stream; returns
  // false when the settings write failed (nothing reopened then).
  std::function<bool(bool input, int index)> change_device;
  // Blocking work, run on a worker thread.
  std::function<void(double delay, const std::string& description)> reset_tones;
  std::function<MailResult(const std::string& to, const std::string& subject,
                           const std::string& body, const std::string& attach)>
      mail;
  std::function<void()> reload_tones;      // updatetones: service or file, after a settings save
  std::function<void()> reload_tone_file;  // readtones, after a plain save of tones.cfg
  std::function<void(const std::string& title, const std::string& text,
                     const std::string& console_line)>
      message_box;
  std::function<void()> exit;
  std::function<std::string()> log_file;
  // Tones heard with no tone set, newest first (the Heard page).
  std::function<std::vector<Heard>(std::size_t limit)> heard;
  // Measurements over the next seconds of blocks (Tone check, the squelch suggestion); the
  // callback runs on the main-loop thread when they are in. Throw for a refused request.
  std::function<void(double seconds, std::function<void(const ToneReading&)>)> measure_tone;
  std::function<void(double seconds, std::function<void(const LevelReading&)>)> measure_levels;
  // The health banner and conditions as JSON text (health_state).
  std::function<std::string()> health_state;
  // Starts a test page of a tone set; returns "" when it started, else why not. Runs on the
  // main-loop thread and must return at once.
  std::function<std::string(const std::string& description)> test_page;
  std::function<std::vector<std::string>()> tone_set_names;
  // The log answer carries at most this many bytes: the end of a larger log, from a line start.
  size_t log_answer_limit = 32 << 20;
  // The Log page's pieces (send_log_since) carry at most this many bytes.
  size_t log_piece_limit = 512 << 10;
  // The pages for the History page; without recent_pages, the recordings folder is read.
  HistorySource history;
  // Starts work on a worker thread (default: a worker set owned by the calls).
  std::function<void(std::function<void()>)> start_worker;
  // config.cfg and who is told of each write the pages make (the tray's text).
  ConfigFile config;
  std::string audio_dir = "./audio";
  std::string scratch_file = "temp.tmp";
  std::string reloaded_tone_file = "tones.cfg";
};

void add_page_calls(CallTable& table, PageCallHooks hooks);

// Closed pages: each close is logged at once, and the pages still open 2 seconds later. The
// later lines come from report_due, which the main loop calls from one timer, so a close costs
// no thread and the loop goes on meanwhile. Times are monotonic seconds. Any thread.
class ClosedPageReports {
 public:
  static constexpr double kDelay = 2.0;
  explicit ClosedPageReports(std::function<std::vector<std::string>()> open_pages);
  void closed(double now);
  // Logs the pages still open once for every close whose delay has passed by `now`.
  void report_due(double now);

 private:
  std::function<std::vector<std::string>()> open_pages_;
  std::mutex mutex_;
  std::deque<double> due_;
};

}  // namespace halvane
