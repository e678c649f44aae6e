// Loading tones.cfg into the tone table: change detection, warnings, the registry wait,
// partial failures and serialised reloads.
#include "detection/tone_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "settings/remote_tones.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::FakeClock;
using test_support::ScratchDir;
using test_support::write_text;

// One call of the warn hook, kept as its three arguments. The defaulted comparison lets a test
// check a whole list at once, so a missing, extra or reordered warning fails as surely as a wrong
// text.
struct Warning {
  std::string title, text, console_line;
  bool operator==(const Warning&) const = default;
};

// The good file that most tests start from: one two-tone section and one long-tone section. Tests
// append sections to it or load it first, to show what a later bad file leaves in the table.
const std::string kTwoSets =
    "[Tone1]\n"
    "description = Engine 1\n"
    "atone = 1000\n"
    "btone = 1500\n"
    "atonelength = 1\n"
    "btonelength = 1\n"
    "\n"
    "[Longtone1]\n"
    "description = Tanker 2\n"
    "longtone = 800\n";

// Warning texts are compared exactly, so the two spaces after the first sentence matter.
const std::string kDuplicateDescriptionsLine =
    "One or more duplicate Descriptions was found in tones.cfg.  Please fix tones.cfg file and "
    "ensure each tone set has a different Description";

// Builds a loader on a scratch tones.cfg, a fake clock and replaceable hooks. A test writes the
// file, calls reload() and then checks the printed text, the table and the recorded warnings.
class ToneLoaderTest : public ::testing::Test {
 protected:
  // Only warn and registry_poll are set here. The other hooks stay empty, so a plain reload reads
  // the local file and meets no active alert.
  void SetUp() override {
    hooks.warn = [this](const std::string& title, const std::string& text,
                        const std::string& console_line) {
      std::lock_guard<std::mutex> lock(warnings_lock);
      warnings.push_back({title, text, console_line});
    };
    // The fake clock does not move while the loader waits between registry checks. The times
    // expected in the waiting tests come only from the advances made inside registry_empty.
    hooks.registry_poll = 0.001;
  }

  void write(const std::string& text) { write_text(tone_file, text); }

  // The loader is built on first use, so a test sets its hooks before the first reload. A test
  // that swaps a hook later must reset loader_ first. Between reloads the same loader is kept,
  // because it remembers the last accepted file.
  ToneLoader& loader() {
    if (!loader_) loader_ = std::make_unique<ToneLoader>(table, tone_file, hooks, clock);
    return *loader_;
  }

  // Runs readtones and returns what it printed.
  std::string reload() {
    ::testing::internal::CaptureStdout();
    loader().readtones();
    return ::testing::internal::GetCapturedStdout();
  }

  // Lists the descriptions in table order, so comparing the result checks the order as well as the
  // contents.
  std::vector<std::string> descriptions() {
    std::vector<std::string> out;
    for (const auto& r : table.snapshot()) out.push_back(r.description);
    return out;
  }

  // Uses the clock as it stands at the call. When a hook advances the clock during the reload,
  // this line has to be taken before the reload starts.
  std::string local_line() {
    return "Successfully retrieved local tone info at " + display_time(clock.now()) + "\n";
  }

  // Order matters: dir comes before tone_file, which is initialised from it, and loader_ comes
  // last, so that it is destroyed before the table, clock and hooks it was built with.
  ScratchDir dir{"halvane-det"};
  std::string tone_file = dir.file("tones.cfg");
  ToneTable table;
  FakeClock clock{1734273120.0};
  ToneLoaderHooks hooks;
  std::mutex warnings_lock;
  std::vector<Warning> warnings;
  std::unique_ptr<ToneLoader> loader_;
};

// The output is compared whole, so an additional line would fail too. Engine 1 has 1 s of each
// tone at 0.2 s an entry: 5 + 5 = 10 entries.
TEST_F(ToneLoaderTest, FirstLoadStoresSetsInFileOrder) {
  write(kTwoSets);
  std::string out = reload();
  EXPECT_EQ(out, local_line() + "tone config has changed & will now be updated\n" +
                     "no alerts active - updating tone config at 1734273120.0\n");
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
  auto engine = table.get("Engine 1");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->toneArray.size(), 10u);
  EXPECT_TRUE(engine->Active);
  EXPECT_TRUE(warnings.empty());
}

// Change detection compares parsed sections and values, not bytes. Order, comments and key case
// therefore make no difference, and the exact output shows that the reload ends at the comparison.
TEST_F(ToneLoaderTest, UnchangedFileTouchesNoRecord) {
  write(kTwoSets);
  reload();
  table.set_active("Engine 1", false);
  // Same sections and values in another order, with comments and upper-case keys.
  write(
      "; edited by hand\n[Longtone1]\nLONGTONE = 800\ndescription = Tanker 2\n\n"
      "[Tone1]\ndescription = Engine 1\natone = 1000\nbtone = 1500\n# lengths\n"
      "atonelength = 1\nbtonelength = 1\n");
  EXPECT_EQ(reload(), local_line() + "tone config is unchanged\n");
  EXPECT_FALSE(table.get("Engine 1")->Active);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
}

// A replaced record takes its new values from the file but its Active flag from the old record.
// Otherwise editing a tolerance would switch a disabled tone set back on.
TEST_F(ToneLoaderTest, ChangedFileUpdatesRecordsAndKeepsInactiveFlag) {
  write(kTwoSets);
  reload();
  table.set_active("Engine 1", false);
  write(
      "[Longtone1]\ndescription = Tanker 2\nlongtone = 850\n\n[Tone1]\ndescription = Engine 1\n"
      "atone = 1000\nbtone = 1500\natonelength = 1\nbtonelength = 1\ntone_tolerance = 0.05\n");
  std::string out = reload();
  EXPECT_NE(out.find("tone config has changed & will now be updated\n"), std::string::npos);
  auto engine = table.get("Engine 1");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->toneTolerance, 0.05);
  EXPECT_FALSE(engine->Active);
  EXPECT_EQ(table.get("Tanker 2")->longTone, 850);
  EXPECT_TRUE(table.get("Tanker 2")->Active);
  // Replaced records keep their places.
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
}

// The first header occurs three times, once with spaces around it, and still gives one warning.
// [Longtone1] occurs twice and gives one, [Tone9] occurs once and gives none. The load then fails
// as a whole, before anything is stored.
TEST_F(ToneLoaderTest, RepeatedHeadersWarnOnceEachAndLeaveTheTable) {
  write(kTwoSets);
  reload();
  write(
      "[Tone1]\ndescription = a\n[Longtone1]\ndescription = b\n  [Tone1]  \n"
      "description = c\n[Tone1]\n[Longtone1]\n[Tone9]\n");
  std::string out = reload();
  const std::string tail = " found more than once in tones.cfg.  Please fix tones.cfg file";
  EXPECT_EQ(
      warnings,
      (std::vector<Warning>{
          {"tones.cfg warning", "[Tone1]" + tail, "tones.cfg warning - [Tone1]" + tail},
          {"tones.cfg warning", "[Longtone1]" + tail, "tones.cfg warning - [Longtone1]" + tail}}));
  EXPECT_NE(out.find("Traceback (readtonefile):"), std::string::npos) << out;
  EXPECT_NE(out.find("Traceback (readtones):"), std::string::npos) << out;
  EXPECT_EQ(out.find("Successfully retrieved"), std::string::npos) << out;
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
  // The old frequency shows that the sections of the refused file were not stored.
  EXPECT_EQ(table.get("Engine 1")->Atone, 1000);
}

// With no warn hook, the third argument of the hook, the console line, is printed instead. The
// repeated header still stops the load, so the table stays empty.
TEST_F(ToneLoaderTest, WarningsBecomeConsoleLinesWithoutAWarnHook) {
  hooks.warn = nullptr;
  write("[Tone1]\ndescription = a\n[Tone1]\ndescription = b\n");
  std::string out = reload();
  EXPECT_NE(out.find("tones.cfg warning - [Tone1] found more than once in tones.cfg.  Please fix "
                     "tones.cfg file\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(table.size(), 0u);
}

// Records are keyed by description, not by section name. [Tone2] therefore overwrites the record
// [Tone1] has just stored: Atone goes from 1000 to 1200, while the place in the table and the
// inactive flag stay. Unlike a repeated header, this warns without refusing the file.
TEST_F(ToneLoaderTest, DuplicateDescriptionsKeepTheLaterSectionAndWarn) {
  write(kTwoSets);
  reload();
  table.set_active("Engine 1", false);
  write(kTwoSets + "\n[Tone2]\ndescription = Engine 1\natone = 1200\nbtone = 1700\n");
  reload();
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
  auto engine = table.get("Engine 1");
  EXPECT_EQ(engine->Atone, 1200);
  EXPECT_FALSE(engine->Active);
  EXPECT_EQ(warnings,
            (std::vector<Warning>{{"tones.cfg warning", kDuplicateDescriptionsLine,
                                   "tones.cfg warning - " + kDuplicateDescriptionsLine}}));
}

// A set is dropped when its description no longer occurs in a file that was otherwise loaded.
TEST_F(ToneLoaderTest, DeletedToneSetIsDropped) {
  write(kTwoSets);
  reload();
  write("[Longtone1]\ndescription = Tanker 2\nlongtone = 800\n");
  std::string out = reload();
  EXPECT_NE(out.find("tone set Engine 1 is no longer in tones.cfg - removed\n"), std::string::npos)
      << out;
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Tanker 2"}));
}

// Sections are stored one by one, and missing sets are removed only after the last one. The error
// in [Tone2] therefore leaves the new Engine 1 in place and never reaches the removal of Tanker 2.
TEST_F(ToneLoaderTest, FailingSectionStopsTheReloadAndIsRetried) {
  write(kTwoSets);
  reload();
  // Engine 1 changes, Tone2 has no description, Tanker 2 is gone.
  const std::string broken =
      "[Tone1]\ndescription = Engine 1\natone = 1100\nbtone = 1500\n"
      "[Tone2]\natone = 700\nbtone = 900\n";
  write(broken);
  std::string out = reload();
  EXPECT_NE(out.find("Traceback (readtones):"), std::string::npos) << out;
  EXPECT_EQ(table.get("Engine 1")->Atone, 1100);  // stored before the failure
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
  // The file is still seen as changed at the next reload.
  out = reload();
  // A file counts as accepted only once its reload has completed. Were it remembered earlier, this
  // second reload would report it as unchanged and the rest would never be loaded.
  EXPECT_NE(out.find("tone config has changed & will now be updated\n"), std::string::npos);
}

// An overlong set is skipped on its own, unlike a section that cannot be built, which stops the
// reload.
TEST_F(ToneLoaderTest, SetLongerThanTheHistoryIsRefused) {
  write(kTwoSets);
  reload();
  // The 10 s gap takes 10 / 0.2 = 50 entries and the two tones at their default lengths take 6,
  // giving 56 against a history of 40. The colon in the description is stored and printed as an
  // underscore.
  write(kTwoSets +
        "\n[Tone3]\ndescription = Far: Away\natone = 600\nbtone = 900\n"
        "gaplength = 10\n");
  std::string out = reload();
  EXPECT_NE(out.find("tone set Far_ Away is longer than the 40-block history (56 entries) and "
                     "can never be detected - skipped\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
  // The file was accepted as a whole.
  EXPECT_EQ(reload(), local_line() + "tone config is unchanged\n");

  // A stored set that grows beyond the history is refused and dropped.
  write("[Tone1]\ndescription = Engine 1\natone = 1000\nbtone = 1500\ngaplength = 9\n");
  // A 9 s gap gives 45 + 6 = 51 entries, again over 40. The old Engine 1 record goes as well, but
  // without the removal message, since the set is still in the file. Tanker 2 is absent from this
  // file, so the table ends empty.
  out = reload();
  EXPECT_NE(out.find("tone set Engine 1 is longer"), std::string::npos) << out;
  EXPECT_EQ(out.find("Engine 1 is no longer in tones.cfg"), std::string::npos) << out;
  EXPECT_EQ(table.size(), 0u);
}

// Hostile values in one section after a good one: each is either refused with a console line
// that names the set (the good set still loads) or stored harmlessly.
TEST_F(ToneLoaderTest, HostileValuesAreRefusedOrStoredHarmlessly) {
  // A case fills either refused_line or the last two fields. The loop below chooses its checks by
  // whether refused_line is empty.
  struct Case {
    std::string section;
    std::string refused_line;  // "" when the set is stored
    std::string description;   // the stored description
    std::size_t entries = 0;   // toneArray size when stored
  };
  const std::string zero_hz = " has a tone of 0.0 Hz, which would match every block - skipped\n";
  // NaN is in the list because every ordered comparison with it is false, so a plain "too low"
  // test would let it through. The gap of 1e9 s would need 5e9 entries; the reported 100006 shows
  // that the gap is cut at 100,000 entries, plus 6 for the tones. The NUL case is joined from
  // pieces because a string built from a plain literal ends at the first NUL.
  const Case cases[] = {
      {"[Tone9]\ndescription = Zero\natone = 0\nbtone = 1500\n", "tone set Zero" + zero_hz, "", 0},
      {"[Tone9]\ndescription = Zero\natone = 1000\nbtone = -0\n",
       "tone set Zero has a tone of -0.0 Hz, which would match every block - skipped\n", "", 0},
      {"[Longtone9]\ndescription = Zero\nlongtone = 0\n", "tone set Zero" + zero_hz, "", 0},
      {"[Tone9]\ndescription = Neg\natone = -1000\nbtone = 1500\n",
       "tone set Neg has a tone of -1000.0 Hz, which would match every block - skipped\n", "", 0},
      {"[Tone9]\ndescription = Tiny\natone = 1000\nbtone = 0.001\n",
       "tone set Tiny has a tone of 0.001 Hz, which would match every block - skipped\n", "", 0},
      {"[Tone9]\ndescription = NaN\natone = nan\nbtone = 1500\n",
       "tone set NaN has a tone of nan Hz, which would match every block - skipped\n", "", 0},
      {"[Tone9]\ndescription = Huge gap\natone = 1000\nbtone = 1500\ngaplength = 1e9\n",
       "tone set Huge gap is longer than the 40-block history (100006 entries) and can never be "
       "detected - skipped\n",
       "", 0},
      // Negative lengths: the tone lengths are raised to 0.2 s, a negative gap has no entry.
      {"[Tone9]\ndescription = Neg lengths\natone = 1000\nbtone = 1500\natonelength = -1\n"
       "btonelength = -2\ngaplength = -5\n",
       "", "Neg lengths", 2},
      {"[Longtone9]\ndescription = Neg long\nlongtone = 900\nlongtonelength = -8\n", "", "Neg long",
       1},
      {"[Tone9]\ndescription = .!,;:$%%^&*|()?/\\<>\natone = 1000\nbtone = 1500\n", "",
       "__________________", 6},
      {std::string("[Tone9]\ndescription = Nul") + '\0' + "byte\natone = 1000\nbtone = 1500\n", "",
       std::string("Nul\0byte", 8), 6},
      {"[Tone9]\ndescription = Bad \xff\xfe utf-8 \xc3Z\natone = 1000\nbtone = 1500\n", "",
       "Bad \xff\xfe utf-8 \xc3Z", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // Each case has to be a first load: records of the case before would spoil the counts, and a
    // fresh loader has no accepted file to compare with.
    table.remove_except({});
    loader_.reset();
    write(kTwoSets + "\n" + c.section);
    const std::string out = reload();
    if (c.refused_line.empty()) {
      const auto stored = table.get(c.description);
      ASSERT_TRUE(stored) << out;
      EXPECT_EQ(stored->toneArray.size(), c.entries);
      // The two good sets and the one under test.
      EXPECT_EQ(table.size(), 3u);
    } else {
      EXPECT_NE(out.find(c.refused_line), std::string::npos) << out;
      EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
    }
  }
}

// A huge tone file (10,000 sets, then a repeated header) loads whole: the header scan, the
// section lookups and the table all take time in proportion to the file, not its square, which
// at this size is the difference between a second and minutes.
TEST_F(ToneLoaderTest, HugeFileLoadsWhole) {
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    text += "[Tone" + std::to_string(i) + "]\ndescription = Set " + std::to_string(i) +
            "\natone = 1000\nbtone = 1500\n";
  }
  write(text);
  reload();
  EXPECT_EQ(table.size(), 10000u);
  EXPECT_EQ(table.get("Set 9999")->Btone, 1500);
  EXPECT_EQ(loader().last_problem(), "");

  // The repeat stands at the far end of the file, so the scan has to remember the first header
  // across all 10,000 sections. The refused file leaves the loaded table whole.
  write(text + "[Tone0]\n");
  reload();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text,
            "[Tone0] found more than once in tones.cfg.  Please fix tones.cfg file");
  EXPECT_EQ(table.size(), 10000u);
}

TEST_F(ToneLoaderTest, ActiveAlertPastTheLimitTimesOutAndRetriesLater) {
  write(kTwoSets);
  bool busy = true;
  // Each check made while busy takes 10 s of fake time. The first one ends at t0 + 10, where the
  // waiting line is printed, and the twelfth at t0 + 120, where the loader gives up. The waiting
  // line appears once, not at every check.
  hooks.registry_empty = [&] {
    if (busy) clock.advance(10);
    return !busy;
  };
  // Taken before the reload, because the hook moves the clock.
  const std::string loaded = local_line();
  std::string out = reload();
  const double t0 = 1734273120.0;
  EXPECT_EQ(out, loaded + "tone config has changed & will now be updated\n" +
                     "an alert is active - waiting to update tone config at " +
                     format_decimal(t0 + 10) + "\n" + "timed out at " + format_decimal(t0 + 120) +
                     " trying to update tones due to active alerts - will try again at next "
                     "update interval\n");
  EXPECT_EQ(table.size(), 0u);

  // The timed-out file was not accepted, so it is still seen as changed and loads without a
  // further edit.
  busy = false;
  out = reload();
  EXPECT_NE(out.find("tone config has changed & will now be updated\nno alerts active - "
                     "updating tone config at "),
            std::string::npos)
      << out;
  EXPECT_EQ(table.size(), 2u);
}

TEST_F(ToneLoaderTest, ReloadWaitsUntilTheRegistryEmpties) {
  write(kTwoSets);
  int checks = 0;
  // Three checks report an alert and the fourth reports none, each taking 1 s. The update is
  // therefore stamped four seconds after the start, at 1734273124.
  hooks.registry_empty = [&] {
    clock.advance(1);
    return ++checks > 3;
  };
  std::string out = reload();
  EXPECT_NE(out.find("an alert is active - waiting to update tone config at "), std::string::npos);
  EXPECT_NE(
      out.find("no alerts active - updating tone config at " + format_decimal(1734273124.0) + "\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("timed out"), std::string::npos);
  EXPECT_EQ(table.size(), 2u);
}

// Nothing is written, so the file does not exist. readtonefile reports the error itself and
// returns an empty optional, which readtones then reports as a failure of its own; hence the two
// tracebacks.
TEST_F(ToneLoaderTest, NoToneFileLeavesTheTable) {
  std::string out = reload();
  EXPECT_NE(out.find("Traceback (readtonefile):"), std::string::npos) << out;
  EXPECT_NE(out.find("Traceback (readtones):"), std::string::npos) << out;
  EXPECT_EQ(table.size(), 0u);
  EXPECT_NE(loader().last_problem().find("could not be read or parsed"), std::string::npos);
  EXPECT_FALSE(loader().readtonefile().has_value());
}

// If the header scan kept the three mark bytes, the first line would not look like a header,
// [Tone1] would be counted once and the repeat would go unnoticed.
TEST_F(ToneLoaderTest, ByteOrderMarkIsIgnoredAlsoByTheHeaderScan) {
  write("\xEF\xBB\xBF[Tone1]\ndescription = a\natone = 1000\nbtone = 1500\n[Tone1]\n");
  reload();
  const std::string tail = " found more than once in tones.cfg.  Please fix tones.cfg file";
  EXPECT_EQ(warnings, (std::vector<Warning>{{"tones.cfg warning", "[Tone1]" + tail,
                                             "tones.cfg warning - [Tone1]" + tail}}));
  // The same mark before a good file must not hide its first section. The success also clears the
  // problem left by the refused file.
  write("\xEF\xBB\xBF" + kTwoSets);
  reload();
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
  EXPECT_EQ(loader().last_problem(), "");
}

TEST_F(ToneLoaderTest, LastProblemSaysWhyNoToneSetWasLoaded) {
  struct Case {
    const char* name;
    std::string file;
    const char* says;
  };
  // Three different stages fail here: a file that parses but has no section, a section without a
  // description, and a key that stands before any section header.
  const std::vector<Case> cases = {
      {"no sections", "; only a comment\n", "holds no tone set sections"},
      {"a section that cannot be built", "[Tone1]\natone = 1000\n", "section [Tone1] of "},
      {"unparsable", "description = a\n", "could not be read or parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    reload();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_NE(loader().last_problem().find(c.says), std::string::npos) << loader().last_problem();
  }
}

// An emptied tones.cfg (a failed copy, a bad sync, a slip in the editor) used to drop every tone
// set at the next reload: the next page was missed.
TEST_F(ToneLoaderTest, FileWithoutAToneSetKeepsTheLoadedSetsWithAWarning) {
  write(kTwoSets);
  reload();
  // A [DEFAULT] section does not count as a tone set, so the third file is treated like an empty
  // one. The check comes before change detection: no "has changed" line is printed.
  for (const std::string file : {"", "; only a comment\n# and another\n", "[DEFAULT]\na = 1\n"}) {
    SCOPED_TRACE(file);
    write(file);
    EXPECT_EQ(reload(), local_line() + "WARNING: " + tone_file +
                            " holds no tone set - keeping the 2 tone sets in use\n");
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Engine 1", "Tanker 2"}));
  }
  // The kept table is still the one of the last good file.
  write(kTwoSets);
  EXPECT_EQ(reload(), local_line() + "tone config is unchanged\n");
}

// Commands of remote tone sets run only when allowed, so the origin must survive the trip
// through tones.cfg: the remote writers' first line marks the file.
TEST_F(ToneLoaderTest, SetsFromARemoteSourceAreMarkedRemote) {
  // Origins in table order, one for each record, so a record that kept its old origin shows up.
  auto origins = [this] {
    std::vector<bool> out;
    for (const auto& r : table.snapshot()) out.push_back(r.fromRemote);
    return out;
  };
  const std::string line = kRemoteOriginLine;
  write(kTwoSets);
  reload();
  EXPECT_EQ(origins(), (std::vector<bool>{false, false}));
  table.set_active("Engine 1", false);

  struct Step {
    const char* name;
    std::string file;
    bool remote;
  };
  // Only the exact text on the first line marks a file as remote; a carriage return after it is
  // allowed. The origins alternate from step to step, since two equal ones in a row would be
  // reported as unchanged.
  const std::vector<Step> steps = {
      {"written by a remote source", line + "\n" + kTwoSets, true},
      {"saved locally again", kTwoSets, false},
      {"remote, Windows line ends", line + "\r\n" + kTwoSets, true},
      {"the line further down", "; note\n" + line + "\n" + kTwoSets, false},
      {"remote once more", line + "\n" + kTwoSets, true},
      {"the line with more text", line + " or not\n" + kTwoSets, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    write(step.file);
    // Same sets, other origin: a change, so that every record takes the new origin.
    EXPECT_NE(reload().find("tone config has changed"), std::string::npos);
    EXPECT_EQ(origins(), (std::vector<bool>{step.remote, step.remote}));
    EXPECT_FALSE(table.get("Engine 1")->Active);
  }

  // A remote hook hands over a parsed document, so there is no first line to look at and the
  // origin comes from the remote field.
  hooks.remote = [] {
    LoadedToneFile f;
    f.document = IniDocument::parse(kTwoSets);
    f.sections = f.document.sections();
    f.remote = true;
    return std::optional<LoadedToneFile>(std::move(f));
  };
  // The hook was replaced after the loader was built, so a new loader is needed to use it.
  loader_.reset();
  table.remove_except({});
  reload();
  EXPECT_EQ(origins(), (std::vector<bool>{true, true}));
}

TEST_F(ToneLoaderTest, RemoteSourceComesFirst) {
  write(kTwoSets);
  int remote_calls = 0;
  bool remote_fails = false;
  // The hook has three outcomes: a file is used in place of the local one, an empty optional lets
  // the local file be read, and an exception fails the load. Both flags are captured by reference,
  // so the test changes the behaviour without rebuilding the loader.
  hooks.remote = [&]() -> std::optional<LoadedToneFile> {
    ++remote_calls;
    if (remote_fails) throw std::runtime_error("remote tone file does not parse");
    LoadedToneFile f;
    f.document = IniDocument::parse("[Longtone4]\ndescription = Remote\nlongtone = 900\n");
    f.sections = f.document.sections();
    return f;
  };
  std::string out = reload();
  EXPECT_EQ(out.find("Successfully retrieved local"), std::string::npos) << out;
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Remote"}));

  remote_fails = true;  // fetched but unusable: no fall-back to the local file
  out = reload();
  EXPECT_NE(out.find("Traceback (readtonefile):"), std::string::npos) << out;
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"Remote"}));
  EXPECT_EQ(remote_calls, 2);
}

// With true, updatetones only calls service_sync: it prints nothing and leaves the table alone.
// With false, it runs the ordinary reload and makes no sync.
TEST_F(ToneLoaderTest, UpdatetonesChoosesTheServiceSyncWithAKey) {
  write(kTwoSets);
  int syncs = 0;
  hooks.service_sync = [&] { ++syncs; };
  ::testing::internal::CaptureStdout();
  loader().updatetones(true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(table.size(), 0u);

  ::testing::internal::CaptureStdout();
  loader().updatetones(false);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(table.size(), 2u);
}

TEST_F(ToneLoaderTest, ConcurrentReloadsRunOneAfterTheOther) {
  write(kTwoSets);
  std::atomic<int> loads{0};
  std::atomic<bool> first_waiting{false};
  std::atomic<bool> release{false};
  // Counts the loads that have started. The empty optional sends each of them on to the local
  // file.
  hooks.remote = [&]() -> std::optional<LoadedToneFile> {
    ++loads;
    return std::nullopt;
  };
  // Holds the first reload in its wait for the registry. The fake clock is not advanced here, so
  // that wait cannot time out and lasts until release is set.
  hooks.registry_empty = [&] {
    first_waiting = true;
    return release.load();
  };

  // The loader is built here, before the threads start, because the lazy creation in loader() has
  // no lock.
  ToneLoader& shared = loader();
  ::testing::internal::CaptureStdout();
  std::thread first([&shared] { shared.readtones(); });
  while (!first_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started only once the first reload is known to be waiting, which fixes the order of the two.
  std::thread second([&shared] { shared.readtones(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The pause gives the second thread time to start loading if nothing held it back. The check
  // must not be a fatal one: returning with unjoined threads would end the program.
  EXPECT_EQ(loads.load(), 1);  // the second reload has not started loading
  // Must come before the joins, or the first reload would wait for ever and the second behind it.
  release = true;
  first.join();
  second.join();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(loads.load(), 2);
  auto updated = out.find("no alerts active - updating tone config at ");
  auto unchanged = out.find("tone config is unchanged\n");
  ASSERT_NE(updated, std::string::npos) << out;
  ASSERT_NE(unchanged, std::string::npos) << out;
  // The second reload finds the file the first has just accepted, so "unchanged" has to come after
  // the update. Had the two overlapped, both would have seen a changed file.
  EXPECT_LT(updated, unchanged);
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace halvane
