"""Timed harness: the whole halvane process's CPU use and resident memory while it monitors.

Usage:
    /usr/bin/python3 bench/idle_monitor.py [--binary PATH] [--duration 60] [--settle 5]
                                           [--tones 100] [--busy | --alerts N]
                                           [--shared-audio] [--env KEY=VALUE]...

Build a Release binary first (the default --binary is build-idle/halvane):
    cmake -S . -B build-idle -DCMAKE_BUILD_TYPE=Release -DHALVANE_BUILD_TESTS=OFF \
          -DHALVANE_BUILD_BENCH=OFF && cmake --build build-idle -j2 --target halvane

It starts a private virtual audio device (scripts/audio/start with its own AUDIO_HARNESS_DIR and
no /run/pulse socket, so tests of other developers neither disturb the figures nor see its
audio; --shared-audio uses the shared device instead), writes a scratch working directory with
config.cfg (audio_threshold 1000, far above digital silence) and a tones.cfg with --tones tone
sets, starts the program, lets it settle, then samples /proc for --duration seconds and prints:
CPU use in % of one core (user and system), resident memory and its peak, threads, context
switches, the CPU of the busiest threads and of the PulseAudio daemon, and the load average.
--busy feeds a continuous loud 2000 Hz sine (0.5 amplitude) that matches no tone set, so every
block goes through the FFT and prints a frequency line.

--alerts N adds N page tone sets (A/B, 1 s each, record_seconds 120, release_time 0) to the
--tones sets and plays N pages --spacing seconds apart (default 21: more than the registry's
20-second stacking window, so that no page joins another's group), each followed by speech
until the next one and, after the last, for the rest of the recordings. Every page opens a
group of its own and records for 120 s, so all N record at once from the N-th "recording
audio" line to the first "Done recording" line (about 120 - (N - 1) x spacing seconds); the
figures are sampled over that span only (--duration and --settle are not used). The run
checks the console: N "starting new alert at" lines and no "found a new tone to add" line.

Memory is printed as VmRSS and split into anonymous and file-backed pages (RssAnon, RssFile
from /proc/PID/status) with the proportional set size (Pss from smaps_rollup), each sampled
every second (min, max); at the end the RSS of the libraries opened at run time, of the
libraries that only the desktop libraries (GTK, GDK, the tray indicator, GObject, GLib) bring
in, and the largest mappings.

Targets: idle under 0.5 % of one core and under 20 MB resident. It prints figures only and
asserts nothing; the exit status is non-zero only when the run itself failed.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
AUDIO = os.path.join(ROOT, "scripts", "audio")
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import halvane_harness as h  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
FREQ_LINE = re.compile(r"^-?[0-9.e+-]+ [0-9]+ [0-9.]+$")


def tone_sets(count):
    """count tone sets, every tenth a long tone; every tone at least 10 % away from 2000 Hz."""
    sets = {}
    for i in range(count):
        if i % 10 == 9:
            sets["Longtone%d" % (i + 1)] = {
                "description": "Long tone station %d" % (i + 1),
                "longtone": "%.1f" % (2200 + (i * 9) % 1000),
                "longtonelength": "3",
                "record_seconds": "15",
                "mp3_emails": "crew%d@example.org, chief%d@example.org" % (i, i),
            }
        else:
            sets["Tone%d" % (i + 1)] = {
                "description": "Station %d: Engine %d" % (i + 1, i + 1),
                "atone": "%.1f" % (300 + (i * 53) % 1500),
                "btone": "%.1f" % (2200 + (i * 71) % 1000),
                "atonelength": "1",
                "btonelength": "3",
                "record_seconds": "15",
                "mp3_emails": "crew%d@example.org, chief%d@example.org" % (i, i),
            }
    return sets


# Page tone sets for --alerts: A tones 400, 500, ... Hz and B tones 1900, 1950, ... Hz. The
# B tones lie below every B and long tone of tone_sets() (2200 Hz and up, more than the 2 %
# tolerance away), so a page matches its own set only; neighbouring B tones are 2.6 % apart.
def page_sets(count):
    return {"Page%d" % (i + 1): {
        "description": "Page %d" % (i + 1),
        "atone": "%.1f" % (400 + 100 * i),
        "btone": "%.1f" % (1900 + 50 * i),
        "atonelength": "1",
        "btonelength": "1",
        "record_seconds": "120",
        "release_time": "0",
    } for i in range(count)}


def alerts_wav(scratch, count, spacing):
    """count pages spacing seconds apart (A 1 s, B 1 s, then speech up to the next page), and
    speech for 125 s after the last: every recording hears audio from its first block on."""
    speech = os.path.join(scratch, "speech.wav")
    h.speech_wav(speech, "Engine 5 respond to a structure fire at 100 Main Street, cross "
                         "street Oak Avenue, smoke showing from the second floor, Ladder 2 "
                         "and Medic 7 respond")
    # The speech looped and normalised, cut to each filler length.
    loop = os.path.join(scratch, "loop.wav")
    subprocess.run(["sox", "-D", speech, loop, "norm", "-3", "repeat", "40"], check=True)
    pieces = []
    for i, (a, b) in enumerate((float(t["atone"]), float(t["btone"]))
                               for t in page_sets(count).values()):
        filler = os.path.join(scratch, "filler%d.wav" % i)
        length = spacing - 2.0 if i + 1 < count else 125.0
        subprocess.run(["sox", "-D", loop, filler, "trim", "0", "%g" % length], check=True)
        pieces += [(a, 1.0), (b, 1.0), filler]
    wav = os.path.join(scratch, "alerts.wav")
    h.page_wav(wav, [(None, 0.5)] + pieces)
    return wav


def cpu_ticks(pid, task=None):
    path = "/proc/%d/task/%d/stat" % (pid, task) if task else "/proc/%d/stat" % pid
    with open(path) as f:
        data = f.read()
    name = data[data.index("(") + 1:data.rindex(")")]
    fields = data[data.rindex(")") + 2:].split()
    # fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    return int(fields[11]), int(fields[12]), name


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def kb(value):
    return int(value.split()[0])


def thread_ticks(pid):
    """{tid: (utime + stime, name, voluntary + involuntary context switches)}"""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            u, s, name = cpu_ticks(pid, int(tid))
            out[int(tid)] = (u + s, name, context_switches(pid, int(tid)))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def context_switches(pid, tid):
    ctx = 0
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                ctx += int(line.split(":")[1])
    return ctx


# The libraries that only desktop mode needs: GTK, the tray indicator and GLib's object system.
DESKTOP_LIBS = ("libgtk-", "libgdk-", "libgdk_pixbuf", "libayatana-", "libgobject-", "libglib-")


def ldd(path):
    """{library name: real path} of everything path loads at start, its dependencies' too."""
    out = {}
    text = subprocess.run(["ldd", path], stdout=subprocess.PIPE, text=True).stdout
    for line in text.splitlines():
        parts = line.split("=>")
        target = (parts[1] if len(parts) > 1 else parts[0]).split("(")[0].strip()
        if target.startswith("/"):
            out[parts[0].strip()] = os.path.realpath(target)
    return out


def desktop_only(binary):
    """Real paths of the libraries that only the desktop libraries bring in: the closure of the
    binary's desktop NEEDED entries less the closure of its other NEEDED entries."""
    names = re.findall(r"\(NEEDED\).*\[(.+)\]", subprocess.run(
        ["readelf", "-d", binary], stdout=subprocess.PIPE, text=True).stdout)
    paths = ldd(binary)
    desktop, other = set(), set()
    for name in names:
        if name not in paths:
            continue
        closure = set(ldd(paths[name]).values()) | {paths[name]}
        (desktop if name.startswith(DESKTOP_LIBS) else other).update(closure)
    return desktop - other


def smaps_rss(pid):
    """{mapped path ("" for anonymous): RSS in kB} from /proc/PID/smaps."""
    per_file = {}
    name = ""
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = first[5] if len(first) > 5 else ""
            elif first[0] == "Rss:":
                per_file[name] = per_file.get(name, 0) + int(first[1])
    return per_file


def memory_breakdown(pid, binary):
    """RSS by mapped file: the libraries loaded at run time (dlopen, e.g. the ALSA PCM plugins
    that PortAudio's device probe opens) rather than linked, the libraries that only the
    desktop libraries need, and the largest mappings."""
    linked = set(ldd(binary).values()) | {os.path.realpath(binary)}
    per_file = smaps_rss(pid)
    loaded = {n: kb for n, kb in per_file.items()
              if ".so" in n and os.path.realpath(n) not in linked}
    only = desktop_only(binary)
    desktop = {n: kb for n, kb in per_file.items() if n and os.path.realpath(n) in only}
    top = sorted(((kb, os.path.basename(n) or "[anon]") for n, kb in per_file.items()),
                 reverse=True)[:6]
    return loaded, desktop, top


def rss_per_file(pid):
    """[(RSS kB, name)] of every mapped file, largest first; the anonymous regions are grouped
    as [heap], [stack] and [anon] (thread stacks and malloc arenas show as [anon])."""
    grouped = {}
    for path, kb_ in smaps_rss(pid).items():
        name = os.path.basename(path) or "[anon]"
        name = "[stack]" if name.startswith("[stack") else name
        grouped[name] = grouped.get(name, 0) + kb_
    return sorted(((kb_, n) for n, kb_ in grouped.items() if kb_), reverse=True)


def pss_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_script(name, env, *args):
    return subprocess.run([os.path.join(AUDIO, name), *args], env=env, check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def interrupted(*_):
    raise KeyboardInterrupt()


def stop_feeder(pid):
    """Ends our background feeder (it ends its paplay on SIGTERM); the device itself stays."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() not in ("feed", "bash", "paplay"):
                return
        os.kill(pid, signal.SIGTERM)
    except (FileNotFoundError, ProcessLookupError):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-idle", "halvane"))
    ap.add_argument("--duration", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--tones", type=int, default=100)
    ap.add_argument("--busy", action="store_true",
                    help="feed a loud non-matching 2000 Hz tone for the whole run")
    ap.add_argument("--alerts", type=int, default=0, metavar="N",
                    help="play N pages that record at the same time; sample while all record")
    ap.add_argument("--spacing", type=float, default=21.0,
                    help="seconds between the pages of --alerts (above the 20 s window)")
    ap.add_argument("--env", action="append", default=[], metavar="KEY=VALUE",
                    help="extra environment for the program (e.g. ALSA_CONFIG_PATH=...)")
    ap.add_argument("--shared-audio", action="store_true",
                    help="use the shared virtual audio device instead of a private one")
    ap.add_argument("--per-file", action="store_true",
                    help="at the end, the RSS of every mapped file and of the anonymous regions")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)  # the program runs in a scratch directory
    if args.alerts and args.busy:
        ap.error("--busy and --alerts do not go together")
    if args.alerts and (args.spacing < 20.5 or (args.alerts - 1) * args.spacing > 110):
        ap.error("--spacing must be at least 20.5 s and the pages must fit in 110 s")
    if not os.access(args.binary, os.X_OK):
        sys.exit("no binary at %s (see the build line at the top of this file)" % args.binary)

    scratch = tempfile.mkdtemp(prefix="halvane-idle-")
    audio_env = dict(os.environ)
    app_env = dict(os.environ)
    private_audio = not args.shared_audio
    if private_audio:
        audio_env["AUDIO_HARNESS_DIR"] = os.path.join(scratch, "audio-harness")
        audio_env["AUDIO_HARNESS_SYSTEM_SOCKET"] = "0"
        app_env["PULSE_SERVER"] = "unix:%s/native" % audio_env["AUDIO_HARNESS_DIR"]
    for item in args.env:
        key, _, value = item.partition("=")
        app_env[key] = value
    audio_dir = audio_env.get("AUDIO_HARNESS_DIR", "/tmp/audio-harness")

    app = None
    feeder = None
    audio_started = False
    # SIGTERM (e.g. from a test runner) cleans up like Ctrl-C.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        print(run_script("start", audio_env))
        audio_started = True
        with open(os.path.join(audio_dir, "pulseaudio.pid")) as f:
            pa_pid = int(f.read().strip())

        tones = tone_sets(args.tones)
        tones.update(page_sets(args.alerts))
        app = h.Halvane(args.binary, config={"audio_threshold": "1000"}, tones=tones,
                        env=app_env)
        app.start()
        pid = app.proc.pid
        if not app.wait_for("Successfully retrieved local tone info", 20):
            sys.exit("the program did not load its tones:\n" + app.dump())

        if args.busy:
            wav = os.path.join(scratch, "busy.wav")
            length = args.settle + args.duration + 5
            subprocess.run(["sox", "-D", "-n", "-r", "11025", "-c", "1", "-b", "16", wav,
                            "synth", "%g" % length, "sine", "2000", "vol", "0.5"], check=True)
            feeder = int(run_script("feed", audio_env, "--wait-capture", "15", "--bg", wav))

        if args.alerts:
            wav = alerts_wav(scratch, args.alerts, args.spacing)
            time.sleep(2.0)  # the history fills with the quiet blocks
            feeder = int(run_script("feed", audio_env, "--wait-capture", "15", "--bg", wav))
            span = (args.alerts - 1) * args.spacing + 40
            if not app.wait_for("recording audio", span, count=args.alerts):
                sys.exit("%d alerts did not all record:\n%s" % (args.alerts, app.dump()))
            if app.count("Done recording"):
                sys.exit("a recording ended before the last one began:\n" + app.dump())

            def measuring(_elapsed):
                return app.count("Done recording") == 0
        else:
            time.sleep(args.settle)
            if app.proc.poll() is not None:
                sys.exit("the program ended during settling:\n" + app.dump())

            def measuring(elapsed):
                return elapsed < args.duration

        load_start = loadavg()
        lines_start = len(app.output())
        u0, s0, _ = cpu_ticks(pid)
        pa_u0, pa_s0, _ = cpu_ticks(pa_pid)
        threads0 = thread_ticks(pid)
        t0 = time.monotonic()
        mem = {"VmRSS": [], "RssAnon": [], "RssFile": [], "Pss": []}
        per_second = []
        prev = u0 + s0
        prev_t = t0
        while measuring(time.monotonic() - t0):
            time.sleep(1.0)
            if app.proc.poll() is not None:
                sys.exit("the program ended during the measurement:\n" + app.dump())
            u, s, _ = cpu_ticks(pid)
            now = time.monotonic()
            per_second.append((u + s - prev) / TICKS / (now - prev_t) * 100)
            prev, prev_t = u + s, now
            st = status(pid)
            for key in ("VmRSS", "RssAnon", "RssFile"):
                mem[key].append(kb(st[key]))
            mem["Pss"].append(pss_kb(pid))
        wall = time.monotonic() - t0
        # In --alerts mode the last second may hold the first recording's end: its samples
        # stay (one second in tens), and the console check below says how many recorded.
        recording = app.count("recording audio") - app.count("Done recording")
        u1, s1, _ = cpu_ticks(pid)
        pa_u1, pa_s1, _ = cpu_ticks(pa_pid)
        threads1 = thread_ticks(pid)
        st = status(pid)
        loaded, desktop, top = memory_breakdown(pid, args.binary)
        files = rss_per_file(pid) if args.per_file else []
        load_end = loadavg()
        lines = app.output()[lines_start:]

        def pct(ticks):
            return ticks / TICKS / wall * 100

        if args.alerts:
            starts = app.count("starting new alert at")
            joins = app.count("found a new tone to add")
            mode = ("%d alerts recording at once (pages %g s apart, speech; %d groups opened, "
                    "%d joins, %d still recording at the end)"
                    % (args.alerts, args.spacing, starts, joins, recording))
            print()
            print("halvane %s, %d + %d tone sets, %.1f s measured from the last \"recording "
                  "audio\" to the first \"Done recording\"" % (mode, args.tones, args.alerts, wall))
        else:
            mode = "busy (2000 Hz sine at 0.5, every block through the FFT)" if args.busy else \
                "idle (digital silence)"
            print()
            print("halvane %s, %d tone sets, %.1f s measured after %.1f s settling"
                  % (mode, args.tones, wall, args.settle))
        print("  load average           %s at start, %s at end (%d cores)"
              % (load_start, load_end, os.cpu_count()))
        print("  CPU, %% of one core     %.2f  (user %.2f, system %.2f)"
              % (pct(u1 + s1 - u0 - s0), pct(u1 - u0), pct(s1 - s0)))
        print("  CPU per 1 s sample     min %.1f  max %.1f  (tick %.0f ms)"
              % (min(per_second), max(per_second), 1000 / TICKS))
        for key, label in (("VmRSS", "RSS"), ("RssAnon", "  anonymous (RssAnon)"),
                           ("RssFile", "  file (RssFile)"), ("Pss", "PSS")):
            print("  %-22s %.1f min, %.1f max over the samples (MB)"
                  % (label, min(mem[key]) / 1024, max(mem[key]) / 1024))
        print("  peak RSS (VmHWM), MB   %.1f (includes the start-up peak)"
              % (kb(st["VmHWM"]) / 1024))
        print("  run-time loaded libs   %d, %.1f MB of the RSS (not linked: ALSA plugins and "
              "their dependencies)" % (len(loaded), sum(loaded.values()) / 1024))
        print("  desktop-only libs      %d, %.1f MB of the RSS (GTK, tray, GLib objects and "
              "what only they load)" % (len(desktop), sum(desktop.values()) / 1024))
        print("  largest mappings, MB   " +
              ", ".join("%s %.1f" % (n, kb_ / 1024) for kb_, n in top))
        print("  virtual size, MB       %.1f   threads %s" % (kb(st["VmSize"]) / 1024,
                                                              st["Threads"]))
        ctx = sum(v[2] for k, v in threads1.items()) - \
            sum(v[2] for k, v in threads0.items() if k in threads1)
        print("  context switches / s   %.1f (all threads)" % (ctx / wall))
        busiest = sorted(((v[0] - threads0.get(k, (0,))[0], k, v[1]) for k, v in threads1.items()),
                         reverse=True)[:4]
        print("  busiest threads        " +
              ", ".join("%s/%d %.2f%%" % (name, tid, pct(t)) for t, tid, name in busiest))
        woke = sorted(((v[2] - threads0.get(k, (0, "", v[2]))[2], k, v[1])
                       for k, v in threads1.items()), reverse=True)
        print("  context switches / s   by thread: " +
              ", ".join("%s/%d %.2f" % (name, tid, n / wall) for n, tid, name in woke if n > 0))
        print("  PulseAudio daemon CPU  %.2f %% of one core (PID %d)"
              % (pct(pa_u1 + pa_s1 - pa_u0 - pa_s0), pa_pid))
        freq_lines = sum(1 for l in lines if FREQ_LINE.match(l))
        print("  console lines          %d (%d frequency lines, %.2f per s)"
              % (len(lines), freq_lines, freq_lines / wall))
        print("  targets (idle)         CPU < 0.5 %, RSS < 20 MB")
        if files:
            print("  RSS per mapping (kB), %d files and regions:" % len(files))
            for kb_, n in files:
                print("    %7d  %s" % (kb_, n))
        return 0
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 1
    finally:
        if app is not None:
            app.cleanup()
        if feeder is not None:
            stop_feeder(feeder)
        if audio_started and private_audio:
            run_script("stop", audio_env)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
