// The notification channels against real receivers on loopback: a Python HTTP(S) receiver that
// checks the signature (tests/delivery/notify_receiver.py), Debian's apprise with json:// and
// form:// URLs to that receiver, and a Mosquitto broker started, stopped and restarted by the
// test.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "delivery/apprise.h"
#include "delivery/mqtt.h"
#include "delivery/notifier.h"
#include "delivery/webhook.h"
#include "settings/settings.h"
#include "support/capture_stdout.h"
#include "support/child_server.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::CapturedStdout;
using test_support::ChildServer;
using test_support::eventually;
using test_support::free_port;
using test_support::ScratchDir;
using test_support::test_certs;

constexpr const char* kToken = "T0KEN-in-the-url";
constexpr const char* kSecret = "s1gning-secret";

void set_channels(const std::string& webhook_url, const std::string& notify_urls) {
  Settings s;
  s.instance_id = "Station North";
  s.webhook_url = webhook_url;
  s.webhook_secret = kSecret;
  s.notify_urls = notify_urls;
  publish_settings(s);
}

class Receiver {
 public:
  explicit Receiver(int fail = 0)
      : server_({"/usr/bin/python3",
                 std::string(HALVANE_SOURCE_DIR) + "/tests/delivery/notify_receiver.py", "--certs",
                 test_certs().string(), "--log", dir_.file("posts.log"), "--secret", kSecret,
                 "--fail", std::to_string(fail)}) {}
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port(0)) + path;
  }
  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_.port(1)) + path;
  }
  std::vector<json> posts() const {
    std::vector<json> out;
    std::ifstream in(dir_.file("posts.log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  bool has(std::size_t count) const {
    return eventually([&] { return posts().size() >= count; }, std::chrono::seconds(30));
  }

 private:
  ScratchDir dir_{"notify-receiver"};
  ChildServer server_;
};

PageEvent page(PageStage stage, const std::string& mp3 = "") {
  PageEvent e;
  e.stage = stage;
  e.id = 1765872000123;
  e.time = 1765872000.123;
  e.description = "Station 1";
  e.frequencies = "1000/1200";
  e.body = "Station 1 page, listen to the recording";
  e.mp3_path = mp3;
  return e;
}

std::string write_mp3(const ScratchDir& dir) {
  const std::string path = dir.file("Station 1 2025-12-16.mp3");
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 20000; ++i) out.put(static_cast<char>(i * 7));
  return path;
}

TEST(Webhook, SignatureIsHmacSha256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Detection, recording (multipart with the MP3) and delivery reach an HTTPS receiver, each
// signed, with the per-channel results on the last; nothing of the URL's token or the secret
// reaches the log.
TEST(Webhook, PageEventsReachTheReceiverSignedOverVerifiedTls) {
  Receiver receiver;
  ScratchDir dir("notify");
  const std::string mp3 = write_mp3(dir);
  set_channels(receiver.https(std::string("/hook?token=") + kToken), "");
  CapturedStdout out;
  {
    Notifier notifier(notify_channels(NotifyWiring{}, nullptr), {}, 3, 0.05);
    notifier.post(page(PageStage::Detected));
    notifier.post(page(PageStage::Recorded, mp3));
    ASSERT_TRUE(notifier.idle_within(30));
    PageEvent done = page(PageStage::Delivered, mp3);
    done.results = {{"mp3_email", "sent"}};
    notifier.post(done);
    ASSERT_TRUE(notifier.idle_within(30));
  }
  const std::string log = out.take();
  ASSERT_TRUE(receiver.has(3));
  const auto posts = receiver.posts();
  for (const json& post : posts) EXPECT_TRUE(post["signature_ok"]) << post.dump();

  EXPECT_EQ(posts[0]["json"], json::parse(R"({"event":"page","id":1765872000123,
      "time":"2025-12-16T08:00:00.123Z","description":"Station 1","tone_set":"Station 1",
      "frequencies":"1000/1200","instance":"Station North"})"));
  const json& fields = posts[1]["fields"];
  EXPECT_EQ(json::parse(fields["event"].get<std::string>())["recording"],
            "Station 1 2025-12-16.mp3");
  EXPECT_EQ(fields["recording"]["size"], 20000);
  const json& results = posts[2]["json"]["results"];
  EXPECT_EQ(posts[2]["json"]["event"], "delivered");
  EXPECT_EQ(results["mp3_email"], "sent");
  EXPECT_EQ(results["webhook_page"], "sent");
  EXPECT_EQ(results["webhook_recording"], "sent");
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
}

// A receiver that answers 503 twice gets the page on the third attempt; one that is not there
// at all has the page handed to the give-up hook (the outbox) with an error naming only the
// scheme and host. Neither leaves the token in the log.
TEST(Webhook, RetriesThenHandsOverWithoutSecrets) {
  Receiver receiver(/*fail=*/2);
  set_channels(receiver.http(std::string("/hook?token=") + kToken), "");
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> given_up;
  CapturedStdout out;
  {
    Notifier notifier(
        notify_channels(NotifyWiring{}, nullptr),
        [&](const std::string& kind, long long, const json&, const std::string& error) {
          const std::lock_guard<std::mutex> hold(lock);
          given_up.emplace_back(kind, error);
        },
        3, 0.05);
    notifier.post(page(PageStage::Detected));
    ASSERT_TRUE(notifier.idle_within(30));
    ASSERT_TRUE(receiver.has(1));
    EXPECT_EQ(receiver.posts()[0]["json"]["event"], "page");
    EXPECT_TRUE(given_up.empty());

    const int dead = free_port();
    set_channels("http://127.0.0.1:" + std::to_string(dead) + "/hook?token=" + kToken, "");
    notifier.post(page(PageStage::Detected));
    ASSERT_TRUE(notifier.idle_within(30));
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].first, "webhook");
    EXPECT_NE(given_up[0].second.find("http://127.0.0.1:" + std::to_string(dead) + "/…"),
              std::string::npos)
        << given_up[0].second;
    EXPECT_EQ(given_up[0].second.find(kToken), std::string::npos);
  }
  const std::string log = out.take();
  EXPECT_NE(log.find("attempt 1 of 3"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST(Apprise, NotifyUrlListsSplitOnCommasBetweenUrls) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {" , ,", {}},
      {"json://a/x, form://b/y", {"json://a/x", "form://b/y"}},
      {"mailto://u:p@host?to=a@x.org,b@x.org, ntfy://topic",
       {"mailto://u:p@host?to=a@x.org,b@x.org", "ntfy://topic"}},
  };
  for (const auto& [list, urls] : cases) EXPECT_EQ(split_notify_urls(list), urls) << list;
}

// config.cfg's URL (json://) and the tone set's (form://) both get the detection and then the
// recording with the MP3 attached, through the real apprise program.
TEST(Apprise, DetectionAndRecordingReachJsonAndFormReceivers) {
  if (!program_found("apprise")) GTEST_SKIP() << "apprise is not installed";
  Receiver receiver;
  ScratchDir dir("notify");
  const std::string mp3 = write_mp3(dir);
  const std::string json_url =
      "json://127.0.0.1:" + receiver.http("").substr(17) + "/apprise-json?token=" + kToken;
  set_channels("", json_url);
  NotifyWiring wiring;
  wiring.tone_urls = [&](const std::string& description) {
    return description == "Station 1"
               ? "form://127.0.0.1:" + receiver.http("").substr(17) + "/apprise-form"
               : std::string();
  };
  CapturedStdout out;
  {
    Notifier notifier(notify_channels(wiring, nullptr), {}, 2, 0.05);
    notifier.post(page(PageStage::Detected));
    ASSERT_TRUE(notifier.idle_within(60));
    notifier.post(page(PageStage::Recorded, mp3));
    ASSERT_TRUE(notifier.idle_within(60));
  }
  const std::string log = out.take();
  ASSERT_TRUE(receiver.has(4));
  int detections = 0, attachments = 0;
  for (const json& post : receiver.posts()) {
    if (post["path"].get<std::string>().rfind("/apprise-json", 0) == 0) {
      EXPECT_EQ(post["json"]["title"], "Station 1 page");
      EXPECT_EQ(post["json"]["message"], "Station 1 page, listen to the recording");
      const json& files = post["json"].value("attachments", json::array());
      if (files.empty()) ++detections;
      for (const json& f : files) attachments += f["filename"] == "Station 1 2025-12-16.mp3";
    } else {
      ASSERT_EQ(post["path"], "/apprise-form");
      EXPECT_EQ(post["fields"]["title"], "Station 1 page");
      bool attached = false;
      for (const auto& [name, value] : post["fields"].items()) {
        attached = attached || (value.is_object() && value["size"] == 20000);
      }
      if (attached) {
        ++attachments;
      } else {
        ++detections;
      }
    }
  }
  EXPECT_EQ(detections, 2);
  EXPECT_EQ(attachments, 2);
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;

  // Without the program: one clear error, no secret.
  AppriseSender missing([](const std::string&) { return ""; }, "/nonexistent/apprise");
  const ChannelOutcome outcome =
      missing.send(apprise_payload("Station 1", "Station 1 page", "body", ""));
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("apprise not found"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find(kToken), std::string::npos) << outcome.error;
}

TEST(Mqtt, UrlsParseAndBadOnesAreRefusedWithoutThePassword) {
  struct Case {
    std::string url;
    bool tls;
    std::string user, password, host;
    int port;
    std::string prefix;
  };
  const Case good[] = {
      {"mqtt://broker", false, "", "", "broker", 1883, "halvane"},
      {"mqtts://u:p%40ss@broker.lan:8884/county/fire/", true, "u", "p@ss", "broker.lan", 8884,
       "county/fire"},
      {"mqtt://[::1]:1884", false, "", "", "::1", 1884, "halvane"},
  };
  for (const Case& c : good) {
    const MqttUrl u = parse_mqtt_url(c.url);
    EXPECT_EQ(std::tie(u.tls, u.user, u.password, u.host, u.port, u.prefix),
              std::tie(c.tls, c.user, c.password, c.host, c.port, c.prefix))
        << c.url;
  }
  for (const std::string bad : {"http://u:pw9@broker", "mqtt://u:pw9@broker:99999", "mqtt://u:pw9@",
                                "mqtt://u:pw9@broker/a/#"}) {
    try {
      parse_mqtt_url(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("pw9"), std::string::npos) << e.what();
    }
  }
}

// The Mosquitto broker on a port of the test's own; persistence keeps the subscriber's session
// over a restart, so what the publisher sends after the restart reaches it.
class Broker {
 public:
  explicit Broker(const ScratchDir& dir) : port_(free_port()), dir_(dir.path()) {
    std::ofstream conf(dir.file("mosquitto.conf"));
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\nuser root\n"
         << "persistence true\npersistence_location " << dir.path().string() << "/\n";
  }
  int port() const { return port_; }
  void start() {
    server_.emplace(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()},
        [this] { return test_support::accepts_connections(port_); });
  }
  void stop() { server_.reset(); }

 private:
  int port_;
  fs::path dir_;
  std::optional<ChildServer> server_;
};

// A subscriber to everything, with a persistent session and QoS 1.
class Subscriber {
 public:
  explicit Subscriber(int port) {
    mosquitto_lib_init();
    m_ = mosquitto_new("notify-test-subscriber", /*clean_session=*/false, this);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) {
        mosquitto_subscribe(m, nullptr, "#", 1);
      }
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* s = static_cast<Subscriber*>(self);
      const std::lock_guard<std::mutex> hold(s->lock_);
      s->messages_.emplace_back(msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                        static_cast<std::size_t>(msg->payloadlen)));
    });
    mosquitto_connect_async(m_, "127.0.0.1", port, 10);
    mosquitto_loop_start(m_);
  }
  ~Subscriber() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  // The payloads seen on `topic`.
  std::vector<std::string> on(const std::string& topic) const {
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (const auto& [t, p] : messages_) {
      if (t == topic) out.push_back(p);
    }
    return out;
  }
  // The distinct page ids seen on `topic`.
  std::set<long long> page_ids(const std::string& topic) const {
    std::set<long long> ids;
    for (const std::string& p : on(topic)) ids.insert(json::parse(p)["id"].get<long long>());
    return ids;
  }

 private:
  mosquitto* m_ = nullptr;
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

nlohmann::json page_with_id(long long id) {
  PageEvent e = page(PageStage::Detected);
  e.id = id;
  return mqtt_payload(event_json(e, "Station North"));
}

// Status with its last will, discovery and pages; pages sent while the broker is down arrive
// after it is back, none lost.
TEST(Mqtt, PagesQueuedWhileTheBrokerIsDownArriveAfterItsRestart) {
  ScratchDir dir("notify-mqtt");
  Broker broker(dir);
  broker.start();
  Subscriber subscriber(broker.port());
  const std::string base = "halvane/station_north";
  MqttPublisher::Options options;
  options.url = "mqtt://user:pa55word@127.0.0.1:" + std::to_string(broker.port());
  options.instance = "Station North";
  options.tone_sets = [] { return std::vector<std::string>{"Station 1", "Station 2"}; };
  auto publisher = std::make_unique<MqttPublisher>(options);
  ASSERT_TRUE(eventually([&] { return !subscriber.on(base + "/status").empty(); }));
  EXPECT_EQ(subscriber.on(base + "/status").back(), "online");
  ASSERT_TRUE(eventually([&] {
    return !subscriber.on("homeassistant/binary_sensor/halvane_station_north/station_2/config")
                .empty();
  }));
  const json config = json::parse(
      subscriber.on("homeassistant/binary_sensor/halvane_station_north/station_2/config")[0]);
  EXPECT_EQ(config["state_topic"], base + "/tone/station_2");
  EXPECT_EQ(config["off_delay"], 60);
  EXPECT_EQ(config["availability_topic"], base + "/status");

  ASSERT_TRUE(publisher->send(page_with_id(1)).ok);
  ASSERT_TRUE(eventually([&] { return subscriber.page_ids(base + "/page").count(1) == 1; }));
  EXPECT_TRUE(eventually([&] { return !subscriber.on(base + "/tone/station_1").empty(); }));

  broker.stop();
  ASSERT_TRUE(eventually([&] { return !publisher->connected(); }));
  for (long long id : {2, 3}) EXPECT_TRUE(publisher->send(page_with_id(id)).ok);
  EXPECT_GE(publisher->queued(), 2u);
  broker.start();
  ASSERT_TRUE(eventually(
      [&] {
        return subscriber.page_ids(base + "/page") == std::set<long long>{1, 2, 3};
      },
      std::chrono::seconds(40)));
  EXPECT_TRUE(eventually([&] { return publisher->queued() == 0; }));

  publisher.reset();
  ASSERT_TRUE(eventually([&] { return subscriber.on(base + "/status").back() == "offline"; }));
}

}  // namespace
}  // namespace halvane
