// A small MIME message builder for the e-mail sender.
//
// MimeMessage holds its headers in the order they were added and a body that is already in
// wire form (CRLF line ends, transfer-encoded). set_header replaces a header in place or adds it
// at the end; remove_header drops it, so a message never carries the same header twice. render()
// gives the whole message with CRLF line ends, ready for the SMTP DATA phase (the SMTP client
// does the dot-stuffing).
//
// Header values are sanitised on the way in: control characters (CR, LF and the rest) never
// reach the wire, so a value cannot start a header of its own. Long header lines are folded at
// blanks when rendered. Free text (the subject) becomes RFC 2047 encoded words when it is not
// plain printable ASCII.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::mime {

// Base64 (RFC 4648) with a CRLF after every 76 characters and after the last line.
std::string base64_lines(std::string_view data);

// A header value made safe for the wire: every control character is removed.
std::string clean_header_value(std::string_view value);

// Free text for a header such as Subject: as it is when it is printable ASCII without "=?",
// otherwise one or more "=?utf-8?b?...?=" words (each at most 75 characters, split only between
// whole UTF-8 characters) joined by blanks.
std::string encode_header_text(std::string_view text);

// RFC 2822 date-time of `when` in local time with the zone offset,
// e.g. "Tue, 05 Mar 2024 14:07:09 +0100"; day and month names are always English.
std::string rfc2822_date(std::time_t when);

// A text body as a MIME part body: the line ends become CRLF; returned with the transfer
// encoding used ("7bit" for short-lined ASCII, otherwise "base64").
struct EncodedText {
  std::string encoding;
  std::string body;
};
EncodedText encode_text_body(std::string_view text);

// The Content-Disposition value for an attachment named `filename` (quoted, or RFC 2231
// filename* when the name is not plain printable ASCII).
std::string attachment_disposition(std::string_view filename);

// A boundary string that is unique per call.
std::string make_boundary();

class MimeMessage {
 public:
  // Replaces the value of the header `name` where it stands, or adds it at the end. Control
  // characters in the value are dropped (a tab becomes a blank).
  void set_header(std::string name, std::string_view value);
  void remove_header(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // The body in wire form (CRLF line ends, already transfer-encoded).
  void set_body(std::string body) { body_ = std::move(body); }

  std::string render() const;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

}  // namespace halvane::mime
