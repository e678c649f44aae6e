#!/usr/bin/python3
"""Load and soak run: the real program on a virtual audio device of its own for a long stretch of
paging-channel audio, delivering to the SMTP test server.

Usage: HALVANE_BIN=/path/to/halvane /usr/bin/python3 bench/soak.py [--duration MIN] [--load]
(scripts/soak builds a Release binary and runs this.)

The audio is made of 3-minute cycles of six pages each (60 pages in the default 30 minutes):
  0 s   a two-tone A/B page, its voice message, quiet hiss, loud noise;
  30 s  a long-tone page and its message;
  60 s  a stacked pair: on even cycles two A/B pages back to back, on odd cycles an A/B page and
        a long tone 10 s later inside its recording (the longer record length restarts it);
        both join one alert group, one recording, e-mails for each page;
  100 s a page with a 25 s recording and, 22.5 s later (outside the 20 s stacking window, while
        the first still records), another A/B page: two recordings at the same time;
  150 s speech and noise only.
The tone sets rotate so that no set comes back before its last page was delivered. The audio is
written as one 11025 Hz mono WAV (the device's rate) with sox and espeak-ng and fed in real time.

Checks (exit status 0 only when all pass):
  - every page detected exactly once, within a few seconds of the end of its tones, and no
    other detection; the per-set counter on /metrics agrees;
  - every expected e-mail received (MP3 and AMR for each page, a text e-mail before recording
    for one set), each subject naming its tone set and a time within 3 s of its detection;
  - no input overflow (/metrics and the console);
  - resident memory flat: VmRSS at the end (idle) under 1 MB above the warm-up figure (the first
    idle moment after the first cycle; in a one-cycle run, after its two recordings at once);
  - no more threads (/proc/<pid>/task) or file descriptors (/proc/<pid>/fd) at the end than at
    warm-up.
--load keeps both cores busy with two busy loops at normal priority during the run.
"""

import argparse
import csv
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import halvane_harness as h  # noqa: E402

RATE = 11025
CYCLE = 180
PAGES_PER_CYCLE = 6
RSS_GROWTH_LIMIT_KIB = 1024
DETECT_EARLY, DETECT_LATE = 1.0, 4.0  # seconds around the end of a page's tones
SUBJECT_SLACK = 3.0

# key, description, tones to play [(frequency, seconds)], tone set keys
AB_SETS = [
    ("Tone1", "Engine 1", [(349.0, 1.2), (433.7, 1.2)],
     {"atone": "349.0", "btone": "433.7", "atonelength": "1", "btonelength": "1"}),
    ("Tone2", "Medic 2", [(582.1, 1.2), (669.9, 3.2)],
     {"atone": "582.1", "btone": "669.9", "atonelength": "1", "btonelength": "3"}),
    ("Tone3", "Ladder 3", [(757.9, 1.0), (1153.4, 1.0)],
     {"atone": "757.9", "btone": "1153.4", "atonelength": "0.8", "btonelength": "0.8"}),
    ("Tone4", "Rescue 4", [(1304.0, 1.2), (1482.4, 1.2)],
     {"atone": "1304.0", "btone": "1482.4", "atonelength": "1", "btonelength": "1"}),
    ("Tone5", "Tanker 5", [(1702.7, 1.2), (2069.2, 3.2)],
     {"atone": "1702.7", "btone": "2069.2", "atonelength": "1", "btonelength": "3"}),
]
LONG_SETS = [
    ("Longtone1", "County Fire", [(1000.0, 2.5)], {"longtone": "1000", "longtonelength": "2"}),
    ("Longtone2", "All Call", [(2800.0, 3.5)],
     {"longtone": "2800", "longtonelength": "3", "record_seconds": "15"}),
]
LONG_RECORD_SET = ("Tone6", "Battalion 6", [(2468.2, 1.2), (953.7, 1.2)],
                   {"atone": "2468.2", "btone": "953.7", "atonelength": "1", "btonelength": "1",
                    "record_seconds": "25", "release_time": "0",
                    "text_emails": "tone6-text@test.invalid",
                    "text_email_send": "before record"})
ALL_SETS = AB_SETS + LONG_SETS + [LONG_RECORD_SET]

MESSAGES = {
    "Engine 1": "Engine 1 respond to a structure fire at 100 Main Street, smoke showing",
    "Medic 2": "Medic 2 respond to 12 Oak Avenue for a fall, patient conscious and breathing",
    "Ladder 3": "Ladder 3 respond to an automatic fire alarm at the high school",
    "Rescue 4": "Rescue 4 respond to a motor vehicle accident on route 9 at mile marker 20",
    "Tanker 5": "Tanker 5 respond for water supply to a barn fire on County Road 6",
    "County Fire": "County Fire, all units, second alarm assignment for the Main Street fire",
    "All Call": "All call, all stations, severe weather warning in effect until eight PM",
    "Battalion 6": "Battalion 6 respond to the command post at Main and Elm, "
                   "staging in the parking lot of the library, channel 3 for operations",
}
CHATTER = [
    "Dispatch, Engine 1 is on scene, nothing showing, investigating",
    "Medic 2 transporting one to County General, priority two",
    "Dispatch copies, Ladder 3 available in quarters",
    "Command to all units, the fire is under control, begin overhaul",
]


def set_config(entry):
    key, description, _, keys = entry
    cfg = {"description": description, "record_seconds": "10", "release_time": "1",
           "ignore_after": "-1", "mp3_emails": "%s-mp3@test.invalid" % key.lower(),
           "amr_emails": "%s-amr@test.invalid" % key.lower()}
    cfg.update(keys)
    return cfg


class Timeline:
    """Builds the audio from pieces with exact sample counts and notes each page's tone end."""

    def __init__(self, workdir):
        self.dir = workdir
        self.pieces = []
        self.samples = 0
        self.pages = []  # (tone end in seconds, tone set entry)
        self._cache = {}
        self._speech = {}

    def _piece(self, name, args):
        if name not in self._cache:
            path = os.path.join(self.dir, "piece%d.wav" % len(self._cache))
            h.sox("-n", "-r", str(RATE), "-c", "1", "-b", "16", path, *args)
            self._cache[name] = (path, int(subprocess.check_output(["soxi", "-s", path])))
        return self._cache[name]

    def _add(self, piece):
        self.pieces.append(piece[0])
        self.samples += piece[1]

    def now(self):
        return self.samples / RATE

    def tone(self, freq, secs):
        self._add(self._piece(("tone", freq, secs),
                              ["synth", str(secs), "sine", str(freq), "vol", "0.5"]))

    def hiss(self, secs):
        """Channel hiss below the squelch threshold: quiet for release detection."""
        if secs > 0:
            self._add(self._piece(("hiss", round(secs, 3)),
                                  ["synth", "%.3f" % secs, "whitenoise", "vol", "0.004"]))

    def noise(self, secs):
        """Loud noise, above the squelch threshold: every block goes through detection."""
        if secs > 0:
            self._add(self._piece(("noise", round(secs, 3)),
                                  ["synth", "%.3f" % secs, "pinknoise", "vol", "0.15"]))

    def speech(self, text):
        if text not in self._speech:
            path = os.path.join(self.dir, "speech%d.wav" % len(self._speech))
            h.speech_wav(path, text)
            self._speech[text] = (path, int(subprocess.check_output(["soxi", "-s", path])))
        self._add(self._speech[text])

    def page(self, entry):
        for freq, secs in entry[2]:
            self.tone(freq, secs)
        self.pages.append((self.now(), entry))

    def hiss_until(self, t):
        self.hiss(t - self.now())

    def noise_until(self, t):
        self.noise(t - self.now())

    def write(self, path):
        h.sox(*self.pieces, path)


def build_audio(workdir, cycles):
    tl = Timeline(workdir)
    ab = 0
    for k in range(cycles):
        c0 = k * CYCLE

        def next_ab():
            nonlocal ab
            entry = AB_SETS[ab % len(AB_SETS)]
            ab += 1
            return entry

        # 0 s: one A/B page.
        a = next_ab()
        tl.hiss(0.5)
        tl.page(a)
        tl.speech(MESSAGES[a[1]])
        tl.hiss_until(c0 + 17)
        tl.noise_until(c0 + 26)
        tl.hiss_until(c0 + 30)
        # 30 s: a long tone.
        b = LONG_SETS[(k + 1) % 2]
        tl.hiss_until(c0 + 30.5)
        tl.page(b)
        tl.speech(MESSAGES[b[1]])
        tl.hiss_until(c0 + 50)
        tl.speech(CHATTER[k % len(CHATTER)])
        tl.noise_until(c0 + 57)
        tl.hiss_until(c0 + 60)
        # 60 s: a stacked pair.
        c = next_ab()
        tl.hiss_until(c0 + 60.5)
        tl.page(c)
        if k % 2 == 0:
            tl.hiss(0.3)
            tl.page(next_ab())
            tl.speech(MESSAGES[c[1]])
        else:
            tl.speech(MESSAGES[c[1]])
            d = LONG_SETS[1]  # a longer record length than the owner's
            tl.hiss_until(tl.pages[-1][0] + 10 - d[2][0][1])  # its tones end 10 s later
            tl.page(d)
            tl.speech(MESSAGES[d[1]])
        tl.hiss_until(c0 + 92)
        tl.noise_until(c0 + 97)
        tl.hiss_until(c0 + 100)
        # 100 s: a long recording and, outside the stacking window, a page during it.
        tl.hiss_until(c0 + 100.5)
        tl.page(LONG_RECORD_SET)
        tl.speech(MESSAGES[LONG_RECORD_SET[1]])
        tl.noise(2.0)
        tl.speech(CHATTER[(k + 1) % len(CHATTER)])
        tl.noise_until(c0 + 122.5)
        tl.hiss_until(c0 + 123)
        e = next_ab()
        tl.page(e)
        tl.speech(MESSAGES[e[1]])
        tl.hiss_until(c0 + 142)
        tl.noise_until(c0 + 147)
        tl.hiss_until(c0 + 150)
        # 150 s: speech and noise only.
        tl.speech(CHATTER[(k + 2) % len(CHATTER)])
        tl.noise(4.0)
        tl.speech(CHATTER[(k + 3) % len(CHATTER)])
        tl.noise_until(c0 + 170)
        tl.hiss_until(c0 + CYCLE)
        if abs(tl.now() - (c0 + CYCLE)) > 0.01:
            raise RuntimeError("cycle %d is %.3f s long" % (k, tl.now() - c0))
    # No set may come back before its previous page was recorded and delivered.
    last = {}
    for t, entry in tl.pages:
        if entry[1] in last and t - last[entry[1]] < 90:
            raise RuntimeError("%s repeats after %.1f s" % (entry[1], t - last[entry[1]]))
        last[entry[1]] = t
    path = os.path.join(workdir, "soak.wav")
    tl.write(path)
    return path, tl.pages, tl.now()


# ---- /proc ----


def proc_sample(pid):
    """(VmRSS KiB, threads, fds, own CPU s, children's CPU s, RssAnon KiB, RssFile KiB) or None
    once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            status = dict(l.split(":", 1) for l in f if ":" in l)
        rss, anon, file = (int(status[k].split()[0]) for k in ("VmRSS", "RssAnon", "RssFile"))
        threads = len(os.listdir("/proc/%d/task" % pid))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        own = (int(fields[11]) + int(fields[12])) / ticks
        children = (int(fields[13]) + int(fields[14])) / ticks
        return rss, threads, fds, own, children, anon, file
    except (FileNotFoundError, ProcessLookupError, KeyError):
        return None


def activity(app):
    """(busy, time of the last alert line): busy while a page is between detection and the end
    of its group's delivery."""
    found = joins = starts = returns = 0
    last = 0.0
    with app.lock:
        for when, line in app.stamped:
            if line.endswith(" Tone Set Found"):
                found += 1
            elif line.startswith("found a new tone to add to an existing alert thread"):
                joins += 1
            elif line.startswith("starting new alert at"):
                starts += 1
            elif line.startswith("RETURNING AND REMOVING STUFF HERE"):
                returns += 1
            else:
                continue
            last = when
    return found != joins + starts or starts != returns, last


class Sampler:
    """Samples the program every `every` seconds; each row notes whether it was idle (no page in
    hand and nothing on the alert path for 5 s)."""

    def __init__(self, app, t0, every=2.0):
        self.app, self.t0, self.every = app, t0, every
        # (t, rss, threads, fds, own cpu, children cpu, idle, load average, anon, file)
        self.rows = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def sample(self):
        s = proc_sample(self.app.proc.pid)
        if s is None:
            return None
        busy, last = activity(self.app)
        now = time.time()
        with open("/proc/loadavg") as f:
            load = float(f.read().split()[0])
        row = (now - self.t0,) + s[:5] + (not busy and now - last >= 5.0, load) + s[5:]
        self.rows.append(row)
        return row

    def _run(self):
        while not self._stop.wait(self.every):
            self.sample()

    def stop(self):
        self._stop.set()
        self._thread.join()


# ---- checks ----


def check_detections(app, t0, pages):
    """Matches every "... Tone Set Found" line to an expected page. Returns (problems, matched
    detection times by page index, latencies)."""
    found = [(when - t0, line[:-len(" Tone Set Found")]) for when, line in app.stamped
             if line.endswith(" Tone Set Found")]
    used = set()
    problems, times, latencies = [], {}, []
    for i, (end, entry) in enumerate(pages):
        hits = [j for j, (t, d) in enumerate(found)
                if d == entry[1] and end - DETECT_EARLY <= t <= end + DETECT_LATE]
        if not hits:
            problems.append("page %d (%s, tones end at %.1f s) not detected" % (i + 1, entry[1], end))
            continue
        if len(hits) > 1:
            problems.append("page %d (%s at %.1f s) detected %d times" % (i + 1, entry[1], end,
                                                                         len(hits)))
        used.update(hits)
        times[i] = t0 + found[hits[0]][0]
        latencies.append(found[hits[0]][0] - end)
    for j, (t, d) in enumerate(found):
        if j not in used:
            problems.append("unexpected detection of %s at %.1f s" % (d, t))
    return problems, times, latencies


def subject_time(subject, description):
    prefix = description + " Page Received at "
    if not subject.startswith(prefix):
        return None
    try:
        return time.mktime(time.strptime(subject[len(prefix):], "%H:%M:%S on %m/%d/%y"))
    except ValueError:
        return None


def expected_mails(pages):
    """[(page index, address, content type or None for a text e-mail)]"""
    out = []
    for i, (_, entry) in enumerate(pages):
        cfg = set_config(entry)
        out.append((i, cfg["mp3_emails"], "audio/mpeg"))
        out.append((i, cfg["amr_emails"], "audio/amr"))
        if "text_emails" in cfg:
            out.append((i, cfg["text_emails"], None))
    return out


def check_mails(smtp, pages, detect_times):
    """Each expected e-mail matched to one received message: address, attachment type and a
    subject with the tone set and a time near the detection. Returns (problems, received)."""
    mails = smtp.messages()
    unused = list(range(len(mails)))
    problems = []
    for i, address, kind in expected_mails(pages):
        description = pages[i][1][1]
        when = detect_times.get(i)
        match = None
        for n in unused:
            m = mails[n]
            types = [p["content_type"] for p in m.attachments()]
            if address not in m.rcpt_tos or types != ([kind] if kind else []):
                continue
            t = subject_time(m.subject, description)
            if t is not None and (when is None or abs(t - when) <= SUBJECT_SLACK):
                match = n
                break
        if match is None:
            problems.append("no %s e-mail to %s for page %d (%s)" % (kind or "text", address,
                                                                     i + 1, description))
        else:
            unused.remove(match)
    for n in unused:
        problems.append("unexpected e-mail: %r" % mails[n])
    return problems, len(mails)


def metrics(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
        return h.parse_metrics(r.read().decode())


def busy_loops(count):
    return [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=30,
                        help="minutes of audio, in whole 3-minute cycles of 6 pages (30)")
    parser.add_argument("--load", action="store_true",
                        help="two busy loops at normal priority during the run")
    parser.add_argument("--port", type=int, default=27100, help="GUI server port (27100)")
    parser.add_argument("--smtp-port", type=int, default=27101, help="SMTP test server (27101)")
    parser.add_argument("--out", help="directory for the console log and samples "
                                      "(default: a new one under /tmp)")
    args = parser.parse_args()
    binary = os.environ.get("HALVANE_BIN")
    if not binary:
        parser.error("set HALVANE_BIN to the program to run")
    cycles = max(1, round(args.duration / 3))
    out = args.out or tempfile.mkdtemp(prefix="halvane-soak-")
    os.makedirs(out, exist_ok=True)
    # The first cycle has every kind of page, two recordings at once among them; a single cycle
    # takes its base figures after those.
    warmup = CYCLE if cycles >= 2 else 145

    media = tempfile.mkdtemp(prefix="halvane-soak-media-")
    t_build = time.time()
    wav, pages, length = build_audio(media, cycles)
    print("soak: %d pages in %.0f s of audio (%d cycles), made in %.0f s; warm-up %d s%s"
          % (len(pages), length, cycles, time.time() - t_build, warmup,
             "; load: 2 busy loops" if args.load else ""), flush=True)
    with open(os.path.join(out, "pages.txt"), "w") as f:
        for i, (end, entry) in enumerate(pages):
            f.write("%d %.3f %s\n" % (i + 1, end, entry[1]))

    audio = h.PrivateAudio("soak")
    if os.environ.get("AUDIO_HARNESS_DIR"):
        audio.dir = os.environ["AUDIO_HARNESS_DIR"]
    audio.start()
    smtp = h.SmtpServer(args.smtp_port)
    config = smtp.config()
    config.update({"gui_remote_access_port": str(args.port), "audio_threshold": "300"})
    tones = {entry[0]: set_config(entry) for entry in ALL_SETS}
    app = h.StampedHalvane(binary, config=config, tones=tones, env=audio.env())
    loops = []
    sampler = None
    failures = []
    try:
        app.start()
        if not app.wait_for("Successfully retrieved local tone info", 30):
            raise RuntimeError("the program did not start:\n" + app.dump())
        time.sleep(2.0)
        if args.load:
            loops = busy_loops(2)
        t0 = time.time()
        sampler = Sampler(app, t0).start()
        feeder = subprocess.Popen([os.path.join(h.AUDIO, "feed"), "--wait-capture", "15", wav])
        next_report = 60
        while feeder.poll() is None:
            time.sleep(1.0)
            if time.time() - t0 >= next_report and sampler.rows:
                row = sampler.rows[-1]
                print("soak: %4.0f s: %d pages found, %d e-mails, VmRSS %d KiB, %d threads, "
                      "%d fds" % (row[0], app.count(" Tone Set Found"), len(smtp.messages()),
                                  row[1], row[2], row[3]), flush=True)
                next_report += 60
        if feeder.returncode != 0:
            failures.append("feeding the audio failed (status %d)" % feeder.returncode)
        t_audio = time.time() - t0
        # Delivery of the last pages, then an idle moment for the end figures.
        smtp.wait_for(len(expected_mails(pages)), 120)
        deadline = time.time() + 60
        end = None
        while time.time() < deadline:
            row = sampler.sample()
            if row and row[6]:
                end = row
                break
            time.sleep(1.0)
        sampler.stop()
        if end is None:
            failures.append("the program did not become idle after the audio ended")
            end = sampler.rows[-1]
        if app.proc.poll() is not None:
            failures.append("the program ended (status %s)" % app.proc.returncode)
        for p in loops:
            p.kill()
            p.wait()
        loops = []

        det_problems, detect_times, latencies = check_detections(app, t0, pages)
        mail_problems, received = check_mails(smtp, pages, detect_times)
        failures += det_problems + mail_problems
        m = metrics(args.port)
        overflows = int(m.get(("halvane_audio_input_overflows_total", ""), -1))
        overflow_lines = app.count("audio input overflowed")
        if overflows != 0 or overflow_lines:
            failures.append("input overflows: %d on /metrics, %d console lines"
                            % (overflows, overflow_lines))
        for entry in ALL_SETS:
            want = sum(1 for _, e in pages if e is entry)
            got = int(m.get(("halvane_pages_detected_total", 'tone_set="%s"' % entry[1]), 0))
            if got != want:
                failures.append("/metrics counts %d pages of %s, expected %d" % (got, entry[1],
                                                                                  want))
        base = next((r for r in sampler.rows if r[0] >= warmup and r[6]), None)
        if base is None:
            failures.append("no idle moment after the warm-up to take the base figures")
            base = sampler.rows[0]
        after = [r for r in sampler.rows if r[0] >= base[0]]
        rss_max = max(r[1] for r in sampler.rows)
        rss_max_after = max(r[1] for r in after)
        idle_after = [r[1] for r in after if r[6]]
        growth = end[1] - base[1]
        if growth >= RSS_GROWTH_LIMIT_KIB:
            failures.append("VmRSS grew %d KiB from warm-up to the end" % growth)
        if end[2] > base[2]:
            failures.append("threads grew from %d to %d" % (base[2], end[2]))
        if end[3] > base[3]:
            failures.append("file descriptors grew from %d to %d" % (base[3], end[3]))

        with open(os.path.join(out, "samples.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["t", "vmrss_kib", "threads", "fds", "cpu_s", "children_cpu_s", "idle",
                        "loadavg1", "rss_anon_kib", "rss_file_kib"])
            w.writerows(sampler.rows)
        summary = [
            "soak summary (%s, %.1f min of audio%s)" % (time.strftime("%Y-%m-%d %H:%M UTC",
                                                                     time.gmtime()), length / 60,
                                                       ", 2 busy loops" if args.load else ""),
            "  pages: expected %d, detected %d (%d matched), detection %.2f..%.2f s after the "
            "tones" % (len(pages), app.count(" Tone Set Found"), len(detect_times),
                       min(latencies, default=0), max(latencies, default=0)),
            "  e-mails: expected %d, received %d, sent %d / failed %d on /metrics"
            % (len(expected_mails(pages)), received,
               m.get(("halvane_emails_sent_total", ""), -1),
               m.get(("halvane_emails_failed_total", ""), -1)),
            "  input overflows: %d (/metrics), read errors %d, reopen attempts %d, blocks %d"
            % (overflows, m.get(("halvane_audio_read_errors_total", ""), -1),
               m.get(("halvane_audio_reopen_attempts_total", ""), -1),
               m.get(("halvane_audio_blocks_read_total", ""), -1)),
            "  VmRSS: warm-up %d KiB (at %.0f s), end %d KiB (growth %+d KiB), max %d KiB "
            "(%d KiB after warm-up), idle samples after warm-up %d..%d KiB"
            % (base[1], base[0], end[1], growth, rss_max, rss_max_after, min(idle_after),
               max(idle_after)),
            "    of which RssAnon: warm-up %d KiB, end %d KiB (%+d KiB); RssFile (mapped files "
            "and libraries): warm-up %d KiB, end %d KiB (%+d KiB)"
            % (base[8], end[8], end[8] - base[8], base[9], end[9], end[9] - base[9]),
            "  threads: warm-up %d, end %d, max %d; fds: warm-up %d, end %d, max %d"
            % (base[2], end[2], max(r[2] for r in sampler.rows), base[3], end[3],
               max(r[3] for r in sampler.rows)),
            "  CPU: program %.1f s (%.2f %% of one core over %.0f s), its converters %.1f s"
            % (end[4] - sampler.rows[0][4], 100 * (end[4] - sampler.rows[0][4]) / end[0], end[0],
               end[5] - sampler.rows[0][5]),
            "  machine: %d cores, 1-minute load average %.1f..%.1f during the run"
            % (os.cpu_count(), min(r[7] for r in sampler.rows), max(r[7] for r in sampler.rows)),
            "  audio fed in %.0f s; console and samples in %s" % (t_audio, out),
        ]
        summary.append("  result: %s" % ("PASS" if not failures else
                                         "FAIL (%d problems)" % len(failures)))
        summary += ["  - " + p for p in failures]
        text = "\n".join(summary)
        print(text)
        with open(os.path.join(out, "summary.txt"), "w") as f:
            f.write(text + "\n")
    finally:
        if sampler:
            sampler.stop()
        for p in loops:
            p.kill()
            p.wait()
        with open(os.path.join(out, "console.txt"), "w") as f:
            for when, line in app.stamped:
                f.write("%.3f %s\n" % (when, line))
        app.stop()
        app.cleanup()
        smtp.cleanup()
        audio.stop()
        h.shutil.rmtree(media, ignore_errors=True)
    return 0 if not failures else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
