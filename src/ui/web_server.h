// The web server: serves the pages in ./gui, its client script
// /halvane.js and the call channel at /ws.
//
// The server threads only receive and parse messages; each call is handed to `post` (the main
// loop's call queue), so handlers run on the main-loop thread, one at a time, between two block
// reads. A handler answers through its Reply, at once or later from any thread (slow work runs
// on a worker that answers when done); a reply for a page that has gone is dropped. Status
// lines are pushed to every open page from any thread. When a page's connection closes,
// `window_closed` gets the page's name and the pages still open.
//
// Nothing that answers or pushes ever writes to a socket: a message joins the page's queue and
// the page's own writer thread sends it, so a page that stops reading holds only its writer.
// A page whose queue passes its bound (max_queued_bytes) is closed, as is one that sends a
// message larger than max_message_bytes. Each open page holds a server thread; the server has
// more threads than the page limits allow pages, so /health and the pages' files are always
// served. A connection that sends no request within 5 s is closed.
//
// Access: without allow_remote the server listens on 127.0.0.1 only. With it, connections from
// other hosts must log in with the GUI password (a session cookie after the login form); with
// no password set they get a page saying so and the console a line. With login_local and a
// password set, connections over loopback log in the same way (other accounts on the station
// cannot use the pages then); /health and /metrics stay open to them. Requests over loopback
// must carry a Host header naming this machine (no DNS rebinding onto the pages), and every
// WebSocket an Origin of the server the Host header names. /health and /metrics
// (base/health.h) follow the rules of the pages otherwise.
//
// With a ListenStream, /listen is the live-listening WebSocket (ui/listen_stream.h), behind the
// same Host, Origin, login and page-limit checks as /ws.
//
// The server starts once and runs until the process ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvane {

class ListenStream;

// The way back to the page that made a call. Copyable; safe to use from any thread; the first
// answer counts, later ones are dropped.
class Reply {
 public:
  using Send = std::function<void(const std::string& message)>;
  Reply(nlohmann::json id, Send send);
  void result(const nlohmann::json& value) const;
  void error(const std::string& text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using CallHandler = std::function<void(const nlohmann::json& args, const Reply& reply)>;

// The handlers by call name.
class CallTable {
 public:
  void add(const std::string& name, CallHandler handler);
  // Runs the handler for a parsed call; an unknown name or a throwing handler answers with
  // an error.
  void dispatch(const std::string& name, const nlohmann::json& args, const Reply& reply) const;
  bool has(const std::string& name) const { return handlers_.count(name) != 0; }

 private:
  std::map<std::string, CallHandler> handlers_;
};

struct WebServerOptions {
  int port = 8080;
  bool allow_remote = false;
  std::string root = "gui";
  std::string audio_dir = "audio";  // recordings, served at /audio/<name>
  std::string heard_dir = "heard";  // clips of the tones heard, served at /heard/<name>
  // The decoded GUI password, read at each remote login ("" means remote pages are refused).
  std::function<std::string()> password;
  // Loopback connections log in too while a password is set.
  bool login_local = false;
  // Runs a call on the main-loop thread.
  std::function<void(std::function<void()>)> post;
  // A page's connection closed: its name and the names of the pages still open.
  std::function<void(const std::string& page, const std::vector<std::string>& open)> window_closed;
  // Pages open at once, in all and from one address; further ones are refused (503).
  size_t max_pages = 128;
  size_t max_pages_per_address = 100;
  // The largest message a page may send (fragments together); a larger one closes the page.
  size_t max_message_bytes = 1 << 20;
  // Unsent bytes queued for one page beyond which it counts as no longer reading and is
  // closed.
  size_t max_queued_bytes = 8 << 20;
  // Live listening at /listen; none without it. It must outlive the WebServer.
  ListenStream* listen = nullptr;
};

class WebServer {
 public:
  WebServer(WebServerOptions options, const CallTable& calls);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starts listening; throws std::runtime_error when the server cannot start.
  void start();
  // Pushes a status line to every open page. Any thread.
  void push_status_line(const std::string& line);
  int port() const;
  std::vector<std::string> open_pages() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The client script served at /halvane.js.
const std::string& halvane_client_script();

// The script served at /tone_keys.js: the tone editor's fields, from the tone-set key table.
// TONE_KEYS.two_tone and TONE_KEYS.long_tone list the editable keys of each kind of set in the
// editor's order; TONE_KEYS.fields maps each to [label, default, help, check], check being
// "num", "flag", "time", "required" or null.
const std::string& tone_keys_script();

// Start-up's port choice: from `port` upwards, the first port on which nothing answers a TCP
// connection to localhost. Logs "Desired port was in use, trying port N instead" per step.
int choose_gui_port(int port);

// This machine's names for the Host check: the loopback names, the host name and the
// addresses of its interfaces.
std::vector<std::string> own_host_names();

}  // namespace halvane
