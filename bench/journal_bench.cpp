// The page journal's cost per page: everything the alert sequence writes to ./halvane.db for one
// page with three e-mails (the page, three stage changes, the recording's files, three
// deliveries written pending and then marked sent), on a file in the working directory of the
// run, in WAL mode as the program opens it. The journal grows over the run, as it does on a
// station between housekeeping runs.
//
//   build-bench/bench/journal_bench --benchmark_min_time=2s
//
// Also: the outbox's figures for /metrics with many pages in the journal, and the read of the
// pending deliveries the outbox's thread makes at each wake.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "delivery/journal.h"

namespace {

using halvane::Journal;
using halvane::JournalDelivery;
using halvane::JournalPage;

std::string scratch_file() {
  char dir[] = "./journal-bench-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  return std::string(dir) + "/halvane.db";
}

void remove_journal(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  std::remove(path.substr(0, path.rfind('/')).c_str());
}

void one_page(Journal& journal, int64_t heard) {
  JournalPage page;
  page.heard_unix = heard;
  page.tone_set = page.description = "Engine 5";
  page.frequencies = "853.2, 1083.1";
  page.files = {"./audio/Engine_5_2026_12_16_08_00_00.wav"};
  const int64_t id = journal.add_page(page);
  journal.set_page_recording(id, {page.files[0], "x.mp3", "x.amr"}, false, "[['Engine 5', 1]]");
  journal.set_page_stage(id, "converting");
  journal.set_page_stage(id, "delivering");
  for (const char* kind : {"mp3_email", "amr_email", "text_email"}) {
    JournalDelivery d;
    d.page_id = id;
    d.kind = kind;
    d.recipients = "crew@example.org,chief@example.org";
    d.created_unix = d.next_attempt_unix = heard;
    d.payload = R"({"subject":"Engine 5 Page Received","body":"Respond","attach":"x.mp3"})";
    journal.mark_sent(journal.add_delivery(d));
  }
  journal.set_page_stage(id, "done");
}

void BM_JournalPerPage(benchmark::State& state) {
  const std::string path = scratch_file();
  {
    Journal journal(path);
    int64_t heard = 1'800'000'000;
    for (auto _ : state) one_page(journal, ++heard);
  }
  remove_journal(path);
}
BENCHMARK(BM_JournalPerPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutboxFigures(benchmark::State& state) {
  const std::string path = scratch_file();
  {
    Journal journal(path);
    for (int64_t i = 0; i < state.range(0); ++i) one_page(journal, 1'800'000'000 + i);
    for (auto _ : state) {
      benchmark::DoNotOptimize(journal.outbox_stats(1'900'000'000));
      benchmark::DoNotOptimize(journal.pending_deliveries());
    }
  }
  remove_journal(path);
}
BENCHMARK(BM_OutboxFigures)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
