// The alert sequence end to end against fakes: a duplex stream serving loud 1024-frame chunks,
// a launcher that records commands and plays ffmpeg (it writes the MP3 when the WAV exists; the
// AMR is made in-process), a mailer that records every message, and a clock
// that stands still unless a test moves it.
//
// Each test runs in a scratch directory holding ./audio, since recordings live under "./audio/".
// The sequence starts threads that nobody waits for (text e-mails, reactivation, audio alerts,
// upload), so tests poll for their effects with a bounded wait, and the objects those threads
// point at are kept alive until the process ends.
#include "alerts/sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alerts/page_journal.h"
#include "alerts/registry.h"
#include "audio/audio.h"
#include "base/format.h"
#include "base/process.h"
#include "base/wait.h"
#include "delivery/journal.h"
#include "delivery/mail.h"
#include "delivery/outbox.h"
#include "detection/tone_table.h"
#include "settings/settings.h"
#include "support/capture_stdout.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedStdout;
using test_support::eventually;
using test_support::FakeClock;
using test_support::read_text;
using test_support::ScratchDir;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr long long kThreshold = 1000;
constexpr int16_t kLoud = 2000;

// 12:00:00.25 local time on 4 July 2024.
double local_noon() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 4;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + 0.25;
}
const double kNow = local_noon();

// Serves loud mono chunks; `on_read` (set before the run) sees each read index first and may
// throw to make the read fail.
class FakeAudio final : public AudioSystem {
 public:
  std::function<void(int index)> on_read;
  bool fail_open = false;

  std::vector<AudioDeviceInfo> devices() override { return {}; }
  std::unique_ptr<CaptureStream> open_capture(int, int, int, int) override {
    throw AudioError(-1, "no capture here");
  }
  std::unique_ptr<DuplexStream> open_duplex(int, int, int channels, int frames) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++opens_;
    }
    if (fail_open) throw AudioError(-9985, "Device unavailable");
    EXPECT_EQ(frames, 1024);
    return std::make_unique<Stream>(*this, channels);
  }
  int opens() {
    std::lock_guard<std::mutex> hold(lock_);
    return opens_;
  }

 private:
  class Stream final : public DuplexStream {
   public:
    Stream(FakeAudio& audio, int channels) : audio_(audio), channels_(channels) {}
    std::vector<int16_t> read(int frames) override {
      int index;
      {
        std::lock_guard<std::mutex> hold(audio_.lock_);
        index = audio_.reads_++;
      }
      if (audio_.on_read) audio_.on_read(index);
      return std::vector<int16_t>(static_cast<std::size_t>(frames * channels_), kLoud);
    }
    void write(const std::vector<int16_t>&) override {}
    void stop() override {}
    void start() override {}
    int channels() const override { return channels_; }

   private:
    FakeAudio& audio_;
    int channels_;
  };

  std::mutex lock_;
  int opens_ = 0;
  int reads_ = 0;
};

struct MailCall {
  std::string to, subject, body, attach;
  bool attach_existed = false;
};

// "to|subject|body|attach", for readable comparisons.
std::string text_of(const MailCall& call) {
  return call.to + "|" + call.subject + "|" + call.body + "|" + call.attach;
}

class FakeMailer final : public Mailer {
 public:
  // Deliveries run on threads of their own and may outlive a test; the lock orders their last
  // call before the calls are destroyed.
  ~FakeMailer() override { std::lock_guard<std::mutex> hold(lock_); }

  // Decides the flag of each call; set before the run. Default: every message is sent.
  std::function<int(const MailCall&)> flag_for;

  MailResult mail(const std::string& to, const std::string& subject, const std::string& body,
                  const std::string& attach) override {
    MailCall call{to, subject, body, attach, !attach.empty() && fs::exists(attach)};
    const int flag = flag_for ? flag_for(call) : 1;
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
    return MailResult{flag == 1 ? MailOutcome::sent : MailOutcome::failed,
                      flag == 1 ? "sent" : "failed"};
  }
  // Messages with an attachment, in the order they were sent.
  std::vector<MailCall> audio_mails() const { return select(true); }
  // Every message to exactly `to`, in the order they were sent.
  std::vector<MailCall> mails_to(const std::string& to) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<MailCall> out;
    for (const MailCall& call : calls_) {
      if (call.to == to) out.push_back(call);
    }
    return out;
  }
  std::vector<MailCall> text_mails() const { return select(false); }
  std::vector<std::string> audio_texts() const {
    std::vector<std::string> texts;
    for (const MailCall& call : audio_mails()) texts.push_back(text_of(call));
    return texts;
  }
  std::vector<std::string> text_texts() const {
    std::vector<std::string> texts;
    for (const MailCall& call : text_mails()) texts.push_back(text_of(call));
    std::sort(texts.begin(), texts.end());
    return texts;
  }

 private:
  std::vector<MailCall> select(bool with_attachment) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<MailCall> out;
    for (const MailCall& call : calls_) {
      if (call.attach.empty() != with_attachment) out.push_back(call);
    }
    return out;
  }
  mutable std::mutex lock_;
  std::vector<MailCall> calls_;
};

// ffmpeg's MP3 file made by the fake converter carries this old modification time, so that a
// copy that keeps the file's times can be told from one that does not. Whole seconds: every file
// system keeps those exactly (Windows' C runtime sets file times to the second).
const fs::file_time_type kOldTime = std::chrono::floor<std::chrono::seconds>(
    fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

class FakeLauncher final : public ProcessLauncher {
 public:
  bool real_shell = false;                            // also hand shell commands to /bin/sh
  std::string mp3_content = "ID3 not really an mp3";  // "": an ffmpeg that writes nothing

  int run(const std::vector<std::string>& argv) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      runs_.push_back(argv);
    }
    // "ffmpeg -n -i WAV -b:a RATE -f mp3 OUT": an MP3 appears when there is a WAV to convert.
    if (argv.size() == 9 && argv[0] == "ffmpeg" && argv[4] == "-b:a" && fs::exists(argv[3]) &&
        !fs::exists(argv[8])) {
      std::ofstream(argv[8], std::ios::binary) << mp3_content;
      fs::last_write_time(argv[8], kOldTime);
    }
    return 0;
  }
  void start_shell(const std::string& command) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      shells_.push_back(command);
    }
    if (real_shell) system_launcher().start_shell(command);
  }
  std::vector<std::vector<std::string>> runs() const {
    std::lock_guard<std::mutex> hold(lock_);
    return runs_;
  }
  std::vector<std::string> shells() const {
    std::lock_guard<std::mutex> hold(lock_);
    return shells_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::string> shells_;
};

// A list filled from several threads.
template <class T>
class Collected {
 public:
  void push(T value) {
    std::lock_guard<std::mutex> hold(lock_);
    items_.push_back(std::move(value));
  }
  std::vector<T> items() const {
    std::lock_guard<std::mutex> hold(lock_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return items_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<T> items_;
};

// Everything the sequence and the threads of its page point at. Never destroyed before the process
// ends, so a late reactivation or e-mail thread never meets a dead object.
struct World {
  FakeClock clock{kNow};
  ToneTable tones;
  AlertRegistry registry{tones, clock};
  FakeMailer mailer;
  FakeLauncher launcher;
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  Collected<std::string> status;
  Collected<std::string> audio_alerts;  // "description|body|time|mp3|id"
  Collected<std::vector<std::string>> uploads;
  Collected<std::string> tracking;  // "entry text|owner alert time"
};

// Never destroyed: a page's workers may still be running while the process ends, after the
// static objects are gone.
std::vector<std::shared_ptr<World>>& graveyard() {
  static auto* worlds = new std::vector<std::shared_ptr<World>>;
  return *worlds;
}

Settings base_settings() {
  Settings settings;
  settings.mp3_bitrate = "64k";
  settings.audio_threshold = kThreshold;
  settings.audio_channel = "mono";
  settings.keep_wav = 0;
  return settings;
}

ToneSet engine5() {
  ToneSet record;
  record.description = "Engine 5";
  record.emailSubject = "[d] Page Received at [t]";
  record.emailBody = "[d] [mp3] [amr] [wav] [t]";
  record.mp3Emails = "m1@x.org";
  record.amrEmails = "a1@x.org";
  record.textEmails = "t1@x.org, t2@x.org";
  record.textEmailSend = "before record";
  record.alertCommand = "page [d] [wav] [t]";
  record.postEmailCommand = "post [d] [mp3] [amr] [wav] [t]";
  record.recordSeconds = 1;  // 10 chunks
  record.releaseTime = 0;
  record.recordDelay = 0;
  record.ignoreAfter = -1;
  return record;
}

ToneSet medic7() {
  ToneSet record;
  record.description = "Medic 7";
  record.emailSubject = "MEDIC [d] at [t]";
  record.emailBody = "[d]|[mp3]|[t]";
  record.mp3Emails = "m2@x.org";
  record.amrEmails = "a2@x.org";
  record.textEmails = "t7@x.org";
  record.textEmailSend = "both";
  record.alertCommand = "page7 [d] [t]";
  record.postEmailCommand = "post7 [d] [mp3] [t]";
  record.recordSeconds = 1;
  record.ignoreAfter = -1;
  return record;
}

// "./audio/<name>_<file time><ext>", written out here rather than through the code under test.
std::string path_of(const std::string& file_name_description, double time, const std::string& ext) {
  return "./audio/" + file_name_description + "_" + file_time(time) + ext;
}

class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "audio");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    publish_settings(base_settings());

    World* w = w_.get();
    services_.tones = &w->tones;
    services_.registry = &w->registry;
    services_.mailer = &w->mailer;
    services_.launcher = &w->launcher;
    services_.clock = &w->clock;
    std::shared_ptr<FakeAudio> audio = w->audio;
    services_.audio = [audio] { return std::shared_ptr<AudioSystem>(audio); };
    services_.input_device = [] { return 0; };
    services_.output_device = [] { return 0; };
    services_.mp3_encoder = Mp3Encoder::kFfmpeg;
    services_.status_line = [w](const std::string& line) { w->status.push(line); };
  }

  void TearDown() override {
    // Work a page started beside its sequence (text e-mails, uploads) ends before the test does,
    // so that no thread of it outlives the program's exit.
    wait_for_pages_in_flight(5);
    fs::current_path(old_cwd_);
    graveyard().push_back(w_);
  }

  // Runs one sequence on a thread of its own, as the detector does, until it returns.
  void run(const ToneSet& record) {
    std::thread sequence([this, record] { alert(services_, record); });
    sequence.join();
  }

  bool active(const std::string& description) const {
    auto record = w_->tones.get(description);
    return record && record->Active;
  }

  // Waits for the detached threads: every description reactivated and `texts` text e-mails.
  void settle(const std::vector<std::string>& descriptions, std::size_t texts) {
    for (const std::string& description : descriptions) {
      EXPECT_TRUE(eventually([&] { return active(description); }))
          << description << " was not reactivated";
    }
    EXPECT_TRUE(eventually([&] { return w_->mailer.text_mails().size() >= texts; }))
        << "expected " << texts << " text e-mails";
  }

  // Joins `record` to the running group from inside the owner's read of chunk `at`: a second
  // sequence, started 5 s after the first, runs to its end on a thread of its own.
  void join_while_recording(const ToneSet& record, int at) {
    w_->audio->on_read = [this, record, at](int index) {
      if (index != at) return;
      w_->clock.advance(5);
      std::thread joined([this, record] { alert(services_, record); });
      joined.join();
    };
  }

  // Runs a page of Engine 5 without its text e-mails; returns its console lines.
  std::string run_engine5_without_text_emails() {
    ToneSet record = engine5();
    record.textEmails = "";
    w_->tones.store(record);
    CapturedStdout console;
    run(record);
    settle({"Engine 5"}, 0);
    return console.take();
  }

  // Engine 5's MP3 and AMR lists each got one e-mail without a file, saying the recording
  // could not be made, and the page was otherwise delivered as usual.
  void expect_lists_told_there_is_no_recording(const std::string& out) {
    EXPECT_THAT(out, HasSubstr("recording " + path_of("Engine_5", kNow, ".mp3") +
                               " could not be made - sending the e-mail without it\n"));
    EXPECT_THAT(out, Not(HasSubstr("done converting")));
    for (const char* list : {"m1@x.org,", "a1@x.org,"}) {
      const std::vector<MailCall> mails = w_->mailer.mails_to(list);
      ASSERT_EQ(mails.size(), 1u) << list;
      EXPECT_EQ(mails[0].attach, "") << list;
      EXPECT_THAT(mails[0].body, HasSubstr("The recording of this page could not be made."));
      EXPECT_THAT(mails[0].subject, HasSubstr("Engine 5 Page Received at "));
    }
    EXPECT_EQ(w_->launcher.shells().size(), 2u);  // the post-e-mail command runs all the same
    EXPECT_THAT(out, HasSubstr("RETURNING AND REMOVING STUFF HERE at "));
    EXPECT_THAT(out, Not(HasSubstr("something went wrong in alert thread")));
    EXPECT_TRUE(w_->registry.empty());
  }

  void be_primary_member() {
    World* w = w_.get();
    services_.hooks.redundant_member = [] { return true; };
    services_.hooks.redundant_delay = [] { return 0LL; };
    services_.hooks.tracking_line = [w](const AlertEntry& entry, double owner_time) {
      w->tracking.push(to_text(entry) + "|" + format_decimal(owner_time));
    };
  }

  ScratchDir dir_{"halvane-seq"};
  fs::path old_cwd_;
  std::shared_ptr<World> w_ = std::make_shared<World>();
  AlertServices services_;
};

// ---------------------------------------------------------------------------------------------
// One page on a stand-alone instance, for each text e-mail timing.

struct SingleCase {
  const char* name;
  const char* text_email_send;
  long long keep_wav;
  std::size_t texts_before;
  std::size_t texts_after;
};

void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

class SinglePage : public SequenceTest, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(SinglePage, RecordsConvertsDeliversAndReactivates) {
  const SingleCase& c = GetParam();
  Settings settings = base_settings();
  settings.keep_wav = c.keep_wav;
  publish_settings(settings);
  ToneSet record = engine5();
  record.textEmailSend = c.text_email_send;
  w_->tones.store(record);

  bool active_while_recording = true;
  std::size_t texts_while_recording = 0;
  w_->audio->on_read = [&](int index) {
    if (index != 0) return;
    active_while_recording = active("Engine 5");
    if (c.texts_before > 0) {
      eventually([&] { return w_->mailer.text_mails().size() >= c.texts_before; });
    }
    texts_while_recording = w_->mailer.text_mails().size();
  };

  CapturedStdout console;
  run(record);
  settle({"Engine 5"}, c.texts_before + c.texts_after);
  const std::string out = console.take();

  const std::string t = display_time(kNow);
  const std::string wav = path_of("Engine_5", kNow, ".wav");
  const std::string mp3 = path_of("Engine_5", kNow, ".mp3");
  const std::string amr = path_of("Engine_5", kNow, ".amr");
  const std::string subject = "Engine 5 Page Received at " + t;
  const std::string body = "Engine 5 " + fs::path(mp3).filename().string() + " " +
                           fs::path(amr).filename().string() + " " +
                           fs::path(wav).filename().string() + " " + t;

  EXPECT_FALSE(active_while_recording);
  EXPECT_EQ(w_->audio->opens(), 1);
  EXPECT_THAT(w_->status.items(), ElementsAre("Engine 5 page received at " + t + "\n"));
  EXPECT_THAT(w_->launcher.shells(),
              ElementsAre("page Engine 5 " + wav + " " + t,
                          "post Engine 5 " + mp3 + " " + amr + " " + wav + " " + t));
  EXPECT_THAT(w_->launcher.runs(), ElementsAre(ElementsAre("ffmpeg", "-n", "-i", wav, "-b:a", "64k",
                                                           "-f", "mp3", mp3 + ".ffmpeg-part")));

  // Audio e-mails on the sequence's thread, MP3 first; their files exist when they go.
  EXPECT_THAT(w_->mailer.audio_texts(),
              ElementsAre("m1@x.org,|" + subject + "|" + body + "|" + mp3,
                          "a1@x.org,|" + subject + "|" + body + "|" + amr));
  for (const MailCall& call : w_->mailer.audio_mails()) EXPECT_TRUE(call.attach_existed);

  // Text e-mails: before recording, after it, or both.
  EXPECT_EQ(texts_while_recording, c.texts_before);
  EXPECT_THAT(w_->mailer.text_texts(), Each("t1@x.org, t2@x.org,|" + subject + "|" + body + "|"));
  EXPECT_EQ(w_->mailer.text_mails().size(), c.texts_before + c.texts_after);
  if (c.texts_before > 0) {
    EXPECT_THAT(out, HasSubstr("HEHA\n00:00\nt1@x.org, t2@x.org\nt1@x.org, t2@x.org,\n0\n" +
                               std::string(c.text_email_send) + "\n"));
  } else {
    EXPECT_THAT(out, Not(HasSubstr("HEHA")));
  }

  EXPECT_EQ(fs::exists(wav), c.keep_wav == 1);
  EXPECT_TRUE(fs::exists(mp3));
  EXPECT_TRUE(fs::exists(amr));
  EXPECT_TRUE(w_->registry.empty());

  EXPECT_THAT(out, HasSubstr("done converting to MP3 Engine 5 " + t + "\n"));
  EXPECT_THAT(out, HasSubstr("entry\n['Engine 5', " + format_decimal(kNow) + ", 0]\n"));
  EXPECT_THAT(out, HasSubstr("Adding Engine 5 detection back to active after 0 second delay\n"));
  EXPECT_THAT(out, HasSubstr("RETURNING AND REMOVING STUFF HERE at "));
  EXPECT_THAT(out, Not(HasSubstr("FTP UPLOAD STARTS HERE")));
}

INSTANTIATE_TEST_SUITE_P(TextEmailSend, SinglePage,
                         ::testing::Values(SingleCase{"BeforeRecord", "before record", 0, 1, 0},
                                           SingleCase{"AfterRecordKeepWav", "after record", 1, 0,
                                                      1},
                                           SingleCase{"Both", "both", 0, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The journal: a page stopped while recording, an e-mail that the server refuses.

TEST_F(SequenceTest, JournalHoldsThePageAndEachDeliveryAndAStopCutsTheRecordingShort) {
  Journal journal("halvane.db");
  Outbox outbox(journal, w_->clock, [] { return 24.0; });
  services_.journal = &journal;
  services_.outbox = &outbox;
  ToneSet record = engine5();
  record.recordSeconds = 5;  // 53 chunks; the stop comes with the fourth read
  record.textEmailSend = "after record";
  w_->tones.store(record);
  w_->mailer.flag_for = [](const MailCall& call) { return call.to == "m1@x.org," ? 0 : 1; };
  w_->audio->on_read = [](int index) {
    if (index == 3) request_stop();
  };

  run(record);
  settle({"Engine 5"}, 1);
  EXPECT_TRUE(wait_for_pages_in_flight(5));
  reset_stop_for_tests();

  // Every e-mail says the recording was cut short.
  for (const MailCall& call : w_->mailer.audio_mails()) {
    EXPECT_THAT(call.body, HasSubstr(kCutShortNote));
  }
  ASSERT_EQ(w_->mailer.text_mails().size(), 1u);
  EXPECT_THAT(w_->mailer.text_mails()[0].body, HasSubstr(kCutShortNote));

  const std::vector<JournalPage> pages = journal.recent_pages(5);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].description, "Engine 5");
  EXPECT_EQ(pages[0].heard_unix, static_cast<int64_t>(kNow));
  EXPECT_EQ(pages[0].stage, "done");
  EXPECT_TRUE(pages[0].cut_short);
  EXPECT_EQ(pages[0].files, (std::vector<std::string>{path_of("Engine_5", kNow, ".wav"),
                                                      path_of("Engine_5", kNow, ".mp3"),
                                                      path_of("Engine_5", kNow, ".amr")}));
  std::vector<std::string> deliveries;
  EXPECT_TRUE(eventually([&] {
    deliveries.clear();
    for (const JournalDelivery& d : journal.deliveries_of(pages[0].id)) {
      deliveries.push_back(d.kind + " " + d.recipients + " " + d.state + " " +
                           std::to_string(d.attempts));
    }
    return deliveries.size() == 5;
  }));
  std::sort(deliveries.begin(), deliveries.end());
  // The refused MP3 e-mail waits in the outbox after its three attempts.
  EXPECT_THAT(deliveries,
              ElementsAre("amr_email a1@x.org sent 1", "command alert_command sent 0",
                          "command post_email_command sent 0", "mp3_email m1@x.org pending 3",
                          "text_email t1@x.org, t2@x.org sent 1"));
  const OutboxStats stats = journal.outbox_stats(static_cast<int64_t>(kNow) + 10);
  EXPECT_EQ(stats.pending, 1);
}

// ---------------------------------------------------------------------------------------------
// Stacking: a second page 5 s after the first joins while the first records.

TEST_F(SequenceTest, StackedPageSharesOneRecordingWithItsOwnFilesAndMessages) {
  Settings settings = base_settings();
  settings.vantry_api_key = "key";
  settings.upload_ftp_server = "ftp.example.org";
  settings.upload_ftp_port = 21;
  settings.upload_ftp_username = "user";
  settings.upload_ftp_password = "secret";
  publish_settings(settings);
  World* w = w_.get();
  services_.hooks.prealert = [](const ToneSet& r, const std::string&, double) {
    return std::optional<std::string>("pre-" + r.description);
  };
  services_.hooks.audio_alert = [w](const ToneSet& r, const std::string& body, double time,
                                    const std::string& mp3, const std::optional<std::string>& id) {
    w->audio_alerts.push(r.description + "|" + body + "|" + format_decimal(time) + "|" + mp3 + "|" +
                         id.value_or("0"));
  };
  services_.hooks.upload = [w](const std::vector<std::string>& files) { w->uploads.push(files); };

  ToneSet first = engine5();
  first.textEmailSend = "after record";
  first.vantryToneId = "v5";
  ToneSet second = medic7();
  second.vantryToneId = "v7";
  w_->tones.store(first);
  w_->tones.store(second);

  bool both_inactive_after_join = false;
  join_while_recording(second, 4);
  auto join = w_->audio->on_read;
  w_->audio->on_read = [&, join](int index) {
    join(index);
    if (index == 4) both_inactive_after_join = !active("Engine 5") && !active("Medic 7");
  };

  CapturedStdout console;
  run(first);
  // Text e-mails: the second page's before and after, the first page's after.
  settle({"Engine 5", "Medic 7"}, 3);
  EXPECT_TRUE(eventually([&] { return w_->audio_alerts.size() == 2 && w_->uploads.size() == 1; }));
  const std::string out = console.take();

  const double t0 = kNow, t1 = kNow + 5;  // the join
  const std::string mp3_a = path_of("Engine_5", t0, ".mp3");
  const std::string amr_a = path_of("Engine_5", t0, ".amr");
  const std::string mp3_b = path_of("Medic_7", t1, ".mp3");
  const std::string amr_b = path_of("Medic_7", t1, ".amr");
  const std::string subject_a = "Engine 5 Page Received at " + display_time(t0);
  const std::string body_a = "Engine 5 " + fs::path(mp3_a).filename().string() + " " +
                             fs::path(amr_a).filename().string() + " " +
                             fs::path(path_of("Engine_5", t0, ".wav")).filename().string() + " " +
                             display_time(t0);
  const std::string subject_b = "MEDIC Medic 7 at " + display_time(t1);
  const std::string body_b =
      "Medic 7|" + fs::path(mp3_b).filename().string() + "|" + display_time(t1);

  EXPECT_TRUE(both_inactive_after_join);
  EXPECT_EQ(w_->audio->opens(), 1);
  EXPECT_THAT(out, HasSubstr("found a new tone to add to an existing alert thread - killing this "
                             "one\n"));
  EXPECT_THAT(out, HasSubstr("resetting iterations!\n"));
  EXPECT_THAT(out, HasSubstr("going to try to copy files now\n"));

  // The stacked page's files are copies named after its own alert time, times kept.
  ASSERT_TRUE(fs::exists(mp3_b));
  ASSERT_TRUE(fs::exists(amr_b));
  EXPECT_EQ(read_text(mp3_b), read_text(mp3_a));
  EXPECT_EQ(read_text(amr_b), read_text(amr_a));
  EXPECT_EQ(fs::last_write_time(mp3_b), kOldTime);
  EXPECT_EQ(fs::last_write_time(amr_b), fs::last_write_time(amr_a));
  EXPECT_FALSE(fs::exists(path_of("Medic_7", t1, ".wav")));
  EXPECT_FALSE(fs::exists(path_of("Engine_5", t0, ".wav")));

  // Each page gets its own messages from its own record.
  EXPECT_THAT(w_->mailer.audio_texts(),
              ElementsAre("m1@x.org,|" + subject_a + "|" + body_a + "|" + mp3_a,
                          "a1@x.org,|" + subject_a + "|" + body_a + "|" + amr_a,
                          "m2@x.org,|" + subject_b + "|" + body_b + "|" + mp3_b,
                          "a2@x.org,|" + subject_b + "|" + body_b + "|" + amr_b));
  EXPECT_THAT(w_->mailer.text_texts(),
              ElementsAre("t1@x.org, t2@x.org,|" + subject_a + "|" + body_a + "|",
                          "t7@x.org,|" + subject_b + "|" + body_b + "|",
                          "t7@x.org,|" + subject_b + "|" + body_b + "|"));

  // The joined page ran its own alert command and status line; its post-e-mail command names
  // its own files and the owner's alert time.
  EXPECT_THAT(w_->status.items(),
              ElementsAre("Engine 5 page received at " + display_time(t0) + "\n",
                          "Medic 7 page received at " + display_time(t1) + "\n"));
  const std::vector<std::string> shells = w_->launcher.shells();
  ASSERT_EQ(shells.size(), 4u);
  EXPECT_EQ(shells[1], "page7 Medic 7 " + display_time(t1));
  EXPECT_EQ(shells[3], "post7 Medic 7 " + mp3_b + " " + display_time(t0));

  // Service audio alerts: the owner's alert time, each entry's own pre-alert id and file.
  std::vector<std::string> alerts = w_->audio_alerts.items();
  std::sort(alerts.begin(), alerts.end());
  EXPECT_THAT(
      alerts,
      ElementsAre("Engine 5|" + body_a + "|" + format_decimal(t0) + "|" + mp3_a + "|pre-Engine 5",
                  "Medic 7|" + body_b + "|" + format_decimal(t0) + "|" + mp3_b + "|pre-Medic 7"));
  // The entry line shows the pre-alert id when it has come by then (0 otherwise).
  EXPECT_THAT(out, HasSubstr("entry\n['Medic 7', " + format_decimal(t1) + ", "));

  EXPECT_THAT(w_->uploads.items(), ElementsAre(ElementsAre(mp3_a, mp3_b)));
  EXPECT_THAT(out, HasSubstr("FTP UPLOAD STARTS HERE\n"));
  EXPECT_THAT(out, HasSubstr("Adding Medic 7 detection back to active after 0 second delay\n"));
  EXPECT_TRUE(w_->registry.empty());
}

// Each page of a stacked group reports its detection as it starts, then its own recording (its
// own copy of the MP3) and its delivery with the e-mail results, under one id per page.
TEST_F(SequenceTest, EachPageOfAGroupReportsDetectionRecordingAndDelivery) {
  Collected<PageEvent> events;
  services_.hooks.page_event = [&events](const PageEvent& e) { events.push(e); };
  w_->mailer.flag_for = [](const MailCall& call) { return call.to == "m2@x.org," ? 0 : 1; };
  ToneSet first = engine5();
  first.Atone = 1000;
  first.Btone = 1200.5;
  ToneSet second = medic7();
  second.toneType = "longTone";
  second.longTone = 800;
  w_->tones.store(first);
  w_->tones.store(second);
  join_while_recording(second, 4);
  CapturedStdout console;
  run(first);
  settle({"Engine 5", "Medic 7"}, 3);
  console.take();

  const double t0 = kNow, t1 = kNow + 5;
  const long long id0 = std::llround(t0 * 1000), id1 = std::llround(t1 * 1000);
  std::vector<std::string> seen;
  for (const PageEvent& e : events.items()) {
    seen.push_back(std::string(stage_name(e.stage)) + "|" + e.description + "|" +
                   std::to_string(e.id) + "|" + e.frequencies + "|" + e.mp3_path + "|" +
                   e.results.dump());
    if (e.stage == PageStage::Recorded) {
      EXPECT_TRUE(fs::exists(e.mp3_path)) << e.mp3_path;
    }
  }
  const std::string mp3_a = path_of("Engine_5", t0, ".mp3"), mp3_b = path_of("Medic_7", t1, ".mp3");
  EXPECT_THAT(
      seen,
      ElementsAre("page|Engine 5|" + std::to_string(id0) + "|1000.0/1200.5||{}",
                  "page|Medic 7|" + std::to_string(id1) + "|800.0||{}",
                  "recording|Engine 5|" + std::to_string(id0) + "|1000.0/1200.5|" + mp3_a + "|{}",
                  "delivered|Engine 5|" + std::to_string(id0) + "|1000.0/1200.5|" + mp3_a +
                      R"(|{"amr_email":"sent","mp3_email":"sent"})",
                  "recording|Medic 7|" + std::to_string(id1) + "|800.0|" + mp3_b + "|{}",
                  "delivered|Medic 7|" + std::to_string(id1) + "|800.0|" + mp3_b +
                      R"(|{"amr_email":"sent","mp3_email":"failed"})"));
}

// ---------------------------------------------------------------------------------------------
// A pre-alert that answers late, fails or never answers holds up nothing of the page: the
// recording, the alert command, the text and audio e-mails and the reactivation go ahead, and
// the audio alert takes the id once it comes, or goes without it after its wait.

// Holds the hooks that pass it until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> hold(lock_);
    opened_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

enum class PrealertHook { AnswersLate, Throws, NeverAnswers };

struct PrealertCase {
  const char* name;
  PrealertHook hook;
  double wait_limit;
  const char* audio_alert_id;
  std::string line;  // among the output
};

void PrintTo(const PrealertCase& c, std::ostream* os) { *os << c.name; }

class SlowPrealert : public SequenceTest, public ::testing::WithParamInterface<PrealertCase> {};

TEST_P(SlowPrealert, PageGoesAheadAndTheAudioAlertTakesTheIdWhenItComes) {
  const PrealertCase& c = GetParam();
  Settings settings = base_settings();
  settings.vantry_api_key = "key";
  publish_settings(settings);
  World* w = w_.get();
  auto gate = std::make_shared<Gate>();
  services_.hooks.prealert_wait = c.wait_limit;
  services_.hooks.prealert = [gate, hook = c.hook](const ToneSet&, const std::string&,
                                                   double) -> std::optional<std::string> {
    if (hook == PrealertHook::Throws) throw std::runtime_error("service down");
    gate->pass();
    return hook == PrealertHook::AnswersLate ? "late-id" : "too-late";
  };
  services_.hooks.audio_alert = [w](const ToneSet& r, const std::string&, double,
                                    const std::string&, const std::optional<std::string>& id) {
    w->audio_alerts.push(r.description + "|" + id.value_or("0"));
  };
  ToneSet record = engine5();
  record.vantryToneId = "v5";
  w_->tones.store(record);

  CapturedStdout console;
  std::atomic<bool> done{false};
  std::thread sequence([&] {
    alert(services_, record);
    done = true;
  });
  const bool finished = eventually([&] { return done.load(); });
  EXPECT_TRUE(finished) << "the sequence waited for the pre-alert";
  if (!finished) gate->open();
  sequence.join();
  settle({"Engine 5"}, 1);

  EXPECT_EQ(w_->audio->opens(), 1);
  EXPECT_EQ(w_->launcher.shells().size(), 2u);  // the alert and post-e-mail commands
  const std::vector<MailCall> audio_mails = w_->mailer.audio_mails();
  ASSERT_EQ(audio_mails.size(), 2u);
  for (const MailCall& call : audio_mails) EXPECT_TRUE(call.attach_existed);

  if (c.hook == PrealertHook::AnswersLate) {
    EXPECT_EQ(w_->audio_alerts.size(), 0u) << "the audio alert did not wait for the pre-alert";
    gate->open();
  }
  EXPECT_TRUE(eventually([&] { return w_->audio_alerts.size() == 1; }));
  gate->open();
  EXPECT_THAT(w_->audio_alerts.items(), ElementsAre(std::string("Engine 5|") + c.audio_alert_id));
  EXPECT_THAT(console.take(), HasSubstr(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, SlowPrealert,
    ::testing::Values(
        PrealertCase{"AnswersLate", PrealertHook::AnswersLate, 30, "late-id",
                     "entry\n['Engine 5', " + format_decimal(kNow) + ", 0]\n"},
        PrealertCase{"Throws", PrealertHook::Throws, 30, "0", "Traceback (pre-alert):\n"},
        PrealertCase{"NeverAnswers", PrealertHook::NeverAnswers, 0.3, "0",
                     "no pre-alert answer for Engine 5 within 0.3 seconds - sending the audio "
                     "alert without its id\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Quiet hours on the delivery lists, and what counts as sent for the tracking line.

struct QuietCase {
  const char* name;
  const char* exclude_from;
  const char* exclude_to;
  int amr_flag;
  std::vector<std::string> audio_mails;  // "to|attachment extension"
  const char* text_to;
  bool tracked;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class QuietHours : public SequenceTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietHours, RemoveAddressesAndAnEmptiedListCountsAsSent) {
  const QuietCase& c = GetParam();
  be_primary_member();
  w_->mailer.flag_for = [&c](const MailCall& call) {
    return call.attach.ends_with(".amr") ? c.amr_flag : 1;
  };
  ToneSet record = engine5();
  record.mp3Emails = "night@x.org";
  record.amrEmails = "a1@x.org";
  record.textEmails = "day@x.org, night@x.org";
  record.textEmailSend = "after record";
  record.excludeFrom = c.exclude_from;
  record.excludeTo = c.exclude_to;
  record.excludeEmails = " night@x.org , nobody";
  w_->tones.store(record);

  CapturedStdout console;
  run(record);
  settle({"Engine 5"}, 1);
  const std::string out = console.take();

  std::vector<std::string> audio;
  for (const MailCall& call : w_->mailer.audio_mails()) {
    audio.push_back(call.to + "|" + fs::path(call.attach).extension().string());
  }
  EXPECT_EQ(audio, c.audio_mails);
  ASSERT_EQ(w_->mailer.text_mails().size(), 1u);
  EXPECT_EQ(w_->mailer.text_mails()[0].to, c.text_to);
  if (c.tracked) {
    EXPECT_THAT(w_->tracking.items(), ElementsAre("['Engine 5', " + format_decimal(kNow) + ", 0]|" +
                                                  format_decimal(kNow)));
  } else {
    EXPECT_THAT(w_->tracking.items(), IsEmpty());
  }
  EXPECT_THAT(out, HasSubstr("I am primary, did not check remote file, attempting to send emails "
                             "at " +
                             display_time(kNow) + "\n"));
  EXPECT_TRUE(w_->registry.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Window, QuietHours,
    ::testing::Values(
        QuietCase{"InForce", "11:00", "13:00", 1, {"a1@x.org|.amr"}, "day@x.org", true},
        QuietCase{"InForceAmrFails", "11:00", "13:00", 0, {"a1@x.org|.amr"}, "day@x.org", false},
        QuietCase{"NotInForce",
                  "13:00",
                  "14:00",
                  1,
                  {"night@x.org,|.mp3", "a1@x.org,|.amr"},
                  "day@x.org, night@x.org,",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Without a converter.

// The AMR list with an address and empty: either way the WAV sent to the MP3 list does not
// count as sent, so no tracking line is written although the mailer reported success.
class WithoutConverter : public SequenceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WithoutConverter, Mp3ListGetsTheWavAndNothingCountsAsSent) {
  services_.mp3_encoder = Mp3Encoder::kNone;
  be_primary_member();
  ToneSet record = engine5();
  record.amrEmails = GetParam();
  w_->tones.store(record);

  CapturedStdout console;
  run(record);
  settle({"Engine 5"}, 1);
  const std::string out = console.take();

  const std::string wav = path_of("Engine_5", kNow, ".wav");
  EXPECT_THAT(w_->launcher.runs(), IsEmpty());
  const std::vector<MailCall> audio = w_->mailer.audio_mails();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].to, "m1@x.org,");
  EXPECT_EQ(audio[0].attach, wav);
  EXPECT_TRUE(audio[0].attach_existed);
  EXPECT_THAT(out, HasSubstr("ffmpeg not found, sending as WAV file instead of mp3\n"));
  if (record.amrEmails.empty()) {
    EXPECT_THAT(out, Not(HasSubstr("AMR email not sent")));
  } else {
    EXPECT_THAT(out, HasSubstr("ffmpeg not found, AMR email not sent!\n"));
  }
  EXPECT_THAT(w_->tracking.items(), IsEmpty());
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(path_of("Engine_5", kNow, ".mp3")));
  EXPECT_TRUE(w_->registry.empty());
}

INSTANTIATE_TEST_SUITE_P(AmrList, WithoutConverter, ::testing::Values("a1@x.org", ""),
                         [](const auto& info) {
                           return std::string(*info.param ? "WithAddress" : "Empty");
                         });

// ---------------------------------------------------------------------------------------------
// Failures.

TEST_F(SequenceTest, StreamThatCannotOpenTakesTheFailurePathAndReactivates) {
  w_->audio->fail_open = true;
  ToneSet record = engine5();
  w_->tones.store(record);

  CapturedStdout console;
  run(record);
  settle({"Engine 5"}, 1);  // the text e-mail before recording still went
  const std::string out = console.take();

  EXPECT_THAT(out, HasSubstr("Traceback (alert sequence):\nAudioError: Device unavailable\n"));
  EXPECT_THAT(out, HasSubstr("something went wrong in alert thread - removing alert_list_local:  "
                             "[['Engine 5', " +
                             format_decimal(kNow) + ", 0]]\n"));
  EXPECT_THAT(out, HasSubstr("Adding Engine 5 detection back to active after 0 second delay\n"));
  EXPECT_THAT(out, Not(HasSubstr("RETURNING AND REMOVING STUFF HERE")));
  EXPECT_TRUE(w_->registry.empty());
  EXPECT_THAT(w_->mailer.audio_mails(), IsEmpty());
  EXPECT_THAT(w_->launcher.runs(), IsEmpty());
  EXPECT_EQ(w_->launcher.shells().size(), 1u);  // the alert command, no post-e-mail command
}

TEST_F(SequenceTest, StackedGroupWithoutConverterSendsEachPageItsOwnWav) {
  // There is no MP3 to copy for the stacked page: it gets a copy of the WAV, as the owner's
  // page does, instead of the whole group being dropped.
  services_.mp3_encoder = Mp3Encoder::kNone;
  ToneSet first = engine5();
  ToneSet second = medic7();
  second.textEmailSend = "after record";
  w_->tones.store(first);
  w_->tones.store(second);
  join_while_recording(second, 3);

  CapturedStdout console;
  run(first);
  settle({"Engine 5", "Medic 7"}, 2);
  const std::string out = console.take();

  EXPECT_THAT(out, HasSubstr("going to try to copy files now\n"));
  EXPECT_THAT(out, Not(HasSubstr("something went wrong in alert thread")));
  const std::vector<MailCall> engine = w_->mailer.mails_to("m1@x.org,");
  const std::vector<MailCall> medic = w_->mailer.mails_to("m2@x.org,");
  ASSERT_EQ(engine.size(), 1u);
  ASSERT_EQ(medic.size(), 1u);
  EXPECT_EQ(engine[0].attach, path_of("Engine_5", kNow, ".wav"));
  EXPECT_EQ(medic[0].attach, path_of("Medic_7", kNow + 5, ".wav"));
  EXPECT_TRUE(engine[0].attach_existed);
  EXPECT_TRUE(medic[0].attach_existed);
  EXPECT_TRUE(w_->registry.empty());
  // Both WAV files are gone once delivered (keep_wav 0).
  EXPECT_FALSE(fs::exists(path_of("Engine_5", kNow, ".wav")));
  EXPECT_FALSE(fs::exists(path_of("Medic_7", kNow + 5, ".wav")));
}

TEST_F(SequenceTest, FailureDuringRecordDelayRemovesTheGroupAPageJoinedMeanwhile) {
  ToneSet first = engine5();
  first.recordDelay = 1;
  first.textEmails = "";
  ToneSet second = medic7();
  second.textEmailSend = "after record";
  w_->tones.store(first);
  w_->tones.store(second);
  join_while_recording(second, 2);
  auto join = w_->audio->on_read;
  w_->audio->on_read = [this, join](int index) {
    w_->clock.advance(0.1);
    join(index);
    if (index == 3) throw AudioError(-9988, "Stream is stopped");
  };

  CapturedStdout console;
  run(first);
  settle({"Engine 5", "Medic 7"}, 0);
  const std::string out = console.take();

  EXPECT_THAT(out, HasSubstr("Traceback (alert sequence):\nAudioError: Stream is stopped\n"));
  double joined_at = kNow;  // three reads of 0.1 s, then the join 5 s later
  for (int i = 0; i < 3; ++i) joined_at += 0.1;
  joined_at += 5;
  EXPECT_THAT(out, HasSubstr("something went wrong in alert thread - removing alert_list_local:  "
                             "[['Engine 5', " +
                             format_decimal(kNow) + ", 0], ['Medic 7', " +
                             format_decimal(joined_at) + ", 0]]\n"));
  EXPECT_THAT(out, Not(HasSubstr("waiting for audio")));
  // The joined page is reactivated and no group stays behind to hold up tone reloads.
  EXPECT_TRUE(w_->registry.empty()) << w_->registry.text();
  EXPECT_THAT(w_->mailer.audio_mails(), IsEmpty());
}

TEST_F(SequenceTest, WithoutARecordingTheListsStillHearOfThePage) {
  // The recording fails and leaves no WAV (a full disk, an unwritable ./audio): the MP3 and
  // AMR lists get their e-mails without the attachment, saying so, instead of three failed
  // attempts each.
  w_->mailer.flag_for = [](const MailCall& call) {
    return call.attach.empty() || call.attach_existed ? 1 : 0;
  };
  w_->audio->on_read = [](int index) {
    if (index == 3) throw AudioError(-9999, "Unanticipated host error");
  };
  const std::string out = run_engine5_without_text_emails();

  const std::string mp3 = path_of("Engine_5", kNow, ".mp3");
  EXPECT_THAT(out, HasSubstr("Traceback (recording):\nAudioError: Unanticipated host error\n"));
  EXPECT_FALSE(fs::exists(path_of("Engine_5", kNow, ".wav")));
  EXPECT_EQ(w_->launcher.runs().size(), 1u);
  expect_lists_told_there_is_no_recording(out);
}

// The MP3 e-mail goes out while the AMR is still being made: here the AMR conversion cannot
// end until the MP3 e-mail has been handed to the mailer.
TEST_F(SequenceTest, Mp3EmailDoesNotWaitForTheAmr) {
  std::promise<void> mp3_mailed;
  std::shared_future<void> mp3_mailed_seen = mp3_mailed.get_future().share();
  std::atomic<bool> amr_waited_out{false};
  services_.amr_converter = [this, mp3_mailed_seen, &amr_waited_out](
                                const ConversionPaths& paths, const std::string& description) {
    if (mp3_mailed_seen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      amr_waited_out = true;
    }
    return convert_to_amr(paths, description, w_->clock);
  };
  std::atomic<bool> amr_made_before_mp3_mail{true};
  w_->mailer.flag_for = [&](const MailCall& call) {
    if (call.attach.ends_with(".mp3")) {
      amr_made_before_mp3_mail = fs::exists(path_of("Engine_5", kNow, ".amr"));
      mp3_mailed.set_value();
    }
    return 1;
  };
  const std::string out = run_engine5_without_text_emails();

  EXPECT_FALSE(amr_waited_out);
  EXPECT_FALSE(amr_made_before_mp3_mail);
  const std::vector<MailCall> mails = w_->mailer.audio_mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_THAT(mails[0].attach, EndsWith(".mp3"));
  EXPECT_THAT(mails[1].attach, EndsWith(".amr"));
  EXPECT_TRUE(mails[1].attach_existed);  // the AMR e-mail waits for its file
  EXPECT_THAT(out, HasSubstr("done converting to MP3 Engine 5 "));
  EXPECT_THAT(out, HasSubstr("done converting to AMR Engine 5 "));
}

// An encoder that fails or leaves an empty file: never "done converting", no file attached,
// and the e-mails say the recording could not be made; the page is still delivered.
TEST_F(SequenceTest, FailedConversionsAreSaidInTheEmails) {
  w_->launcher.mp3_content = "";  // ffmpeg "succeeds" with an empty file
  services_.amr_converter = [](const ConversionPaths&, const std::string&) { return false; };
  const std::string out = run_engine5_without_text_emails();

  const std::string mp3 = path_of("Engine_5", kNow, ".mp3");
  EXPECT_THAT(out, HasSubstr("MP3 creation failed - Engine 5: " + mp3 + ".ffmpeg-part is empty\n"));
  EXPECT_THAT(out, Not(HasSubstr("done converting")));
  EXPECT_FALSE(fs::exists(mp3));
  expect_lists_told_there_is_no_recording(out);
}

// ---------------------------------------------------------------------------------------------
// A description that tries to run commands of its own through the operator's templates.

TEST_F(SequenceTest, HostileDescriptionCannotRunACommandOfItsOwn) {
  w_->launcher.real_shell = true;
  ToneSet record = engine5();
  record.description =
      "Bad `touch pwned1` $(touch pwned2) '; touch pwned3; echo \"; touch pwned4 #";
  record.mp3Emails = record.amrEmails = record.textEmails = "";
  // One template quotes with single quotes, the other with double quotes.
  record.alertCommand = "echo '[d]' > alert_cmd.txt";
  record.postEmailCommand = "echo \"[d]\" > post_cmd.txt";
  w_->tones.store(record);

  CapturedStdout console;
  run(record);
  settle({record.description}, 0);
  const std::string out = console.take();

  // Each command's output is written after every substitution in it has run.
  for (const char* file : {"alert_cmd.txt", "post_cmd.txt"}) {
    EXPECT_TRUE(eventually([&] {
      const std::string text = read_text(file);
      return !text.empty() && text.back() == '\n';
    })) << file;
    EXPECT_THAT(read_text(file), HasSubstr("touch pwned1")) << file;
  }
  for (const char* file : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
    EXPECT_FALSE(fs::exists(file)) << file << " was created by the description";
  }
  const std::vector<std::string> shells = w_->launcher.shells();
  ASSERT_EQ(shells.size(), 2u);
  for (const std::string& command : shells) {
    EXPECT_EQ(command.find('`'), std::string::npos) << command;
    EXPECT_EQ(command.find("$("), std::string::npos) << command;
    EXPECT_EQ(command.find(';'), std::string::npos) << command;
  }
  EXPECT_EQ(std::count(shells[0].begin(), shells[0].end(), '\''), 2) << shells[0];
  EXPECT_EQ(std::count(shells[0].begin(), shells[0].end(), '"'), 0) << shells[0];
  EXPECT_EQ(std::count(shells[1].begin(), shells[1].end(), '"'), 2) << shells[1];
  EXPECT_EQ(std::count(shells[1].begin(), shells[1].end(), '\''), 0) << shells[1];
  EXPECT_TRUE(w_->registry.empty());
}

// ---------------------------------------------------------------------------------------------
// Commands of tone sets from a remote tone file or the responder service (plain http, no
// integrity) run as the service user only when config.cfg allows it; local ones always run.

struct OriginCase {
  const char* name;
  bool from_remote;
  long long allow_remote_commands;
  bool run;
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class CommandOrigin : public SequenceTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(CommandOrigin, RemoteCommandsRunOnlyWhenAllowed) {
  const OriginCase& c = GetParam();
  Settings settings = base_settings();
  settings.allow_remote_commands = c.allow_remote_commands;
  publish_settings(settings);
  ToneSet record = engine5();
  record.fromRemote = c.from_remote;
  w_->tones.store(record);

  CapturedStdout console;
  run(record);
  settle({"Engine 5"}, 1);
  const std::string out = console.take();

  const std::string why =
      " of tone set Engine 5 not run: it came from a remote tone source and "
      "allow_remote_commands is not 1 in config.cfg\n";
  if (c.run) {
    EXPECT_EQ(w_->launcher.shells().size(), 2u);
    EXPECT_THAT(out, Not(HasSubstr(" not run: ")));
  } else {
    EXPECT_THAT(w_->launcher.shells(), IsEmpty());
    EXPECT_THAT(out, HasSubstr("alert_command" + why));
    EXPECT_THAT(out, HasSubstr("post_email_command" + why));
  }
  // Nothing else of the page is held back.
  EXPECT_EQ(w_->mailer.audio_mails().size(), 2u);
  EXPECT_THAT(w_->status.items(),
              ElementsAre("Engine 5 page received at " + display_time(kNow) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Sources, CommandOrigin,
                         ::testing::Values(OriginCase{"Local", false, 0, true},
                                           OriginCase{"RemoteNotAllowed", true, 0, false},
                                           OriginCase{"RemoteAllowed", true, 1, true},
                                           OriginCase{"RemoteOtherValue", true, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Test pages: a one-click test goes to every list marked TEST; a page heard inside its test
// window goes only to test_emails, without the commands, marked TEST.

// "Www HH:MM-HH:MM" of the minute of `time` in local time.
std::string window_around(double time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%a %H:%M-%H:%M", &local);
  return text;
}

TEST_F(SequenceTest, OneClickTestGoesToEveryListMarkedTest) {
  ToneSet record = engine5();
  record.textEmailSend = "both";
  w_->tones.store(record);
  record.test = true;
  run(record);
  settle({"Engine 5"}, 2);

  const std::string subject = "TEST Engine 5 Page Received at " + display_time(kNow);
  std::vector<std::string> to;
  for (const MailCall& call : w_->mailer.audio_mails()) {
    to.push_back(call.to);
    EXPECT_EQ(call.subject, subject);
  }
  EXPECT_THAT(to, ElementsAre("m1@x.org,", "a1@x.org,"));
  for (const MailCall& call : w_->mailer.text_mails()) EXPECT_EQ(call.subject, subject);
  EXPECT_EQ(w_->launcher.shells().size(), 2u);  // the whole chain, commands included
}

TEST_F(SequenceTest, PageInsideItsTestWindowGoesOnlyToTheTestList) {
  struct Case {
    std::string windows;
    std::string test_emails;
    std::vector<std::string> audio_to;  // nothing else is sent
    bool marked;
  };
  const std::string inside = window_around(kNow);
  const std::string elsewhere = window_around(kNow + 3 * 3600);
  const Case cases[] = {
      {"Mon 01:00-01:01, " + inside, "test@x.org", {"test@x.org,"}, true},
      {inside, "", {}, true},  // nobody but the log
      {elsewhere, "test@x.org", {"m1@x.org,", "a1@x.org,"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows + " / " + c.test_emails);
    auto w = std::make_shared<World>();
    graveyard().push_back(w);
    services_.tones = &w->tones;
    services_.registry = &w->registry;
    services_.mailer = &w->mailer;
    services_.launcher = &w->launcher;
    ToneSet record = engine5();
    record.textEmailSend = "both";
    record.testWindows = c.windows;
    record.testEmails = c.test_emails;
    w->tones.store(record);
    run(record);
    EXPECT_TRUE(eventually([&] { return w->tones.get("Engine 5")->Active; }));

    std::vector<std::string> to;
    for (const MailCall& call : w->mailer.audio_mails()) {
      to.push_back(call.to);
      EXPECT_EQ(call.subject.rfind("TEST ", 0) == 0, c.marked) << call.subject;
    }
    EXPECT_EQ(to, c.audio_to);
    if (c.marked) {
      EXPECT_TRUE(w->mailer.text_mails().empty());
      EXPECT_TRUE(w->launcher.shells().empty());
    }
  }
}

}  // namespace
}  // namespace halvane
