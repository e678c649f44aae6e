/*
 * Sends e-mail, plain or with one audio attachment, over SMTP through libcurl. A send takes the
 * current settings, splits the recipient text into one shared group and a list of single
 * addresses, builds the MIME message once, and then runs each send over one connection, changing
 * only the To header between them. The blocking entry point repeats that whole sequence up to
 * three times with a pause after a failure, while the other tries once and returns the error.
 * Connection, login and attachment failures travel as exceptions inside and come out as a
 * MailResult. Nothing but the options outlives a call, since the connection and the message are
 * rebuilt for each attempt.
 */
#include "delivery/mail.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/curl_handle.h"
#include "base/format.h"
#include "base/health.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "delivery/mime.h"
#include "settings/settings.h"

#ifndef HALVANE_CARRIER_SMS_DOMAIN
// Used when the mailer's options leave the SMS domain empty; a build can define its own value
// instead.
#define HALVANE_CARRIER_SMS_DOMAIN "vtext.com"
#endif
#ifndef HALVANE_CARRIER_MMS_DOMAIN
#define HALVANE_CARRIER_MMS_DOMAIN "vzwpix.com"
#endif

namespace halvane {
namespace {

// Counts every try, the first included, so a message gets at most two repeats.
constexpr int kAttempts = 3;
constexpr double kRetryWaitSeconds = 5;
// Plain and STARTTLS connections: connecting, each server reply and any stall in the transfer.
constexpr long kPlainTimeoutSeconds = 25;
// Implicit TLS: the same limits, with more room, so that a dead server never holds the
// calling thread for good.
constexpr long kTlsTimeoutSeconds = 60;

#if LIBCURL_VERSION_NUM >= 0x080200
// libcurl 8.2.0 corrected the spelling of this option, which had three Ls before. The version test
// picks the name that the headers in use declare.
constexpr CURLoption kAllowRecipientFailures = CURLOPT_MAIL_RCPT_ALLOWFAILS;
#else
constexpr CURLoption kAllowRecipientFailures = CURLOPT_MAIL_RCPT_ALLLOWFAILS;
#endif

// A failure of the SMTP conversation (connection, TLS, login, a refused send).
class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The attachment file could not be read.
class AttachmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pieces in group share one message and one envelope; each piece in individual gets a send of its
// own.
struct Recipients {
  std::vector<std::string> group;
  std::vector<std::string> individual;
};

// Only commas at the very end go: "a@x,b@y,," becomes "a@x,b@y", and a text of nothing but commas
// becomes empty. A trailing blank stops the search, so "a@x, " is unchanged.
std::string strip_trailing_commas(const std::string& to) {
  size_t end = to.find_last_not_of(',');
  return end == std::string::npos ? std::string() : to.substr(0, end + 1);
}

// Splits at every comma; the pieces stay exactly as written (an empty text is one empty piece).
std::vector<std::string> split_pieces(const std::string& text) {
  // "a,,b" gives "a", "" and "b". Empty pieces do no harm later, because SmtpConnection::send
  // leaves them out of the envelope.
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Shares the pieces between the two lists in their original order. With "all" every piece is
// individual, with "Verizon" only those that contain a gateway domain, and with any other value
// everything stays in the group.
Recipients build_recipients(const std::string& recipient_text, const std::string& sequential,
                            const std::string& sms_domain, const std::string& mms_domain) {
  Recipients lists;
  for (auto& piece : split_pieces(recipient_text)) {
    bool own = false;
    if (sequential == "all") {
      own = true;
    } else if (sequential == "Verizon") {
      // The emptiness tests matter because find() with an empty string succeeds at position 0,
      // which would make every piece individual.
      own = (!sms_domain.empty() && piece.find(sms_domain) != std::string::npos) ||
            (!mms_domain.empty() && piece.find(mms_domain) != std::string::npos);
    }
    (own ? lists.individual : lists.group).push_back(std::move(piece));
  }
  return lists;
}

bool ends_with(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  // The size test comes first; without it, size() - n would wrap round for a text shorter than the
  // suffix.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The word used in log lines and results. The match is case sensitive, and any attachment that
// ends in neither .wav nor .mp3 counts as AMR, the same rule as in audio_content_type.
std::string type_word(const std::string& attach) {
  if (attach.empty()) return "Text";
  if (ends_with(attach, ".wav")) return "WAV";
  if (ends_with(attach, ".mp3")) return "MP3";
  return "AMR";
}

std::string audio_content_type(const std::string& attach) {
  if (ends_with(attach, ".wav")) return "audio/x-wav";
  if (ends_with(attach, ".mp3")) return "audio/mpeg";
  return "audio/amr";
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string read_attachment(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the message is put together, since the string allocations may change errno.
    int error = errno;
    throw AttachmentError("cannot open attachment " + path + ": " + std::strerror(error));
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw AttachmentError("cannot read attachment " + path);
  return data;
}

// The address as the envelope carries it: no control characters, no surrounding blanks.
std::string envelope_address(const std::string& piece) {
  std::string out;
  for (char ch : piece) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test, so UTF-8
    // letters would be dropped without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) out += ch;
  }
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

// Builds everything except the To header, which send_once sets or removes before each send. The
// attachment is read here, so an unreadable file throws AttachmentError before any connection is
// made.
mime::MimeMessage build_message(const Settings& settings, const std::string& subject,
                                const std::string& body, const std::string& attach) {
  mime::MimeMessage message;
  message.set_header("From", settings.email_from);
  message.set_header("Subject", mime::encode_header_text(subject));
  message.set_header("X-Priority", settings.email_priority);
  message.set_header("Date", mime::rfc2822_date(std::time(nullptr)));
  mime::EncodedText text = mime::encode_text_body(body);
  if (attach.empty()) {
    message.set_header("Content-Type", "text/plain; charset=\"utf-8\"");
    message.set_header("MIME-Version", "1.0");
    message.set_header("Content-Transfer-Encoding", text.encoding);
    message.set_body(std::move(text.body));
    return message;
  }
  std::string audio = mime::base64_lines(read_attachment(attach));
  // A boundary line must follow a line break. An empty file yields no base64 lines, so this
  // supplies the break that the closing boundary needs.
  if (audio.empty()) audio = "\r\n";
  const std::string boundary = mime::make_boundary();
  message.set_header("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  message.set_header("MIME-Version", "1.0");
  std::string parts;
  // The 512 bytes leave room for the part headers and the boundary lines, so that appending large
  // audio rarely reallocates.
  parts.reserve(text.body.size() + audio.size() + 512);
  parts += "--" + boundary + "\r\n";
  parts += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  parts += "Content-Transfer-Encoding: " + text.encoding + "\r\n";
  parts += "Content-Disposition: attachment\r\n\r\n";
  parts += text.body;
  parts += "--" + boundary + "\r\n";
  parts += "Content-Type: " + audio_content_type(attach) + "\r\n";
  parts += "Content-Transfer-Encoding: base64\r\n";
  parts += "Content-Disposition: " + mime::attachment_disposition(base_name(attach)) + "\r\n\r\n";
  parts += audio;
  parts += "--" + boundary + "--\r\n";
  message.set_body(std::move(parts));
  return message;
}

std::string local_host_name() {
  char name[256] = {};
  // One byte less than the array is offered, so the zeroed last byte ends the name even if
  // gethostname cuts it short without a terminator.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Owner of a parsed URL.
class CurlUrl {
 public:
  CurlUrl() : url_(curl_api().url()) {
    if (!url_) throw std::bad_alloc();
  }
  CURLU* get() const { return url_.get(); }
  void set(CURLUPart part, const std::string& value, unsigned flags, const char* what) {
    // Each part is set separately rather than pasted into a URL text, so libcurl checks each value
    // and the error can name the part at fault.
    CURLUcode rc = curl_api().url_set(url_.get(), part, value.c_str(), flags);
    if (rc != CURLUE_OK) {
      throw SmtpError(std::string("invalid mail server ") + what + " \"" + value +
                      "\": " + curl_api().url_strerror(rc));
    }
  }

 private:
  struct Cleanup {
    void operator()(CURLU* url) const { curl_api().url_cleanup(url); }
  };
  std::unique_ptr<CURLU, Cleanup> url_;
};

// One SMTP connection: every send on it reuses the connection that the first one opened
// (connect, EHLO, STARTTLS, EHLO, login all happen inside the first send).
class SmtpConnection {
 public:
  // Only configures the handles; no network traffic happens until the first send().
  explicit SmtpConnection(const Settings& settings) {
    const bool implicit_tls = settings.email_security == "SSL";
    std::string host = settings.email_server;
    // A colon in the host means an IPv6 literal, which a URL needs in brackets: "::1" becomes
    // "[::1]", while "[::1]" is left as it is.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    url_.set(CURLUPART_SCHEME, implicit_tls ? "smtps" : "smtp", 0, "scheme");
    url_.set(CURLUPART_HOST, host, 0, "host");
    url_.set(CURLUPART_PORT, std::to_string(settings.email_port), 0, "port");
    // The path names the domain given in EHLO.
    std::string path = "/";
    path += local_host_name();
    url_.set(CURLUPART_PATH, path, CURLU_URLENCODE, "path");

    // The low speed pair ends a transfer that stays under 1 byte per second for this long. There
    // is no limit on the total time, so a large attachment on a slow but moving link is not cut
    // off.
    const long timeout = implicit_tls ? kTlsTimeoutSeconds : kPlainTimeoutSeconds;
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CURLU, url_.get());
    set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    set(CURLOPT_CONNECTTIMEOUT, timeout);
    set(CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, timeout);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // CURLUSESSL_ALL makes the send fail if the server does not offer TLS, so the login and the
    // message never go out in plain text in this mode.
    if (settings.email_security == "STARTTLS")
      set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (settings.email_authentication != 0) {
      set(CURLOPT_USERNAME, settings.email_user.c_str());
      set(CURLOPT_PASSWORD, settings.email_pwd.c_str());
    }
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &SmtpConnection::read_chunk);
    set(kAllowRecipientFailures, 1L);
    // The envelope sender is the login user, while the From header that readers see is email_from;
    // the two may differ.
    mail_from_ = envelope_address(settings.email_user);
    set(CURLOPT_MAIL_FROM, mail_from_.c_str());
  }

  // Sends `data` to the envelope recipients. Succeeds when the server took the message for at
  // least one of them; throws SmtpError otherwise.
  void send(const std::vector<std::string>& recipients, const std::string& data) {
    CurlList list;
    for (const auto& piece : recipients) {
      std::string address = envelope_address(piece);
      if (!address.empty()) list.append(address);
    }
    // Reached when every piece was empty or blank, as with an empty recipient text. It throws
    // before the server is contacted.
    if (list.get() == nullptr) {
      throw SmtpError("no recipient address in \"" + join(recipients, ", ") + "\"");
    }
    set(CURLOPT_MAIL_RCPT, list.get());
    // libcurl keeps the list pointer instead of copying the list, so the member must own it for as
    // long as the handle may use it. The old list is replaced only after the option points to the
    // new one.
    rcpt_ = std::move(list);
    // Lives on this stack frame, which is why READDATA is cleared once the transfer ends.
    Upload upload{&data, 0};
    set(CURLOPT_READDATA, &upload);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
    // Cleared so that describe() cannot add text left over from an earlier send on this
    // connection.
    error_[0] = '\0';
    CURLcode rc = curl_api().easy_perform(easy_.get());
    set(CURLOPT_READDATA, static_cast<void*>(nullptr));
    if (rc != CURLE_OK) throw SmtpError(describe(rc));
  }

 private:
  struct Upload {
    const std::string* data;
    size_t offset;
  };

  // libcurl calls this repeatedly for the next piece of the message. With 100 bytes to send and a
  // 64 byte buffer it returns 64, then 36, and 0 on any further call, which means end of data. The
  // offset never passes the size, so the subtraction cannot wrap.
  static size_t read_chunk(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    size_t n = std::min(size * count, upload->data->size() - upload->offset);
    std::memcpy(buffer, upload->data->data() + upload->offset, n);
    upload->offset += n;
    return n;
  }

  // libcurl's option call is variadic and converts nothing, so T must be exactly the type the
  // option expects. Hence the 1L literals and the casts to long and curl_off_t at the callers; a
  // plain int would be wrong for them.
  template <typename T>
  void set(CURLoption option, T value) {
    CURLcode rc = curl_api().easy_setopt(easy_.get(), option, value);
    if (rc != CURLE_OK) {
      throw SmtpError(std::string("cannot configure the SMTP client: ") +
                      curl_api().easy_strerror(rc));
    }
  }

  // Joins libcurl's general text, the detail from the error buffer when it says something
  // different, and the last server reply code when there was one, for example 535 for a refused
  // login.
  std::string describe(CURLcode rc) {
    std::string text = curl_api().easy_strerror(rc);
    if (error_[0] != '\0' && text != error_) text += ": " + std::string(error_);
    long reply = 0;
    if (curl_api().easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK &&
        reply != 0) {
      text += " (server reply " + std::to_string(reply) + ")";
    }
    return text;
  }

  // Declared before the easy handle, which uses them until it is cleaned up.
  char error_[CURL_ERROR_SIZE] = {};
  std::string mail_from_;
  CurlUrl url_;
  CurlList rcpt_;
  CurlEasy easy_;
};

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(SmtpMailerOptions options) : options_(std::move(options)) {
    // Settings come from a callable rather than a stored copy, so each attempt sees the values in
    // force at that moment.
    if (!options_.settings) options_.settings = [] { return current_settings(); };
    if (!options_.wait) options_.wait = [](double seconds) { wait_sec(seconds); };
    if (options_.sms_gateway_domain.empty())
      options_.sms_gateway_domain = HALVANE_CARRIER_SMS_DOMAIN;
    if (options_.mms_gateway_domain.empty())
      options_.mms_gateway_domain = HALVANE_CARRIER_MMS_DOMAIN;
    // libcurl is loaded and initialised at the first send (once, whichever thread comes
    // first), so that a monitor that sends nothing does not map it.
  }

  // Blocks the calling thread through all attempts and waits. Each retry calls send_once again
  // from the start, with a fresh message and connection. The health counter is touched once per
  // call, by the final outcome, not once per attempt.
  MailResult mail(const std::string& to, const std::string& subject, const std::string& body,
                  const std::string& attach) override {
    const std::string recipient_text = strip_trailing_commas(to);
    const std::string word = type_word(attach);
    std::string last_failure = "unknown\nno attempt made";
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      // Declared outside the try block so that the log line after a failure can still name the
      // server that was used.
      std::shared_ptr<const Settings> settings;
      try {
        settings = options_.settings();
        if (!settings) throw std::runtime_error("the settings are not loaded");
        send_once(*settings, recipient_text, subject, body, attach, word);
        health_counters().email(true);
        return {MailOutcome::sent, word + " Emails sent succesfully to:\n" + recipient_text};
      } catch (const std::exception& e) {
        print_trace("mail", e);
        last_failure = error_kind(e) + "\n" + e.what();
      } catch (...) {
        print_current_trace("mail");
        last_failure = "unknown\nnon-standard exception";
      }
      // Default settings for the log line alone, for when loading the settings was itself what
      // failed.
      const Settings fallback;
      const Settings& used = settings ? *settings : fallback;
      say("Email not sent via " + used.email_server + " on port " +
          std::to_string(used.email_port) + " using " + used.email_security + " on attempt " +
          std::to_string(attempt) + " trying again in five seconds for " + subject);
      options_.wait(kRetryWaitSeconds);
    }
    say(Severity::error, "max retries exceeded, failed to send email");
    health_counters().email(false);
    return {
        MailOutcome::failed,
        last_failure + "\nsee the log for the trace\n While trying to send to:\n" + recipient_text};
  }

  MailResult mail_once(const std::string& to, const std::string& subject, const std::string& body,
                       const std::string& attach) override {
    const std::string recipient_text = strip_trailing_commas(to);
    try {
      std::shared_ptr<const Settings> settings = options_.settings();
      if (!settings) throw std::runtime_error("the settings are not loaded");
      send_once(*settings, recipient_text, subject, body, attach, type_word(attach));
      health_counters().email(true);
      return {MailOutcome::sent,
              type_word(attach) + " Emails sent succesfully to:\n" + recipient_text};
    } catch (const std::exception& e) {
      // A failure goes back in the result only: unlike mail(), this path writes no trace, waits
      // for nothing and leaves the health counter alone.
      return {MailOutcome::failed, error_kind(e) + ": " + e.what()};
    } catch (...) {
      return {MailOutcome::failed, "non-standard exception"};
    }
  }

 private:
  // Does one complete attempt and throws on the first failure, which leaves the remaining
  // recipients unsent. The group goes first, then each individual address in order.
  void send_once(const Settings& settings, const std::string& recipient_text,
                 const std::string& subject, const std::string& body, const std::string& attach,
                 const std::string& word) {
    Recipients lists = build_recipients(recipient_text, settings.email_send_sequential,
                                        options_.sms_gateway_domain, options_.mms_gateway_domain);
    mime::MimeMessage message = build_message(settings, subject, body, attach);
    SmtpConnection connection(settings);
    const std::string via = " via " + settings.email_server + " on port " +
                            std::to_string(settings.email_port) + " using " +
                            settings.email_security + " " + subject + " ";
    const bool blind = settings.bcc != 0;
    // The sender's copy applies only to blind sending: with bcc at 0, copy_from_email has no
    // effect.
    const bool copy_sender = blind && settings.copy_from_email == 1;
    bool connected = false;

    // Renders the message anew each time, so the To header changed just before is the one sent.
    // The connection lines are logged around the first successful send only.
    auto send = [&](const std::vector<std::string>& recipients) {
      if (!connected && settings.email_security != "SSL") say("setting mail server up");
      connection.send(recipients, message.render());
      if (!connected) {
        connected = true;
        report_connection(settings);
      }
    };

    if (!lists.group.empty()) {
      std::vector<std::string> group = lists.group;
      // Without bcc the header shows the whole group to everyone in it. With bcc it names only the
      // sender, or is left out, and the addresses travel in the envelope alone.
      if (!blind) {
        message.set_header("To", join(group, ", "));
      } else if (copy_sender) {
        message.set_header("To", settings.email_from);
        // Added to the envelope as well as the header, so the sender really receives the group
        // message. The copy named group is changed, not lists.group.
        group.push_back(settings.email_from);
      } else {
        message.remove_header("To");
      }
      send(group);
      say(word + " Group Email sent to " + join(group, ", ") + via + display_time(now_seconds()));
      status(subject + " " + word + " Group Email Sent at " + display_time(now_seconds()) + "\n");
    }
    for (const auto& address : lists.individual) {
      if (!blind) {
        message.set_header("To", address);
      } else if (copy_sender) {
        // The sender appears in the header only; the envelope of an individual send holds just the
        // one address.
        message.set_header("To", settings.email_from);
      } else {
        message.remove_header("To");
      }
      send({address});
      say(word + " Individual Email sent to " + address + via + display_time(now_seconds()));
      status(subject + " " + word + " Individual Email Sent at " + display_time(now_seconds()) +
             "\n");
    }
  }

  // The connection, TLS and login steps all ran inside the first send; report them in order.
  static void report_connection(const Settings& settings) {
    if (settings.email_security != "SSL") say("set up mail server");
    if (settings.email_security == "STARTTLS") {
      say("starting TLS");
      say("done starting TLS");
    }
    if (settings.email_authentication != 0) {
      say("logging in");
      say("logged in");
    }
  }

  void status(const std::string& line) {
    if (!options_.status_line) return;
    // The server has already accepted the message by now. An exception that escaped from the
    // callback would look like a failed send and make mail() send it again.
    try {
      options_.status_line(line);
    } catch (const std::exception& e) {
      print_trace("write_status_line", e);
    } catch (...) {
      print_current_trace("write_status_line");
    }
  }

  SmtpMailerOptions options_;
};

}  // namespace

// The class is local to this source, so callers hold it only through the Mailer interface and own
// the result.
std::unique_ptr<Mailer> make_smtp_mailer(SmtpMailerOptions options) {
  return std::make_unique<SmtpMailer>(std::move(options));
}

}  // namespace halvane
