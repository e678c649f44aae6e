// The calls that the pages make, as a table of short handlers.
//
// Every handler runs on the main-loop thread during the loop's yield and must return within
// it: readouts and small files are answered at once; e-mail, the reactivation delay, tone
// reloads and message boxes run on a worker thread that answers the page when done. Device
// changes close and reopen the capture stream right there, between two block reads.
//
// What the handlers reach outside the settings and the files of the working directory comes
// in through PageCallHooks, so that the logic can be tested without the program around it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "audio/devices.h"
#include "delivery/mail.h"
#include "ui/bridge.h"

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
  // Starts work on a worker thread (default: a detached std::thread).
  std::function<void(std::function<void()>)> start_worker;
  std::string config_path = "config.cfg";
  std::string audio_dir = "./audio";
  std::string scratch_file = "temp.tmp";
  std::string reloaded_tone_file = "tones.cfg";
};

void add_page_calls(CallTable& table, PageCallHooks hooks);

// A page's connection closed: logs at once, and the pages still open after 2 seconds (on a
// worker, so the loop goes on meanwhile).
void window_closed(const std::function<std::vector<std::string>()>& open_pages,
                   const std::function<void(std::function<void()>)>& start_worker);

}  // namespace halvane
