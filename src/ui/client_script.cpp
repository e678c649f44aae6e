// The script that the pages load from /halvane.js to reach the calls.
#include "ui/web_server.h"

namespace halvane {

// In the script, each call takes the next id and enters pending. It goes out at once when the
// socket is open; otherwise onopen sends it later, and the sent flag keeps it from going out
// twice. A reply settles the promise whose id it carries and a reply with an unknown id is
// dropped, while a write_status_line message goes to the status functions and settles nothing.
const std::string& halvane_client_script() {
  // Built on the first call and kept until the process ends. The text is a raw literal, so
  // backslashes and quotes reach the browser as typed, but it must not contain the closing
  // sequence of the JS delimiter. Failed connections are retried after 250, 500, 1000, 2000, 4000
  // and then 5000 ms, and a connection that opens sets the delay back to 250.
  static const std::string script =
      R"JS(// Halvane call channel: halvane.call(name, ...args) -> Promise; halvane.onStatusLine(fn).
(function () {
  "use strict";
  var pending = new Map();   // id -> {resolve, reject, message, sent}
  var statusFns = [];
  var connectionFns = [];
  var nextId = 1;
  var socket = null;
  var open = false;
  var backoff = 250;

  function pageName() {
    var name = location.pathname.replace(/^\/+/, "");
    return name === "" ? "index.html" : name;
  }

  function setOpen(value) {
    open = value;
    connectionFns.forEach(function (fn) { try { fn(value); } catch (e) { console.error(e); } });
  }

  function connect() {
    var scheme = location.protocol === "https:" ? "wss://" : "ws://";
    socket = new WebSocket(scheme + location.host + "/ws?page=" + encodeURIComponent(pageName()));
    socket.onopen = function () {
      backoff = 250;
      setOpen(true);
      pending.forEach(function (p) {
        if (!p.sent) { socket.send(p.message); p.sent = true; }
      });
    };
    socket.onmessage = function (event) {
      var message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      if (message.call === "write_status_line") {
        var line = message.args && message.args[0];
        statusFns.forEach(function (fn) { try { fn(line); } catch (e) { console.error(e); } });
        return;
      }
      var p = pending.get(message.id);
      if (!p) return;
      pending.delete(message.id);
      if (Object.prototype.hasOwnProperty.call(message, "error")) p.reject(new Error(message.error));
      else p.resolve(message.result);
    };
    socket.onclose = function () {
      // Calls already sent cannot be answered any more; calls not yet sent wait for the next
      // connection.
      pending.forEach(function (p, id) {
        if (p.sent) { pending.delete(id); p.reject(new Error("connection to Halvane lost")); }
      });
      if (open) setOpen(false);
      setTimeout(connect, backoff);
      backoff = Math.min(backoff * 2, 5000);
    };
  }

  window.halvane = {
    call: function (name) {
      var args = Array.prototype.slice.call(arguments, 1);
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        var message = JSON.stringify({ id: id, call: name, args: args });
        var p = { resolve: resolve, reject: reject, message: message, sent: false };
        pending.set(id, p);
        if (open && socket.readyState === WebSocket.OPEN) { socket.send(message); p.sent = true; }
      });
    },
    onStatusLine: function (fn) { statusFns.push(fn); },
    onConnection: function (fn) { connectionFns.push(fn); fn(open); },
    connected: function () { return open; }
  };
  connect();
})();
)JS";
  return script;
}

}  // namespace halvane
