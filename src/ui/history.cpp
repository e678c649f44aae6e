/*
 * Turns a folder of recordings into page rows and those rows into JSON. history_from_recordings
 * matches each file name, groups files that differ only in extension, and yields the pages sorted,
 * cut to the limit and numbered. history_document then writes out pages from this or another
 * source and opens their files to measure the audio. recording_seconds picks the parser by
 * extension and hands it the whole file as a string. No state is kept between calls except the
 * compiled name pattern.
 */
#include "ui/history.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace halvane {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Recordings larger than this are not read for their length.
constexpr std::uintmax_t kLongestReadForLength = 64ull << 20;

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which bytes above 127 become where char is
  // signed, hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : lower(name.substr(dot + 1));
}

std::string read_file_bytes(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // An unreadable or oversized file comes back empty, and each parser below turns an empty string
  // into length 0.
  if (ec || size > kLongestReadForLength) return {};
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Cuts the buffer to what was really read, so that a file that failed to open or shrank
  // meanwhile leaves no zero bytes for the parsers to count.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

unsigned byte_at(const std::string& b, size_t i) { return static_cast<unsigned char>(b[i]); }

// Layer III frames walked one after the other; an ID3v2 tag in front is skipped.
double mp3_seconds(const std::string& b) {
  static constexpr std::array<int, 15> kMpeg1 = {0,   32,  40,  48,  56,  64,  80, 96,
                                                 112, 128, 160, 192, 224, 256, 320};
  static constexpr std::array<int, 15> kMpeg2 = {0,  8,  16, 24,  32,  40,  48, 56,
                                                 64, 80, 96, 112, 128, 144, 160};
  size_t at = 0;
  if (b.size() >= 10 && b.compare(0, 3, "ID3") == 0) {
    // The tag size holds 7 bits per byte and leaves out the 10-byte tag header: size bytes 0, 0,
    // 2, 1 give 2 * 128 + 1 = 257, so the search for frames starts at 267. A size beyond the end
    // of the file skips the loop and gives 0.
    at = 10 + ((byte_at(b, 6) & 0x7f) << 21 | (byte_at(b, 7) & 0x7f) << 14 |
               (byte_at(b, 8) & 0x7f) << 7 | (byte_at(b, 9) & 0x7f));
  }
  double seconds = 0;
  while (at + 4 <= b.size()) {
    if (byte_at(b, at) != 0xff || (byte_at(b, at + 1) & 0xe0) != 0xe0) {
      ++at;  // not a frame start: look further
      continue;
    }
    const unsigned version = (byte_at(b, at + 1) >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const unsigned layer = (byte_at(b, at + 1) >> 1) & 3;    // 1: layer III
    const unsigned rate_index = byte_at(b, at + 2) >> 4;
    const unsigned sample_index = (byte_at(b, at + 2) >> 2) & 3;
    const unsigned padding = (byte_at(b, at + 2) >> 1) & 1;
    // Besides refusing reserved values and other layers, this keeps the table lookups below in
    // range: the rate tables have 15 entries and kRates has 3. A header refused here is taken as a
    // chance match, and the search goes on one byte later.
    if (version == 1 || layer != 1 || rate_index == 0 || rate_index == 15 || sample_index == 3) {
      ++at;
      continue;
    }
    static constexpr int kRates[3] = {44100, 48000, 32000};
    const int divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
    const int sample_rate = kRates[sample_index] / divisor;
    const int kbps = version == 3 ? kMpeg1[rate_index] : kMpeg2[rate_index];
    const int samples = version == 3 ? 1152 : 576;
    // Frame length in bytes, rounded down before the padding byte is added. MPEG-1 at 128 kbps and
    // 44100 Hz: 144 * 128 * 1000 / 44100 gives 417, or 418 with padding, for about 0.026 seconds
    // of sound.
    const size_t length = static_cast<size_t>(samples / 8 * kbps * 1000 / sample_rate) + padding;
    if (length < 4) break;
    seconds += static_cast<double>(samples) / sample_rate;
    at += length;
  }
  return seconds;
}

std::uint32_t le32(const std::string& b, size_t i) {
  return byte_at(b, i) | byte_at(b, i + 1) << 8 | byte_at(b, i + 2) << 16 |
         static_cast<std::uint32_t>(byte_at(b, i + 3)) << 24;
}

// RIFF chunks: the byte rate from "fmt ", the length from the size of "data".
double wav_seconds(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return 0;
  std::uint32_t byte_rate = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le32(b, at + 4);
    // The byte rate lies 8 bytes into the chunk's data, so at + 16 counted from the chunk's name;
    // the size check keeps le32 inside the buffer.
    if (b.compare(at, 4, "fmt ") == 0 && at + 20 <= b.size()) byte_rate = le32(b, at + 16);
    if (b.compare(at, 4, "data") == 0) {
      // A declared size that runs past the end of the file counts only the bytes present. With
      // 80000 bytes at 16000 bytes per second the result is 5 seconds; a data chunk met before any
      // byte rate gives 0.
      const size_t data = std::min<size_t>(size, b.size() - at - 8);
      return byte_rate ? static_cast<double>(data) / byte_rate : 0;
    }
    at += 8 + size + (size & 1);
  }
  return 0;
}

// AMR-NB storage format: "#!AMR\n", then 20 ms frames, each a header byte naming its mode.
double amr_seconds(const std::string& b) {
  static constexpr std::array<int, 16> kFrameBytes = {12, 13, 15, 17, 19, 20, 26, 31,
                                                      5,  0,  0,  0,  0,  0,  0,  0};
  if (b.compare(0, 6, "#!AMR\n") != 0) return 0;
  size_t frames = 0;
  // Bits 3 to 6 of the header byte pick the frame's size. A header of 0x3c is mode 7, so the step
  // is 1 + 31 = 32 bytes. The 1 moves the walk on even for modes without data, and a last frame
  // that is cut off still counts as 20 ms.
  for (size_t at = 6; at < b.size(); ++frames) at += 1 + kFrameBytes[(byte_at(b, at) >> 3) & 15];
  return frames * 0.02;
}

// "<description>_YYYY_MM_DD_HH_MM_SS.<ext>"
const std::regex& recording_name() {
  // The first group is greedy but must leave the six number groups, so
  // "A_B_2024_03_05_14_30_00.mp3" gives the description "A_B".
  static const std::regex pattern(
      R"(^(.*)_(\d{4})_(\d\d)_(\d\d)_(\d\d)_(\d\d)_(\d\d)\.(mp3|wav|amr)$)", std::regex::icase);
  return pattern;
}

// Sort key that puts the MP3 first, then AMR, then WAV; history_document tries the files for a
// length in this order.
int file_rank(const std::string& name) {
  const std::string ext = extension(name);
  return ext == "mp3" ? 0 : ext == "amr" ? 1 : 2;
}

}  // namespace

double recording_seconds(const std::string& path) {
  const std::string ext = extension(path);
  if (ext != "mp3" && ext != "wav" && ext != "amr") return 0;
  const std::string bytes = read_file_bytes(path);
  if (ext == "mp3") return mp3_seconds(bytes);
  if (ext == "wav") return wav_seconds(bytes);
  return amr_seconds(bytes);
}

std::string recording_media_type(const std::string& name) {
  const std::string ext = extension(name);
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "amr") return "audio/amr";
  return "";
}

std::vector<HistoryPage> history_from_recordings(const std::string& audio_dir, size_t limit) {
  std::map<std::string, HistoryPage> by_stem;
  std::error_code ec;
  // A folder that cannot be opened gives no pages, and an error on the way ends the walk with the
  // pages found so far.
  for (fs::directory_iterator it(audio_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, recording_name())) continue;
    const std::string stem = name.substr(0, name.rfind('.'));
    HistoryPage& page = by_stem[stem];
    // An empty file list means operator[] has just created the page, so time and tone set are
    // filled in once, from the first file of the group.
    if (page.files.empty()) {
      std::tm local{};
      local.tm_year = std::stoi(m[2]) - 1900;
      local.tm_mon = std::stoi(m[3]) - 1;
      local.tm_mday = std::stoi(m[4]);
      local.tm_hour = std::stoi(m[5]);
      local.tm_min = std::stoi(m[6]);
      local.tm_sec = std::stoi(m[7]);
      // Lets mktime work out whether daylight saving time applied at that local time.
      local.tm_isdst = -1;
      page.heard_unix = static_cast<std::int64_t>(std::mktime(&local));
      page.tone_set = m[1];
      std::replace(page.tone_set.begin(), page.tone_set.end(), '_', ' ');
    }
    page.files.push_back(audio_dir + "/" + name);
    std::error_code size_ec;
    // On an error file_size returns the largest value, not 0, so a file that vanished during the
    // walk does not mark the page as failed.
    if (fs::file_size(it->path(), size_ec) == 0 && !size_ec && !page.recording_failed) {
      page.recording_failed = true;
      page.recording_error = name + " is empty: the recording could not be made";
    }
  }
  std::vector<HistoryPage> pages;
  for (auto& [stem, page] : by_stem) {
    std::sort(page.files.begin(), page.files.end(), [](const std::string& a, const std::string& b) {
      return file_rank(a) != file_rank(b) ? file_rank(a) < file_rank(b) : a < b;
    });
    pages.push_back(std::move(page));
  }
  std::sort(pages.begin(), pages.end(), [](const HistoryPage& a, const HistoryPage& b) {
    return a.heard_unix != b.heard_unix ? a.heard_unix > b.heard_unix : a.tone_set < b.tone_set;
  });
  if (pages.size() > limit) pages.resize(limit);
  // Numbered after sorting and cutting, so 1 is the newest page. The id is only a position in this
  // list: the same recording gets another one once a newer page arrives.
  for (size_t i = 0; i < pages.size(); ++i) pages[i].id = static_cast<std::int64_t>(i + 1);
  return pages;
}

json history_document(const std::vector<HistoryPage>& pages, bool resend) {
  json rows = json::array();
  for (const HistoryPage& page : pages) {
    json files = json::array();
    double seconds = 0;
    for (const std::string& path : page.files) {
      const std::string name = fs::path(path).filename().string();
      files.push_back({{"name", name}, {"type", recording_media_type(name)}});
      // Stops measuring at the first file that yields a length, since the files of a page share
      // one recording name; an empty MP3 thus falls through to the next file.
      if (seconds == 0) seconds = recording_seconds(path);
    }
    json deliveries = json::array();
    for (const HistoryDelivery& d : page.deliveries) {
      deliveries.push_back({{"kind", d.kind},
                            {"recipients", d.recipients},
                            {"state", d.state},
                            {"error", d.error},
                            {"attempts", d.attempts}});
    }
    rows.push_back({{"id", page.id},
                    {"heard_unix", page.heard_unix},
                    {"tone_set", page.tone_set},
                    {"seconds", seconds},
                    {"cut_short", page.cut_short},
                    {"test", page.test},
                    {"recording_failed", page.recording_failed},
                    {"recording_error", page.recording_error},
                    {"deliveries_known", page.deliveries_known},
                    {"files", std::move(files)},
                    {"deliveries", std::move(deliveries)}});
  }
  return {{"resend", resend}, {"pages", std::move(rows)}};
}

}  // namespace halvane
