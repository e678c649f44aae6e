// The pages heard, as the History page shows them: one row per page with its time, tone set,
// recordings, their length and what became of each delivery.
//
// Where the rows come from is a HistorySource. The program's page journal supplies one (the
// journal is wired in by the runtime); without it, history_from_recordings reads the recordings
// folder: recordings named "<description>_YYYY_MM_DD_HH_MM_SS.<ext>" that share a name are one
// page, their time is the local time in the name, the tone set the description with blanks for
// "_", and the only result known is whether the recording was made (an MP3 of 0 bytes, or no
// playable file at all, is a failed recording). Delivery results are "unknown" then and there is
// no resend.
//
// Lengths are read from the files themselves (MP3 frames, WAV header, AMR frames); a file that
// cannot be read has length 0. Everything here runs on a worker: it reads files.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvane {

// One delivery of a page: kind is a channel name (text_email, mp3_email, amr_email, upload,
// command, ...), state one of pending, sent, failed, suppressed, unknown.
struct HistoryDelivery {
  std::string kind;
  std::string recipients;
  std::string state;
  std::string error;
  int attempts = 0;
};

struct HistoryPage {
  std::int64_t id = 0;
  std::int64_t heard_unix = 0;
  std::string tone_set;
  std::vector<std::string> files;  // paths as recorded ("./audio/x.mp3")
  bool cut_short = false;
  bool test = false;
  // Whether the recording was made, and why not.
  bool recording_failed = false;
  std::string recording_error;
  std::vector<HistoryDelivery> deliveries;
  bool deliveries_known = false;
};

// What the History page reads. recent_pages answers the newest `limit` pages, newest first;
// resend (empty when there is none) sends a page's deliveries again and returns what it did.
struct HistorySource {
  std::function<std::vector<HistoryPage>(size_t limit)> recent_pages;
  std::function<std::string(std::int64_t page_id)> resend;
};

// The fallback source: the recordings folder, as described above.
std::vector<HistoryPage> history_from_recordings(const std::string& audio_dir, size_t limit);

// Seconds of audio in an MP3, WAV or AMR file (by its extension); 0 when it cannot be told.
double recording_seconds(const std::string& path);

// The History page's document: {"resend": bool, "pages": [{id, heard_unix, tone_set, seconds,
// cut_short, test, recording_failed, recording_error, deliveries_known, files: [{name, type}],
// deliveries: [{kind, recipients, state, error, attempts}]}]}. File names are bare (the page
// fetches them under /audio/); type is the file's media type.
nlohmann::json history_document(const std::vector<HistoryPage>& pages, bool resend);

// The media type a recording is served with: audio/mpeg, audio/wav, audio/amr, or "" for
// others.
std::string recording_media_type(const std::string& name);

}  // namespace halvane
