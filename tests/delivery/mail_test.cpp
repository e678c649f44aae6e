// The e-mail sender against a real SMTP server: message form, recipient lists, blind copies,
// refused recipients, retries, TLS (implicit and STARTTLS, with certificate checks) and login.
#include "delivery/mail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "delivery/mime.h"
#include "settings/settings.h"
#include "smtp_fixture.h"
#include "support/base64.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ServerConfig;
using test::SmtpServer;
using test_support::base64_decode;
using test_support::lines_of;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;

constexpr const char* kUser = "station7@example.org";
// The two escaped bytes are one UTF-8 letter, so a login has to carry a password that is not plain
// ASCII and that also holds a colon. The hex escape ends at "ss" because "s" is not a hex digit.
constexpr const char* kPassword = "s3cret-P\xc3\xa4ss:word";
// Differs from kUser on purpose of the checks: the envelope sender is compared with kUser and the
// From header with kFrom, so a mix-up of the two shows.
constexpr const char* kFrom = "alerts@example.org";
const std::regex kDisplayTime(R"(\d\d:\d\d:\d\d on \d\d/\d\d/\d\d)");

// Counts lines, not occurrences: a line that holds the piece twice still adds one.
size_t count_containing(const std::vector<std::string>& lines, const std::string& piece) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

// Index of the first line equal to `line` at or after `from`, or npos.
size_t find_line(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  // A start past the end, npos included, skips the loop and gives npos. A failed search can
  // therefore be passed on as the start of the next one, and the last result tells whether the
  // whole chain was found.
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return std::string::npos;
}

// Keeps the order that raw_headers gives, so comparing the whole list checks order, missing
// headers and extra headers at once.
std::vector<std::string> header_names(const json& message) {
  std::vector<std::string> names;
  for (const auto& [name, value] : test::raw_headers(message)) names.push_back(name);
  return names;
}

// Gives one entry for each header of that exact name. An absent header gives an empty list and a
// repeated one gives several, so comparing with a one-element list also proves that the header is
// unique. Indexing with [0] needs the header to be there.
std::vector<std::string> header_values(const json& message, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : test::raw_headers(message)) {
    if (n == name) values.push_back(v);
  }
  return values;
}

// The decoded value of a header as Python's parser reads it.
std::string parsed_header(const json& message, const std::string& name) {
  for (const auto& h : message["message"]["headers"]) {
    if (h[0] == name) return h[1];
  }
  // A marker instead of an empty string keeps a missing header apart from one whose value is
  // empty.
  return "<none>";
}

// These are the recipients of the SMTP envelope, which decide delivery. They can differ from the
// To header, so the tests check the two separately.
std::vector<std::string> rcpts(const json& message) {
  return message["rcpt_tos"].get<std::vector<std::string>>();
}

// Each test gets its own scratch directory, log and server. The usual order is start(), then
// settings(), then mailer(): settings() copies the port that start() stores, and would hand out
// port 0 before it. After a send, the tests read back the server's messages, the log file, the
// recorded waits and the status lines.
class MailTest : public ::testing::Test {
 protected:
  // No server is started here because each test picks its own server configuration. The log
  // directory has to exist before the logger is installed into it.
  void SetUp() override {
    outdir_ = dir_.path() / "received";
    fs::create_directories(dir_.path() / "logs");
    Logger::install(dir_.path() / "logs", now_seconds());
  }

  // The server goes first, while the logger and the scratch directory that holds its output are
  // still there.
  void TearDown() override {
    server_.reset();
    Logger::uninstall();
  }

  // Takes the configuration by value so that blank credentials can be filled in with the ones
  // settings() uses. The new server is built before the assignment destroys an earlier one, so a
  // test that wants the old one gone first must reset server_ itself.
  void start(ServerConfig config) {
    if (config.user.empty()) config.user = kUser;
    if (config.password.empty()) config.password = kPassword;
    server_ = std::make_unique<SmtpServer>(config, outdir_);
    port_ = server_->port();
  }

  Settings settings(const std::string& security, long long authentication = 0) const {
    Settings s;
    // This name is also what a server certificate is checked against, as the case with a
    // certificate for another host shows.
    s.email_server = "localhost";
    s.email_port = port_;
    s.email_security = security;
    s.email_authentication = authentication;
    s.email_user = kUser;
    s.email_pwd = kPassword;
    s.email_from = kFrom;
    s.email_priority = "1";
    return s;
  }

  // A mailer on fixed settings whose retry wait only counts.
  std::unique_ptr<Mailer> mailer(const Settings& s, SmtpMailerOptions options = {}) {
    // The mailer gets its own immutable copy, so a later change to the caller's Settings does not
    // reach it. The callback returns the same snapshot on each call.
    auto snapshot = std::make_shared<const Settings>(s);
    options.settings = [snapshot] { return snapshot; };
    // A wait passed in by the test is kept. Otherwise the seconds are recorded without sleeping,
    // which spares a test with three failed attempts fifteen seconds.
    if (!options.wait) {
      options.wait = [this](double seconds) {
        std::lock_guard lock(mutex_);
        waits_.push_back(seconds);
      };
    }
    // Replaces a status callback given in the options. It captures the fixture, as the default
    // wait does, so the mailer must not be used after the fixture is gone.
    options.status_line = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      status_.push_back(line);
    };
    return make_smtp_mailer(std::move(options));
  }

  // Reads the output directory anew on each call and returns all messages found there, not just
  // those of the latest send. Tests with several sends must count from the earlier total or clear
  // the directory.
  std::vector<json> received() const { return test::received_messages(outdir_); }
  // Returns the whole log up to now. A test that wants the lines of one call notes the size before
  // it and cuts the list there.
  std::vector<std::string> log() const { return lines_of(read_text(Logger::logfilename())); }

  fs::path write_file(const std::string& name, const std::string& content) const {
    fs::path path = dir_.path() / name;
    write_text(path, content);
    return path;
  }

  // Declared first and so destroyed last, after the members that work with files inside it.
  ScratchDir dir_{"halvane-mail"};
  fs::path outdir_;
  std::unique_ptr<SmtpServer> server_;
  int port_ = 0;
  // Guards waits_ and status_, since one mailer may be called from several threads. The tests read
  // both after the calls have returned, without the lock.
  std::mutex mutex_;
  std::vector<double> waits_;
  std::vector<std::string> status_;
};

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The data covers
// values that text handling would damage, such as line breaks and bytes above 127.
std::string random_bytes(size_t n) {
  std::mt19937 generator(12345);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(generator() & 0xff);
  return data;
}

TEST_F(MailTest, TextMessageHasHeadersInOrderOneToAndUtf8Content) {
  start({.mode = "plain"});
  Settings s = settings("none");
  // Long enough and non-ASCII, so that the subject needs several encoded words.
  const std::string subject =
      "Station 7 \xe2\x80\x93 \xc3\x84mbulance call at the Fire Hall, Main Street, "
      "tones heard at 14:02";
  // A line with a single dot ends the message data in SMTP, so the text after it arrives only if
  // the body is encoded or escaped. The bare line feeds must reach the server as CR LF pairs.
  const std::string body = "Line one\nLine two \xc3\xbc\n.\nlast";
  // The list has a space before the second address and three commas at its end. The empty entries
  // must yield no recipient, and the trailing commas must vanish from the result text.
  MailResult r = mailer(s)->mail("a@example.org, b@example.org,,,", subject, body, "");

  EXPECT_EQ(r.outcome, MailOutcome::sent);
  EXPECT_EQ(r.text, "Text Emails sent succesfully to:\na@example.org, b@example.org");
  auto messages = received();
  ASSERT_EQ(messages.size(), 1u);
  const json& m = messages[0];
  // The envelope sender is the account name even though this send does not log in. The configured
  // From address appears in the header.
  EXPECT_EQ(m["mail_from"], kUser);
  EXPECT_EQ(rcpts(m), (std::vector<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_FALSE(m["tls"]) << "plain mode must not upgrade on its own";
  EXPECT_FALSE(m["authenticated"]);

  // To comes last, after the headers that describe the content.
  EXPECT_EQ(header_names(m),
            (std::vector<std::string>{"From", "Subject", "X-Priority", "Date", "Content-Type",
                                      "MIME-Version", "Content-Transfer-Encoding", "To"}));
  // Two spaces are expected: the parts are joined with a comma and a space, and the second part
  // keeps the space it had in the input. The envelope recipients above are trimmed.
  EXPECT_EQ(header_values(m, "To"), std::vector<std::string>{"a@example.org,  b@example.org"});
  EXPECT_EQ(header_values(m, "From"), std::vector<std::string>{kFrom});
  EXPECT_EQ(header_values(m, "X-Priority"), std::vector<std::string>{"1"});
  EXPECT_EQ(parsed_header(m, "Subject"), subject);
  // The parsed subject shows that the text survives, while this looks at the raw header to show
  // that it travelled as base64 encoded words.
  EXPECT_NE(header_values(m, "Subject")[0].find("=?utf-8?b?"), std::string::npos);
  std::string date = header_values(m, "Date")[0];
  EXPECT_TRUE(std::regex_match(
      date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|)"
                       R"(Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << date;
  EXPECT_TRUE(m["message"]["defects"].empty()) << m["message"]["defects"];
  ASSERT_EQ(m["message"]["parts"].size(), 1u);
  const json& part = m["message"]["parts"][0];
  EXPECT_EQ(part["content_type"], "text/plain");
  EXPECT_EQ(part["charset"], "utf-8");
  EXPECT_EQ(base64_decode(part["payload_b64"]), "Line one\r\nLine two \xc3\xbc\r\n.\r\nlast");
  // No wire line exceeds the SMTP limit.
  for (const auto& line : lines_of(base64_decode(m["data_b64"]))) {
    // The lines are split at the line feed and keep their CR, so 999 stands for 998 characters
    // plus the CR.
    EXPECT_LE(line.size(), 999u);
  }

  auto lines = log();
  // The second search begins where the first one ended, which proves the order of the two lines.
  // The send line must then follow directly, and the bounds check comes before that element is
  // read.
  size_t setting = find_line(lines, "setting mail server up");
  size_t set = find_line(lines, "set up mail server", setting);
  ASSERT_NE(set, std::string::npos);
  ASSERT_LT(set + 1, lines.size());
  std::smatch match;
  EXPECT_TRUE(std::regex_match(
      lines[set + 1],
      std::regex("Text Group Email sent to a@example\\.org,  b@example\\.org via localhost on "
                 "port " +
                 std::to_string(port_) + " using none Station 7 .* 14:02 " +
                 R"(\d\d:\d\d:\d\d on \d\d/\d\d/\d\d)")))
      << lines[set + 1];
  EXPECT_EQ(count_containing(lines, "logging in"), 0u);
  EXPECT_EQ(count_containing(lines, "starting TLS"), 0u);
  ASSERT_EQ(status_.size(), 1u);
  EXPECT_TRUE(std::regex_match(status_[0], std::regex(".* Text Group Email Sent at "
                                                      R"(\d\d:\d\d:\d\d on \d\d/\d\d/\d\d\n)")))
      << status_[0];
  // With start position 0, rfind can match only at the very beginning, so a result of 0 is a
  // prefix test. Other tests here use the same form.
  EXPECT_EQ(status_[0].rfind(subject + " Text Group Email Sent at ", 0), 0u);
}

TEST_F(MailTest, AttachmentTypeAndBytesFollowTheLastFourCharacters) {
  start({.mode = "plain-no-starttls"});
  Settings s = settings("none");
  auto sender = mailer(s);
  struct Case {
    std::string ext, content_type, word;
  };
  // The comparison is case-sensitive and has a fallback: ".MP3" is not ".mp3" and gets the AMR
  // type, just as ".ogg" does.
  const std::vector<Case> cases{{".wav", "audio/x-wav", "WAV"},
                                {".mp3", "audio/mpeg", "MP3"},
                                {".amr", "audio/amr", "AMR"},
                                {".MP3", "audio/amr", "AMR"},
                                {".ogg", "audio/amr", "AMR"}};
  const std::string audio = random_bytes(10000);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.ext);
    // The index completes the seconds, so the first case is named
    // Station_7_2024_01_02_03_04_00.wav and each later case gets a distinct name.
    std::string name = "Station_7_2024_01_02_03_04_0" + std::to_string(i) + c.ext;
    fs::path path = write_file(name, audio);
    MailResult r = sender->mail("crew@example.org,", "Page", "Listen \xe2\x99\xab", path.string());
    EXPECT_EQ(r.outcome, MailOutcome::sent);
    EXPECT_EQ(r.text, c.word + " Emails sent succesfully to:\ncrew@example.org");
    auto messages = received();
    // Earlier messages stay in the directory, so pass i must find i + 1 of them and its own is the
    // last.
    ASSERT_EQ(messages.size(), i + 1);
    const json& m = messages[i];
    EXPECT_EQ(m["message"]["content_type"], "multipart/mixed");
    EXPECT_TRUE(m["message"]["defects"].empty()) << m["message"]["defects"];
    // There is no Content-Transfer-Encoding at the top level here, unlike in the text message,
    // because each part of a multipart message carries its own encoding.
    EXPECT_EQ(header_names(m), (std::vector<std::string>{"From", "Subject", "X-Priority", "Date",
                                                         "Content-Type", "MIME-Version", "To"}));
    const json& parts = m["message"]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["content_type"], "text/plain");
    EXPECT_EQ(parts[0]["charset"], "utf-8");
    // The text part is marked as an attachment too, but without a file name. Its whole disposition
    // can be compared, while the audio part also has a filename parameter and is checked by kind.
    EXPECT_EQ(parts[0]["disposition"], "attachment");
    EXPECT_TRUE(parts[0]["filename"].is_null());
    EXPECT_EQ(base64_decode(parts[0]["payload_b64"]), "Listen \xe2\x99\xab");
    EXPECT_EQ(parts[1]["content_type"], c.content_type);
    EXPECT_EQ(parts[1]["disposition_kind"], "attachment");
    EXPECT_EQ(parts[1]["filename"], name);
    EXPECT_EQ(parts[1]["transfer_encoding"], "base64");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 10000 bytes of binary data.
    EXPECT_TRUE(base64_decode(parts[1]["payload_b64"]) == audio) << "attachment bytes differ";
    // Base64 body lines are 76 characters at most.
    std::string data = base64_decode(m["data_b64"]);
    // Starts at the attachment's filename parameter and takes the next blank line, which ends that
    // part's headers. Adding 4 skips the two CR LF pairs, so the loop sees encoded data alone.
    size_t body_start = data.find("\r\n\r\n", data.find("filename="));
    for (const auto& line : lines_of(data.substr(body_start + 4))) {
      // The closing boundary begins with two hyphens. The base64 alphabet has no hyphen, so a data
      // line cannot be taken for it.
      if (line.rfind("--", 0) == 0) break;
      EXPECT_LE(line.size(), 77u);  // 76 plus the CR
    }
    EXPECT_EQ(log().back().rfind(c.word + " Group Email sent to crew@example.org via", 0), 0u);
  }
}

TEST_F(MailTest, SequentialSendingSplitsGroupAndIndividualMessages) {
  start({.mode = "plain-no-starttls"});
  // The second address has a leading space and the third has none. The expected To headers below
  // keep that difference, while the envelope recipients are trimmed.
  const std::string to = "a@example.org, 5551234567@vtext.com,5557654321@vzwpix.com,";
  // A list long enough that the To header is folded on the wire.
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("firefighter" + std::to_string(i) + "@example.org");
  std::string many_to, many_header;
  for (const auto& a : many) {
    // The input form ends in a comma, and the expected header has a comma and space between
    // addresses only. Twelve addresses of 24 or 25 characters make over 300 characters, far more
    // than one header line may hold.
    many_to += a + ",";
    many_header += (many_header.empty() ? "" : ", ") + a;
  }
  struct Case {
    std::string sequential;
    std::string to;
    // Expected messages in order: envelope recipients and To header.
    std::vector<std::pair<std::vector<std::string>, std::string>> messages;
    size_t group_lines, individual_lines;
  };
  // With "none" the three addresses share one message. With "Verizon" the ordinary address goes
  // out first as the group message, then each gateway address gets its own, which makes one group
  // line and two individual lines. With "all" each address is sent alone. A list of gateway
  // addresses only produces no group message at all.
  const std::vector<Case> cases{
      {"none",
       to,
       {{{"a@example.org", "5551234567@vtext.com", "5557654321@vzwpix.com"},
         "a@example.org,  5551234567@vtext.com, 5557654321@vzwpix.com"}},
       1,
       0},
      {"Verizon",
       to,
       {{{"a@example.org"}, "a@example.org"},
        {{"5551234567@vtext.com"}, " 5551234567@vtext.com"},
        {{"5557654321@vzwpix.com"}, "5557654321@vzwpix.com"}},
       1,
       2},
      {"all",
       to,
       {{{"a@example.org"}, "a@example.org"},
        {{"5551234567@vtext.com"}, " 5551234567@vtext.com"},
        {{"5557654321@vzwpix.com"}, "5557654321@vzwpix.com"}},
       0,
       3},
      {"Verizon",
       "a@example.org,b@example.org",
       {{{"a@example.org", "b@example.org"}, "a@example.org, b@example.org"}},
       1,
       0},
      {"Verizon",
       "x@vtext.com,y@vzwpix.com,",
       {{{"x@vtext.com"}, "x@vtext.com"}, {{"y@vzwpix.com"}, "y@vzwpix.com"}},
       0,
       2},
      {"all", "solo@example.org,", {{{"solo@example.org"}, "solo@example.org"}}, 0, 1},
      // The stored "verizon" reads as "Verizon" in the settings; any other spelling is "none".
      {"VERIZON",
       "x@vtext.com,y@example.org",
       {{{"x@vtext.com", "y@example.org"}, "x@vtext.com, y@example.org"}},
       1,
       0},
      {"none", many_to, {{many, many_header}}, 1, 0},
  };
  // Number of messages already on disk from earlier cases; the messages of the current case start
  // at this index.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sequential + " / " + c.to);
    Settings s = settings("none");
    s.email_send_sequential = c.sequential;
    auto before = log().size();
    status_.clear();
    MailResult r = mailer(s)->mail(c.to, "Subj", "Body", "");
    EXPECT_EQ(r.outcome, MailOutcome::sent) << r.text;
    auto messages = received();
    // Must stop the test on a mismatch, since the loop below indexes by the expected count.
    ASSERT_EQ(messages.size(), seen + c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      const json& m = messages[seen + i];
      EXPECT_EQ(rcpts(m), c.messages[i].first);
      EXPECT_EQ(header_values(m, "To"), std::vector<std::string>{c.messages[i].second});
      // Every send of the call used the one connection.
      EXPECT_EQ(m["peer_port"], messages[seen]["peer_port"]);
      std::string data = base64_decode(m["data_b64"]);
      // Cuts at the first blank line so that only header lines are measured. Together with the To
      // check above, this shows that a long list is folded on the wire and still reads back as one
      // value.
      for (const auto& line : lines_of(data.substr(0, data.find("\r\n\r\n")))) {
        EXPECT_LE(line.size(), 79u) << line;  // 78 plus the CR
      }
    }
    seen = messages.size();
    auto lines = log();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(count_containing(added, "Text Group Email sent to "), c.group_lines);
    EXPECT_EQ(count_containing(added, "Text Individual Email sent to "), c.individual_lines);
    EXPECT_EQ(count_containing(added, "setting mail server up"), 1u) << "one connection per call";
    // One status line is written for each message sent, whether it is a group or an individual
    // one.
    EXPECT_EQ(status_.size(), c.group_lines + c.individual_lines);
  }
}

TEST_F(MailTest, CarrierDomainsComeFromTheOptions) {
  start({.mode = "plain-no-starttls"});
  Settings s = settings("none");
  s.email_send_sequential = "Verizon";
  // Setting these replaces the default domains instead of adding to them: vtext.com now counts as
  // an ordinary address. So q leads as the group message although it is second in the list, and p
  // and r follow one by one.
  SmtpMailerOptions options;
  options.sms_gateway_domain = "sms.carrier.test";
  options.mms_gateway_domain = "mms.carrier.test";
  MailResult r =
      mailer(s, options)->mail("p@sms.carrier.test,q@vtext.com,r@mms.carrier.test", "S", "B", "");
  EXPECT_EQ(r.outcome, MailOutcome::sent);
  auto messages = received();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(rcpts(messages[0]), std::vector<std::string>{"q@vtext.com"});
  EXPECT_EQ(rcpts(messages[1]), std::vector<std::string>{"p@sms.carrier.test"});
  EXPECT_EQ(rcpts(messages[2]), std::vector<std::string>{"r@mms.carrier.test"});
}

TEST_F(MailTest, BlindCopiesNameNobodyOrTheSender) {
  start({.mode = "plain-no-starttls"});
  const std::string to = "a@example.org,b@example.org,c@vtext.com";
  {
    SCOPED_TRACE("bcc without copy to the sender");
    Settings s = settings("none");
    s.bcc = 1;
    s.copy_from_email = 0;
    s.email_send_sequential = "Verizon";
    ASSERT_EQ(mailer(s)->mail(to, "S", "B", "").outcome, MailOutcome::sent);
    auto messages = received();
    // The four-case list splits into a group of two and one gateway address. Neither message may
    // carry a To header, so the recipients appear in the envelope alone.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(rcpts(messages[0]), (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_TRUE(header_values(messages[0], "To").empty());
    EXPECT_EQ(rcpts(messages[1]), std::vector<std::string>{"c@vtext.com"});
    EXPECT_TRUE(header_values(messages[1], "To").empty());
    // The log still names the group recipients although the message itself hides them.
    EXPECT_EQ(count_containing(log(), "Text Group Email sent to a@example.org, b@example.org via"),
              1u);
  }
  {
    SCOPED_TRACE("bcc with copy to the sender");
    Settings s = settings("none");
    s.bcc = 1;
    s.copy_from_email = 1;
    s.email_send_sequential = "Verizon";
    ASSERT_EQ(mailer(s)->mail(to, "S", "B", "").outcome, MailOutcome::sent);
    auto messages = received();
    // Two messages are left from the block above, so the new ones are at index 2 and 3.
    ASSERT_EQ(messages.size(), 4u);
    // The sender joins the envelope of the group message only. The individual message names the
    // sender in To but is not delivered there, so the sender gets one copy of the call instead of
    // one per message.
    EXPECT_EQ(rcpts(messages[2]),
              (std::vector<std::string>{"a@example.org", "b@example.org", kFrom}));
    EXPECT_EQ(header_values(messages[2], "To"), std::vector<std::string>{kFrom});
    EXPECT_EQ(rcpts(messages[3]), std::vector<std::string>{"c@vtext.com"});
    EXPECT_EQ(header_values(messages[3], "To"), std::vector<std::string>{kFrom});
    EXPECT_EQ(count_containing(log(), std::string("Text Group Email sent to a@example.org, "
                                                  "b@example.org, ") +
                                          kFrom + " via"),
              1u);
  }
}

TEST_F(MailTest, RefusedRecipientIsDroppedButAllRefusedFailsThreeTimes) {
  start({.mode = "plain-no-starttls", .refuse = {"b@example.org", "c@example.org"}});
  Settings s = settings("none");
  MailResult ok = mailer(s)->mail("a@example.org,b@example.org,", "S", "B", "");
  // One accepted recipient is enough for the send to count as successful. The refusal causes no
  // retry, which would deliver a second copy to the address that was accepted.
  EXPECT_EQ(ok.outcome, MailOutcome::sent) << ok.text;
  auto messages = received();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(rcpts(messages[0]), std::vector<std::string>{"a@example.org"});
  EXPECT_TRUE(waits_.empty());

  MailResult failed = mailer(s)->mail("b@example.org,c@example.org,", "All refused", "B", "");
  EXPECT_EQ(failed.outcome, MailOutcome::failed);
  EXPECT_EQ(received().size(), 1u);
  auto parts = lines_of(failed.text);
  // The failure text has a fixed layout: the kind of error, its message, one more line, a heading
  // and the recipient list with its trailing comma removed.
  ASSERT_EQ(parts.size(), 5u) << failed.text;
  EXPECT_EQ(parts[0], "SmtpError");
  EXPECT_NE(parts[1].find("550"), std::string::npos) << parts[1];
  EXPECT_EQ(parts[3], " While trying to send to:");
  EXPECT_EQ(parts[4], "b@example.org,c@example.org");
  // Three attempts give three waits, so the pause also follows the last attempt before the call
  // gives up.
  EXPECT_EQ(waits_, (std::vector<double>{5, 5, 5}));
  auto lines = log();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The comparison with npos must be false, which means the line has to be present for each of
    // the attempts 1 to 3.
    EXPECT_EQ(
        find_line(lines, "Email not sent via localhost on port " + std::to_string(port_) +
                             " using none on attempt " + std::to_string(attempt) +
                             " trying again in five seconds for All refused") == std::string::npos,
        false)
        << attempt;
  }
  EXPECT_EQ(lines.back(), "max retries exceeded, failed to send email");
}

TEST_F(MailTest, MissingAttachmentFailsEveryAttemptAndIsReadAnewEachTime) {
  start({.mode = "plain-no-starttls"});
  Settings s = settings("none");
  // The parent directory is missing as well, so the callback further down has to create it before
  // it can write the file.
  const fs::path missing = dir_.path() / "audio" / "Station_7_2024_01_01_00_00_00.mp3";
  MailResult r = mailer(s)->mail("a@example.org,", "S", "B", missing.string());
  EXPECT_EQ(r.outcome, MailOutcome::failed);
  auto parts = lines_of(r.text);
  ASSERT_EQ(parts.size(), 5u) << r.text;
  EXPECT_EQ(parts[0], "AttachmentError");
  EXPECT_NE(parts[1].find(missing.string()), std::string::npos);
  EXPECT_NE(parts[1].find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(parts[2].empty());
  EXPECT_EQ(parts[3], " While trying to send to:");
  EXPECT_EQ(parts[4], "a@example.org");
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_EQ(count_containing(log(), "Email not sent via localhost"), 3u);
  EXPECT_EQ(count_containing(log(), "Traceback (mail):"), 3u);
  EXPECT_TRUE(received().empty());

  // The file appears during the wait after the first attempt: the second attempt sends it.
  SmtpMailerOptions options;
  int waits = 0;
  // Because this wait is supplied, the mailer helper keeps it and waits_ is left alone. Both
  // captured variables outlive the call.
  options.wait = [&](double) {
    ++waits;
    fs::create_directories(missing.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next attempt reads it.
    std::ofstream(missing, std::ios::binary) << "ID3late";
  };
  MailResult late = mailer(s, options)->mail("a@example.org,", "S", "B", missing.string());
  EXPECT_EQ(late.outcome, MailOutcome::sent) << late.text;
  EXPECT_EQ(waits, 1);
  auto messages = received();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(base64_decode(messages[0]["message"]["parts"][1]["payload_b64"]), "ID3late");
}

TEST_F(MailTest, ServerDownAtFirstIsReachedWithinTheRetryWindow) {
  // The port has to be known before the server exists, because the settings are fixed when the
  // mailer is made.
  port_ = test_support::free_port();
  Settings s = settings("none");
  SmtpMailerOptions options;
  options.wait = {};  // the real five-second wait
  auto snapshot = std::make_shared<const Settings>(s);
  options.settings = [snapshot] { return snapshot; };
  // Built directly because the mailer helper would replace an empty wait with the one that only
  // counts.
  auto sender = make_smtp_mailer(options);
  // The server comes up a second into the first retry wait.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    server_ = std::make_unique<SmtpServer>(ServerConfig{.mode = "plain-no-starttls", .port = port_},
                                           outdir_);
  });
  auto started = std::chrono::steady_clock::now();
  MailResult r = sender->mail("a@example.org,", "Retry", "B", "");
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Joined before server_ is touched again and before the first check. Leaving the test with the
  // thread still joinable would end the whole process.
  later.join();
  EXPECT_EQ(r.outcome, MailOutcome::sent) << r.text;
  // The limit is slightly under five seconds to leave room for timer tolerance, yet far above the
  // one second after which the server starts. It shows that the full wait took place.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_EQ(received().size(), 1u);
  auto lines = log();
  EXPECT_EQ(count_containing(lines, " on attempt 1 trying again in five seconds for Retry"), 1u);
  EXPECT_EQ(count_containing(lines, " on attempt 2 "), 0u);
  EXPECT_EQ(count_containing(lines, "Text Group Email sent to a@example.org via"), 1u);
}

TEST_F(MailTest, OneAttemptForTheOutboxMakesNoWaitAndNoRetryLines) {
  start({.mode = "plain-no-starttls", .refuse = {"b@example.org"}});
  Settings s = settings("none");
  auto sender = mailer(s);
  MailResult refused = sender->mail_once("b@example.org,", "Once", "B", "");
  EXPECT_EQ(refused.outcome, MailOutcome::failed);
  // The single attempt reports kind and message on one line, unlike the multi-line text that
  // mail() returns. The second call then shows that the same mailer still works after a failure.
  EXPECT_EQ(refused.text.rfind("SmtpError: ", 0), 0u) << refused.text;
  EXPECT_NE(refused.text.find("550"), std::string::npos) << refused.text;
  MailResult sent = sender->mail_once("a@example.org", "Once", "B", "");
  EXPECT_EQ(sent.outcome, MailOutcome::sent) << sent.text;
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(count_containing(log(), "trying again in five seconds"), 0u);
  EXPECT_EQ(count_containing(log(), "max retries exceeded"), 0u);
}

TEST_F(MailTest, SecurityModesAndLogin) {
  struct Case {
    std::string name;
    ServerConfig server;
    std::string security;
    long long authentication;
    std::string password;  // empty: the right one
    bool ok;
    bool tls;
    // Gaps between these lines are allowed. When the list is empty, the send line must be the
    // first one that the call logs.
    std::vector<std::string> phase;  // connection lines expected in this order
    std::string failure;             // a piece of the failure message
  };
  const std::vector<std::string> starttls_login{
      "setting mail server up", "set up mail server", "starting TLS",
      "done starting TLS",      "logging in",         "logged in"};
  // The failing cases leave tls and phase unused, since those are read only when ok is true. Each
  // of them names instead a piece of text that its error must contain.
  const std::vector<Case> cases{
      {"STARTTLS with login",
       {.mode = "starttls", .auth_required = true},
       "STARTTLS",
       1,
       "",
       true,
       true,
       starttls_login,
       ""},
      {"SSL with login",
       {.mode = "ssl", .auth_required = true},
       "SSL",
       1,
       "",
       true,
       true,
       {"logging in", "logged in"},
       ""},
      {"SSL without login", {.mode = "ssl"}, "SSL", 0, "", true, true, {}, ""},
      {"login over plain, PLAIN",
       {.mode = "plain-no-starttls", .auth_mechanism = "PLAIN", .auth_required = true},
       "none",
       1,
       "",
       true,
       false,
       {"setting mail server up", "set up mail server", "logging in", "logged in"},
       ""},
      {"login over plain, LOGIN",
       {.mode = "plain-no-starttls", .auth_mechanism = "LOGIN", .auth_required = true},
       "none",
       1,
       "",
       true,
       false,
       {"setting mail server up", "set up mail server", "logging in", "logged in"},
       ""},
      {"wrong password",
       {.mode = "starttls", .auth_required = true},
       "STARTTLS",
       1,
       "wrong",
       false,
       false,
       {},
       "Login denied"},
      {"STARTTLS not offered",
       {.mode = "plain-no-starttls"},
       "STARTTLS",
       0,
       "",
       false,
       false,
       {},
       "SSL"},
      {"untrusted certificate, SSL",
       {.mode = "ssl", .cert = "untrusted"},
       "SSL",
       0,
       "",
       false,
       false,
       {},
       "certificate"},
      {"untrusted certificate, STARTTLS",
       {.mode = "starttls", .cert = "untrusted"},
       "STARTTLS",
       0,
       "",
       false,
       false,
       {},
       "certificate"},
      {"certificate for another host",
       {.mode = "ssl", .cert = "wronghost"},
       "SSL",
       0,
       "",
       false,
       false,
       {},
       "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old server is stopped before its output directory is removed, and start() then builds
    // the new one. With the directory gone, a case expects exactly one message or none, without an
    // offset from earlier cases.
    server_.reset();
    fs::remove_all(outdir_);
    start(c.server);
    Settings s = settings(c.security, c.authentication);
    if (!c.password.empty()) s.email_pwd = c.password;
    waits_.clear();
    auto before = log().size();
    MailResult r = mailer(s)->mail("a@example.org,", "Mode test", "B", "");
    auto lines = log();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    // Runs for successful and failed cases alike, because an error text could carry the
    // credentials into the log as well.
    for (const auto& line : added) {
      EXPECT_EQ(line.find("P\xc3\xa4ss"), std::string::npos) << "password in the log: " << line;
    }
    auto messages = received();
    if (c.ok) {
      EXPECT_EQ(r.outcome, MailOutcome::sent) << r.text;
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0]["tls"].get<bool>(), c.tls);
      EXPECT_EQ(messages[0]["authenticated"].get<bool>(), c.authentication != 0);
      if (c.authentication != 0) {
        EXPECT_EQ(messages[0]["auth_user"], kUser);
      }
      // The connection lines, in order, directly followed by the Group line.
      size_t at = 0;
      size_t first = std::string::npos;
      for (const auto& expected : c.phase) {
        // Each search starts one past the previous match, so the lines must come in this order.
        // After the loop the index points just behind the last one, where the send line is
        // expected.
        at = find_line(added, expected, at);
        ASSERT_NE(at, std::string::npos) << expected;
        if (first == std::string::npos) first = at;
        ++at;
      }
      ASSERT_LT(at, added.size());
      EXPECT_EQ(added[at].rfind("Text Group Email sent to a@example.org via localhost on port " +
                                    std::to_string(port_) + " using " + c.security + " Mode test ",
                                0),
                0u)
          << added[at];
      // An implicit TLS connection logs no set-up lines, unlike the other two modes.
      if (c.security == "SSL") {
        EXPECT_EQ(count_containing(added, "setting mail server up"), 0u);
      }
    } else {
      EXPECT_EQ(r.outcome, MailOutcome::failed);
      EXPECT_TRUE(messages.empty());
      // A failed login or certificate check is retried like any other error, so these cases use up
      // all three attempts too.
      EXPECT_EQ(waits_.size(), 3u);
      EXPECT_NE(r.text.find(c.failure), std::string::npos) << r.text;
      EXPECT_EQ(count_containing(added, "logged in"), 0u);
      // This also covers the wrong password case, where TLS is already up when the login is
      // denied. The line must be missing there too, so it does not appear for a connection whose
      // set-up fails later.
      EXPECT_EQ(count_containing(added, "done starting TLS"), 0u);
      EXPECT_EQ(count_containing(added, " on attempt 3 trying again in five seconds for Mode test"),
                1u);
    }
  }
}

TEST_F(MailTest, HeaderValuesCannotInjectHeadersOrRecipients) {
  start({.mode = "plain-no-starttls"});
  Settings s = settings("none");
  MailResult r = mailer(s)->mail("a@example.org\r\nBcc: evil@example.org,b@example.org",
                                 "Hi\r\nBcc: evil@example.org", "B", "");
  // The line breaks do not make the send fail. The message goes out, but the text after a break
  // must not become a header of its own or split the To header, and no envelope recipient may
  // contain a line feed.
  EXPECT_EQ(r.outcome, MailOutcome::sent) << r.text;
  auto messages = received();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(header_values(messages[0], "Bcc").empty());
  for (const auto& rcpt : rcpts(messages[0])) EXPECT_EQ(rcpt.find('\n'), std::string::npos);
  EXPECT_EQ(header_values(messages[0], "To").size(), 1u);
}

TEST_F(MailTest, ConcurrentCallsEachDeliverTheirOwnMessage) {
  start({.mode = "starttls"});
  Settings s = settings("STARTTLS");
  // All four threads share this one mailer, so the calls overlap inside the same object.
  auto sender = mailer(s);
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and stays valid, since the threads are joined before the scope
    // ends.
    threads.emplace_back([&, i] {
      MailResult r = sender->mail("t" + std::to_string(i) + "@example.org,",
                                  "Thread " + std::to_string(i), "B", "");
      if (r.sent()) ++sent;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 4);
  auto messages = received();
  ASSERT_EQ(messages.size(), 4u);
  std::vector<std::string> seen;
  for (const auto& m : messages) {
    ASSERT_EQ(rcpts(m).size(), 1u);
    seen.push_back(rcpts(m)[0]);
    EXPECT_EQ(parsed_header(m, "Subject"), "Thread " + rcpts(m)[0].substr(1, 1));
  }
  // The threads finish in no fixed order, so the recipients are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"t0@example.org", "t1@example.org", "t2@example.org",
                                            "t3@example.org"}));
}

}  // namespace
}  // namespace halvane

// The Date header's zone offset is the station's own, including half-hour zones and either sign.
TEST(MailDate, OffsetIsTheZoneOfTheStation) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* expected;
  };
  // The time 1700000000 is 22:13:20 UTC on Tuesday 14 November 2023. Adding 5:30 moves it to
  // 03:43:20 on Wednesday, and subtracting 3:30 gives 18:43:20 on the same Tuesday. The July date
  // in Berlin needs the summer offset of two hours.
  const Case cases[] = {
      {"UTC", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"Asia/Kolkata", 1700000000, "Wed, 15 Nov 2023 03:43:20 +0530"},
      {"America/St_Johns", 1700000000, "Tue, 14 Nov 2023 18:43:20 -0330"},
      {"Europe/Berlin", 1690000000, "Sat, 22 Jul 2023 06:26:40 +0200"},
  };
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string saved = old != nullptr ? old : "";
  // The zone is a setting of the whole process, and tzset makes the time functions take up the new
  // value.
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(halvane::mime::rfc2822_date(c.when), c.expected) << c.zone;
  }
  // An unset variable is removed again instead of being set to an empty string, which could mean
  // another zone. The checks above do not stop the test, so this restore is reached even after a
  // mismatch and later tests keep their zone.
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
