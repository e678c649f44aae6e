"""Runs the real halvane binary in a scratch working directory against the virtual audio
device, feeds it audio in real time and watches its console output."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
AUDIO = os.path.join(ROOT, "scripts", "audio")

BASE_CONFIG = {
    "tone_offset": "0",
    "mp3_bitrate": "32k",
    "input_device_index": "0",
    "output_device_index": "0",
    "audio_threshold": "300",
    "update_interval": "60",
    "email_server": "127.0.0.1",
    "email_port": "1",
    "email_security": "none",
    "email_authentication": "0",
    "start_headless": "1",  # no browser window from the test programs
}


def write_ini(path, sections):
    with open(path, "w") as f:
        for name, keys in sections.items():
            f.write("[%s]\n" % name)
            for k, v in keys.items():
                f.write("%s = %s\n" % (k, v))
            f.write("\n")


def sox(*args):
    subprocess.run(["sox", "-D", *args], check=True)


def tone_wav(path, parts, rate=11025, channels=1):
    """parts: list of (frequency or None for silence, seconds). Mono 16-bit WAV."""
    pieces = []
    tmp = tempfile.mkdtemp()
    for i, (freq, secs) in enumerate(parts):
        p = os.path.join(tmp, "p%d.wav" % i)
        if freq is None:
            sox("-n", "-r", str(rate), "-c", str(channels), "-b", "16", p, "trim", "0", str(secs))
        else:
            sox("-n", "-r", str(rate), "-c", str(channels), "-b", "16", p, "synth", str(secs),
                "sine", str(freq), "vol", "0.5")
        pieces.append(p)
    sox(*pieces, path)
    shutil.rmtree(tmp)


class Halvane:
    def __init__(self, binary, config=None, tones=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="halvane-it-")
        cfg = dict(BASE_CONFIG)
        cfg.update(config or {})
        write_ini(os.path.join(self.dir, "config.cfg"), {"Section1": cfg})
        if tones is not None:
            write_ini(os.path.join(self.dir, "tones.cfg"), tones)
        self.binary = binary
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.lines = []
        self.lock = threading.Lock()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary], cwd=self.dir, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, errors="replace")
        threading.Thread(target=self._pump, daemon=True).start()
        return self

    def _pump(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def count(self, text):
        return sum(1 for l in self.output() if text in l)

    def wait_for(self, text, timeout=20.0, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.count(text) >= count:
                return True
            if self.proc.poll() is not None:
                time.sleep(0.2)
                return self.count(text) >= count
            time.sleep(0.1)
        return False

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def dump(self):
        return "\n".join(self.output()[-80:])


PORT_RESERVATIONS = os.path.join(tempfile.gettempdir(), "halvane-test-ports")


def free_port(first=None, count=100):
    """A port on 127.0.0.1 that no other test of this run has been given.

    Tests run side by side, and a port that was free when one test looked can be handed to
    another before the first program binds it (one test then talks to the other's program). So
    the kernel picks the port (bind to port 0), and each one handed out is reserved by a file
    that other tests' calls see; reservations older than an hour are stale. `first` and `count`
    are kept for callers that name a range; the range is used only if the kernel's port is
    taken by every reservation try."""
    os.makedirs(PORT_RESERVATIONS, exist_ok=True)

    def reserve(port):
        mark = os.path.join(PORT_RESERVATIONS, str(port))
        try:
            if time.time() - os.path.getmtime(mark) > 3600:
                os.unlink(mark)
        except OSError:
            pass
        try:
            os.close(os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
            return True
        except FileExistsError:
            return False

    def bindable(port):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return True
            except OSError:
                return False

    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if reserve(port):
            return port
    if first is not None:
        for port in range(first, first + count):
            if bindable(port) and reserve(port):
                return port
    raise RuntimeError("no free port for this test")


def websocket_handshake(sock, port, page="test.html", host="127.0.0.1", extra="", path=None):
    """Sends a page's WebSocket handshake on the connected sock (Host and Origin naming
    host:port, `extra` header lines before Upgrade) and returns the server's answer head, read up
    to its empty line. The path is the call channel's for `page` unless given."""
    address = "%s:%d" % (host, port)
    key = base64.b64encode(os.urandom(16)).decode()
    path = path or "/ws?page=" + page
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n"
                  "%sUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % (path, address, address, extra, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return head.decode(errors="replace")


def read_websocket_frame(sock):
    """One WebSocket frame from sock: (opcode, payload bytes), unmasked. Raises EOFError when
    the connection ends first."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError()
            data += chunk
        return data
    b0, b1 = exact(2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack(">H", exact(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", exact(8))[0]
    mask = exact(4) if b1 & 0x80 else None
    payload = exact(length)
    if mask:
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
    return b0 & 0x0F, payload


def feed(*files, wait_capture=15):
    subprocess.run([os.path.join(AUDIO, "feed"), "--wait-capture", str(wait_capture), *files],
                   check=True)


def audio_start():
    subprocess.run([os.path.join(AUDIO, "start")], check=True, stdout=subprocess.DEVNULL)


def audio_stop():
    subprocess.run([os.path.join(AUDIO, "stop")], check=True, stdout=subprocess.DEVNULL)


def audio_kill_daemon():
    """Kills the daemon abruptly, as a crash would."""
    pid_file = os.path.join(os.environ.get("AUDIO_HARNESS_DIR", "/tmp/audio-harness"),
                            "pulseaudio.pid")
    with open(pid_file) as f:
        pid = int(f.read().strip())
    os.kill(pid, signal.SIGKILL)
    for _ in range(50):
        try:
            os.kill(pid, 0)
            time.sleep(0.1)
        except ProcessLookupError:
            break


# ---- Pages end to end: speech, a private audio device, the SMTP test server, media probes ----

SMTP_SERVER = os.path.join(ROOT, "tests", "delivery", "smtp_server.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # the interpreter that has Debian's aiosmtpd


def speech_wav(path, text):
    """Speech from espeak-ng as 11025 Hz mono 16-bit, the rate the program captures at."""
    tmp = tempfile.mkdtemp()
    try:
        raw = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-w", raw, text], check=True, stdout=subprocess.DEVNULL)
        sox(raw, "-r", "11025", "-c", "1", "-b", "16", path)
    finally:
        shutil.rmtree(tmp)


def page_wav(path, pieces):
    """Joins WAV files and (frequency or None, seconds) tone pieces into one page recording."""
    tmp = tempfile.mkdtemp()
    try:
        parts = []
        for i, piece in enumerate(pieces):
            if isinstance(piece, str):
                parts.append(piece)
            else:
                p = os.path.join(tmp, "t%d.wav" % i)
                tone_wav(p, [piece])
                parts.append(p)
        sox(*parts, path)
    finally:
        shutil.rmtree(tmp)


class PrivateAudio:
    """A virtual audio device of this test process's own (its own daemon directory, no system
    socket), so that audio tests of other checkouts running at the same time neither hear this
    test's pages nor restart its device. The program reaches it through PULSE_SERVER."""

    def __init__(self, name):
        self.dir = "/tmp/audio-harness-%s-%d" % (name, os.getpid())
        self._saved = {}

    def start(self):
        for key, value in (("AUDIO_HARNESS_DIR", self.dir), ("AUDIO_HARNESS_SYSTEM_SOCKET", "0")):
            self._saved[key] = os.environ.get(key)
            os.environ[key] = value
        audio_start()
        return self

    def env(self):
        """Environment for the program under test."""
        return {"PULSE_SERVER": "unix:%s/native" % self.dir}

    def stop(self):
        try:
            audio_stop()
        finally:
            for key, value in self._saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
            shutil.rmtree(self.dir, ignore_errors=True)


def mapped_libraries(pid):
    """Names of the shared libraries process `pid` has mapped now, without their versions
    ("libcurl", "libc", ...)."""
    names = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            path = line.split()[5] if len(line.split()) > 5 else ""
            if ".so" in path:
                names.add(os.path.basename(path).split(".so")[0])
    return names


class StampedHalvane(Halvane):
    """Halvane that also notes when each console line arrived (time.time()) and keeps its
    standard error (sanitizer reports, library noise) in stderr.log of its directory."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stamped = []
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self._pump_thread = None

    def start(self):
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([self.binary], cwd=self.dir, env=self.env,
                                         stdout=subprocess.PIPE, stderr=err, text=True,
                                         errors="replace")
        self._pump_thread = threading.Thread(target=self._pump, daemon=True)
        self._pump_thread.start()
        return self

    def sanitizer_reports(self):
        """Lines of standard error in which a sanitizer reports a fault."""
        markers = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")
        try:
            with open(self.stderr_path, errors="replace") as f:
                return [l.rstrip("\n") for l in f if any(m in l for m in markers)]
        except FileNotFoundError:
            return []

    def cleanup(self):
        self.stop()
        if self._pump_thread:
            self._pump_thread.join(timeout=5)
            self.proc.stdout.close()
        super().cleanup()

    def _pump(self):
        for line in self.proc.stdout:
            now = time.time()
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.stamped.append((now, line.rstrip("\n")))

    def line_time(self, text):
        """Arrival time of the first line containing text, or None."""
        with self.lock:
            for when, line in self.stamped:
                if text in line:
                    return when
        return None


def stop_apps(apps, failed):
    """Stops and removes each program (its output printed when the test failed or a sanitizer
    reported); returns the sanitizer reports of them all."""
    reports = []
    for app in apps:
        app.stop()
        found = app.sanitizer_reports()
        reports += found
        if failed or found:
            print(app.dump())
        app.cleanup()
    return reports


class Mail:
    """One message the SMTP test server accepted."""

    def __init__(self, path):
        self.path = path
        self.number = int(os.path.basename(path)[4:9])
        self.arrival = os.stat(path).st_mtime  # written when the server accepted the data
        with open(path, encoding="utf-8") as f:
            self.record = json.load(f)
        message = self.record["message"]
        self.rcpt_tos = self.record["rcpt_tos"]
        self.headers = {}
        for name, value in message["headers"]:
            self.headers.setdefault(name.lower(), value)
        self.subject = self.headers.get("subject", "")
        self.parts = message["parts"]

    def text(self):
        """The text part with "\n" line ends (CRLF is the wire form)."""
        raw = base64.b64decode(self.parts[0]["payload_b64"]).decode("utf-8")
        return raw.replace("\r\n", "\n")

    def attachments(self):
        return self.parts[1:]

    def save_attachment(self, directory):
        """Writes the (single) attachment under its file name; returns the path."""
        part = self.attachments()[0]
        path = os.path.join(directory, part["filename"])
        with open(path, "wb") as f:
            f.write(base64.b64decode(part["payload_b64"]))
        return path

    def __repr__(self):
        kinds = [p["content_type"] for p in self.parts]
        return "Mail(#%d to=%s subject=%r parts=%s)" % (self.number, self.rcpt_tos, self.subject,
                                                         kinds)


class SmtpServer:
    """The SMTP test server (plain mode) on 127.0.0.1, on port or else a free port."""

    def __init__(self, port=0, outdir=None):
        # With outdir the messages go into a folder the test owns and keeps after cleanup.
        self.owns_outdir = outdir is None
        self.outdir = outdir or tempfile.mkdtemp(prefix="halvane-mail-")
        self.proc = subprocess.Popen(
            [SYSTEM_PYTHON, SMTP_SERVER, "--port", str(port), "--mode", "plain", "--outdir",
             self.outdir],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "READY":
            self.stop()
            raise RuntimeError("SMTP test server did not start on port %s" % port)
        self.port = int(line[1])  # port 0: the free port it took

    def config(self):
        """Settings that send the program's e-mail here."""
        return smtp_config(self.port)

    def messages(self):
        names = sorted(n for n in os.listdir(self.outdir)
                       if n.startswith("msg-") and n.endswith(".json"))
        return [Mail(os.path.join(self.outdir, n)) for n in names]

    def to(self, address):
        """Messages whose envelope names address, in order of arrival."""
        return [m for m in self.messages() if address in m.rcpt_tos]

    def wait_for(self, count, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.messages()) >= count:
                return True
            time.sleep(0.1)
        return len(self.messages()) >= count

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def cleanup(self):
        self.stop()
        if self.owns_outdir:
            shutil.rmtree(self.outdir, ignore_errors=True)


def smtp_config(port):
    """Settings that send the program's e-mail to the SMTP test server on port."""
    return {"email_server": "127.0.0.1", "email_port": str(port), "email_security": "none",
            "email_authentication": "0", "email_user": "halvane@test.invalid",
            "email_from": "halvane@test.invalid"}


class MailFolder:
    """For test cases whose SMTP servers come and go on known ports but write into one folder,
    self.mail_dir, which the test case makes; each server started by smtp() is in
    self.servers for the test's tearDown to clean up."""

    def smtp(self, port):
        server = SmtpServer(port, self.mail_dir)
        self.servers.append(server)
        return server

    def mails(self):
        names = sorted(n for n in os.listdir(self.mail_dir)
                       if n.startswith("msg-") and n.endswith(".json"))
        return [Mail(os.path.join(self.mail_dir, n)) for n in names]

    def wait_mails(self, count, timeout=30, settle=0):
        """The mails once there are count of them (or at timeout), after settle seconds more
        in which a duplicate would arrive."""
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.mails()) < count:
            time.sleep(0.2)
        time.sleep(settle)
        return self.mails()


class PrivateAudioCase:
    """setUp/tearDown for tests of one program at a time (self.app) on a private audio device
    named AUDIO_NAME, with the SMTP test server (self.smtp) and a scratch folder (self.tmp)."""

    AUDIO_NAME = "private"

    def setUp(self):
        self.audio = PrivateAudio(self.AUDIO_NAME).start()
        self.smtp = SmtpServer()
        self.tmp = tempfile.mkdtemp()
        self.app = None

    def tearDown(self):
        failed = bool(self._outcome.result.failures or self._outcome.result.errors)
        reports = stop_apps([self.app] if self.app else [], failed)
        self.smtp.cleanup()
        self.audio.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        self.assertEqual(reports, [], "sanitizer reports in the program's standard error")


def probe_audio(path):
    """ffprobe's view of an audio file: codec, sample rate, channels, duration (s)."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "stream=codec_name,sample_rate,channels:format=duration,format_name", "-of", "json",
         path], check=True, capture_output=True, text=True)
    data = json.loads(result.stdout)
    stream = data["streams"][0]
    return {"codec": stream["codec_name"], "rate": int(stream["sample_rate"]),
            "channels": int(stream["channels"]), "duration": float(data["format"]["duration"]),
            "format": data["format"]["format_name"]}


def display_time(seconds):
    """The program's display time of an epoch time: local "%H:%M:%S on %m/%d/%y"."""
    return time.strftime("%H:%M:%S on %m/%d/%y", time.localtime(seconds))


def file_name_time(seconds):
    """The program's file-name time: local "%Y_%m_%d_%H_%M_%S"."""
    return time.strftime("%Y_%m_%d_%H_%M_%S", time.localtime(seconds))


def alert_times(app, description):
    """Alert times of the entries of description that the program printed (registry lines)."""
    pattern = re.compile(r"\['%s', ([0-9.]+), " % re.escape(description))
    times = []
    for line in app.output():
        for match in pattern.finditer(line):
            value = float(match.group(1))
            if value not in times:
                times.append(value)
    return times


def two_tone_pages(prefix, speech_text, tone_pairs, tail=3.0):
    """A scratch directory holding one page recording per (A tone, B tone) pair: a moment of
    silence, the two tones of one second each, the spoken message and `tail` seconds of
    silence. Returns the directory and the recordings' paths, in the order of the pairs."""
    directory = tempfile.mkdtemp(prefix=prefix)
    speech = os.path.join(directory, "speech.wav")
    speech_wav(speech, speech_text)
    paths = []
    for i, (a, b) in enumerate(tone_pairs):
        path = os.path.join(directory, "page%d.wav" % i)
        page_wav(path, [(None, 0.5), (a, 1.0), (b, 1.0), speech, (None, tail)])
        paths.append(path)
    return directory, paths


# ---- /metrics ----

# name, optional {labels}, value
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*"'
                    r'(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")*)?\})? (\S+)$')


def parse_metrics(text):
    """{(name, labels): value}; fails on any line outside the text format."""
    samples, types = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            types[name] = kind
            continue
        if line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError("not a sample line: %r" % line)
        samples[(m.group(1), m.group(3) or "")] = float(m.group(4))
    for name, _ in samples:
        base = re.sub(r"_(bucket|sum|count)$", "", name)
        if name not in types and base not in types:
            raise AssertionError("no TYPE for %s" % name)
    return samples
