#include "delivery/mime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "base/base64.h"
#include "base/calendar.h"

namespace halvane::mime {
namespace {

constexpr size_t kFoldWidth = 78;
// The longest run without a blank that a plain header text may hold; longer runs are sent as
// encoded words, which can be split anywhere, so that no header line goes past the SMTP limit.
constexpr size_t kLongestPlainWord = 900;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
}

size_t longest_word(std::string_view text) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : text) {
    run = c == ' ' ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// Bytes taken by the UTF-8 character starting at text[i] (1 for a stray byte), never past the
// end of the text.
size_t utf8_char_length(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  size_t n = 1;
  if (c >= 0xc0 && c < 0xe0) {
    n = 2;
  } else if (c >= 0xe0 && c < 0xf0) {
    n = 3;
  } else if (c >= 0xf0 && c < 0xf8) {
    n = 4;
  }
  n = std::min(n, text.size() - i);
  // A lead byte followed by too few continuation bytes counts as one stray byte.
  for (size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xc0) != 0x80) return 1;
  }
  return n;
}

std::string base64_plain(std::string_view data) { return base64_encode(data); }

// "\n" and lone "\r" become "\r\n"; "\r\n" stays.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool fits_7bit(std::string_view crlf_text) {
  size_t line = 0;
  for (size_t i = 0; i < crlf_text.size(); ++i) {
    auto c = static_cast<unsigned char>(crlf_text[i]);
    if (c == 0 || c >= 0x80) return false;
    if (c == '\n') {
      line = 0;
    } else if (c != '\r' && ++line > 998) {
      return false;
    }
  }
  return true;
}

// Folds one header line at blanks so that physical lines stay within 78 characters where the
// text allows it; a continuation line starts with the blank it was folded at.
std::string fold_header(const std::string& line, size_t value_start) {
  std::string out;
  size_t start = 0;
  while (line.size() - start > kFoldWidth) {
    size_t lowest = std::max(start + 1, value_start);
    size_t limit = start + kFoldWidth;
    size_t brk = line.rfind(' ', limit);
    if (brk == std::string::npos || brk < lowest) {
      brk = line.find(' ', limit + 1);
      if (brk == std::string::npos) break;
    }
    // Never leave a physical line made only of blanks.
    size_t first_text = line.find_first_not_of(' ', start);
    if (first_text == std::string::npos || first_text >= brk) break;
    out.append(line, start, brk - start);
    out += "\r\n";
    start = brk;
  }
  out.append(line, start, std::string::npos);
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string base64_lines(std::string_view data) {
  constexpr size_t kChunk = 57;  // 57 bytes give 76 characters
  std::string out;
  out.reserve((data.size() + kChunk - 1) / kChunk * 78);
  for (size_t i = 0; i < data.size(); i += kChunk) {
    out += base64_plain(data.substr(i, kChunk));
    out += "\r\n";
  }
  return out;
}

std::string clean_header_value(std::string_view value) {
  // Each run of control characters becomes one blank.
  std::string out;
  out.reserve(value.size());
  bool in_run = false;
  for (char ch : value) {
    if (is_control(static_cast<unsigned char>(ch))) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += ch;
      in_run = false;
    }
  }
  return out;
}

std::string encode_header_text(std::string_view raw) {
  std::string text = clean_header_value(raw);
  if (is_printable_ascii(text) && text.find("=?") == std::string::npos &&
      longest_word(text) <= kLongestPlainWord) {
    return text;
  }
  // "=?utf-8?b?" + base64 + "?=" within 75 characters leaves 60 base64 characters: 45 bytes.
  constexpr size_t kMaxBytes = 45;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      size_t n = utf8_char_length(text, end);
      if (end + n - i > kMaxBytes) break;
      end += n;
    }
    if (!out.empty()) out += ' ';
    out += "=?utf-8?b?";
    out += base64_plain(std::string_view(text).substr(i, end - i));
    out += "?=";
    i = end;
  }
  return out;
}

std::string rfc2822_date(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  local_calendar(when, local);
  // The local wall-clock time read as if it were UTC, less the instant: the zone's offset.
  using namespace std::chrono;
  const sys_seconds local_as_utc =
      sys_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday} +
      hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
  long offset = static_cast<long>((local_as_utc.time_since_epoch().count() - when) / 60);
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60,
                offset % 60);
  return buffer;
}

EncodedText encode_text_body(std::string_view text) {
  std::string crlf = to_crlf(text);
  if (fits_7bit(crlf)) {
    if (crlf.size() < 2 || crlf.compare(crlf.size() - 2, 2, "\r\n") != 0) crlf += "\r\n";
    return {"7bit", std::move(crlf)};
  }
  return {"base64", base64_lines(crlf)};
}

std::string attachment_disposition(std::string_view filename) {
  bool plain = is_printable_ascii(filename) && filename.find('"') == std::string_view::npos &&
               filename.find('\\') == std::string_view::npos;
  if (plain) return "attachment; filename=\"" + std::string(filename) + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=utf-8''";
  for (char ch : filename) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string make_boundary() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<unsigned long long> digits(0, 9999999999999999999ULL);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "===============%019llu==", digits(generator));
  return buffer;
}

void MimeMessage::set_header(std::string name, std::string_view value) {
  std::string clean = clean_header_value(value);
  for (auto& header : headers_) {
    if (same_name(header.first, name)) {
      header.second = std::move(clean);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(clean));
}

void MimeMessage::remove_header(std::string_view name) {
  std::erase_if(headers_, [&](const auto& header) { return same_name(header.first, name); });
}

std::string MimeMessage::render() const {
  std::string out;
  out.reserve(body_.size() + 512);
  for (const auto& [name, value] : headers_) {
    out += fold_header(name + ": " + value, name.size() + 2);
    out += "\r\n";
  }
  out += "\r\n";
  out += body_;
  return out;
}

}  // namespace halvane::mime
