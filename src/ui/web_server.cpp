#include "ui/web_server.h"

#include <civetweb.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/health.h"
#include "base/host_name.h"
#include "base/log.h"
#include "base/trace.h"
#include "ui/bridge_protocol.h"
#include "ui/history.h"
#include "ui/listen_stream.h"
#include "ui/server_sockets.h"

namespace halvane {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Reply and CallTable

struct Reply::State {
  json id;
  Send send;
  std::mutex mutex;
  bool answered = false;
};

Reply::Reply(json id, Send send) : state_(std::make_shared<State>()) {
  state_->id = std::move(id);
  state_->send = std::move(send);
}

void Reply::result(const json& value) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
  }
  state_->send(result_message(state_->id, value));
}

void Reply::error(const std::string& text) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
  }
  state_->send(error_message(state_->id, text));
}

void CallTable::add(const std::string& name, CallHandler handler) {
  handlers_[name] = std::move(handler);
}

void CallTable::dispatch(const std::string& name, const json& args, const Reply& reply) const {
  const auto found = handlers_.find(name);
  if (found == handlers_.end()) {
    reply.error("no such call: " + name);
    return;
  }
  try {
    found->second(args, reply);
  } catch (const std::exception& e) {
    print_trace(name, e);
    reply.error(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

constexpr const char* kSessionCookie = "halvane_session";
// Server threads beyond one per open page, for plain requests.
constexpr size_t kSpareThreads = 8;
constexpr const char* kLoginPath = "/halvane-login";

const char* const kLoginPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Halvane - log in</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:sans-serif;background:#1d2430;color:#e8edf3;display:flex;
justify-content:center;align-items:center;height:100vh;margin:0}form{background:#2a3342;
padding:2em;border-radius:8px}input{font-size:1.1em;margin:.5em 0;padding:.3em}
.msg{color:#ff9c8a}</style></head><body><form method="post" action="/halvane-login">
<h1>Halvane</h1><p>This station's pages need the GUI password.</p>
<p class="msg">%MSG%</p><label>Password <input type="password" name="password" autofocus>
</label><br><button type="submit">Log in</button></form></body></html>)";

const char* const kNoPasswordPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Halvane - remote access refused</title>
</head><body style="font-family:sans-serif"><h1>Remote access refused</h1>
<p>Remote access to this Halvane station is switched on, but no GUI password is set, so pages
are only served to the station itself. Set a GUI password on the settings page of the station
(or switch remote access off).</p></body></html>)";

std::string random_token() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void send_text(mg_connection* conn, int status, const char* type, const std::string& body,
               const std::string& extra_headers = "") {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %s\r\n"
            "Cache-Control: no-store\r\n%sConnection: close\r\n\r\n",
            status, mg_get_response_code_text(conn, status), type,
            std::to_string(body.size()).c_str(), extra_headers.c_str());
  mg_write(conn, body.data(), body.size());
}

void send_page(mg_connection* conn, int status, const std::string& body,
               const std::string& extra_headers = "") {
  send_text(conn, status, "text/html; charset=utf-8", body, extra_headers);
}

// A file directly in `dir` by a plain name (no folder, no dot file), with its own media type
// (civetweb does not know AMR).
int send_plain_file(mg_connection* conn, const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    send_page(conn, 404, "<p>No such recording.</p>");
    return 404;
  }
  const std::string path = dir + "/" + name;
  const std::string type = recording_media_type(name);
  mg_send_mime_file(conn, path.c_str(), type.empty() ? nullptr : type.c_str());
  return 200;
}

std::string header(const mg_connection* conn, const char* name) {
  const char* value = mg_get_header(conn, name);
  return value != nullptr ? value : "";
}

// The socket of a connection, so that a page can be cut off from any thread; -1 when it is not
// found.
long long socket_of(const mg_request_info* info) {
  return connection_socket(info->remote_addr, info->remote_port, info->server_port);
}

}  // namespace

struct WebServer::Impl {
  WebServerOptions options;
  const CallTable& calls;
  std::vector<std::string> own_names;
  mg_context* context = nullptr;

  // One open page. Messages for it wait in its queue and its own writer thread sends them, so
  // a page that stops reading holds only that thread, never the caller. The writer runs from
  // the page's ready callback until its close callback, which joins it: while it runs, the
  // connection and its socket are the page's.
  struct Page {
    unsigned long long id = 0;
    std::string name;
    std::string address;
    mg_connection* conn = nullptr;
    long long socket = -1;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    size_t queued_bytes = 0;
    bool closing = false;  // nothing more is sent; the socket has been shut down
    std::string partial;   // the fragments of a message still arriving (server threads only)
    std::thread writer;

    // Ends the page's traffic: the writer stops, and a write or read in progress on the socket
    // fails at once, so that civetweb closes the connection. Called with `mutex` held.
    void cut_off() {
      closing = true;
      queue.clear();
      queued_bytes = 0;
      shut_down_socket(socket);
      wake.notify_all();
    }
    void stopped_reading() {
      say("GUI page " + name + " from " + address + " closed: it stopped reading its messages");
      cut_off();
    }
  };
  mutable std::mutex pages_mutex;
  std::map<mg_connection*, std::shared_ptr<Page>> pages;
  unsigned long long next_id = 1;
  std::set<std::string> refused_addresses;  // said once until the address is under its limit

  std::mutex sessions_mutex;
  std::set<std::string> sessions;

  Impl(WebServerOptions o, const CallTable& c) : options(std::move(o)), calls(c) {}

  bool remote_peer(const mg_connection* conn) const {
    const mg_request_info* info = mg_get_request_info(conn);
    return !is_loopback_address(info->remote_addr);
  }

  bool logged_in(const mg_connection* conn) {
    char value[128] = {0};
    const char* cookies = mg_get_header(conn, "Cookie");
    if (cookies == nullptr) return false;
    if (mg_get_cookie(cookies, kSessionCookie, value, sizeof value) <= 0) return false;
    std::lock_guard lock(sessions_mutex);
    return sessions.count(value) != 0;
  }

  std::string password() const { return options.password ? options.password() : ""; }

  // Whether this connection must log in: every one from another host, and with login_local
  // those over loopback too while a password is set.
  bool login_needed(const mg_connection* conn) const {
    return remote_peer(conn) || (options.login_local && !password().empty());
  }

  // The Host check guards the pages that need no login: a page elsewhere whose name was
  // rebound to 127.0.0.1 must not reach them. Other hosts log in, so any name the operator
  // gives the station on the network is fine for them.
  bool host_accepted(const mg_connection* conn) const {
    return remote_peer(conn) || host_allowed(header(conn, "Host"), options.port, own_names);
  }

  // Why a new page from `address` cannot open now ("" when it can). pages_mutex held.
  std::string page_limit_reached(const std::string& address) const {
    if (pages.size() >= options.max_pages) {
      return std::to_string(pages.size()) + " pages are open, the most this station serves";
    }
    size_t from_address = 0;
    for (const auto& [conn, page] : pages) from_address += page->address == address ? 1 : 0;
    if (from_address >= options.max_pages_per_address) {
      return std::to_string(from_address) + " pages are open from " + address +
             ", the most one computer may open";
    }
    return "";
  }

  // Before any handler: a WebSocket over the page limits is refused with a page saying why.
  int on_begin_request(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    if (info->local_uri == nullptr ||
        (std::strcmp(info->local_uri, "/ws") != 0 &&
         std::strcmp(info->local_uri, "/listen") != 0) ||
        mg_get_header(conn, "Upgrade") == nullptr) {
      return 0;
    }
    std::string reason;
    bool first = false;
    {
      std::lock_guard lock(pages_mutex);
      reason = page_limit_reached(info->remote_addr);
      if (!reason.empty()) first = refused_addresses.insert(info->remote_addr).second;
    }
    if (reason.empty()) return 0;
    if (first)
      say(Severity::warning,
          std::string("GUI page from ") + info->remote_addr + " refused: " + reason);
    send_text(conn, 503, "text/plain; charset=utf-8",
              "Too many pages open: " + reason + ". Close some pages and reload this one.\n");
    return 503;
  }
  // Every HTTP request passes here first; 0 lets the server send the file from ./gui.
  int on_request(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    if (!host_accepted(conn)) {
      send_page(conn, 403, "<p>This host name is not served here.</p>");
      return 403;
    }
    const std::string uri = info->local_uri != nullptr ? info->local_uri : "/";
    // A monitor on the station reads /health and /metrics without a login.
    const bool monitoring = uri == "/health" || uri == "/metrics";
    if (remote_peer(conn) || (!monitoring && login_needed(conn))) {
      const std::string pwd = password();
      if (pwd.empty()) {
        say(std::string("Remote GUI connection from ") + info->remote_addr +
            " refused - no GUI password is set");
        send_page(conn, 403, kNoPasswordPage);
        return 403;
      }
      if (uri == kLoginPath && std::strcmp(info->request_method, "POST") == 0) {
        return login(conn, pwd);
      }
      if (!logged_in(conn)) {
        std::string page = kLoginPage;
        page.replace(page.find("%MSG%"), 5, "");
        send_page(conn, 401, page);
        return 401;
      }
    }
    if (uri == "/health") {
      const HealthDocument health = render_health(health_counters().snapshot());
      send_text(conn, health.status, "application/json", health.body);
      return health.status;
    }
    if (uri == "/metrics") {
      send_text(conn, 200, "text/plain; version=0.0.4; charset=utf-8",
                render_metrics(health_counters().snapshot()));
      return 200;
    }
    if (uri == "/halvane.js" || uri == "/tone_keys.js") {
      const std::string& script =
          uri == "/halvane.js" ? halvane_client_script() : tone_keys_script();
      mg_printf(conn,
                "HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\n"
                "Content-Length: %s\r\nCache-Control: no-cache\r\n\r\n",
                std::to_string(script.size()).c_str());
      mg_write(conn, script.data(), script.size());
      return 200;
    }
    // Recordings for the players of the recordings page, clips for the Heard page's.
    if (uri.rfind("/audio/", 0) == 0)
      return send_plain_file(conn, options.audio_dir, uri.substr(7));
    if (uri.rfind("/heard/", 0) == 0)
      return send_plain_file(conn, options.heard_dir, uri.substr(7));
    if (uri == "/") {
      mg_printf(conn, "HTTP/1.1 302 Found\r\nLocation: /index.html\r\nContent-Length: 0\r\n\r\n");
      return 302;
    }
    return 0;
  }

  int login(mg_connection* conn, const std::string& pwd) {
    char body[1024] = {0};
    const int n = mg_read(conn, body, sizeof body - 1);
    char given[512] = {0};
    if (n > 0) mg_get_var(body, static_cast<size_t>(n), "password", given, sizeof given);
    const mg_request_info* info = mg_get_request_info(conn);
    if (!same_secret(given, pwd)) {
      say(Severity::warning, std::string("Remote GUI login from ") + info->remote_addr + " failed");
      std::string page = kLoginPage;
      page.replace(page.find("%MSG%"), 5, "Wrong password.");
      send_page(conn, 401, page);
      return 401;
    }
    const std::string token = random_token();
    {
      std::lock_guard lock(sessions_mutex);
      sessions.insert(token);
    }
    say(std::string("Remote GUI login from ") + info->remote_addr);
    mg_printf(conn,
              "HTTP/1.1 303 See Other\r\nLocation: /index.html\r\nSet-Cookie: %s=%s; Path=/; "
              "HttpOnly; SameSite=Strict\r\nContent-Length: 0\r\n\r\n",
              kSessionCookie, token.c_str());
    return 303;
  }

  // 0 accepts the WebSocket.
  int on_ws_connect(const mg_connection* conn) {
    const std::string host = header(conn, "Host");
    if (!host_accepted(conn) || !origin_allowed(header(conn, "Origin"), host, options.port)) {
      say(Severity::warning, "GUI WebSocket refused: Origin \"" + header(conn, "Origin") +
                                 "\", Host \"" + host + "\"");
      return 1;
    }
    if (login_needed(conn) && (password().empty() || !logged_in(conn))) return 1;
    return 0;
  }

  void on_ws_ready(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    auto page = std::make_shared<Page>();
    page->name = "index.html";
    if (info->query_string != nullptr) {
      char value[256] = {0};
      const std::string query = info->query_string;
      if (mg_get_var(query.c_str(), query.size(), "page", value, sizeof value) > 0) {
        page->name = value;
      }
    }
    page->address = info->remote_addr;
    page->conn = conn;
    page->socket = socket_of(info);
    std::lock_guard lock(pages_mutex);
    // Pages that raced past the check before the handshake are over the limit now: cut off.
    const bool over = !page_limit_reached(page->address).empty();
    page->id = next_id++;
    pages[conn] = page;
    std::lock_guard page_lock(page->mutex);
    if (over) {
      page->cut_off();
      return;
    }
    try {
      page->writer = std::thread([page] { write_loop(*page); });
    } catch (const std::system_error& e) {
      print_trace("starting a GUI page's writer", e);
      page->cut_off();
    }
  }

  // Sends a page's queued messages until it closes.
  static void write_loop(Page& page) {
    for (;;) {
      std::string message;
      {
        std::unique_lock lock(page.mutex);
        page.wake.wait(lock, [&page] { return page.closing || !page.queue.empty(); });
        if (page.closing) return;
        message = std::move(page.queue.front());
        page.queue.pop_front();
        page.queued_bytes -= message.size();
      }
      // A write that makes no progress for the server's request time-out ends short: the page
      // has stopped reading (or its connection is going), and the frame cannot be finished.
      const int written =
          mg_websocket_write(page.conn, MG_WEBSOCKET_OPCODE_TEXT, message.data(), message.size());
      if (written < 0 || static_cast<size_t>(written) != message.size()) {
        std::lock_guard lock(page.mutex);
        if (!page.closing) page.stopped_reading();
        return;
      }
    }
  }

  std::shared_ptr<Page> page_of(const mg_connection* conn) const {
    std::lock_guard lock(pages_mutex);
    const auto found = pages.find(const_cast<mg_connection*>(conn));
    return found != pages.end() ? found->second : nullptr;
  }

  // A whole message of a page, or nothing while fragments arrive; false when the page sent
  // more than the limit (the connection is then closed).
  bool assemble(Page& page, int flags, const char* data, size_t length, std::string& message) {
    const int opcode = flags & 0xf;
    const bool last = (flags & 0x80) != 0;
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT) page.partial.clear();
    if (page.partial.size() + length > options.max_message_bytes) {
      say("GUI page " + page.name + " from " + page.address + " closed: it sent a message of " +
          "more than " + std::to_string(options.max_message_bytes) + " bytes");
      page.partial.clear();
      return false;
    }
    page.partial.append(data, length);
    if (last) message = std::move(page.partial);
    if (last) page.partial.clear();
    return true;
  }

  int on_ws_data(mg_connection* conn, int flags, char* data, size_t length) {
    const int opcode = flags & 0xf;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT && opcode != MG_WEBSOCKET_OPCODE_CONTINUATION) return 1;
    const std::shared_ptr<Page> page = page_of(conn);
    if (page == nullptr) return 0;
    std::string text;
    if (!assemble(*page, flags, data, length, text)) return 0;
    if ((flags & 0x80) == 0) return 1;
    const unsigned long long id = page->id;
    std::weak_ptr<Impl> self = weak_self;
    Reply::Send send = [self, id](const std::string& message) {
      if (auto impl = self.lock()) impl->send_to(id, message);
    };
    std::string error;
    json call_id;
    auto call = parse_page_call(text, error, call_id);
    if (!call) {
      say(Severity::warning, "GUI call refused: " + error);
      if (!call_id.is_null()) Reply(call_id, send).error(error);
      return 1;
    }
    Reply reply(call->id, send);
    const CallTable* table = &calls;
    auto run = [table, name = call->call, args = std::move(call->args), reply] {
      table->dispatch(name, args, reply);
    };
    if (options.post) {
      options.post(std::move(run));
    } else {
      run();
    }
    return 1;
  }

  void on_ws_close(const mg_connection* conn) {
    std::shared_ptr<Page> page;
    std::vector<std::string> open;
    {
      std::lock_guard lock(pages_mutex);
      const auto found = pages.find(const_cast<mg_connection*>(conn));
      if (found == pages.end()) return;
      page = found->second;
      pages.erase(found);
      for (const auto& [c, other] : pages) open.push_back(other->name);
      if (page_limit_reached(page->address).empty()) refused_addresses.erase(page->address);
    }
    {
      std::lock_guard lock(page->mutex);
      page->cut_off();
      // civetweb closes the socket after this callback; nobody may shut it down later.
      page->socket = -1;
    }
    if (page->writer.joinable()) page->writer.join();
    if (options.window_closed) options.window_closed(page->name, open);
  }

  // Queues a message for a page. A page whose queue already holds more than the limit has
  // stopped reading: it is closed instead. (A message of any size joins a queue under the
  // limit, so that one large answer, the log, reaches a page that reads.)
  void enqueue(Page& page, const std::string& message) {
    std::lock_guard lock(page.mutex);
    if (page.closing) return;
    if (page.queued_bytes > options.max_queued_bytes) {
      page.stopped_reading();
      return;
    }
    page.queued_bytes += message.size();
    page.queue.push_back(message);
    page.wake.notify_one();
  }

  void send_to(unsigned long long id, const std::string& message) {
    std::shared_ptr<Page> target;
    {
      std::lock_guard lock(pages_mutex);
      for (const auto& [conn, page] : pages) {
        if (page->id == id) target = page;
      }
    }
    if (target) enqueue(*target, message);
  }

  void send_all(const std::string& message) {
    std::vector<std::shared_ptr<Page>> targets;
    {
      std::lock_guard lock(pages_mutex);
      for (const auto& [conn, page] : pages) targets.push_back(page);
    }
    for (const auto& page : targets) enqueue(*page, message);
  }

  std::weak_ptr<Impl> weak_self;
};

namespace {
int request_handler(mg_connection* conn, void* data) {
  return static_cast<WebServer::Impl*>(data)->on_request(conn);
}
int begin_request(mg_connection* conn) {
  auto* impl = static_cast<WebServer::Impl*>(mg_get_request_info(conn)->user_data);
  return impl->on_begin_request(conn);
}
int ws_connect(const mg_connection* conn, void* data) {
  return static_cast<WebServer::Impl*>(data)->on_ws_connect(conn);
}
void ws_ready(mg_connection* conn, void* data) {
  static_cast<WebServer::Impl*>(data)->on_ws_ready(conn);
}
int ws_data(mg_connection* conn, int flags, char* bytes, size_t length, void* data) {
  return static_cast<WebServer::Impl*>(data)->on_ws_data(conn, flags, bytes, length);
}
void ws_close(const mg_connection* conn, void* data) {
  static_cast<WebServer::Impl*>(data)->on_ws_close(conn);
}
// Live listening: the page checks, then the stream's own limit. The stream writes to the
// connection from its listener's writer and cuts it off through its socket.
int listen_connect(const mg_connection* conn, void* data) {
  auto* impl = static_cast<WebServer::Impl*>(data);
  return impl->on_ws_connect(conn) != 0 || impl->options.listen->full() ? 1 : 0;
}
void listen_ready(mg_connection* conn, void* data) {
  auto* impl = static_cast<WebServer::Impl*>(data);
  const mg_request_info* info = mg_get_request_info(conn);
  const long long socket = socket_of(info);
  ListenStream::Sink sink{
      [conn](const std::string& message, bool binary) {
        const int written =
            mg_websocket_write(conn, binary ? MG_WEBSOCKET_OPCODE_BINARY : MG_WEBSOCKET_OPCODE_TEXT,
                               message.data(), message.size());
        return written >= 0 && static_cast<size_t>(written) == message.size();
      },
      [socket] { shut_down_socket(socket); }};
  if (!impl->options.listen->add(conn, info->remote_addr, std::move(sink))) {
    shut_down_socket(socket);
  }
}
// A listener has nothing to say: a close, or anything large, ends it.
int listen_data(mg_connection*, int flags, char*, size_t length, void*) {
  return (flags & 0xf) == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE || length > 4096 ? 0 : 1;
}
void listen_close(const mg_connection* conn, void* data) {
  static_cast<WebServer::Impl*>(data)->options.listen->remove(conn);
}
// The server's own complaints (a client that went away mid-request) are not ours to print.
int log_message(const mg_connection*, const char*) { return 1; }
}  // namespace

// The Impl is shared so that a Reply kept by a worker only reaches it while it exists.
WebServer::WebServer(WebServerOptions options, const CallTable& calls)
    : impl_(std::make_shared<Impl>(std::move(options), calls)) {
  impl_->weak_self = impl_;
}

WebServer::~WebServer() {
  if (impl_->context != nullptr) mg_stop(impl_->context);
}

void WebServer::start() {
  static std::once_flag library;
  std::call_once(library, [] { mg_init_library(MG_FEATURES_WEBSOCKET); });
  impl_->own_names = own_host_names();
  const std::string root = std::filesystem::absolute(impl_->options.root).string();
  const std::string ports = impl_->options.allow_remote
                                ? std::to_string(impl_->options.port)
                                : "127.0.0.1:" + std::to_string(impl_->options.port);
  // Each open page holds one of the server's threads for as long as it is open, so there are
  // more threads than pages: plain requests (/health, the pages' files) always find one.
  // A connection that sends no request, and a write that makes no progress, end after 5 s.
  // Pages are pinged after 30 s without traffic and closed when they stop answering.
  const size_t listeners = impl_->options.listen ? impl_->options.listen->max_listeners() : 0;
  const std::string threads = std::to_string(impl_->options.max_pages + listeners + kSpareThreads);
  const char* options[] = {"listening_ports",
                           ports.c_str(),
                           "document_root",
                           root.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "enable_directory_listing",
                           "no",
                           "request_timeout_ms",
                           "5000",
                           "websocket_timeout_ms",
                           "30000",
                           "enable_websocket_ping_pong",
                           "yes",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = log_message;
  callbacks.begin_request = begin_request;
  impl_->context = mg_start(&callbacks, impl_.get(), options);
  if (impl_->context == nullptr) {
    throw std::runtime_error("the web server could not listen on port " +
                             std::to_string(impl_->options.port));
  }
  mg_set_request_handler(impl_->context, "/", request_handler, impl_.get());
  mg_set_websocket_handler(impl_->context, "/ws", ws_connect, ws_ready, ws_data, ws_close,
                           impl_.get());
  if (impl_->options.listen != nullptr) {
    mg_set_websocket_handler(impl_->context, "/listen", listen_connect, listen_ready, listen_data,
                             listen_close, impl_.get());
  }
}

void WebServer::push_status_line(const std::string& line) {
  impl_->send_all(status_line_message(line));
}

int WebServer::port() const { return impl_->options.port; }

std::vector<std::string> WebServer::open_pages() const {
  std::lock_guard lock(impl_->pages_mutex);
  std::vector<std::string> names;
  for (const auto& [conn, page] : impl_->pages) names.push_back(page->name);
  return names;
}

// ---------------------------------------------------------------------------------------------
// Port probe and own names

int choose_gui_port(int port) {
  while (port < 65535 && something_listens(port)) {
    ++port;
    say("Desired port was in use, trying port " + std::to_string(port) + " instead");
  }
  return port;
}

std::vector<std::string> own_host_names() {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  const std::string host = host_name();
  if (!host.empty()) {
    names.push_back(host);
    names.push_back(host + ".local");
  }
  for (const std::string& address : interface_addresses()) names.push_back(address);
  return names;
}

}  // namespace halvane
