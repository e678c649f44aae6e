/*
 * Builds the journal and outbox, wires them into the alert, notification, health and History code,
 * and runs their start, upkeep and shutdown. open_journal fills the two pointers that the other
 * functions test, and these do little or nothing while the pointers are null. Several callbacks
 * keep a raw pointer or reference into JournalSetup, so it has to outlive them. Deliveries reach
 * the outbox as journal rows: add_delivery stores one, then hand_over or wake tells the outbox
 * about it.
 */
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
  // The start thread uses the outbox and may start it, so it is joined before the outbox is
  // stopped.
  if (start.joinable()) start.join();
  if (outbox) outbox->stop();
}

void open_journal(JournalSetup& setup, Mailer& mailer, AlertServices& services) {
  try {
    setup.journal = std::make_unique<Journal>("halvane.db");
  } catch (const std::exception& e) {
    say(Severity::warning,
        std::string("the page journal cannot be used (") + e.what() +
            ") - pages are delivered without it and failed e-mails are not retried");
    // Both pointers stay null, which the other functions take as running without a journal.
    return;
  }
  setup.outbox = std::make_unique<Outbox>(*setup.journal, system_clock());
  for (const std::string& kind : kMailKinds) {
    setup.outbox->register_sender(kind, mail_sender(mailer));
  }
  services.journal = setup.journal.get();
  services.outbox = setup.outbox.get();
  // The figures are queried afresh at each call, with the clock floored to whole seconds for
  // outbox_stats.
  health_counters().set_outbox_source([journal = setup.journal.get()] {
    const OutboxStats stats =
        journal->outbox_stats(static_cast<int64_t>(std::floor(system_clock().now())));
    return HealthSnapshot::Outbox{stats.pending, stats.oldest_pending_age_s, stats.give_ups};
  });
}

void register_notification_senders(JournalSetup& setup,
                                   const std::vector<NotifyChannel>& channels) {
  if (!setup.outbox) return;
  for (const NotifyChannel& channel : channels) {
    // Copies the channel's send, so the vector may go away afterwards; the payload is JSON text,
    // such as outbox_give_up dumps.
    setup.outbox->register_sender(channel.kind, [send = channel.send](const JournalDelivery& d) {
      const ChannelOutcome outcome = send(nlohmann::json::parse(d.payload));
      return SendOutcome{outcome.ok, outcome.error};
    });
  }
}

Notifier::GiveUp outbox_give_up(JournalSetup& setup) {
  return [&setup](const std::string& kind, long long journal_page, const nlohmann::json& payload,
                  const std::string& error) {
    // Checked when a notification is given up, not when the hook is made, so senders registered in
    // between count.
    if (!setup.journal || !setup.outbox || journal_page == 0 || !setup.outbox->has_sender(kind)) {
      say(Severity::warning, kind + " notification dropped: " + error);
      return;
    }
    JournalDelivery delivery;
    delivery.page_id = journal_page;
    delivery.kind = kind;
    delivery.recipients = kind;  // the URLs hold tokens: the sender reads them when it sends
    delivery.payload = payload.dump();
    delivery.created_unix = static_cast<int64_t>(std::floor(system_clock().now()));
    const int64_t id = setup.journal->add_delivery(delivery);
    // The row is stored first because the hand-over needs its id; the count of attempts and the
    // last error go along.
    setup.outbox->hand_over(id, Notifier::kAttempts, error);
  };
}

HistorySource journal_history(JournalSetup& setup) {
  HistorySource source;
  Journal* journal = setup.journal.get();
  Outbox* outbox = setup.outbox.get();
  if (!journal || !outbox) return source;
  source.recent_pages = [journal](size_t limit) {
    std::vector<HistoryPage> rows;
    for (const JournalPage& page : journal->recent_pages(limit)) {
      HistoryPage row;
      row.id = page.id;
      row.heard_unix = page.heard_unix;
      row.tone_set = page.description;
      row.files = page.files;
      row.cut_short = page.cut_short;
      row.test = page.test;
      // Having no files is normal while the stage is still "recording"; at any other stage the
      // page is shown as a failed recording.
      if (page.files.empty() && page.stage != "recording") {
        row.recording_failed = true;
        row.recording_error = "no recording was made";
      }
      for (const JournalDelivery& d : journal->deliveries_of(page.id)) {
        row.deliveries.push_back(
            HistoryDelivery{d.kind, d.recipients, d.state, d.last_error, d.attempts});
      }
      row.deliveries_known = true;
      rows.push_back(std::move(row));
    }
    return rows;
  };
  source.resend = [journal, outbox](std::int64_t page_id) -> std::string {
    // Due at once on the clock the outbox compares with.
    const int64_t now = static_cast<int64_t>(std::floor(outbox->now()));
    int queued = 0;
    for (const JournalDelivery& d : journal->deliveries_of(page_id)) {
      if (d.state == "suppressed" || !outbox->has_sender(d.kind)) continue;
      // A new row is queued, so the old delivery keeps its state and error. Of three deliveries,
      // one suppressed and one without a sender, one is queued.
      JournalDelivery again;
      again.page_id = page_id;
      again.kind = d.kind;
      again.recipients = d.recipients;
      again.payload = d.payload;
      again.created_unix = now;
      again.next_attempt_unix = now;
      journal->add_delivery(again);
      ++queued;
    }
    if (queued == 0) return "nothing of this page can be sent again";
    // Woken after the rows are in, so that it finds them due.
    outbox->wake();
    say("page " + std::to_string(page_id) + ": " + std::to_string(queued) +
        " delivery(ies) queued again from the History page");
    return std::to_string(queued) + " delivery(ies) queued again";
  };
  return source;
}

void start_journal(JournalSetup& setup, const AlertServices& services) {
  if (!setup.journal) return;
  try {
    // The thread holds both references, so setup and services have to stay alive until it is
    // joined.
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
    // Their clips go by the same age from the clips folder's own housekeeping.
    setup.journal->delete_heard_before(now - static_cast<double>(kJournalKeepSeconds));
  } catch (const std::exception& e) {
    print_trace("page journal housekeeping", e);
  }
}

void stop_journal(JournalSetup& setup, double seconds) {
  // A wait of 0 only asks whether pages are in flight, so an idle exit prints nothing.
  if (!wait_for_pages_in_flight(0)) {
    say("finishing the pages in flight (at most " + format_decimal(seconds) + " s)");
    if (!wait_for_pages_in_flight(seconds)) {
      say("pages still in flight - the journal holds them for the next start");
    }
  }
  end_page_work(0.5);
  if (setup.outbox) run_bounded(1.0, [outbox = setup.outbox.get()] { outbox->stop(); });
}

}  // namespace halvane
