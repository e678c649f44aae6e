// A page's entries in the journal, as the alert sequence writes them.
//
// PageJournal is a small value (journal, outbox, clock, the page's id) that the sequence and
// its detached delivery threads copy. Without a journal every call does nothing but what the
// page needs anyway (mail() still sends), so a program whose journal could not be opened keeps
// delivering as before. A failure to write the journal prints its trace and never costs the
// page.
//
// mail() writes the delivery as pending before its first attempts (a crash during them leaves
// it to the next start), runs the mailer's three attempts, records "sent" at once on success,
// and hands a failure to the outbox. Its payload (subject, body, attachment path) is what the
// outbox's e-mail sender (mail_sender) sends again; it holds no credentials.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "delivery/journal.h"
#include "delivery/mail.h"
#include "delivery/outbox.h"

namespace halvane {

class Clock;

// The line an e-mail body gains when its recording was cut short by a stop.
inline constexpr const char* kCutShortNote =
    "\n\nThe recording of this page was cut short: Halvane was stopped while recording.";

class PageJournal {
 public:
  PageJournal() = default;
  PageJournal(Journal* journal, Outbox* outbox, const Clock* clock)
      : journal_(journal), outbox_(outbox), clock_(clock) {}

  bool active() const { return journal_ != nullptr && page_id_ != 0; }
  int64_t page_id() const { return page_id_; }

  void open(const JournalPage& page);
  // Takes on a page already in the journal.
  void adopt(int64_t page_id) { page_id_ = page_id; }
  void stage(const std::string& stage) const;
  void recording(const std::vector<std::string>& files, bool cut_short,
                 const std::string& alert_group) const;

  MailResult mail(Mailer& mailer, const std::string& kind, const std::string& to,
                  const std::string& subject, const std::string& body,
                  const std::string& attach) const;
  // A delivery of another kind, journaled with its final state (sent or failed).
  void outcome(const std::string& kind, const std::string& recipients, bool ok,
               const std::string& error = "") const;
  // A delivery that quiet hours left without recipients.
  void suppressed(const std::string& kind, const std::string& recipients) const;
  // A pending e-mail for the outbox to send (a page completed at start-up).
  void queue_mail(const std::string& kind, const std::string& to, const std::string& subject,
                  const std::string& body, const std::string& attach) const;

 private:
  int64_t add(const std::string& kind, const std::string& recipients, const std::string& state,
              const std::string& payload, double due) const;

  Journal* journal_ = nullptr;
  Outbox* outbox_ = nullptr;
  const Clock* clock_ = nullptr;
  int64_t page_id_ = 0;
};

// The outbox's sender for the e-mail kinds: one attempt through `mailer` with the payload.
OutboxSender mail_sender(Mailer& mailer);

inline const std::vector<std::string> kMailKinds{"text_email", "mp3_email", "amr_email"};

}  // namespace halvane
