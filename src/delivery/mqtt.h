// Page events over MQTT (libmosquitto), with Home Assistant discovery.
//
// mqtt_url is mqtt://[user[:password]@]host[:port][/prefix] or mqtts://… (TLS verified against
// the system's trust store; ports 1883 and 8883 by default; prefix "halvane"). The publisher
// owns one mosquitto client and the client's network thread (mosquitto_loop_start), which
// connects, reconnects by itself (1 s, doubling up to 30 s) and runs the callbacks. Topics,
// with <base> = <prefix>/<instance>:
//   <base>/status          "online" retained on each connect; "offline" as the last will and
//                          when the publisher stops
//   <base>/page            each page's JSON, QoS 1
//   <base>/tone/<set>      "ON" at a page of that tone set (the sensor turns itself off 60 s later)
//   <base>/health          "OK"/"PROBLEM", retained
//   homeassistant/binary_sensor/halvane_<instance>/<set>/config   discovery, retained
// Messages wait in a bounded queue of the publisher's own until the broker acknowledges them
// (QoS 1): those published while the broker is down, or not yet acknowledged when it went, are
// sent again on the next connect (at least once; a receiver tells repeats by the page id).
// send() only queues: it never waits for the broker. The password is never logged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "delivery/page_event.h"

struct mosquitto;

namespace halvane {

struct MqttUrl {
  bool tls = false;
  std::string user, password, host;
  int port = 1883;
  std::string prefix = "halvane";
};

// Throws std::invalid_argument (without the password in the message) when `url` is not one.
MqttUrl parse_mqtt_url(const std::string& url);

// A topic level or object id made of a name: lowercase letters, digits and '_'.
std::string mqtt_slug(const std::string& name);

// The payload of one MQTT delivery of a page.
nlohmann::json mqtt_payload(const nlohmann::json& event);

class MqttPublisher {
 public:
  struct Options {
    std::string url;
    std::string instance;  // empty: "halvane"
    // The tone sets' descriptions, announced to Home Assistant on each connect.
    std::function<std::vector<std::string>()> tone_sets;
    std::size_t queue_limit = 1000;
    std::string ca_file;  // mqtts: a CA file instead of the system's trust store
  };

  // Starts the client and its network thread; throws std::invalid_argument for a bad URL and
  // std::runtime_error when the client cannot be made. A broker that is down is not an error.
  explicit MqttPublisher(Options options);
  // Publishes "offline", disconnects and joins the network thread.
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Queues a page (mqtt_payload's shape): its JSON, its tone set's discovery and "ON". Fails
  // only when the queue is full.
  ChannelOutcome send(const nlohmann::json& payload);
  // The monitor's health sensor.
  void set_health(bool healthy);

  bool connected() const;
  std::size_t queued() const;  // messages not yet acknowledged
  std::string base_topic() const { return base_; }

 private:
  struct Message {
    std::string topic, payload;
    bool retain = false;
    bool handed = false;  // given to the client on the current connection
    int mid = 0;
  };
  struct Client;

  void on_connect(int rc);
  void on_disconnect();
  void on_publish(int mid);
  void flush();
  void announce(const std::string& description);
  void enqueue(std::string topic, std::string payload, bool retain);

  Options options_;
  MqttUrl url_;
  std::string instance_, base_;
  std::unique_ptr<Client> client_;

  mutable std::mutex lock_;
  bool connected_ = false;
  bool was_connected_ = false;
  bool stopping_ = false;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, Message> queue_;  // by sequence, oldest first
  std::map<int, std::uint64_t> inflight_;   // mid -> sequence
  std::set<int> early_acks_;                // acknowledged before the publish call returned
  std::set<std::string> announced_;         // tone sets announced on this connection
  std::string health_ = "OK";
};

}  // namespace halvane
