// Shared by the pages: the header with links and the connection state, the footer, a status
// view, result messages that screen readers announce, and small helpers. Needs /halvane.js
// first.
"use strict";

var PAGES = [
  ["index.html", "Live"], ["history.html", "History"], ["editConfig.html", "Settings"],
  ["editTones.html", "Tone sets"], ["showLog.html", "Log"], ["adminMessage.html", "E-mail"],
  ["FFTtest.html", "Tone check"], ["heard.html", "Heard"]
];

function el(tag, attrs) {
  var node = document.createElement(tag);
  Object.keys(attrs || {}).forEach(function (k) {
    if (k === "text") node.textContent = attrs[k];
    else if (k.slice(0, 2) === "on") node.addEventListener(k.slice(2), attrs[k]);
    else node.setAttribute(k, attrs[k]);
  });
  for (var i = 2; i < arguments.length; i++) {
    var child = arguments[i];
    if (child == null) continue;
    node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

function pageHeader() {
  var here = location.pathname.replace(/^\/+/, "") || "index.html";
  var nav = el("nav", { "aria-label": "Pages" });
  PAGES.forEach(function (p) {
    var link = el("a", { href: p[0] }, p[1]);
    if (p[0] === here) { link.className = "current"; link.setAttribute("aria-current", "page"); }
    nav.appendChild(link);
  });
  var state = el("span", { id: "connection", role: "status", "aria-live": "polite" }, "connecting");
  var header = el("header", {}, el("img", { src: "vantrylogo.png", alt: "" }),
                  el("h1", {}, "Halvane"), nav, state);
  document.body.insertBefore(header, document.body.firstChild);
  halvane.onConnection(function (up) {
    state.textContent = up ? "connected" : "not connected - retrying";
    state.className = up ? "" : "down";
  });
  var footer = el("footer", { id: "footer" });
  document.body.appendChild(footer);
  halvane.onConnection(function (up) {
    if (up) halvane.call("send_version").then(function (v) { footer.textContent = footerText(v); }, function () {});
  });
}

// "Halvane · station Demo · GUI port 18480" from send_version's [program, "<id> Port <n>", key].
function footerText(v) {
  var m = /^(.*) Port (\d+)$/.exec(String(v[1])), station = m ? m[1].trim() : "";
  var program = String(v[0]).toLowerCase() === "halvane" ? "Halvane" : "Halvane " + v[0];
  return program + (station ? " · station " + station : "") + (m ? " · GUI port " + m[2] : "") +
         (v[2] ? " · responder service key set" : "");
}

// Appends every status line pushed by the station to `node`.
function statusView(node) {
  halvane.onStatusLine(function (line) {
    node.textContent += line;
    node.scrollTop = node.scrollHeight;
  });
}

// Shows a result in `node` (a role=status element, so it is announced): kind is "ok", "error",
// "warning" or "muted".
function say(node, text, kind) {
  node.className = kind || "muted";
  node.textContent = text;
}

// Shows a call's failure in `node` instead of throwing it away.
function showError(node, error) {
  say(node, errorText(error), "error");
}

function errorText(error) {
  return String(error && error.message ? error.message : error);
}

// A time in seconds since 1970 as this machine's locale writes date and time.
function localTime(unix) {
  return new Date(unix * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "medium" });
}

document.addEventListener("DOMContentLoaded", pageHeader);
