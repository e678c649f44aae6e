// Shared by the pages: the header with links and the connection state, a status view, and small
// helpers. Needs /halvane.js first.
"use strict";

var PAGES = [
  ["index.html", "Live"], ["editConfig.html", "Settings"], ["editTones.html", "Tone sets"],
  ["listAudio.html", "Recordings"], ["showLog.html", "Log"], ["adminMessage.html", "E-mail"],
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
  var nav = el("nav");
  PAGES.forEach(function (p) {
    nav.appendChild(el("a", { href: p[0], "class": p[0] === here ? "current" : "" }, p[1]));
  });
  var state = el("span", { id: "connection" }, "connecting");
  var header = el("header", {}, el("img", { src: "vantrylogo.png", alt: "" }),
                  el("h1", {}, "Halvane"), nav, state);
  document.body.insertBefore(header, document.body.firstChild);
  halvane.onConnection(function (up) {
    state.textContent = up ? "connected" : "not connected - retrying";
    state.className = up ? "" : "down";
  });
}

// Appends every status line pushed by the station to `node`.
function statusView(node) {
  halvane.onStatusLine(function (line) {
    node.textContent += line;
    node.scrollTop = node.scrollHeight;
  });
}

// Shows a call's failure in `node` instead of throwing it away.
function showError(node, error) {
  node.textContent = String(error && error.message ? error.message : error);
  node.className = "error";
}

document.addEventListener("DOMContentLoaded", pageHeader);
