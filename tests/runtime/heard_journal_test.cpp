// The tones heard kept in the page journal: entries round-trip through the store with their
// clips, and heard.log is carried over once when the journal first opens.
#include "runtime/heard_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.h"

namespace halvane {
namespace {

using test_support::ScratchDir;

// The second tone lies 300 Hz above the first, so 1200.3 gives tones at 1200.3 and 1500.3.
// Everything but the arguments is fixed, so two calls with the same arguments build equal entries,
// and a test can compare a stored entry with a freshly built one.
Heard heard_of(double time, double hz, const std::string& clip = "") {
  Heard heard;
  heard.time = time;
  heard.tones = {{hz, 1.0}, {hz + 300, 3.0}};
  heard.nearest = "Engine 5";
  heard.why = "A tone 0.7 s, needs 1.0 s";
  heard.line = "tones heard with no tone set: " + std::to_string(hz);
  heard.clip = clip;
  return heard;
}

std::vector<double> times_of(const std::vector<Heard>& entries) {
  std::vector<double> times;
  for (const Heard& h : entries) times.push_back(h.time);
  return times;
}

TEST(HeardJournal, EntriesRoundTripWithTheirClips) {
  ScratchDir dir("heard-journal");
  Journal journal(dir.file("halvane.db"));
  auto store = heard_store(&journal, dir.file("heard.log"));
  store->record(heard_of(100.5, 1200.3, "heard-20261216-101500.wav"));
  store->record(heard_of(200.5, 1800.0));
  const auto entries = store->recent(10);
  ASSERT_EQ(entries.size(), 2u);
  // recent() gives the newest first, so the entry recorded first is at index 1. Comparing the JSON
  // checks everything heard_to_json writes in one go.
  EXPECT_EQ(heard_to_json(entries[1]),
            heard_to_json(heard_of(100.5, 1200.3, "heard-20261216-101500.wav")));
  EXPECT_EQ(heard_to_json(entries[0]), heard_to_json(heard_of(200.5, 1800.0)));
  EXPECT_FALSE(std::filesystem::exists(dir.file("heard.log")));  // nothing goes to the file
}

TEST(HeardJournal, HeardLogIsCarriedOverOnce) {
  ScratchDir dir("heard-journal");
  const std::string log = dir.file("heard.log");
  {
    // The .1 file holds the older entries, 10 and 20, and the log itself holds 30, so the order
    // 30, 20, 10 below shows that both files were carried over.
    std::ofstream older(log + ".1");
    older << heard_to_json(heard_of(10, 1000)) << "\n" << heard_to_json(heard_of(20, 1100)) << "\n";
    std::ofstream newer(log);
    // The torn last line is not valid JSON; it must be passed over without costing the entries
    // before it.
    newer << heard_to_json(heard_of(30, 1200, "heard-x.wav")) << "\n{torn\n";
  }
  {
    // This scope closes the first store and journal before the same database is opened again
    // below.
    Journal journal(dir.file("halvane.db"));
    auto store = heard_store(&journal, log);
    EXPECT_EQ(times_of(store->recent(10)), (std::vector<double>{30, 20, 10}));
    EXPECT_EQ(store->recent(1)[0].clip, "heard-x.wav");
    store->record(heard_of(40, 1300));
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(log + ".1"));
  EXPECT_TRUE(std::filesystem::exists(log + ".carried"));

  // The next start finds nothing more to carry.
  Journal journal(dir.file("halvane.db"));
  EXPECT_EQ(carry_over_heard_log(journal, log), 0u);
  // Entry 40 was recorded after the carry-over; four times without a repeat show that opening the
  // store again adds nothing twice.
  EXPECT_EQ(times_of(heard_store(&journal, log)->recent(10)),
            (std::vector<double>{40, 30, 20, 10}));
}

TEST(HeardJournal, WithoutAJournalTheFileIsUsed) {
  ScratchDir dir("heard-journal");
  auto store = heard_store(nullptr, dir.file("heard.log"));
  store->record(heard_of(5, 1000));
  EXPECT_TRUE(std::filesystem::exists(dir.file("heard.log")));
  EXPECT_EQ(times_of(store->recent(10)), (std::vector<double>{5}));
}

}  // namespace
}  // namespace halvane
