#include "base/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace halvane {
namespace {

using nlohmann::json;
using test_support::FakeClock;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Health, StatusFollowsTheAgeOfTheLastBlock) {
  FakeClock clock(1000);
  HealthCounters counters(&clock);

  HealthDocument doc = render_health(counters.snapshot());  // nothing read yet
  EXPECT_EQ(doc.status, 503);
  json body = json::parse(doc.body);
  EXPECT_FALSE(body["capture"]["reading"].get<bool>());
  EXPECT_TRUE(body["capture"]["last_block_age_seconds"].is_null());
  EXPECT_TRUE(body["last_delivery"].is_null());

  counters.set_capturing(true);
  counters.block_read();
  clock.advance(4.9);
  doc = render_health(counters.snapshot());
  EXPECT_EQ(doc.status, 200);
  body = json::parse(doc.body);
  EXPECT_TRUE(body["healthy"].get<bool>());
  EXPECT_TRUE(body["capture"]["reading"].get<bool>());
  EXPECT_NEAR(body["capture"]["last_block_age_seconds"].get<double>(), 4.9, 1e-9);

  // A stream still open but no longer delivering blocks is not reading.
  clock.advance(0.1);
  doc = render_health(counters.snapshot());
  EXPECT_EQ(doc.status, 503);
  EXPECT_FALSE(json::parse(doc.body)["capture"]["reading"].get<bool>());

  // A wall clock step neither ages nor freshens the block.
  counters.block_read();
  clock.step_wall(-3600);
  EXPECT_EQ(render_health(counters.snapshot()).status, 200);
}

TEST(Health, ReportsErrorsPagesAndTheLastDelivery) {
  FakeClock clock(1700000000);
  HealthCounters counters(&clock);
  counters.read_error();
  counters.reopen_attempt();
  counters.reopen_attempt();
  counters.page_detected("Station 1");
  counters.page_detected("Station 1");
  counters.page_detected("Medic \"2\"");
  counters.delivery(12.5, true);
  clock.advance(60);
  counters.delivery(3, false);

  const json body = json::parse(render_health(counters.snapshot()).body);
  EXPECT_EQ(body["capture"]["read_errors"], 1);
  EXPECT_EQ(body["capture"]["reopen_attempts"], 2);
  EXPECT_EQ(body["pages_detected"], 3);
  EXPECT_DOUBLE_EQ(body["last_delivery"]["time"].get<double>(), 1700000060);
  EXPECT_FALSE(body["last_delivery"]["success"].get<bool>());
}

TEST(Health, AMessagePendingOverAnHourTurnsItUnhealthyAndMetricsShowTheOutbox) {
  FakeClock clock(1000);
  HealthCounters counters(&clock);
  counters.set_capturing(true);
  counters.block_read();
  // Before a source is set there is no outbox section at all.
  EXPECT_THAT(render_metrics(counters.snapshot()), Not(HasSubstr("outbox")));

  HealthSnapshot::Outbox figures{2, 3600, 1};
  int queries = 0;
  counters.set_outbox_source([&figures, &queries] {
    ++queries;
    return figures;
  });
  // The health monitor's readings leave the journal's query out.
  EXPECT_FALSE(counters.snapshot(HealthCounters::OutboxFigures::skip).outbox);
  EXPECT_EQ(queries, 0);
  HealthDocument doc = render_health(counters.snapshot());
  EXPECT_EQ(doc.status, 200);  // exactly an hour is still fine
  EXPECT_EQ(json::parse(doc.body)["outbox"]["pending"], 2);
  const std::string metrics = render_metrics(counters.snapshot());
  EXPECT_THAT(metrics, HasSubstr("\nhalvane_outbox_pending 2\n"));
  EXPECT_THAT(metrics, HasSubstr("\nhalvane_outbox_oldest_pending_age_seconds 3600\n"));
  EXPECT_THAT(metrics, HasSubstr("# TYPE halvane_outbox_give_ups_total counter\n"
                                 "halvane_outbox_give_ups_total 1\n"));

  figures.oldest_pending_age = 3601;
  doc = render_health(counters.snapshot());
  EXPECT_EQ(doc.status, 503);
  const json body = json::parse(doc.body);
  EXPECT_FALSE(body["healthy"].get<bool>());
  EXPECT_TRUE(body["capture"]["reading"].get<bool>());  // the capture itself is fine

  // A source that fails leaves the figures out rather than failing the document.
  counters.set_outbox_source([]() -> HealthSnapshot::Outbox { throw std::runtime_error("x"); });
  EXPECT_EQ(render_health(counters.snapshot()).status, 200);
}

TEST(Metrics, RendersEveryCounterTheHistogramAndTheStartTime) {
  FakeClock clock(1700000000.25);
  HealthCounters counters(&clock);
  for (int i = 0; i < 3; ++i) counters.block_read();
  counters.input_overflows(2);
  counters.read_error();
  counters.reopen_attempt();
  counters.page_detected("Station 1");
  counters.page_detected("Station 1");
  counters.page_detected("Back\\slash \"quoted\"\nnext");
  counters.email(true);
  counters.email(true);
  counters.email(false);
  counters.upload();
  // Bucket bounds are inclusive: 5 s falls in le="5", 5.5 s in le="10", 1000 s only in +Inf.
  counters.delivery(5, true);
  counters.delivery(5.5, true);
  counters.delivery(1000, false);

  const std::string text = render_metrics(counters.snapshot());
  for (const char* line : {
           "halvane_audio_blocks_read_total 3\n",
           "halvane_audio_input_overflows_total 2\n",
           "halvane_audio_read_errors_total 1\n",
           "halvane_audio_reopen_attempts_total 1\n",
           "halvane_pages_detected_total{tone_set=\"Station 1\"} 2\n",
           "halvane_pages_detected_total{tone_set=\"Back\\\\slash \\\"quoted\\\"\\nnext\"} 1\n",
           "halvane_emails_sent_total 2\n",
           "halvane_emails_failed_total 1\n",
           "halvane_uploads_total 1\n",
           "# TYPE halvane_delivery_latency_seconds histogram\n",
           "halvane_delivery_latency_seconds_bucket{le=\"5\"} 1\n",
           "halvane_delivery_latency_seconds_bucket{le=\"10\"} 2\n",
           "halvane_delivery_latency_seconds_bucket{le=\"600\"} 2\n",
           "halvane_delivery_latency_seconds_bucket{le=\"+Inf\"} 3\n",
           "halvane_delivery_latency_seconds_sum 1010.5\n",
           "halvane_delivery_latency_seconds_count 3\n",
           "process_start_time_seconds 1700000000.25\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Every sample line is a name (with labels) and a value; each family has HELP and TYPE.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, Not(HasSubstr("\n\n")));
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  FakeClock clock;
  HealthCounters counters(&clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counters] {
      for (int i = 0; i < 1000; ++i) {
        counters.block_read();
        counters.page_detected("Station 1");
        counters.email(i % 2 == 0);
        counters.delivery(1, true);
        (void)counters.snapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const HealthSnapshot s = counters.snapshot();
  EXPECT_EQ(s.blocks_read, 4000);
  EXPECT_EQ(s.pages.at("Station 1"), 4000);
  EXPECT_EQ(s.emails_sent + s.emails_failed, 4000);
  EXPECT_EQ(s.latency_count, 4000);
}

}  // namespace
}  // namespace halvane
