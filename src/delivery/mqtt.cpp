/*
 * Parses the broker URL, runs a libmosquitto client and carries pages, sensor states and discovery
 * messages to an MQTT broker. Callers' threads put messages in a queue with enqueue(), and flush()
 * hands them to the client, where the network thread's on_publish() removes them once
 * acknowledged. A lost connection marks the whole queue as not handed over, and the next
 * on_connect() flushes it again. Both sides share the queue and the connection state under one
 * non-recursive mutex, so methods that take it must be called without it held. The library must be
 * initialised before a client is made, and the client configured before it connects.
 */
#include "delivery/mqtt.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "base/log.h"
#include "base/shared_library.h"

namespace halvane {
namespace {

constexpr int kKeepAlive = 30;  // seconds
// The queue relies on this level: at 1 the publish callback means the broker acknowledged the
// message, while at 0 it would mean merely that it was sent.
constexpr int kQos = 1;
constexpr int kSensorOnSeconds = 60;

// The libmosquitto functions the program calls; loaded when an mqtt_url is set.
struct MosquittoApi {
  // decltype takes each signature from mosquitto.h without using the function itself, so these
  // members add no link-time need for the library.
  decltype(&::mosquitto_connack_string) connack_string;
  decltype(&::mosquitto_connect_async) connect_async;
  decltype(&::mosquitto_connect_callback_set) connect_callback_set;
  decltype(&::mosquitto_destroy) destroy;
  decltype(&::mosquitto_disconnect) disconnect;
  decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set;
  decltype(&::mosquitto_int_option) int_option;
  decltype(&::mosquitto_lib_init) lib_init;
  decltype(&::mosquitto_loop_start) loop_start;
  decltype(&::mosquitto_loop_stop) loop_stop;
  decltype(&::mosquitto_new) new_client;
  decltype(&::mosquitto_publish) publish;
  decltype(&::mosquitto_publish_callback_set) publish_callback_set;
  decltype(&::mosquitto_reconnect_delay_set) reconnect_delay_set;
  decltype(&::mosquitto_tls_set) tls_set;
  decltype(&::mosquitto_username_pw_set) username_pw_set;
  decltype(&::mosquitto_will_set) will_set;
};

// The initialiser is positional, so its order must match the members of MosquittoApi. The connect,
// disconnect and publish callback setters have the same type: swapping two of them would still
// compile.
MosquittoApi bind_mosquitto(const SharedLibrary* library) {
  return {HALVANE_BIND(library, mosquitto_connack_string),
          HALVANE_BIND(library, mosquitto_connect_async),
          HALVANE_BIND(library, mosquitto_connect_callback_set),
          HALVANE_BIND(library, mosquitto_destroy),
          HALVANE_BIND(library, mosquitto_disconnect),
          HALVANE_BIND(library, mosquitto_disconnect_callback_set),
          HALVANE_BIND(library, mosquitto_int_option),
          HALVANE_BIND(library, mosquitto_lib_init),
          HALVANE_BIND(library, mosquitto_loop_start),
          HALVANE_BIND(library, mosquitto_loop_stop),
          HALVANE_BIND(library, mosquitto_new),
          HALVANE_BIND(library, mosquitto_publish),
          HALVANE_BIND(library, mosquitto_publish_callback_set),
          HALVANE_BIND(library, mosquitto_reconnect_delay_set),
          HALVANE_BIND(library, mosquitto_tls_set),
          HALVANE_BIND(library, mosquitto_username_pw_set),
          HALVANE_BIND(library, mosquitto_will_set)};
}

const MosquittoApi& mosquitto_api() {
  // Never deleted, so the functions stay callable for a publisher destroyed while the process is
  // ending.
  static auto* library =
      new LibraryOnDemand<MosquittoApi>("libmosquitto.so.1", "MQTT messages", bind_mosquitto);
  return library->api();
}

void ensure_mosquitto_initialised() {
  // No matching cleanup: the library stays ready until the process ends.
  static const int result = mosquitto_api().lib_init();
  // The stored result outlives the first call, so after a failed initialisation each later call
  // throws again without a retry.
  if (result != MOSQ_ERR_SUCCESS) throw std::runtime_error("libmosquitto initialisation failed");
}

// Turns "p%40ss" into "p@ss". A '%' without two hex digits after it stays as it is, so malformed
// input does not throw.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Cuts the URL from the outside in: scheme, path, credentials, port, then host. The error texts
// are fixed strings that repeat no part of the URL, which keeps the password out of them.
MqttUrl parse_mqtt_url(const std::string& url) {
  MqttUrl parsed;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    parsed.tls = true;
    parsed.port = 8883;
  } else {
    throw std::invalid_argument("mqtt_url must start with mqtt:// or mqtts://");
  }
  // The authority ends at the first '/', so a slash in the user name or password has to be written
  // as %2F.
  std::string authority = rest.substr(0, rest.find('/'));
  if (rest.find('/') != std::string::npos) {
    std::string prefix = rest.substr(rest.find('/') + 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (!prefix.empty()) parsed.prefix = prefix;
  }
  // The last '@' ends the credentials and the first ':' splits them, so a password may hold both
  // characters unescaped. Decoding comes after the split, so an escaped %3A in the user name does
  // not act as the separator.
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = credentials.find(':');
    parsed.user = percent_decoded(credentials.substr(0, colon));
    if (colon != std::string::npos)
      parsed.password = percent_decoded(credentials.substr(colon + 1));
  }
  // A colon with a ']' after it belongs to a bracketed IPv6 address: "[::1]" has no port,
  // "[::1]:1884" has port 1884.
  if (const auto colon = authority.rfind(':');
      colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    // The length and digit tests come first because std::stoi throws its own exceptions on text
    // that is not a number or is too large.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
      throw std::invalid_argument("mqtt_url has a port that is not 1 to 65535");
    }
    parsed.port = std::stoi(port);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  if (authority.empty()) throw std::invalid_argument("mqtt_url has no host");
  parsed.host = authority;
  // '#' and '+' are subscription wildcards, which MQTT does not allow in a topic that is published
  // to.
  if (parsed.prefix.find_first_of("#+") != std::string::npos) {
    throw std::invalid_argument("mqtt_url's topic prefix may not hold # or +");
  }
  return parsed;
}

// Works byte by byte: "Engine 5" gives "engine_5". Names that differ just in punctuation or case
// give the same slug and so share a topic.
std::string mqtt_slug(const std::string& name) {
  std::string slug;
  for (unsigned char c : name) {
    slug += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
  }
  return slug.empty() ? "_" : slug;
}

// The double braces build an object with the single key "event", which send() reads back.
nlohmann::json mqtt_payload(const nlohmann::json& event) { return {{"event", event}}; }

// The mosquitto handle; destroyed after its network thread has stopped.
struct MqttPublisher::Client {
  struct Destroy {
    void operator()(mosquitto* m) const { mosquitto_api().destroy(m); }
  };
  std::unique_ptr<mosquitto, Destroy> handle;
  bool loop_started = false;
};

MqttPublisher::MqttPublisher(Options options) : options_(std::move(options)) {
  url_ = parse_mqtt_url(options_.url);
  instance_ = options_.instance.empty() ? "halvane" : options_.instance;
  // Prefix "halvane" and instance "Station 1" give "halvane/station_1". The prefix is used as
  // written; the instance goes through the slug.
  base_ = url_.prefix + "/" + mqtt_slug(instance_);
  ensure_mosquitto_initialised();

  client_ = std::make_unique<Client>();
  // A broker drops an existing client when another connects with the same id; the process id keeps
  // two processes with the same instance name apart.
  const std::string id = "halvane-" + mqtt_slug(instance_) + "-" + std::to_string(::getpid());
  // The clean session leaves nothing stored at the broker between connections, so resending rests
  // on queue_. `this` comes back as `self` in the callbacks.
  client_->handle.reset(mosquitto_api().new_client(id.c_str(), /*clean_session=*/true, this));
  mosquitto* m = client_->handle.get();
  if (m == nullptr) throw std::runtime_error("cannot create an MQTT client");
  mosquitto_api().int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!url_.user.empty()) {
    mosquitto_api().username_pw_set(m, url_.user.c_str(),
                                    url_.password.empty() ? nullptr : url_.password.c_str());
  }
  if (url_.tls) {
    const int rc =
        options_.ca_file.empty()
            ? mosquitto_api().tls_set(m, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
            : mosquitto_api().tls_set(m, options_.ca_file.c_str(), nullptr, nullptr, nullptr,
                                      nullptr);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot set up TLS for MQTT");
  }
  const std::string status = base_ + "/status";
  // The will travels in the connect request, so it must be set before connecting. 7 is the length
  // of "offline".
  mosquitto_api().will_set(m, status.c_str(), 7, "offline", kQos, true);
  mosquitto_api().reconnect_delay_set(m, 1, 30, true);
  mosquitto_api().connect_callback_set(
      m, [](mosquitto*, void* self, int rc) { static_cast<MqttPublisher*>(self)->on_connect(rc); });
  mosquitto_api().disconnect_callback_set(
      m, [](mosquitto*, void* self, int) { static_cast<MqttPublisher*>(self)->on_disconnect(); });
  mosquitto_api().publish_callback_set(m, [](mosquitto*, void* self, int mid) {
    static_cast<MqttPublisher*>(self)->on_publish(mid);
  });
  // A broker that is down now is reached later by the network thread's reconnects.
  mosquitto_api().connect_async(m, url_.host.c_str(), url_.port, kKeepAlive);
  // From here callbacks may run on the network thread, even before the constructor returns, so
  // whatever they read must already be set. If this throws, the destructor does not run, but
  // client_ still frees the handle.
  if (mosquitto_api().loop_start(m) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("cannot start the MQTT network thread");
  }
  client_->loop_started = true;
}

MqttPublisher::~MqttPublisher() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Set before disconnecting so that on_disconnect() does not report a lost connection. The
    // block ends before connected() is called, as that locks the same mutex.
    stopping_ = true;
  }
  mosquitto* m = client_->handle.get();
  if (connected()) {
    const std::string status = base_ + "/status";
    // A broker discards the will on an orderly disconnect, so "offline" has to be published
    // explicitly.
    mosquitto_api().publish(m, nullptr, status.c_str(), 7, "offline", kQos, true);
  }
  mosquitto_api().disconnect(m);
  // Without force this waits for the network thread to end, which needs the disconnect above.
  // Afterwards no callback can touch the members about to be destroyed.
  if (client_->loop_started) mosquitto_api().loop_stop(m, /*force=*/false);
}

bool MqttPublisher::connected() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return connected_;
}

std::size_t MqttPublisher::queued() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return queue_.size();
}

void MqttPublisher::on_connect(int rc) {
  // A refusal leaves connected_ unset, so flush() hands nothing over and the queue keeps waiting.
  if (rc != 0) {
    say(Severity::warning, "MQTT broker " + url_.host + ":" + std::to_string(url_.port) +
                               " refused the connection (" + mosquitto_api().connack_string(rc) +
                               ")");
    return;
  }
  std::string health;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    connected_ = true;
    // Lets announce() queue each discovery message again on this connection.
    announced_.clear();
    health = health_;
    say(std::string(was_connected_ ? "MQTT reconnected to " : "MQTT connected to ") + url_.host +
        ":" + std::to_string(url_.port));
    was_connected_ = true;
  }
  mosquitto* m = client_->handle.get();
  const std::string status = base_ + "/status";
  // Goes straight to the client, so it takes no place in queue_ and flush() never repeats it.
  // Being retained, it replaces the "offline" left by the will.
  mosquitto_api().publish(m, nullptr, status.c_str(), 6, "online", kQos, true);
  const std::string health_topic = base_ + "/health";
  const nlohmann::json device = {{"identifiers", {"halvane_" + mqtt_slug(instance_)}},
                                 {"name", "Halvane " + instance_}};
  const nlohmann::json health_config = {
      {"name", "Halvane " + instance_ + " monitor"},
      {"unique_id", "halvane_" + mqtt_slug(instance_) + "_health"},
      {"state_topic", health_topic},
      {"payload_on", "PROBLEM"},
      {"payload_off", "OK"},
      {"device_class", "problem"},
      {"availability_topic", status},
      {"device", device}};
  enqueue("homeassistant/binary_sensor/halvane_" + mqtt_slug(instance_) + "/health/config",
          health_config.dump(), true);
  enqueue(health_topic, health, true);
  if (options_.tone_sets) {
    // This runs inside a callback from a C library, which an exception must not pass through. Sets
    // announced before the failure stay queued.
    try {
      for (const std::string& description : options_.tone_sets()) announce(description);
    } catch (const std::exception& e) {
      say(std::string("MQTT discovery: ") + e.what());
    }
  }
  // Messages left from an outage have lower sequence numbers, so they are handed over before the
  // discovery just queued.
  flush();
}

void MqttPublisher::on_disconnect() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (connected_ && !stopping_) {
    say("MQTT connection to " + url_.host + ":" + std::to_string(url_.port) +
        " lost - reconnecting; pages wait in the queue");
  }
  connected_ = false;
  // What the broker has not acknowledged goes again on the next connection.
  for (auto& [seq, message] : queue_) message.handed = false;
  // Message ids count for one connection here: flushing again publishes each message anew and
  // records a new id.
  inflight_.clear();
  early_acks_.clear();
}

void MqttPublisher::on_publish(int mid) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = inflight_.find(mid);
  // The acknowledgement can arrive before flush() has recorded the id; keeping it lets flush()
  // finish the job.
  if (found == inflight_.end()) {
    early_acks_.insert(mid);
    return;
  }
  // The queue entry goes first because erasing `found` invalidates the iterator that holds its
  // sequence number.
  queue_.erase(found->second);
  inflight_.erase(found);
}

// Only stores the message: the caller must not hold lock_ and must call flush() afterwards. It
// does not check queue_limit; send() does that for pages.
void MqttPublisher::enqueue(std::string topic, std::string payload, bool retain) {
  const std::lock_guard<std::mutex> hold(lock_);
  Message message;
  message.topic = std::move(topic);
  message.payload = std::move(payload);
  message.retain = retain;
  queue_.emplace(next_seq_++, std::move(message));
}

// Called with the tone set's name; queues its discovery once per connection.
void MqttPublisher::announce(const std::string& description) {
  const std::string slug = mqtt_slug(description);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Test and insertion are one step under the lock, so two threads cannot both queue the same
    // discovery message.
    if (!announced_.insert(slug).second) return;
  }
  const nlohmann::json config = {
      {"name", description},
      {"unique_id", "halvane_" + mqtt_slug(instance_) + "_" + slug},
      {"state_topic", base_ + "/tone/" + slug},
      {"payload_on", "ON"},
      {"payload_off", "OFF"},
      {"off_delay", kSensorOnSeconds},
      {"availability_topic", base_ + "/status"},
      {"device",
       {{"identifiers", {"halvane_" + mqtt_slug(instance_)}}, {"name", "Halvane " + instance_}}}};
  enqueue("homeassistant/binary_sensor/halvane_" + mqtt_slug(instance_) + "/" + slug + "/config",
          config.dump(), true);
}

// Copies what is due under the lock, then publishes with it released so that the callbacks can
// take it meanwhile.
void MqttPublisher::flush() {
  struct Hand {
    std::uint64_t seq;
    std::string topic, payload;
    bool retain;
  };
  std::vector<Hand> todo;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!connected_) return;
    for (auto& [seq, message] : queue_) {
      if (message.handed) continue;
      // Marked before publishing, so that a flush() running at the same time on another thread
      // skips it.
      message.handed = true;
      todo.push_back({seq, message.topic, message.payload, message.retain});
    }
  }
  mosquitto* m = client_->handle.get();
  for (const Hand& hand : todo) {
    int mid = 0;
    const int rc =
        mosquitto_api().publish(m, &mid, hand.topic.c_str(), static_cast<int>(hand.payload.size()),
                                hand.payload.data(), kQos, hand.retain);
    const std::lock_guard<std::mutex> hold(lock_);
    const auto message = queue_.find(hand.seq);
    // The entry may be gone if the connection dropped and came back during the publish, and the
    // second copy was already acknowledged.
    if (message == queue_.end()) continue;
    if (rc != MOSQ_ERR_SUCCESS) {
      message->second.handed = false;  // sent on the next connection
    } else if (early_acks_.erase(mid) > 0) {
      // Say sequence 12 got id 5. If on_publish(5) ran first, 5 is in early_acks_ and entry 12 is
      // erased here; otherwise inflight_[5] = 12 lets on_publish(5) erase it later.
      queue_.erase(message);
    } else {
      message->second.mid = mid;
      inflight_[mid] = hand.seq;
    }
  }
}

ChannelOutcome MqttPublisher::send(const nlohmann::json& payload) {
  const nlohmann::json& event = payload.at("event");
  const std::string description = event.value("description", std::string());
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // One page adds up to three messages: discovery, page and "ON". With a limit of 1000, a page
    // is accepted at 997 waiting messages and refused at 998.
    if (queue_.size() + 3 > options_.queue_limit) {
      return {false, "MQTT queue full (" + std::to_string(queue_.size()) +
                         " messages wait for the broker)"};
    }
  }
  announce(description);
  // Neither message is retained: a broker would give a retained one to each new subscriber, making
  // an old page look new.
  enqueue(base_ + "/page", event.dump(), false);
  enqueue(base_ + "/tone/" + mqtt_slug(description), "ON", false);
  flush();
  return {true, ""};
}

void MqttPublisher::set_health(bool healthy) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::string next = healthy ? "OK" : "PROBLEM";
    // health_ starts as "OK", so a first call with true queues nothing; on_connect() publishes the
    // state anyway.
    if (next == health_) return;
    health_ = next;
  }
  // Changes made during an outage all wait in order, so the last one handed over is the newest.
  enqueue(base_ + "/health", healthy ? "OK" : "PROBLEM", true);
  flush();
}

}  // namespace halvane
