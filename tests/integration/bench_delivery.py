#!/usr/bin/python3
"""Timed harness: latencies of one page with a 15-second recording.

Runs the real program against a virtual audio device of its own and the SMTP test server,
plays one page (A/B tones, speech, silence) and prints, per run:
  - the time from the block that completes the tone set to the "Tone Set Found" console line,
    to the status line (pushed to a page connected to the call channel at /ws), and to the
    "before record" text e-mail accepted by the server. The block's moment is the program's
    own: the detector prints every block above the squelch threshold as "freq level time",
    with the time read right after the block's last sample arrived, and the completing block
    is the frequency line just before the "Tone Set Found" line. Console lines and status lines
    are stamped with time.time() as they reach this process; an e-mail by the time the server
    wrote it (the message file's mtime). All clocks are the same machine's wall clock.
  - the capture path before that: from the moment the first tone sample should have reached
    the device (0.5 s of silence lead the page) to the read of the first block above the
    threshold, counted twice: from the feeder's start (an upper bound that holds the feeder's
    and the player's start-up) and from the player's stream appearing on the device (pactl
    subscribe). Both hold the virtual device's buffering and the wait for the rest of the
    2048-sample block that the first tone sample falls in (0 to 0.186 s);
  - the time from the "Done recording" console line (end of release detection) to the MP3
    e-mail accepted by the server (the arrival time of its message file), with the steps
    between (WAV written, MP3 and AMR made, AMR e-mail accepted);
  - the program's peak resident memory: VmHWM (which includes the start-up peak) before the
    page, at the end of the recording and after delivery, and the highest VmRSS sampled every
    50 ms from the page to the end of recording and of delivery.
Targets: under 1 s from the completing block to the "before record" e-mail accepted; under
1 s from the end of recording to the MP3 e-mail accepted.

Usage: HALVANE_BIN=/path/to/halvane /usr/bin/python3 bench_delivery.py [--runs N] [--port P]
       [--busy N]
--port is the first GUI port tried (the first free one of P..P+99 is used; default 28100).
--busy N keeps N busy shell loops (normal priority) running for the whole measurement, to
measure on a loaded machine (2 on a 2-core machine: both cores busy).
Build the binary as a Release build without sanitizers for figures that mean something.
"""

import argparse
import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvane_harness as h  # noqa: E402

RECORD_SECONDS = 15
LEAD_SILENCE = 0.5  # seconds of silence before the page's A tone
FREQ_LINE = re.compile(r"^(-?[0-9.e+-]+) ([0-9]+) ([0-9.]+)$")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class StatusListener:
    """A page on the call channel (a minimal WebSocket client): stamps every status line the
    program pushes with time.time() as it arrives."""

    def __init__(self, port, timeout=20.0):
        self.lines = []
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        key = base64.b64encode(os.urandom(16)).decode()
        host = "127.0.0.1:%d" % port
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (host, host, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("call channel closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("call channel refused: %r" % head.split(b"\r\n")[0])
        self.sock.settimeout(None)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                opcode, payload = h.read_websocket_frame(self.sock)
                now = time.time()
                if opcode == 8:
                    return
                if opcode != 1:
                    continue
                message = json.loads(payload.decode("utf-8"))
                if message.get("call") == "write_status_line":
                    self.lines.append((now, message["args"][0]))
        except (OSError, EOFError, ValueError):
            return

    def line_time(self, text):
        for when, line in list(self.lines):
            if text in line:
                return when
        return None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=5)


class StreamWatch:
    """Stamps (time.time()) the first new playback stream on the device: the feeder's player
    connecting, which is when its audio starts to play (it fills its buffer at once)."""

    def __init__(self, server):
        self.created = None
        self.proc = subprocess.Popen(["pactl", "--server=" + server, "subscribe"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        time.sleep(0.3)  # subscribed before the feeder starts

    def _read(self):
        for line in self.proc.stdout:
            if self.created is None and "'new' on sink-input" in line:
                self.created = time.time()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.thread.join(timeout=5)


def block_times(app, found_text):
    """(read time of the first block above the threshold, read time of the block that
    completed the tone set) from the program's frequency lines."""
    first = completing = None
    with app.lock:
        stamped = list(app.stamped)
    for _, line in stamped:
        m = FREQ_LINE.match(line)
        if m:
            if first is None:
                first = float(m.group(3))
            last = float(m.group(3))
        elif found_text in line and first is not None:
            completing = last
            break
    return first, completing


def vm_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def one_run(binary, audio, page, first_port):
    smtp = h.SmtpServer()
    cfg = smtp.config()
    port = h.free_port(first_port)
    cfg["gui_remote_access_port"] = str(port)
    tones = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                       "atonelength": "0.8", "btonelength": "0.8",
                       "record_seconds": str(RECORD_SECONDS), "release_time": "1",
                       "mp3_emails": "mp3@test.invalid", "amr_emails": "amr@test.invalid",
                       "text_emails": "text@test.invalid"}}
    app = h.StampedHalvane(binary, config=cfg, tones=tones, env=audio.env()).start()
    status = None
    try:
        if not app.wait_for("Successfully retrieved local tone info", 30):
            raise RuntimeError("program did not start:\n" + app.dump())
        status = StatusListener(port)
        time.sleep(1.0)
        pid = app.proc.pid
        idle_rss = vm_kib(pid, "VmRSS")
        idle_hwm = vm_kib(pid, "VmHWM")
        # VmHWM also holds the start-up peak (device enumeration), so VmRSS is sampled too.
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(0.05):
                rss = vm_kib(pid, "VmRSS")
                if rss is not None:
                    samples.append(rss)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            # The program captures already: the feeder starts at once (no wait for a reader).
            watch = StreamWatch(audio.env()["PULSE_SERVER"])
            fed = time.time()
            try:
                subprocess.run([os.path.join(h.AUDIO, "feed"), page], check=True)
            finally:
                watch.stop()
            if not app.wait_for("Done recording", RECORD_SECONDS + 60):
                raise RuntimeError("no recording:\n" + app.dump())
            hwm_recorded = vm_kib(pid, "VmHWM")
            rss_recording = max(samples) if samples else None
            if not app.wait_for("RETURNING AND REMOVING STUFF HERE", 60):
                raise RuntimeError("no delivery:\n" + app.dump())
        finally:
            stop.set()
            sampler.join()
        rss_delivery = max(samples) if samples else None
        smtp.wait_for(3, 30)
        hwm_delivered = vm_kib(pid, "VmHWM")

        def kind(mail):
            types = [p["content_type"] for p in mail.parts[1:]]
            return types[0] if types else "text/plain"

        arrivals = {kind(m): m.arrival for m in smtp.messages()}
        mp3_seconds = None
        for m in smtp.messages():
            if kind(m) == "audio/mpeg":
                mp3_seconds = h.probe_audio(m.save_attachment(smtp.outdir))["duration"]
        first_block, completing = block_times(app, "Engine 5 Tone Set Found")
        tones_found = [("Tone Set Found line", app.line_time("Engine 5 Tone Set Found")),
                       ("status line", status.line_time("Engine 5 page received at")),
                       ("before-record e-mail accepted", arrivals.get("text/plain"))]
        done = app.line_time("Done recording")
        steps = [("WAV written", app.line_time("done writing WAV")),
                 ("MP3 made", app.line_time("done converting to MP3")),
                 ("AMR made", app.line_time("done converting to AMR")),
                 ("MP3 e-mail accepted", arrivals.get("audio/mpeg")),
                 ("AMR e-mail accepted", arrivals.get("audio/amr"))]
        return {"fed": fed, "stream": watch.created, "first_block": first_block, "completing": completing,
                "tones_found": tones_found, "done": done, "steps": steps, "idle_rss": idle_rss, "idle_hwm": idle_hwm,
                "hwm_recorded": hwm_recorded, "hwm_delivered": hwm_delivered,
                "mp3_seconds": mp3_seconds, "rss_recording": rss_recording,
                "rss_delivery": rss_delivery}
    finally:
        if status is not None:
            status.close()
        app.cleanup()
        smtp.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--port", type=int, default=28100)
    parser.add_argument("--busy", type=int, default=0)
    args = parser.parse_args()
    binary = os.environ.get("HALVANE_BIN")
    if not binary:
        parser.error("set HALVANE_BIN to the program to measure")

    media = tempfile.mkdtemp(prefix="halvane-bench-")
    audio = h.PrivateAudio("bench").start()
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    try:
        speech = os.path.join(media, "speech.wav")
        h.speech_wav(speech, "Engine 5 respond to a structure fire at 100 Main Street, "
                             "cross street Oak Avenue, smoke showing from the second floor")
        page = os.path.join(media, "page.wav")
        h.page_wav(page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), speech, (None, 1.0)])
        print("page: A/B tones, %.1f s of speech; record_seconds %d, release_time 1"
              % (h.probe_audio(speech)["duration"], RECORD_SECONDS))
        latencies = []
        found_latencies = {}
        capture = []
        device = []
        for run in range(1, args.runs + 1):
            load = loadavg()
            r = one_run(binary, audio, page, args.port)
            print("run %d: MP3 of %s s; load average %s at the start, %s at the end"
                  % (run, "?" if r["mp3_seconds"] is None else "%.2f" % r["mp3_seconds"], load,
                     loadavg()))
            if r["first_block"] is not None:
                capture.append(r["first_block"] - (r["fed"] + LEAD_SILENCE))
                print("  first tone sample due -> its block read %+.3f s (from the feeder's "
                      "start)" % capture[-1])
                if r["stream"] is not None:
                    device.append(r["first_block"] - (r["stream"] + LEAD_SILENCE))
                    print("  first tone sample due -> its block read %+.3f s (from the player's "
                          "stream on the device)" % device[-1])
            for name, when in r["tones_found"]:
                text = "missing" if when is None or r["completing"] is None else \
                    "%+.3f s" % (when - r["completing"])
                print("  completing block read -> %-30s %s" % (name, text))
                if when is not None and r["completing"] is not None:
                    found_latencies.setdefault(name, []).append(when - r["completing"])
            for name, when in r["steps"]:
                text = "missing" if when is None else "%+.3f s" % (when - r["done"])
                print("  Done recording -> %-20s %s" % (name, text))
            print("  memory: VmRSS idle %s KiB, VmHWM idle %s KiB, after recording %s KiB, "
                  "after delivery %s KiB" % (r["idle_rss"], r["idle_hwm"], r["hwm_recorded"],
                                             r["hwm_delivered"]))
            print("  memory: peak VmRSS sampled every 50 ms: %s KiB to the end of recording, "
                  "%s KiB to the end of delivery" % (r["rss_recording"], r["rss_delivery"]))
            mp3 = dict(r["steps"])["MP3 e-mail accepted"]
            if mp3 is not None:
                latencies.append(mp3 - r["done"])
        for name, values in found_latencies.items():
            print("completing block read -> %s: min %.3f s, max %.3f s over %d runs"
                  % (name, min(values), max(values), len(values)))
        for values, start in ((capture, "feeder's start"), (device, "player's stream")):
            if values:
                print("first tone sample due (%s) -> its block read: min %.3f s, max %.3f s "
                      "over %d runs" % (start, min(values), max(values), len(values)))
        if latencies:
            ordered = sorted(latencies)
            middle = len(ordered) // 2
            median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] +
                                                                ordered[middle]) / 2
            print("Done recording -> MP3 e-mail accepted: median %.3f s, min %.3f s, max %.3f s "
                  "over %d runs with %d busy loops (target <= 0.25 s median)"
                  % (median, min(latencies), max(latencies), len(latencies), args.busy))
    finally:
        for p in busy:
            p.kill()
            p.wait()
        audio.stop()
        h.shutil.rmtree(media, ignore_errors=True)


if __name__ == "__main__":
    main()
