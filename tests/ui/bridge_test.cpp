// The bridge against the real web server: a WebSocket client of civetweb's own speaks the call
// channel on loopback.
#include "ui/bridge.h"

#include <civetweb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/capture_stdout.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

using nlohmann::json;

// Tests of this file may run at the same time in separate processes: each server takes the
// first free port from here on.
constexpr int kFirstPort = 18051;
// Settled by BridgeTest::SetUp and read by connect(), http() and own_host(), which reach the
// server only after that.
int server_port = kFirstPort;

// Collects what the server sends to one client.
struct Inbox {
  // Guards messages: on_data appends from the client's own thread while the test waits and reads.
  // The connection holds the Inbox's address, so the Inbox has to outlive it.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> messages;

  // False when five seconds pass with fewer than `count` messages. The condition is tested before
  // the first wait, so messages that came earlier count too.
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return messages.size() >= count; });
  }
};

// The low four bits of flags are the WebSocket opcode and the top bit marks a final fragment: 0x81
// gives 1, text. Other frames are passed over. Returning 1 keeps the connection open, where 0
// would end it.
int on_data(mg_connection*, int flags, char* data, size_t length, void* user) {
  if ((flags & 0xf) != MG_WEBSOCKET_OPCODE_TEXT) return 1;
  auto* inbox = static_cast<Inbox*>(user);
  std::lock_guard lock(inbox->mutex);
  inbox->messages.emplace_back(data, length);
  inbox->cv.notify_all();
  return 1;
}
void on_close(const mg_connection*, void*) {}

// The 0 after the port means no TLS. The result is null when the server refuses the upgrade, which
// the refusal checks look for. The inbox goes along as user data and comes back in on_data.
mg_connection* connect(const char* origin, Inbox& inbox, const char* path = "/ws?page=test.html") {
  char error[256] = {0};
  mg_connection* conn = mg_connect_websocket_client(
      "localhost", server_port, 0, error, sizeof error, path, origin, on_data, on_close, &inbox);
  if (conn == nullptr) std::printf("websocket client: %s\n", error);
  return conn;
}

// The client form of the write masks the frame, which the WebSocket protocol demands of clients.
void send(mg_connection* conn, const std::string& text) {
  mg_websocket_client_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
}

// One HTTP request to the server over loopback; returns the whole answer ("" on no answer).
std::string http(const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until the server closes, so the request has to carry "Connection: close"; on a
    // connection kept alive the last recv would sit out the five-second limit.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

// `extra` goes in between two headers, so it must be whole header lines, each with its own "\r\n".
std::string get(const std::string& path, const std::string& host, const std::string& extra = "") {
  return http("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
              "Connection: close\r\n\r\n");
}

// In "HTTP/1.1 401 ..." the status is the three characters from index 9. An answer too short to
// hold one, such as the empty one of a failed connection, gives 0.
int status_of(const std::string& answer) {
  return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

std::string own_host() { return "localhost:" + std::to_string(server_port); }

// Gives each test a fresh server with a scratch directory as its page root and three calls: one
// answers, one throws, one answers later. The callbacks in the options can run on the server's
// threads, so password_ and closed_ each have a mutex.
class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mg_init_library(MG_FEATURES_WEBSOCKET); }

  void SetUp() override {
    calls_.add("echo", [](const json& args, const Reply& reply) { reply.result(args); });
    calls_.add("fail", [](const json&, const Reply&) { throw std::runtime_error("no such file"); });
    // Answers after the handler has returned: the detached thread takes its own copy of reply, as
    // the reference may be gone by then.
    calls_.add("later", [](const json&, const Reply& reply) {
      std::thread([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply.result("done");
        reply.result("twice");  // dropped
      }).detach();
    });
    std::ofstream(scratch_.path() / "index.html") << "<p>pages</p>";
    BridgeOptions options;
    options.root = scratch_.path().string();
    // A function and not a value, so a password set while the server runs takes effect without a
    // restart.
    options.password = [this] {
      std::lock_guard lock(password_mutex_);
      return password_;
    };
    options.login_local = login_local_;
    options.window_closed = [this](const std::string& page, const std::vector<std::string>& open) {
      std::lock_guard lock(closed_mutex_);
      closed_.push_back(page + " " + std::to_string(open.size()));
    };
    // A start that throws moves on to the next port with a new Bridge. Ports 18051 to 18059 are
    // tried; at the last one the exception is let through, so the test fails instead of looping
    // on. The range ends below 18060, where the port probe test listens.
    for (server_port = kFirstPort;; ++server_port) {
      options.port = server_port;
      bridge_ = std::make_unique<Bridge>(options, calls_);
      try {
        bridge_->start();
        break;
      } catch (const std::exception&) {
        if (server_port >= kFirstPort + 8) throw;
      }
    }
  }

  // The server goes first: stopping it closes the pages still open.
  void TearDown() override { bridge_.reset(); }

  void set_password(const std::string& password) {
    std::lock_guard lock(password_mutex_);
    password_ = password;
  }

  test_support::ScratchDir scratch_{"bridge"};
  bool login_local_ = false;  // set before SetUp by a derived fixture
  std::mutex password_mutex_;
  std::string password_;
  CallTable calls_;
  std::mutex closed_mutex_;
  std::vector<std::string> closed_;
  // Declared last and so destroyed first, as its callbacks use the members above.
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, CallsAnswerByIdAndStatusLinesReachEveryPage) {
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
  // Time for a wrong extra message, a second answer to "later" or one to the garbage, to arrive
  // and show up in the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(a.mutex);
    // Answers may come in another order than the calls. Each begins with its one-digit id, so
    // sorting the texts puts them in order of id.
    std::sort(a.messages.begin(), a.messages.end());
    EXPECT_EQ(a.messages,
              (std::vector<std::string>{
                  R"({"id":1,"result":["x",2]})", R"({"id":2,"error":"no such file"})",
                  R"({"id":3,"error":"no such call: missing"})", R"({"id":4,"result":"done"})"}));
    // Otherwise the old answers would satisfy the wait_for(1) below before the status line came.
    a.messages.clear();
  }

  EXPECT_EQ(bridge_->open_pages().size(), 2u);
  std::thread([this] { bridge_->push_status_line("E1 page received\n"); }).join();
  ASSERT_TRUE(a.wait_for(1));
  ASSERT_TRUE(b.wait_for(1));
  {
    std::lock_guard lock(b.mutex);
    EXPECT_EQ(b.messages[0], R"({"call":"write_status_line","args":["E1 page received\n"]})");
  }

  mg_close_connection(second);
  // The server notices the closed connection on its own thread, so the count is polled, for about
  // two seconds at most (100 times 20 ms).
  for (int i = 0; i < 100 && bridge_->open_pages().size() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lock(closed_mutex_);
    EXPECT_EQ(closed_, (std::vector<std::string>{"editTones.html 1"}));
  }
  mg_close_connection(first);
}

TEST_F(BridgeTest, WebSocketsFromAnotherOriginAreRefused) {
  Inbox inbox;
  // The second origin has the right name and a wrong port, so comparing names alone would let it
  // in.
  for (const char* origin : {"http://evil.example", "http://localhost:9999"}) {
    mg_connection* conn = connect(origin, inbox);
    EXPECT_EQ(conn, nullptr) << origin;
    if (conn != nullptr) mg_close_connection(conn);
  }
  EXPECT_TRUE(bridge_->open_pages().empty());
}

// ssh -L 9080:localhost:<port>: the client names its own forwarded port in Host.
TEST_F(BridgeTest, ATunnelsForwardedLoopbackPortIsServed) {
  // Three of these hosts carry port 9080, where the server does not listen. host_allowed() with
  // the server's port would refuse them; they pass here because their names are loopback ones.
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

// gui_login_local: with a password set, the station's own connections log in as others do.
class LocalLoginBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which copies the flag into the options; a later change
    // would not reach the server.
    login_local_ = true;
    BridgeTest::SetUp();
  }
};

TEST_F(LocalLoginBridgeTest, LoopbackLogsInWhileAPasswordIsSet) {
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
  // The call channel is closed to a client without a login as well, not just the pages.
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
  // In a form body a plus sign stands for a space, so this must decode to the "open sesame" set
  // above.
  const std::string accepted = login("open+sesame");
  ASSERT_EQ(status_of(accepted), 303) << accepted;
  const auto start = accepted.find("halvane_session=");
  ASSERT_NE(start, std::string::npos);
  // Keeps the name and value up to the first semicolon: "halvane_session=abc; Path=/" would give
  // "halvane_session=abc". The attributes after it are not part of what a client sends back.
  const std::string cookie = accepted.substr(start, accepted.find(';', start) - start);
  EXPECT_EQ(status_of(get("/index.html", own_host(), "Cookie: " + cookie + "\r\n")), 200);
}

TEST(GuiPort, ProbeMovesPastPortsInUse) {
  // Returns a listening socket that the caller closes, or -1 with nothing left open.
  auto listen_on = [](int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  const int first = listen_on(18060);
  const int second = listen_on(18061);
  // With either port not held by this test, the expected result and output below would not apply,
  // so it stops here.
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  test_support::CapturedStdout out;
  // 18060 and 18061 are held, so the probe moves on twice, with a line for each, and settles on
  // 18062. Asked for 18062 directly it prints nothing, and getting it again shows that the first
  // probe did not keep the port occupied.
  EXPECT_EQ(choose_gui_port(18060), 18062);
  EXPECT_EQ(choose_gui_port(18062), 18062);
  EXPECT_EQ(out.take(),
            "Desired port was in use, trying port 18061 instead\n"
            "Desired port was in use, trying port 18062 instead\n");
  close(first);
  close(second);
}

}  // namespace
}  // namespace halvane
