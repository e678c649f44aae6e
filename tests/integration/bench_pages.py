#!/usr/bin/python3
"""Timed harness: /health and /metrics while many pages are open.

Starts the real program against a virtual audio device of its own, opens N pages on the call
channel (plain WebSocket clients that stay connected and idle), then times R requests each to
/health and /metrics and prints the median and the slowest. Target: under 100 ms with 60 pages.

Usage: HALVANE_BIN=/path/to/halvane /usr/bin/python3 bench_pages.py [--pages N] [--requests R]
Build the binary as a Release build without sanitizers for figures that mean something.
"""

import argparse
import os
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvane_harness as h  # noqa: E402
from test_webserver import TONES, Page  # noqa: E402


def timed_get(port, path):
    start = time.perf_counter()
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        r.read()
        assert r.status == 200, r.status
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", type=int, default=60)
    parser.add_argument("--requests", type=int, default=50)
    args = parser.parse_args()
    audio = h.PrivateAudio("bench-pages").start()
    port = h.free_port(28200)
    app = h.StampedHalvane(os.environ["HALVANE_BIN"], config={"gui_remote_access_port": str(port)},
                           tones=TONES, env=audio.env()).start()
    pages = []
    try:
        if not app.wait_for("Successfully retrieved local tone info", 30):
            sys.exit("the program did not start:\n" + app.dump())
        time.sleep(1)
        for i in range(args.pages):
            page = Page(port, "bench%d.html" % i)
            if not page.open:
                sys.exit("page %d refused: %s" % (i, page.head))
            pages.append(page)
        for path in ("/health", "/metrics"):
            times = [timed_get(port, path) for _ in range(args.requests)]
            print("%s with %d pages open: median %.1f ms, slowest %.1f ms (%d requests)" %
                  (path, args.pages, statistics.median(times) * 1000, max(times) * 1000,
                   args.requests))
    finally:
        for page in pages:
            page.close()
        app.cleanup()
        audio.stop()


if __name__ == "__main__":
    main()
