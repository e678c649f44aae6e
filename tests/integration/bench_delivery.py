#!/usr/bin/python3
"""Timed harness: delivery latency of one page with a 15-second recording.

Runs the real program against a virtual audio device of its own and the SMTP test server,
plays one page (A/B tones, speech, silence) and prints, per run:
  - the time from the "Done recording" console line (end of release detection) to the MP3
    e-mail accepted by the server (the arrival time of its message file), with the steps
    between (WAV written, MP3 and AMR made, AMR e-mail accepted);
  - the program's peak resident memory: VmHWM (which includes the start-up peak) before the
    page, at the end of the recording and after delivery, and the highest VmRSS sampled every
    50 ms from the page to the end of recording and of delivery.
Target: under 2 s from the end of release detection to the MP3 e-mail accepted.

Usage: HALVANE_BIN=/path/to/halvane /usr/bin/python3 bench_delivery.py [--runs N]
Build the binary as a Release build without sanitizers for figures that mean something.
"""

import argparse
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvane_harness as h  # noqa: E402

RECORD_SECONDS = 15


def vm_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def one_run(binary, audio, page):
    smtp = h.SmtpServer()
    cfg = smtp.config()
    tones = {"Tone1": {"description": "Engine 5", "atone": "853.2", "btone": "1083.1",
                       "atonelength": "0.8", "btonelength": "0.8",
                       "record_seconds": str(RECORD_SECONDS), "release_time": "1",
                       "mp3_emails": "mp3@test.invalid", "amr_emails": "amr@test.invalid",
                       "text_emails": "text@test.invalid"}}
    app = h.StampedHalvane(binary, config=cfg, tones=tones, env=audio.env()).start()
    try:
        if not app.wait_for("Successfully retrieved local tone info", 30):
            raise RuntimeError("program did not start:\n" + app.dump())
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
            h.feed(page)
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
        done = app.line_time("Done recording")
        steps = [("WAV written", app.line_time("done writing WAV")),
                 ("MP3 made", app.line_time("done converting to MP3")),
                 ("AMR made", app.line_time("done converting to AMR")),
                 ("MP3 e-mail accepted", arrivals.get("audio/mpeg")),
                 ("AMR e-mail accepted", arrivals.get("audio/amr"))]
        return {"done": done, "steps": steps, "idle_rss": idle_rss, "idle_hwm": idle_hwm,
                "hwm_recorded": hwm_recorded, "hwm_delivered": hwm_delivered,
                "mp3_seconds": mp3_seconds, "rss_recording": rss_recording,
                "rss_delivery": rss_delivery}
    finally:
        app.cleanup()
        smtp.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    binary = os.environ.get("HALVANE_BIN")
    if not binary:
        parser.error("set HALVANE_BIN to the program to measure")

    media = tempfile.mkdtemp(prefix="halvane-bench-")
    audio = h.PrivateAudio("bench").start()
    try:
        speech = os.path.join(media, "speech.wav")
        h.speech_wav(speech, "Engine 5 respond to a structure fire at 100 Main Street, "
                             "cross street Oak Avenue, smoke showing from the second floor")
        page = os.path.join(media, "page.wav")
        h.page_wav(page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), speech, (None, 1.0)])
        print("page: A/B tones, %.1f s of speech; record_seconds %d, release_time 1"
              % (h.probe_audio(speech)["duration"], RECORD_SECONDS))
        latencies = []
        for run in range(1, args.runs + 1):
            r = one_run(binary, audio, page)
            print("run %d: MP3 of %s s" % (run, "?" if r["mp3_seconds"] is None
                                            else "%.2f" % r["mp3_seconds"]))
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
        if latencies:
            print("Done recording -> MP3 e-mail accepted: min %.3f s, max %.3f s over %d runs "
                  "(target < 2 s)" % (min(latencies), max(latencies), len(latencies)))
    finally:
        audio.stop()
        h.shutil.rmtree(media, ignore_errors=True)


if __name__ == "__main__":
    main()
