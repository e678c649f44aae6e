// The remote tone file against real servers: plain HTTP, HTTPS with the trusted test
// certificate and with an untrusted one, and an HTTP proxy of the test's own
// (tests/settings/http_server.py), with the DES tone file cipher.
#include "settings/remote_tones.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "settings/tone_cipher.h"
#include "support/capture_stdout.h"
#include "support/child_server.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"
#include "support/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedStdout;
using test_support::ChildServer;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::test_certs;

constexpr const char* kTones =
    "[Tone1]\n"
    "description = Station 1\n"
    "atone = 500\n"
    "\n"
    "[Longtone1]\n"
    "description = Long 1\n"
    "\n";
constexpr const char* kLocalTones = "[Tone9]\ndescription = local\n\n";
constexpr const char* kKey = "k3yS3cr!";

// tones.cfg as a remote source leaves it: the remote-origin line, then the tone file.
std::string marked(const std::string& tones) {
  return std::string(kRemoteOriginLine) + "\n" + tones;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class RemoteTones : public ::testing::Test {
 protected:
  RemoteTones()
      : server_({"/usr/bin/python3",
                 std::string(HALVANE_SOURCE_DIR) + "/tests/settings/http_server.py", "--root",
                 root_.path().string(), "--certs", test_certs().string(), "--proxy-log",
                 root_.file("proxy.log")}) {
    http_ = server_.port(0);
    https_ = server_.port(1);
    untrusted_ = server_.port(2);
    proxy_ = server_.port(3);
    write_file(root_.file("plain.cfg"), kTones);
    write_file(root_.file("encrypted.cfg"),
               des_ecb_encrypt(fill_to_des_blocks(std::string(kTones) + "; end"), kKey));
    // Another writer's file, filled up with NUL bytes instead of ';'.
    std::string nul_filled = std::string(kTones) + "; nul";
    nul_filled.append((8 - nul_filled.size() % 8) % 8, '\0');
    write_file(root_.file("nul.cfg"), des_ecb_encrypt(nul_filled, kKey));
    write_file(root_.file("bom.cfg"), "\xEF\xBB\xBF" + std::string(kTones));
    write_file(root_.file("empty.cfg"), "");
    write_file(root_.file("comments.cfg"), "; no tone set yet\n# nor here\n\n");
    std::string big = kTones;
    while (big.size() <= kRemoteFileLimit) big += "; a comment line to make the file large\n";
    write_file(root_.file("big.cfg"), big);
    write_file(root_.file("twice.cfg"),
               "[Tone1]\na = 1\n[Tone2]\na = 2\n[Tone1]\na = 3\n[Tone2]\na = 4\n[Tone1]\n");
  }

  std::string http(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(http_) + "/" + name;
  }
  std::string https(const std::string& name, int port = 0) const {
    return "https://localhost:" + std::to_string(port != 0 ? port : https_) + "/" + name;
  }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(proxy_); }
  std::string proxy_log() const {
    return fs::exists(root_.file("proxy.log")) ? read_text(root_.file("proxy.log")) : "";
  }

  void remote_cfg(const std::string& body) { write_file(work_.file("remote.cfg"), body); }

  struct Outcome {
    enum { Local, Failed, Loaded } kind;
    std::vector<std::string> sections;
    std::string output;
  };

  Outcome load() {
    RemoteToneOptions options;
    options.dir = work_.path().string();
    options.fetcher = fetcher_.get();
    options.clock = &clock_;
    options.warn = [this](const std::string& title, const std::string& text,
                          const std::string& line) {
      warnings_.push_back(title + "|" + text + "|" + line);
    };
    CapturedStdout out;
    Outcome outcome{Outcome::Local, {}, ""};
    try {
      auto loaded = read_remote_tone_file(options);
      if (loaded) outcome = {Outcome::Loaded, loaded->sections, ""};
    } catch (const std::exception&) {
      outcome.kind = Outcome::Failed;
    }
    outcome.output = out.take();
    return outcome;
  }

  std::string tones_cfg() const {
    return fs::exists(work_.file("tones.cfg")) ? read_text(work_.file("tones.cfg")) : "<none>";
  }

  ScratchDir root_{"halvane-remote-root"};
  ScratchDir work_{"halvane-remote-work"};
  ChildServer server_;
  int http_ = 0, https_ = 0, untrusted_ = 0, proxy_ = 0;
  std::unique_ptr<UrlFetcher> fetcher_ = make_curl_fetcher();
  test_support::FakeClock clock_;
  std::vector<std::string> warnings_;
};

TEST(ToneCipher, KnownDesVectorAndKeyAndLengthChecks) {
  const std::string key("\x13\x34\x57\x79\x9B\xBC\xDF\xF1", 8);
  const std::string plain("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8);
  const std::string cipher("\x85\xE8\x13\x54\x0F\x0A\xB4\x05", 8);
  EXPECT_EQ(des_ecb_encrypt(plain, key), cipher);
  EXPECT_EQ(des_ecb_decrypt(cipher + cipher, key), plain + plain);  // blocks on their own
  EXPECT_THROW(des_ecb_decrypt(cipher, "7 bytes"), ToneCipherError);
  EXPECT_THROW(des_ecb_decrypt(cipher,
                               "\xC3\xA9"
                               "1234567"),
               ToneCipherError);  // 9 bytes
  EXPECT_THROW(des_ecb_decrypt(cipher.substr(0, 7), key), ToneCipherError);
  EXPECT_EQ(fill_to_des_blocks("abc"), "abc;;;;;");
  EXPECT_EQ(fill_to_des_blocks("12345678"), "12345678");
}

TEST_F(RemoteTones, NotConfiguredGivesTheLocalBranchAndTouchesNothing) {
  write_file(work_.file("tones.cfg"), kLocalTones);
  for (const char* cfg : {"", "[remote]\nProxy = http://x\n", "[a]\nURL = 100%\n", "junk line\n"}) {
    SCOPED_TRACE(cfg);
    if (*cfg != '\0') remote_cfg(cfg);
    Outcome outcome = load();
    EXPECT_EQ(outcome.kind, Outcome::Local);
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(fs::exists(work_.file("temp")));
    EXPECT_EQ(tones_cfg(), kLocalTones);
  }
}

TEST_F(RemoteTones, PlainFileReplacesTonesCfgOverHttpAndHttps) {
  // First run without tones.cfg: the delete fails, the rename creates it.
  remote_cfg("[whatever]\nURL = " + http("plain.cfg") + "\n[second]\nURL = " + http("none") + "\n");
  Outcome outcome = load();
  ASSERT_EQ(outcome.kind, Outcome::Loaded) << outcome.output;
  EXPECT_EQ(outcome.sections, (std::vector<std::string>{"Tone1", "Longtone1"}));
  EXPECT_NE(outcome.output.find("could note delete tones.cfg - insufficient permissions, in use, "
                                "or it may not have existed\n"),
            std::string::npos);
  EXPECT_NE(outcome.output.find("Successfully retrieved remote tone info at "), std::string::npos);
  EXPECT_EQ(tones_cfg(), marked(kTones));
  EXPECT_FALSE(fs::exists(work_.file("temp")));

  write_file(work_.file("tones.cfg"), kLocalTones);
  remote_cfg("[r]\nURL = " + https("plain.cfg") + "\n");
  outcome = load();
  ASSERT_EQ(outcome.kind, Outcome::Loaded) << outcome.output;
  EXPECT_EQ(outcome.output.find("could note delete"), std::string::npos);
  EXPECT_EQ(tones_cfg(), marked(kTones));

  // A byte-order mark does not end up behind the remote-origin line, where it would hide the
  // first section from the next local read.
  remote_cfg("[r]\nURL = " + http("bom.cfg") + "\n");
  ASSERT_EQ(load().kind, Outcome::Loaded);
  EXPECT_EQ(tones_cfg(), marked(kTones));
  EXPECT_TRUE(has_remote_origin(tones_cfg()));
  EXPECT_EQ(IniDocument::parse(tones_cfg()).sections(),
            (std::vector<std::string>{"Tone1", "Longtone1"}));
}

#ifdef __linux__
// What happens to the entry "tones.cfg" of a folder, as the kernel reports it.
class TonesCfgWatch {
 public:
  explicit TonesCfgWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_ALL_EVENTS) < 0) {
      throw std::runtime_error("inotify is not available");
    }
  }
  ~TonesCfgWatch() { close(fd_); }
  TonesCfgWatch(const TonesCfgWatch&) = delete;
  TonesCfgWatch& operator=(const TonesCfgWatch&) = delete;

  // The events on tones.cfg since the last call, or'ed together.
  uint32_t take() {
    uint32_t seen = 0;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name) == "tones.cfg") seen |= event->mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen;
  }

 private:
  int fd_;
};

// A station that is stopped (a power cut, a crash) while the remote file takes the place of
// tones.cfg still has a whole tones.cfg, the old or the new: the old one is never removed
// first, nor written over in place.
TEST_F(RemoteTones, TonesCfgIsNeverMissingWhileItIsReplaced) {
  write_file(work_.file("tones.cfg"), kLocalTones);
  remote_cfg("[r]\nURL = " + http("plain.cfg") + "\n");
  TonesCfgWatch watch(work_.path());
  ASSERT_EQ(load().kind, Outcome::Loaded);
  const uint32_t events = watch.take();
  EXPECT_EQ(events & (IN_DELETE | IN_MOVED_FROM | IN_MODIFY | IN_CREATE), 0u) << std::hex << events;
  EXPECT_NE(events & IN_MOVED_TO, 0u) << std::hex << events;
  EXPECT_EQ(tones_cfg(), marked(kTones));
}
#endif

// A file without a single tone set would empty the table (and, in tones.cfg, stay empty after a
// restart); one over 1 MB is not taken either, also when it never ends. Each is refused with one
// line, and the local tones.cfg (the last good file) is read instead.
TEST_F(RemoteTones, EmptyCommentOnlyAndOversizedFilesAreRefusedWithOneLine) {
  write_file(work_.file("tones.cfg"), marked(kTones));
  const std::string no_set =
      "the remote tone file holds no tone set and is refused - using the local tones.cfg\n";
  const std::string too_large =
      "the remote tone file is larger than 1 MB and is refused - using the local tones.cfg\n";
  const std::pair<std::string, std::string> cases[] = {{"empty.cfg", no_set},
                                                       {"comments.cfg", no_set},
                                                       {"big.cfg", too_large},
                                                       {"endless", too_large}};
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    remote_cfg("[r]\nURL = " + http(name) + "\n");
    const Outcome outcome = load();
    EXPECT_EQ(outcome.kind, Outcome::Local);
    EXPECT_EQ(outcome.output, line);
    EXPECT_EQ(tones_cfg(), marked(kTones));
  }
}

TEST_F(RemoteTones, FetchFailuresFallBackToTheLocalFileUntouched) {
  write_file(work_.file("tones.cfg"), kLocalTones);
  const std::string down =
      "http://127.0.0.1:" + std::to_string(test_support::free_port()) + "/plain.cfg";
  const std::vector<std::string> urls{
      down,                            // server down
      http("missing.cfg"),             // HTTP 404
      https("plain.cfg", untrusted_),  // certificate refused
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    remote_cfg("[r]\nURL = " + url + "\n");
    Outcome outcome = load();
    EXPECT_EQ(outcome.kind, Outcome::Local) << outcome.output;
    EXPECT_EQ(tones_cfg(), kLocalTones);
  }
}

TEST_F(RemoteTones, EncryptedFilesByKey) {
  write_file(work_.file("tones.cfg"), kLocalTones);

  // The right key: the plaintext with its ';' filler, or with the NUL filler removed.
  remote_cfg(std::string("[r]\nURL = ") + http("encrypted.cfg") + "\nkey = " + kKey + "\n");
  Outcome outcome = load();
  ASSERT_EQ(outcome.kind, Outcome::Loaded) << outcome.output;
  EXPECT_EQ(tones_cfg(), marked(fill_to_des_blocks(std::string(kTones) + "; end")));
  EXPECT_EQ(tones_cfg().find(kKey), std::string::npos);
  EXPECT_EQ(outcome.output.find(kKey), std::string::npos);

  remote_cfg(std::string("[r]\nURL = ") + http("nul.cfg") + "\nkey = " + kKey + "\n");
  outcome = load();
  ASSERT_EQ(outcome.kind, Outcome::Loaded) << outcome.output;
  EXPECT_EQ(tones_cfg(), marked(std::string(kTones) + "; nul"));

  // A wrong 8-byte key or no key: the bytes are not text, so the local tones.cfg is used and
  // stays as it was.
  write_file(work_.file("tones.cfg"), kLocalTones);
  for (const std::string key_line : {"key = wrongkey\n", ""}) {
    SCOPED_TRACE(key_line);
    remote_cfg("[r]\nURL = " + http("encrypted.cfg") + "\n" + key_line);
    outcome = load();
    EXPECT_EQ(outcome.kind, Outcome::Local) << outcome.output;
    EXPECT_NE(outcome.output.find(
                  "the remote tone file does not read as text - using the local tones.cfg\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_EQ(tones_cfg(), kLocalTones);
    EXPECT_EQ(outcome.output.find("wrongkey"), std::string::npos);
  }

  // A 7-byte key: a trace, then the fetched bytes are used as they are.
  remote_cfg("[r]\nURL = " + http("plain.cfg") + "\nkey = 7bytes!\n");
  outcome = load();
  ASSERT_EQ(outcome.kind, Outcome::Loaded) << outcome.output;
  EXPECT_NE(outcome.output.find("Traceback (decrypting the remote tone file)"), std::string::npos);
  EXPECT_EQ(outcome.output.find("7bytes!"), std::string::npos);
  EXPECT_EQ(tones_cfg(), marked(kTones));
}

TEST_F(RemoteTones, RepeatedSectionsWarnOnceEachThenTheLoadFails) {
  write_file(work_.file("tones.cfg"), kLocalTones);
  remote_cfg("[r]\nURL = " + http("twice.cfg") + "\n");
  Outcome outcome = load();
  EXPECT_EQ(outcome.kind, Outcome::Failed);
  const std::string ending = " found more than once in tones.cfg.  Please fix tones.cfg file";
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{
                "tones.cfg warning|[Tone1]" + ending + "|tones.cfg warning -  [Tone1]" + ending,
                "tones.cfg warning|[Tone2]" + ending + "|tones.cfg warning -  [Tone2]" + ending}));
  EXPECT_EQ(tones_cfg(), kLocalTones);
  EXPECT_TRUE(fs::exists(work_.file("temp")));
}

TEST_F(RemoteTones, ProxyCarriesHttpOnlyAndStaysAfterItIsRemoved) {
  write_file(work_.file("tones.cfg"), kLocalTones);
  remote_cfg("[r]\nURL = " + http("plain.cfg") + "\nProxy = " + proxy() + "\n");
  ASSERT_EQ(load().kind, Outcome::Loaded);
  EXPECT_EQ(proxy_log(), "GET " + http("plain.cfg") + "\n");

  remote_cfg("[r]\nURL = " + https("plain.cfg") + "\nProxy = " + proxy() + "\n");
  ASSERT_EQ(load().kind, Outcome::Loaded);
  EXPECT_EQ(proxy_log(), "GET " + http("plain.cfg") + "\n");  // https went direct

  // Proxy removed from remote.cfg: the proxy set before still carries http.
  remote_cfg("[r]\nURL = " + http("plain.cfg") + "\n");
  ASSERT_EQ(load().kind, Outcome::Loaded);
  EXPECT_EQ(proxy_log(), "GET " + http("plain.cfg") + "\nGET " + http("plain.cfg") + "\n");
}

}  // namespace
}  // namespace halvane
