// The web server against the real web server: a WebSocket client of civetweb's own speaks the call
// channel on loopback.
#include "ui/web_server.h"

#include <civetweb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/workers.h"
#include "support/capture_stdout.h"
#include "support/eventually.h"
#include "support/loopback_socket.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

using nlohmann::json;

// Tests of this file may run at the same time in separate processes: each server takes the
// first free port from here on.
constexpr int kFirstPort = 18051;
int server_port = kFirstPort;

// Collects what the server sends to one client.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> messages;

  bool wait_for(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return messages.size() >= count; });
  }
};

int on_data(mg_connection*, int flags, char* data, size_t length, void* user) {
  if ((flags & 0xf) != MG_WEBSOCKET_OPCODE_TEXT) return 1;
  auto* inbox = static_cast<Inbox*>(user);
  std::lock_guard lock(inbox->mutex);
  inbox->messages.emplace_back(data, length);
  inbox->cv.notify_all();
  return 1;
}
void on_close(const mg_connection*, void*) {}

mg_connection* connect(const char* origin, Inbox& inbox, const char* path = "/ws?page=test.html") {
  char error[256] = {0};
  mg_connection* conn = mg_connect_websocket_client(
      "localhost", server_port, 0, error, sizeof error, path, origin, on_data, on_close, &inbox);
  if (conn == nullptr) std::printf("websocket client: %s\n", error);
  return conn;
}

void send(mg_connection* conn, const std::string& text) {
  mg_websocket_client_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
}

// One HTTP request to the server over loopback; returns the whole answer ("" on no answer).
std::string http(const std::string& request) {
  test_support::LoopbackSocket socket;
  socket.set_receive_limit(5);
  std::string answer;
  if (socket.connect(server_port) && socket.send_all(request.data(), request.size())) {
    char buffer[4096];
    for (long n; (n = socket.receive(buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  return answer;
}

std::string get(const std::string& path, const std::string& host, const std::string& extra = "") {
  return http("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
              "Connection: close\r\n\r\n");
}

int status_of(const std::string& answer) {
  return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

std::string own_host() { return "localhost:" + std::to_string(server_port); }

// A page on a plain socket, for what civetweb's client cannot do: stop reading, send
// fragments, send nothing at all.
class RawPage {
 public:
  explicit RawPage(int port, int receive_buffer = 0) : port_(port) {
    if (receive_buffer > 0) socket_.set_receive_buffer(receive_buffer);
    socket_.set_receive_limit(10);
    socket_.connect(port);
  }
  RawPage(const RawPage&) = delete;
  RawPage& operator=(const RawPage&) = delete;

  // The handshake; true when the server switched to the WebSocket. head() holds its answer.
  bool open(const std::string& page = "raw.html") {
    const std::string host = "localhost:" + std::to_string(port_);
    const std::string request = "GET /ws?page=" + page + " HTTP/1.1\r\nHost: " + host +
                                "\r\nOrigin: http://" + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (socket_.send(request.data(), request.size()) < 0) return false;
    char c = 0;
    while (head_.find("\r\n\r\n") == std::string::npos && socket_.receive(&c, 1) == 1) head_ += c;
    if (head_.find(" 101 ") != std::string::npos) return true;
    while (socket_.receive(&c, 1) == 1) head_ += c;  // the refusal's text
    return false;
  }
  const std::string& head() const { return head_; }

  // Sends one masked frame (`first` holds FIN and the opcode).
  void frame(unsigned char first, const std::string& payload) {
    std::string out(1, static_cast<char>(first));
    const uint64_t n = payload.size();
    if (n < 126) {
      out += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      out += static_cast<char>(0x80 | 126);
      for (int shift : {8, 0}) out += static_cast<char>((n >> shift) & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    out += std::string(4, '\0');  // a mask of zeros leaves the payload as it is
    out += payload;
    socket_.send(out.data(), out.size());
  }

  // The payload of the next text frame ("" when the connection ends first).
  std::string read_text() {
    for (;;) {
      unsigned char h[2];
      if (!exact(h, 2)) return "";
      uint64_t n = h[1] & 0x7f;
      if (n >= 126) {
        unsigned char ext[8];
        const size_t size = n == 126 ? 2 : 8;
        if (!exact(ext, size)) return "";
        n = 0;
        for (size_t i = 0; i < size; ++i) n = n << 8 | ext[i];
      }
      std::string payload(n, '\0');
      if (!exact(payload.data(), n)) return "";
      if ((h[0] & 0x0f) == MG_WEBSOCKET_OPCODE_TEXT) return payload;
    }
  }

  // Reads and drops everything until the server closes the connection; false when it is still
  // open after `limit`.
  bool closed_by_server(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
      const long n = socket_.receive(buffer, sizeof buffer);
      if (n == 0 || (n < 0 && !test_support::LoopbackSocket::timed_out())) return true;
    }
    return false;
  }

  void close_socket() { socket_.close(); }

 private:
  bool exact(void* into, size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
      const long got = socket_.receive(p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int port_;
  test_support::LoopbackSocket socket_;
  std::string head_;
};

class WebServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mg_init_library(MG_FEATURES_WEBSOCKET); }

  void SetUp() override {
    calls_.add("echo", [](const json& args, const Reply& reply) { reply.result(args); });
    calls_.add("fail", [](const json&, const Reply&) { throw std::runtime_error("no such file"); });
    calls_.add("later", [this](const json&, const Reply& reply) {
      later_.start("later reply", [reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply.result("done");
        reply.result("twice");  // dropped
      });
    });
    std::ofstream(scratch_.path() / "index.html") << "<p>pages</p>";
    options_.root = scratch_.path().string();
    options_.password = [this] {
      std::lock_guard lock(password_mutex_);
      return password_;
    };
    options_.login_local = login_local_;
    options_.window_closed = [this](const std::string& page, const std::vector<std::string>& open) {
      std::lock_guard lock(closed_mutex_);
      closed_.push_back(page + " " + std::to_string(open.size()));
    };
    start_server();
  }

  // (Re)starts the server with options_.
  void start_server() {
    server_.reset();
    for (server_port = kFirstPort;; ++server_port) {
      options_.port = server_port;
      server_ = std::make_unique<WebServer>(options_, calls_);
      try {
        server_->start();
        break;
      } catch (const std::exception&) {
        if (server_port >= kFirstPort + 8) throw;
      }
    }
  }

  // The server goes first: stopping it closes the pages still open.
  void TearDown() override { server_.reset(); }

  void set_password(const std::string& password) {
    std::lock_guard lock(password_mutex_);
    password_ = password;
  }

  test_support::ScratchDir scratch_{"web_server"};
  bool login_local_ = false;  // set before SetUp by a derived fixture
  std::mutex password_mutex_;
  std::string password_;
  WebServerOptions options_;
  CallTable calls_;
  std::mutex closed_mutex_;
  std::vector<std::string> closed_;
  std::unique_ptr<WebServer> server_;
  WorkerSet later_{"later replies"};  // joined before the server goes
};

TEST_F(WebServerTest, CallsAnswerByIdAndStatusLinesReachEveryPage) {
  Inbox a, b;
  const std::string origin = "http://localhost:" + std::to_string(server_port);
  mg_connection* first = connect(origin.c_str(), a);
  mg_connection* second = connect(origin.c_str(), b, "/ws?page=editTones.html");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  send(first, R"({"id": 1, "call": "echo", "args": ["x", 2]})");
  send(first, R"({"id": 2, "call": "fail", "args": []})");
  send(first, R"({"id": 3, "call": "missing"})");
  send(first, R"({"id": 4, "call": "later"})");
  send(first, "garbage");  // no id: nothing to answer
  ASSERT_TRUE(a.wait_for(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(a.mutex);
    std::sort(a.messages.begin(), a.messages.end());
    EXPECT_EQ(a.messages,
              (std::vector<std::string>{
                  R"({"id":1,"result":["x",2]})", R"({"id":2,"error":"no such file"})",
                  R"({"id":3,"error":"no such call: missing"})", R"({"id":4,"result":"done"})"}));
    a.messages.clear();
  }

  EXPECT_EQ(server_->open_pages().size(), 2u);
  std::thread([this] { server_->push_status_line("E1 page received\n"); }).join();
  ASSERT_TRUE(a.wait_for(1));
  ASSERT_TRUE(b.wait_for(1));
  {
    std::lock_guard lock(b.mutex);
    EXPECT_EQ(b.messages[0], R"({"call":"write_status_line","args":["E1 page received\n"]})");
  }

  mg_close_connection(second);
  // The close is reported once the page's writer has ended, after the page left the list.
  EXPECT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(closed_mutex_);
    return !closed_.empty();
  }));
  EXPECT_EQ(server_->open_pages().size(), 1u);
  {
    std::lock_guard lock(closed_mutex_);
    EXPECT_EQ(closed_, (std::vector<std::string>{"editTones.html 1"}));
  }
  mg_close_connection(first);
}

TEST_F(WebServerTest, WebSocketsFromAnotherOriginAreRefused) {
  Inbox inbox;
  for (const char* origin : {"http://evil.example", "http://localhost:9999"}) {
    mg_connection* conn = connect(origin, inbox);
    EXPECT_EQ(conn, nullptr) << origin;
    if (conn != nullptr) mg_close_connection(conn);
  }
  EXPECT_TRUE(server_->open_pages().empty());
}

// ssh -L 9080:localhost:<port>: the client names its own forwarded port in Host.
TEST_F(WebServerTest, ATunnelsForwardedLoopbackPortIsServed) {
  for (const std::string& host : {own_host(), std::string("localhost:9080"),
                                  std::string("[::1]:9080"), std::string("127.0.0.1:9080")}) {
    EXPECT_EQ(status_of(get("/metrics", host)), 200) << host;
    EXPECT_EQ(status_of(get("/index.html", host)), 200) << host;
  }
  // A name of this machine other than a loopback one still needs the server's port, and a
  // name from elsewhere none.
  EXPECT_EQ(status_of(get("/metrics", "evil.example:" + std::to_string(server_port))), 403);
  EXPECT_EQ(status_of(get("/metrics", "evil.example:9080")), 403);
}

// The tone editor's fields come from the tone-set key table: each kind of set lists its own
// keys, the service's ids are not offered, and a field carries its label, default and check.
TEST_F(WebServerTest, TheToneEditorsFieldsAreServedFromTheKeyTable) {
  const std::string answer = get("/tone_keys.js", own_host());
  ASSERT_EQ(status_of(answer), 200) << answer;
  const std::string prefix = "var TONE_KEYS = ";
  const auto start = answer.find(prefix);
  ASSERT_NE(start, std::string::npos) << answer;
  const json keys =
      json::parse(answer.substr(start + prefix.size(), answer.rfind(';') - start - prefix.size()));
  const std::vector<std::string> two_tone = keys["two_tone"];
  const std::vector<std::string> long_tone = keys["long_tone"];
  ASSERT_GE(two_tone.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(two_tone.begin(), two_tone.begin() + 3),
            (std::vector<std::string>{"description", "atone", "btone"}));
  ASSERT_GE(long_tone.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(long_tone.begin(), long_tone.begin() + 3),
            (std::vector<std::string>{"description", "longtone", "longtonelength"}));
  for (const auto* kind : {&two_tone, &long_tone}) {
    for (const std::string& key : *kind) EXPECT_TRUE(keys["fields"].contains(key)) << key;
  }
  EXPECT_EQ(std::count(two_tone.begin(), two_tone.end(), "longtone"), 0);
  EXPECT_EQ(std::count(long_tone.begin(), long_tone.end(), "gaplength"), 0);
  EXPECT_FALSE(keys["fields"].contains("vantry_tone_id"));
  EXPECT_EQ(
      keys["fields"]["atonelength"],
      json::array({"A tone length (s)", "0.6",
                   "How long the A tone must be heard: 0.2 to 4 s, in steps of 0.2 s.", "num"}));
  EXPECT_EQ(keys["fields"]["mp3_emails"].size(), 3u);  // no check
  EXPECT_EQ(keys["fields"]["exclude_to"][3], "time");
}

// gui_login_local: with a password set, the station's own connections log in as others do.
class LocalLoginWebServerTest : public WebServerTest {
 protected:
  void SetUp() override {
    login_local_ = true;
    WebServerTest::SetUp();
  }
};

TEST_F(LocalLoginWebServerTest, LoopbackLogsInWhileAPasswordIsSet) {
  Inbox inbox;
  const std::string origin = "http://" + own_host();
  // No password yet: the pages are served as without the option.
  EXPECT_EQ(status_of(get("/index.html", own_host())), 200);
  mg_connection* open = connect(origin.c_str(), inbox);
  EXPECT_NE(open, nullptr);
  if (open != nullptr) mg_close_connection(open);

  set_password("open sesame");
  const std::string form = get("/index.html", own_host());
  EXPECT_EQ(status_of(form), 401);
  EXPECT_NE(form.find("name=\"password\""), std::string::npos);
  EXPECT_EQ(connect(origin.c_str(), inbox), nullptr);
  // A monitor on the station needs no login.
  EXPECT_EQ(status_of(get("/metrics", own_host())), 200);
  EXPECT_NE(status_of(get("/health", own_host())), 401);

  auto login = [](const std::string& password) {
    const std::string body = "password=" + password;
    return http("POST /halvane-login HTTP/1.1\r\nHost: " + own_host() +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  EXPECT_EQ(status_of(login("wrong")), 401);
  const std::string accepted = login("open+sesame");
  ASSERT_EQ(status_of(accepted), 303) << accepted;
  const auto start = accepted.find("halvane_session=");
  ASSERT_NE(start, std::string::npos);
  const std::string cookie = accepted.substr(start, accepted.find(';', start) - start);
  EXPECT_EQ(status_of(get("/index.html", own_host(), "Cookie: " + cookie + "\r\n")), 200);
}

// A page that stops reading must cost only itself: the pushes (made on the main loop in the
// program) return at once, and the page is closed once its queue passes the bound.
TEST_F(WebServerTest, APageThatStopsReadingHoldsNoCallerAndIsClosed) {
  options_.max_queued_bytes = 256 * 1024;
  start_server();
  RawPage stuck(server_port, 4096);
  ASSERT_TRUE(stuck.open("stuck.html")) << stuck.head();
  ASSERT_TRUE(test_support::eventually([&] { return server_->open_pages().size() == 1; }));

  const std::string line(64 * 1024, 'x');
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 1000 && !server_->open_pages().empty(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    server_->push_status_line(line);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(slowest, std::chrono::seconds(1));
  ASSERT_TRUE(test_support::eventually([&] { return server_->open_pages().empty(); }));
  EXPECT_TRUE(stuck.closed_by_server(std::chrono::seconds(10)));
  {
    std::lock_guard lock(closed_mutex_);
    EXPECT_EQ(closed_, (std::vector<std::string>{"stuck.html 0"}));
  }

  // Others are served as before.
  RawPage next(server_port);
  ASSERT_TRUE(next.open());
  next.frame(0x81, R"({"id": 1, "call": "echo", "args": [1]})");
  EXPECT_EQ(next.read_text(), R"({"id":1,"result":[1]})");
}

TEST_F(WebServerTest, PagesOverALimitAreRefusedWithTheReason) {
  struct Case {
    size_t max_pages, per_address;
    const char* reason;
  };
  const Case cases[] = {
      {5, 2, "2 pages are open from 127.0.0.1, the most one computer may open"},
      {2, 5, "2 pages are open, the most this station serves"},
  };
  for (const Case& c : cases) {
    options_.max_pages = c.max_pages;
    options_.max_pages_per_address = c.per_address;
    start_server();
    RawPage first(server_port), second(server_port), third(server_port);
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    // A page counts once the server has it, just after its handshake went out.
    ASSERT_TRUE(test_support::eventually([&] { return server_->open_pages().size() == 2; }));
    test_support::CapturedStdout out;
    EXPECT_FALSE(third.open());
    EXPECT_NE(third.head().find("503"), std::string::npos) << third.head();
    EXPECT_NE(third.head().find(c.reason), std::string::npos) << third.head();
    const std::string said = out.take();
    EXPECT_NE(said.find(std::string("GUI page from 127.0.0.1 refused: ") + c.reason),
              std::string::npos)
        << said;
    // A page that closes makes room.
    first.close_socket();
    ASSERT_TRUE(test_support::eventually([&] { return server_->open_pages().size() == 1; }));
    RawPage fourth(server_port);
    EXPECT_TRUE(fourth.open()) << fourth.head();
  }
}

TEST_F(WebServerTest, FragmentsMakeOneMessageAndAMessageOverOneMegabyteClosesThePage) {
  RawPage page(server_port);
  ASSERT_TRUE(page.open());
  page.frame(0x01, R"({"id": 1, "call": "echo", )");  // text, more to come
  page.frame(0x80, R"("args": ["joined"]})");         // continuation, the last
  EXPECT_EQ(page.read_text(), R"({"id":1,"result":["joined"]})");

  const std::string filler(1024 * 1024 - 40, ' ');
  page.frame(0x81, R"({"id": 2, "call": "echo", "args": [2]})" + filler);  // just under
  EXPECT_EQ(page.read_text(), R"({"id":2,"result":[2]})");

  page.frame(0x01, R"({"id": 3, "call": "echo", "args": [3]})" + filler);
  page.frame(0x80, std::string(100, ' '));  // the two together pass the limit
  EXPECT_TRUE(page.closed_by_server(std::chrono::seconds(10)));
  EXPECT_TRUE(test_support::eventually([&] { return server_->open_pages().empty(); }));
}

TEST_F(WebServerTest, AConnectionThatSendsNothingIsClosedWithinSeconds) {
  RawPage idle(server_port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(GuiPort, ProbeMovesPastPortsInUse) {
  test_support::LoopbackSocket first, second;
  ASSERT_TRUE(first.listen(18060, 4));
  ASSERT_TRUE(second.listen(18061, 4));
  test_support::CapturedStdout out;
  EXPECT_EQ(choose_gui_port(18060), 18062);
  EXPECT_EQ(choose_gui_port(18062), 18062);
  EXPECT_EQ(out.take(),
            "Desired port was in use, trying port 18061 instead\n"
            "Desired port was in use, trying port 18062 instead\n");
}

}  // namespace
}  // namespace halvane
