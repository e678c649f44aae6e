#include "runtime/journal_setup.h"

#include <cmath>

#include "alerts/page_journal.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/health.h"
#include "base/log.h"
#include "base/trace.h"
#include "runtime/watchdog.h"

namespace halvane {

JournalSetup::~JournalSetup() {
  if (start.joinable()) start.join();
  if (outbox) outbox->stop();
}

void open_journal(JournalSetup& setup, Mailer& mailer, AlertServices& services) {
  try {
    setup.journal = std::make_unique<Journal>("halvane.db");
  } catch (const std::exception& e) {
    say(std::string("the page journal cannot be used (") + e.what() +
        ") - pages are delivered without it and failed e-mails are not retried");
    return;
  }
  setup.outbox = std::make_unique<Outbox>(*setup.journal, system_clock());
  for (const std::string& kind : kMailKinds) {
    setup.outbox->register_sender(kind, mail_sender(mailer));
  }
  services.journal = setup.journal.get();
  services.outbox = setup.outbox.get();
  health_counters().set_outbox_source([journal = setup.journal.get()] {
    const OutboxStats stats =
        journal->outbox_stats(static_cast<int64_t>(std::floor(system_clock().now())));
    return HealthSnapshot::Outbox{stats.pending, stats.oldest_pending_age_s, stats.give_ups};
  });
}

void start_journal(JournalSetup& setup, const AlertServices& services) {
  if (!setup.journal) return;
  try {
    setup.start = std::thread([&setup, &services] {
      complete_unfinished_pages(services);
      try {
        setup.outbox->start();
      } catch (const std::exception& e) {
        print_trace("starting the outbox", e);
      }
    });
  } catch (const std::exception& e) {
    print_trace("starting the page journal", e);
  }
}

void journal_housekeeping(JournalSetup& setup, double now) {
  if (!setup.journal) return;
  try {
    setup.journal->delete_pages_before(static_cast<int64_t>(now) - kJournalKeepSeconds);
  } catch (const std::exception& e) {
    print_trace("page journal housekeeping", e);
  }
}

void stop_journal(JournalSetup& setup, double seconds) {
  if (!wait_for_pages_in_flight(0)) {
    say("finishing the pages in flight (at most " + format_decimal(seconds) + " s)");
    if (!wait_for_pages_in_flight(seconds)) {
      say("pages still in flight - the journal holds them for the next start");
    }
  }
  if (setup.outbox) run_bounded(1.0, [outbox = setup.outbox.get()] { outbox->stop(); });
}

}  // namespace halvane
