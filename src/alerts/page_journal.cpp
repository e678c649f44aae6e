/*
 * Writes a page's steps and deliveries to the journal, and turns a stored e-mail back into a send.
 * Journal writes run through one guard that turns an exception into a trace, so sending goes on
 * without them. add() ties the steps of a delivery together: it returns the row's id, or 0 when
 * nothing was stored, and later state changes are skipped on 0. mail_payload() and mail_sender()
 * must agree on the JSON keys.
 */
#include "alerts/page_journal.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/trace.h"

namespace halvane {
namespace {

std::string mail_payload(const std::string& subject, const std::string& body,
                         const std::string& attach) {
  // Invalid UTF-8 is replaced because dump() would otherwise throw, and this runs outside
  // guarded(), so the exception would stop mail() before it sends.
  return nlohmann::json{{"subject", subject}, {"body", body}, {"attach", attach}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class Step>
void guarded(Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    print_trace("page journal", e);
  }
}

}  // namespace

void PageJournal::open(const JournalPage& page) {
  if (!journal_) return;
  // When add_page() throws, the id keeps its old value. On a new object that is 0, so active()
  // stays false and the later calls write nothing.
  guarded([&] { page_id_ = journal_->add_page(page); });
}

void PageJournal::stage(const std::string& stage) const {
  if (active()) guarded([&] { journal_->set_page_stage(page_id_, stage); });
}

void PageJournal::recording(const std::vector<std::string>& files, bool cut_short,
                            const std::string& alert_group) const {
  if (active()) {
    guarded([&] { journal_->set_page_recording(page_id_, files, cut_short, alert_group); });
  }
}

int64_t PageJournal::add(const std::string& kind, const std::string& recipients,
                         const std::string& state, const std::string& payload, double due) const {
  if (!active()) return 0;
  int64_t id = 0;
  guarded([&] {
    JournalDelivery d;
    d.page_id = page_id_;
    d.kind = kind;
    // Trailing commas are cut: "one,two,," becomes "one,two". With nothing but commas the search
    // gives npos, which plus 1 is 0, so the list becomes empty.
    d.recipients = recipients.substr(0, recipients.find_last_not_of(',') + 1);
    d.state = state;
    d.payload = payload;
    const double now = (clock_ ? *clock_ : system_clock()).now();
    d.created_unix = static_cast<int64_t>(std::floor(now));
    d.next_attempt_unix = static_cast<int64_t>(std::floor(now + due));
    id = journal_->add_delivery(d);
  });
  return id;
}

MailResult PageJournal::mail(Mailer& mailer, const std::string& kind, const std::string& to,
                             const std::string& subject, const std::string& body,
                             const std::string& attach) const {
  // Not due for the outbox while the first attempts run (they take minutes at most); a start
  // after a crash makes it due at once.
  const int64_t id = add(kind, to, "pending", mail_payload(subject, body, attach), 3600);
  const MailResult result = mailer.mail(to, subject, body, attach);
  if (id == 0) return result;
  if (result.sent()) {
    guarded([&] { journal_->mark_sent(id); });
  } else if (outbox_) {
    // The 3 tells the outbox how many attempts the mailer has already made.
    guarded([&] { outbox_->hand_over(id, 3, result.text); });
  } else {
    // Without an outbox there is nothing to hand the retry to, so the failure is final.
    guarded([&] { journal_->set_state(id, "failed", result.text); });
  }
  return result;
}

void PageJournal::outcome(const std::string& kind, const std::string& recipients, bool ok,
                          const std::string& error) const {
  const int64_t id = add(kind, recipients, ok ? "sent" : "failed", "{}", 0);
  // add() takes no error text, so a second write adds it and repeats the same state.
  if (id != 0 && !error.empty()) {
    guarded([&] { journal_->set_state(id, ok ? "sent" : "failed", error); });
  }
}

void PageJournal::suppressed(const std::string& kind, const std::string& recipients) const {
  add(kind, recipients, "suppressed", "{}", 0);
}

void PageJournal::queue_mail(const std::string& kind, const std::string& to,
                             const std::string& subject, const std::string& body,
                             const std::string& attach) const {
  // Due at once, unlike in mail(), because no first attempt is running here.
  add(kind, to, "pending", mail_payload(subject, body, attach), 0);
}

OutboxSender mail_sender(Mailer& mailer) {
  // The mailer is captured by reference and must outlive the returned sender.
  return [&mailer](const JournalDelivery& d) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
    // a failed outcome.
    const auto payload = nlohmann::json::parse(d.payload, nullptr, false);
    if (!payload.is_object()) return SendOutcome{false, "the journal's payload is unreadable"};
    std::string subject = payload.value("subject", "");
    std::string body = payload.value("body", "");
    std::string attach = payload.value("attach", "");
    std::error_code ec;
    // An error while checking also counts as gone, so the text still goes out, without the
    // attachment.
    if (!attach.empty() && !std::filesystem::exists(attach, ec)) {
      body += "\n\nThe recording of this page is no longer on the station.";
      attach.clear();
    }
    const MailResult result = mailer.mail_once(d.recipients, subject, body, attach);
    return SendOutcome{result.sent(), result.text};
  };
}

}  // namespace halvane
