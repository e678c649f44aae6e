// The journal's outbox as the notification channels' retry, and the History page's rows and
// resend from the journal, on a real SQLite file and a fake clock.
#include "runtime/journal_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/clock.h"
#include "support/capture_stdout.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

using test_support::CapturedStdout;
using test_support::FakeClock;
using test_support::ScratchDir;

class JournalSetupTest : public ::testing::Test {
 protected:
  JournalSetupTest() : clock_(system_clock().now()) {
    setup_.journal = std::make_unique<Journal>((dir_.path() / "halvane.db").string());
    setup_.outbox = std::make_unique<Outbox>(*setup_.journal, clock_, [] { return 24.0; });
    JournalPage page;
    page.heard_unix = static_cast<int64_t>(clock_.now());
    page.tone_set = "Tone1";
    page.description = "Engine 7";
    page.files = {"./audio/Engine_7_2026_12_16_10_00_00.mp3"};
    page.stage = "done";
    page_ = setup_.journal->add_page(page);
  }

  // A webhook channel that fails while `down` is set and records what it sent.
  NotifyChannel webhook() {
    NotifyChannel channel;
    channel.kind = "webhook";
    channel.send = [this](const nlohmann::json& payload) {
      if (down_) return ChannelOutcome{false, "HTTP 503 from http://127.0.0.1"};
      sent_.push_back(payload);
      return ChannelOutcome{true, ""};
    };
    return channel;
  }

  const JournalDelivery& only_delivery() {
    deliveries_ = setup_.journal->deliveries_of(page_);
    EXPECT_EQ(deliveries_.size(), 1u);
    return deliveries_.front();
  }

  ScratchDir dir_;
  FakeClock clock_;
  JournalSetup setup_;
  int64_t page_ = 0;
  std::atomic<bool> down_{true};
  std::vector<nlohmann::json> sent_;
  std::vector<JournalDelivery> deliveries_;
};

TEST_F(JournalSetupTest, AGivenUpNotificationIsRetriedByTheOutboxUntilItIsSent) {
  register_notification_senders(setup_, {webhook()});
  const Notifier::GiveUp give_up = outbox_give_up(setup_);
  const nlohmann::json payload = {{"event", "page"}, {"id", 1}, {"description", "Engine 7"}};
  give_up("webhook", page_, payload, "HTTP 503 from http://127.0.0.1");

  EXPECT_EQ(only_delivery().state, "pending");
  EXPECT_EQ(only_delivery().recipients, "webhook");  // never the URL: it may hold a token
  EXPECT_EQ(setup_.outbox->run_due(), 0);            // not due before the first back-off

  clock_.advance(31);
  EXPECT_EQ(setup_.outbox->run_due(), 1);  // still down: stays pending
  EXPECT_EQ(only_delivery().state, "pending");
  EXPECT_TRUE(sent_.empty());

  down_ = false;
  clock_.advance(61);
  EXPECT_EQ(setup_.outbox->run_due(), 1);
  EXPECT_EQ(only_delivery().state, "sent");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], payload);  // the very payload the channel gave up on
  clock_.advance(3600);
  EXPECT_EQ(setup_.outbox->run_due(), 0);  // sent once
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(JournalSetupTest, NotificationsThatCannotBeJournaledAreSaidToBeDropped) {
  const Notifier::GiveUp give_up = outbox_give_up(setup_);
  CapturedStdout out;
  give_up("webhook", page_, {{"id", 1}}, "no sender registered");  // kind without a sender
  give_up("push", 0, {{"id", 2}}, "no journal row");               // page without a row
  const std::string text = out.take();
  EXPECT_NE(text.find("webhook notification dropped: no sender registered"), std::string::npos);
  EXPECT_NE(text.find("push notification dropped: no journal row"), std::string::npos);
  EXPECT_TRUE(setup_.journal->deliveries_of(page_).empty());
}

TEST_F(JournalSetupTest, HistoryShowsEachDeliveryAndResendQueuesItAgain) {
  register_notification_senders(setup_, {webhook()});
  outbox_give_up(setup_)("webhook", page_, {{"id", 1}}, "HTTP 503 from http://127.0.0.1");
  JournalDelivery quiet;
  quiet.page_id = page_;
  quiet.kind = "webhook";
  quiet.state = "suppressed";
  setup_.journal->add_delivery(quiet);

  const HistorySource history = journal_history(setup_);
  ASSERT_TRUE(history.recent_pages && history.resend);
  const std::vector<HistoryPage> rows = history.recent_pages(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tone_set, "Engine 7");
  EXPECT_TRUE(rows[0].deliveries_known);
  EXPECT_FALSE(rows[0].recording_failed);
  ASSERT_EQ(rows[0].deliveries.size(), 2u);
  EXPECT_EQ(rows[0].deliveries[0].state, "pending");
  EXPECT_EQ(rows[0].deliveries[0].error, "HTTP 503 from http://127.0.0.1");

  down_ = false;
  EXPECT_EQ(history.resend(page_), "1 delivery(ies) queued again");  // not the suppressed one
  EXPECT_EQ(setup_.outbox->run_due(), 1);  // the copy is due at once; the original waits
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(history.resend(page_ + 100), "nothing of this page can be sent again");
}

TEST(JournalHistory, WithoutAJournalThereIsNoSourceAndThePagesReadTheRecordings) {
  JournalSetup none;
  const HistorySource history = journal_history(none);
  EXPECT_FALSE(history.recent_pages);
  EXPECT_FALSE(history.resend);
}

}  // namespace
}  // namespace halvane
