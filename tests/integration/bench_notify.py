#!/usr/bin/python3
"""Timed harness: from a tone set found to its page at the notification channels.

Runs the real program against a virtual audio device of its own (no shared lock needed) with a
webhook and an Apprise json:// URL pointing at an HTTP receiver in this process and an MQTT
broker (mosquitto) started here, plays --pages pages one after another and prints, per page and
as the median: the time from the read of the block that completed the tone set (the program's
own time on its frequency line just before "Tone Set Found") to
  - the webhook's detection POST received,
  - the page's MQTT message received by a subscriber,
  - Apprise's JSON POST received.
All clocks are this machine's wall clock. Targets: webhook and MQTT <= 100 ms, Apprise <= 2 s
(median).

Usage: HALVANE_BIN=/path/to/halvane /usr/bin/python3 bench_notify.py [--pages N]
"""

import argparse
import http.server
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvane_harness as h  # noqa: E402
from mqtt_watch import MqttWatch as Subscriber  # noqa: E402

FREQ_LINE = re.compile(r"^(-?[0-9.e+-]+) ([0-9]+) ([0-9.]+)$")
FOUND = "Engine 5 Tone Set Found"


class Receiver:
    """Stamps every POST by path as it arrives."""

    def __init__(self):
        self.lock = threading.Lock()
        self.arrivals = {}  # path -> [(time, body)]
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                now = time.time()
                with owner.lock:
                    owner.arrivals.setdefault(self.path.split("?")[0], []).append(
                        (now, self.headers.get("Content-Type", ""), body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def times(self, path, keep=lambda kind, body: True):
        with self.lock:
            return [t for t, kind, body in self.arrivals.get(path, []) if keep(kind, body)]


class MqttWatch:
    """mosquitto and a subscriber on the page topic, stamping each message."""

    def __init__(self, directory):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(directory, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nuser root\n" % self.port)
        self.broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        self.sub = Subscriber(self.port, "halvane/+/page")

    @property
    def stamps(self):
        with self.sub.lock:
            return [t for t, _, _ in self.sub.messages]

    def stop(self):
        self.sub.close()
        self.broker.terminate()
        self.broker.wait()


def completing_blocks(app):
    """The read time of the block that completed each tone set found, in order."""
    out, last = [], None
    with app.lock:
        stamped = list(app.stamped)
    for _, line in stamped:
        m = FREQ_LINE.match(line)
        if m:
            last = float(m.group(3))
        elif FOUND in line and last is not None:
            out.append(last)
    return out


def median_ms(values):
    return "%.0f ms" % (statistics.median(values) * 1000) if values else "missing"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=10)
    parser.add_argument("--port", type=int, default=28300)
    args = parser.parse_args()
    binary = os.environ.get("HALVANE_BIN")
    if not binary:
        parser.error("set HALVANE_BIN to the program to measure")
    media = tempfile.mkdtemp(prefix="halvane-bench-notify-")
    receiver = Receiver()
    mqtt = MqttWatch(media)
    audio = h.PrivateAudio("bench-notify").start()
    app = None
    try:
        page = os.path.join(media, "page.wav")
        h.page_wav(page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), (440.0, 1.5), (None, 1.0)])
        base = "http://127.0.0.1:%d" % receiver.port
        cfg = {"gui_remote_access_port": str(h.free_port(args.port)),
               "webhook_url": base + "/hook", "webhook_secret": "bench",
               "notify_urls": "json://127.0.0.1:%d/apprise" % receiver.port,
               "mqtt_url": "mqtt://127.0.0.1:%d" % mqtt.port}
        tones = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "0.8", "btonelength": "0.8", "record_seconds": "1",
                           "release_time": "0", "ignore_after": "-1"}}
        app = h.StampedHalvane(binary, config=cfg, tones=tones, env=audio.env()).start()
        if not app.wait_for("Successfully retrieved local tone info", 30):
            raise RuntimeError("program did not start:\n" + app.dump())
        time.sleep(1.0)
        for n in range(1, args.pages + 1):
            h.feed(page)
            if not app.wait_for(FOUND, 20, count=n):
                raise RuntimeError("page %d not detected:\n%s" % (n, app.dump()))
            # The page's delivery begins (and the set is ready again) after its short recording.
            time.sleep(4.0)
        time.sleep(3.0)
        blocks = completing_blocks(app)
        webhook = receiver.times("/hook", lambda kind, body: kind.startswith("application/json")
                                 and json.loads(body).get("event") == "page")
        apprise = receiver.times("/apprise", lambda kind, body: not json.loads(body).get("attachments"))
        rows = {"webhook (detection POST)": webhook, "MQTT page message": mqtt.stamps,
                "Apprise JSON": apprise}
        print("pages: %d played, %d found; load average %s" %
              (args.pages, len(blocks), open("/proc/loadavg").read().split()[0]))
        for name, stamps in rows.items():
            lat = [s - b for s, b in zip(sorted(stamps), blocks)]
            print("completing block read -> %-26s median %s, min %s, max %s over %d pages" %
                  (name, median_ms(lat), median_ms([min(lat)]) if lat else "-",
                   median_ms([max(lat)]) if lat else "-", len(lat)))
    finally:
        if app:
            app.cleanup()
        audio.stop()
        mqtt.stop()
        h.shutil.rmtree(media, ignore_errors=True)


if __name__ == "__main__":
    main()
