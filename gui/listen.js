// Live listening on the Live page: the station's channel played in this browser. The station
// sends at /listen one JSON message with the sample rate, then blocks of 16-bit little-endian
// mono samples; each block is played by an AudioBufferSourceNode scheduled right after the one
// before. A short lead (LEAD seconds) absorbs the network's jitter; when the scheduled audio
// runs further ahead than MAX_AHEAD (the tab was in the background, the network stalled) the
// blocks are dropped until it has caught up, so what is heard stays close to the air.
// halvaneListen.level is the RMS of the last block (0 to 1), for the level shown and for tests.
"use strict";

var halvaneListen = (function () {
  var LEAD = 0.25, MAX_AHEAD = 0.8;
  var state = { level: 0, blocks: 0, listening: false };
  var socket = null, context = null, rate = 0, next = 0;

  function play(samples) {
    var buffer = context.createBuffer(1, samples.length, rate);
    buffer.copyToChannel(samples, 0);
    var now = context.currentTime;
    if (next < now) next = now + LEAD;
    if (next - now > MAX_AHEAD) return;
    var source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.start(next);
    next += buffer.duration;
  }

  function received(event) {
    if (typeof event.data === "string") {
      rate = Number(JSON.parse(event.data).rate) || 11025;
      return;
    }
    if (!rate) return;
    var pcm = new Int16Array(event.data);
    var samples = new Float32Array(pcm.length), sum = 0;
    for (var i = 0; i < pcm.length; i++) {
      samples[i] = pcm[i] / 32768;
      sum += samples[i] * samples[i];
    }
    state.level = pcm.length ? Math.sqrt(sum / pcm.length) : 0;
    state.blocks++;
    if (state.onlevel) state.onlevel(state.level);
    play(samples);
  }

  // Starts listening (call it from a click: browsers let audio start only after a gesture).
  // `ended(reason)` is called when the station ends the stream or it cannot be opened.
  state.start = function (ended) {
    if (state.listening) return;
    var Context = window.AudioContext || window.webkitAudioContext;
    context = new Context();
    context.resume();
    rate = 0;
    next = 0;
    var scheme = location.protocol === "https:" ? "wss://" : "ws://";
    socket = new WebSocket(scheme + location.host + "/listen");
    socket.binaryType = "arraybuffer";
    socket.onmessage = received;
    socket.onclose = function () {
      var was = state.listening;
      state.stop();
      if (was && ended) ended("The station ended the live audio.");
    };
    state.listening = true;
  };

  state.stop = function () {
    state.listening = false;
    state.level = 0;
    if (socket) {
      socket.onclose = null;
      socket.close();
      socket = null;
    }
    if (context) {
      context.close();
      context = null;
    }
    if (state.onlevel) state.onlevel(0);
  };

  return state;
})();
