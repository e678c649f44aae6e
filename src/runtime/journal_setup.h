// The page journal and the outbox as the program runs them.
//
// open_journal opens ./halvane.db (a file that cannot be opened or is newer than this program
// leaves the program delivering as before, without a journal, and says so), registers the
// mailer as the outbox's sender for the e-mail kinds, hands both to the alert sequences and
// the outbox's figures to /health and /metrics. start_journal completes on a thread of its own
// the pages the last run left unfinished and then starts the outbox's thread, so start-up
// never waits for a conversion. stop_journal, in the orderly exit, waits for the pages in
// flight (their recordings already ended by the stop) up to the given time and stops the
// outbox within a second; whatever is left is in the journal for the next start.
#pragma once

#include <memory>
#include <thread>

#include "alerts/sequence.h"
#include "delivery/journal.h"
#include "delivery/notifier.h"
#include "delivery/outbox.h"
#include "ui/history.h"

namespace halvane {

class Mailer;

struct JournalSetup {
  std::unique_ptr<Journal> journal;
  std::unique_ptr<Outbox> outbox;
  std::thread start;
  ~JournalSetup();
};

void open_journal(JournalSetup& setup, Mailer& mailer, AlertServices& services);
// The outbox as the notification channels' retry: the notifier's give-up hook writes a
// notification whose own attempts failed into the journal as pending for the outbox (without a
// journal, a journal row of its page or a sender of its kind it says the notification is
// dropped), and each channel's send becomes the outbox's sender for its kind.
Notifier::GiveUp outbox_give_up(JournalSetup& setup);
// The History page's rows from the journal: each page with its recordings and every delivery's
// state and last error. Resend queues a page's deliveries again as new pending ones for the
// outbox (those it has a sender for, but for the ones quiet hours suppressed).
HistorySource journal_history(JournalSetup& setup);
void register_notification_senders(JournalSetup& setup, const std::vector<NotifyChannel>& channels);
void start_journal(JournalSetup& setup, const AlertServices& services);
// Deletes the journal's pages older than the 30 days the recordings are kept.
void journal_housekeeping(JournalSetup& setup, double now);
void stop_journal(JournalSetup& setup, double seconds);

}  // namespace halvane
