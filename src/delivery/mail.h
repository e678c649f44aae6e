// The e-mail sender: the one path by which the program sends e-mail.
//
// mail(to, subject, body, attach) sends one message, plain text or text plus one audio file,
// to a comma-separated list through the configured SMTP server: most recipients share one group
// message, and under email_send_sequential "all" or "Verizon" chosen addresses get one each.
// One connection per attempt carries every send of that attempt; up to three attempts, with a
// 5-second stoppable wait after each failed one. TLS (implicit or STARTTLS) verifies the server
// against the system trust store. The password never reaches the log. mail_once makes a single
// attempt without the wait and without the retry lines: the outbox's retries use it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace halvane {

struct Settings;

// Whether the server took the message; the pages show it as 1 and 0.
enum class MailOutcome { failed = 0, sent = 1 };

struct MailResult {
  MailOutcome outcome = MailOutcome::failed;
  std::string text;
  bool sent() const { return outcome == MailOutcome::sent; }
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual MailResult mail(const std::string& to, const std::string& subject,
                          const std::string& body, const std::string& attach) = 0;
  virtual MailResult mail_once(const std::string& to, const std::string& subject,
                               const std::string& body, const std::string& attach) {
    return mail(to, subject, body, attach);
  }
};

struct SmtpMailerOptions {
  // Settings read at every use (defaults to current_settings()).
  std::function<std::shared_ptr<const Settings>()> settings;
  // The status line into the pages; may be empty.
  std::function<void(const std::string&)> status_line;
  // The wait after a failed attempt (defaults to wait_sec(5)).
  std::function<void(double)> wait;
  std::string sms_gateway_domain;  // defaults to the build's carrier domains
  std::string mms_gateway_domain;
};

std::unique_ptr<Mailer> make_smtp_mailer(SmtpMailerOptions options = {});

}  // namespace halvane
