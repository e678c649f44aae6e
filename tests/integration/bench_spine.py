"""Timed harness: pages heard while housekeeping deletes on slow storage and a page fetches a
large log.

Starts the real program against a virtual audio device of its own, with FILES expired
recordings in ./audio and a log of LOG_MB megabytes. strace is attached to the program and
delays every unlink by DELAY_US microseconds (an SD card under load). Once housekeeping has
begun deleting, a page on the call channel fetches the log again and again, and PAGES pages are
played into the device one after the other. For each page it prints the time from the end of
its tones to the "Tone Set Found" line, and at the end the input overflows and the blocks the
ring's consumers lost (from /metrics). Target: every page within 2 s, 0 overflows.

Usage: HALVANE_BIN=/path/to/halvane /usr/bin/python3 bench_spine.py [--files N] [--pages P]
       [--delay-us D] [--log-mb M]
"""

import argparse
import glob
import os
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvane_harness as h  # noqa: E402
from test_webserver import Page  # noqa: E402

TONES = {
    "Tone1": {"description": "Station 1", "atone": "853.2", "btone": "1083.1",
              "atonelength": "1", "btonelength": "1", "record_seconds": "1",
              "release_time": "0", "ignore_after": "-1"},
}
FOUND = "Station 1 Tone Set Found"
TAIL = 1.0  # silence after the tones in the page file


def metrics(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        return h.parse_metrics(r.read().decode())


def remaining(app):
    return len(os.listdir(os.path.join(app.dir, "audio")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=600)
    parser.add_argument("--pages", type=int, default=3)
    parser.add_argument("--delay-us", type=int, default=40000)
    parser.add_argument("--log-mb", type=int, default=15)
    args = parser.parse_args()

    audio = h.PrivateAudio("bench-spine").start()
    port = h.free_port(28300)
    app = h.StampedHalvane(os.environ["HALVANE_BIN"],
                           config={"gui_remote_access_port": str(port), "update_interval": "0.5"},
                           tones=TONES, env=audio.env())
    # Expired recordings (31 days old) for housekeeping to delete.
    os.makedirs(os.path.join(app.dir, "audio"))
    old = time.time() - 31 * 86400
    for i in range(args.files):
        path = os.path.join(app.dir, "audio", "Old_%04d.wav" % i)
        with open(path, "wb") as f:
            f.write(b"RIFF")
        os.utime(path, (old, old))
    page_file = os.path.join(app.dir, "page.wav")
    h.tone_wav(page_file, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), (None, TAIL)])

    strace = None
    stop_log = threading.Event()
    fetches = []
    try:
        app.start()
        if not app.wait_for("Successfully retrieved local tone info", 30):
            sys.exit("the program did not start:\n" + app.dump())
        logs = [p for p in glob.glob(os.path.join(app.dir, "logfiles", "*"))
                if os.path.basename(p) not in ("heartbeat.log", "known_hosts")]
        with open(max(logs, key=os.path.getmtime), "a") as f:
            line = "x" * 99 + "\n"
            f.write(line * (args.log_mb * 1024 * 1024 // len(line)))

        strace = subprocess.Popen(
            ["strace", "-f", "-qq", "-p", str(app.proc.pid), "-e", "trace=unlink,unlinkat",
             "-e", "inject=unlink,unlinkat:delay_enter=%d" % args.delay_us, "-o", "/dev/null"])
        # Housekeeping runs 30 s after the main loop started.
        deadline = time.time() + 90
        while remaining(app) == args.files and time.time() < deadline:
            time.sleep(0.2)
        if remaining(app) == args.files:
            sys.exit("housekeeping did not start:\n" + app.dump())
        print("housekeeping is deleting (%d of %d files left)" % (remaining(app), args.files))

        def fetch_log():
            while not stop_log.is_set():
                page = Page(port, "showLog.html")
                page.sock.settimeout(60)
                start = time.time()
                try:
                    answer = page.call(1, "send_log_data")
                    fetches.append((time.time() - start, len(str(answer))))
                except (OSError, EOFError):
                    fetches.append((time.time() - start, 0))
                page.close()

        fetcher = threading.Thread(target=fetch_log, daemon=True)
        fetcher.start()

        delays = []
        for n in range(args.pages):
            before = app.count(FOUND)
            h.feed(page_file)
            tones_end = time.time() - TAIL
            if not app.wait_for(FOUND, 60, count=before + 1):
                sys.exit("page %d was not detected:\n%s" % (n + 1, app.dump()))
            with app.lock:
                found = [when for when, line in app.stamped if FOUND in line][before]
            delays.append(found - tones_end)
            print("page %d: detected %.2f s after its tones ended (%d files left to delete)"
                  % (n + 1, found - tones_end, remaining(app)))
            time.sleep(4)  # the recording and its release
        stop_log.set()
        fetcher.join(timeout=30)
        m = metrics(port)
        overflows = int(m[("halvane_audio_input_overflows_total", "")])
        lost = int(m.get(("halvane_audio_ring_blocks_lost_total", ""), 0))
        if fetches:
            print("log fetches during the pages: %d, slowest %.2f s, answer %.1f MB"
                  % (len(fetches), max(t for t, _ in fetches),
                     max(n for _, n in fetches) / 1e6))
        print("slowest detection %.2f s; input overflows %d; ring blocks lost %d"
              % (max(delays), overflows, lost))
    finally:
        stop_log.set()
        if strace:
            strace.terminate()
            strace.wait(timeout=10)
        app.stop()
        for line in app.sanitizer_reports():
            print("sanitizer: " + line)
        app.cleanup()
        audio.stop()


if __name__ == "__main__":
    main()
