"""The Windows program from its zip, under wine64: a page played into a virtual audio device of
its own is heard, recorded, converted and mailed to the SMTP test server.

The zip is unpacked into a scratch folder and halvane.exe started there with a clean environment
(no WINEPATH, no display), so a DLL the zip lacks stops it at once. Wine's PulseAudio driver
reaches the test's own PulseAudio daemon through PULSE_SERVER; its default source is the monitor
of the sink the page is played into. The example config.cfg and tones.cfg of the zip are used,
with the mail server, the GUI port and headless mode set for the test.

Run by scripts/cross-windows after the zip is made:
  HALVANE_WINDOWS_ZIP=build-windows/halvane-windows-x86_64.zip WINEPREFIX=... \
    python3 tests/integration/windows_page.py
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

ZIP = os.environ.get("HALVANE_WINDOWS_ZIP", "")
WINE = os.environ.get("HALVANE_WINE64", "/usr/lib/wine/wine64")
WINEPREFIX = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
FOLDER = "halvane-windows-x86_64"

# The example tone set the page is made for, as tones.cfg of the zip names it once cleaned.
DESCRIPTION = "Station 1_ Engine_Ladder"
MP3_TO, AMR_TO, TEXT_TO = "crew@station.example", "pager@station.example", "chief@station.example"

# Under Wine the program starts slowly the first time a prefix sees it (the loader, the audio
# driver, the fonts): generous bounds that only catch a hang.
START_SECONDS = 120
PAGE_SECONDS = 90


def set_keys(path, keys):
    """Sets keys of config.cfg's [Section1]: lines that name them are replaced, the others are
    added at the section's start."""
    with open(path) as f:
        lines = f.read().splitlines()
    left = dict(keys)
    for i, line in enumerate(lines):
        name = line.split("=", 1)[0].strip()
        if "=" in line and name in left:
            lines[i] = "%s = %s" % (name, left.pop(name))
    at = lines.index("[Section1]") + 1
    lines[at:at] = ["%s = %s" % item for item in left.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class WineProgram(h.StampedHalvane):
    """halvane.exe under wine64 in `folder`, its console lines collected as they come."""

    def __init__(self, folder, pulse_server):
        super().__init__(WINE)
        shutil.rmtree(self.dir)  # the harness's own scratch folder: the zip's folder instead
        self.dir = folder
        self.stderr_path = os.path.join(os.path.dirname(folder), "wine-stderr.log")
        # Nothing of the caller's environment but what Wine itself needs: no WINEPATH, so the
        # DLLs must come from the folder, and no DISPLAY, so no window system. Wine's module
        # errors stay on: a DLL the folder lacks is named on standard error.
        self.env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root"),
                    "WINEPREFIX": WINEPREFIX, "WINEDEBUG": "-all,err+module",
                    "WINEDLLOVERRIDES": "mscoree,mshtml=", "PULSE_SERVER": pulse_server,
                    "LANG": "C.UTF-8"}

    def start(self):
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([WINE, "halvane.exe"], cwd=self.dir, env=self.env,
                                         stdout=subprocess.PIPE, stderr=err, text=True,
                                         errors="replace")
        self._pump_thread = h.threading.Thread(target=self._pump, daemon=True)
        self._pump_thread.start()
        return self

    def stop(self):
        """Ctrl+C (Wine turns SIGINT into the console's Ctrl+C event); the exit code, or None
        when it had to be killed."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        self._pump_thread.join(timeout=5)
        self.proc.stdout.close()
        return self.proc.returncode

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()[-4000:]


def wineserver(*args, timeout=60):
    server = os.path.join(os.path.dirname(WINE), "wineserver")
    env = dict(os.environ, WINEPREFIX=WINEPREFIX)
    try:
        subprocess.run([server, *args], env=env, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        subprocess.run([server, "-k"], env=env, timeout=30, check=False)


@unittest.skipUnless(ZIP, "HALVANE_WINDOWS_ZIP names the zip to test")
class WindowsPage(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="halvane-windows-")
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(self.scratch)
        self.folder = os.path.join(self.scratch, FOLDER)
        self.audio = h.PrivateAudio("winpage").start()
        self.smtp = h.SmtpServer()
        self.port = h.free_port()
        keys = self.smtp.config()
        keys.update({"gui_remote_access_port": str(self.port), "start_headless": "1"})
        set_keys(os.path.join(self.folder, "config.cfg"), keys)
        self.program = WineProgram(self.folder, self.audio.env()["PULSE_SERVER"])

    def tearDown(self):
        failed = bool(self._outcome.result.failures or self._outcome.result.errors)
        if self.program.proc is not None:
            self.program.stop()
            if failed:
                print("\n".join(self.program.output()[-120:]))
                print(self.program.stderr())
        wineserver("-w")
        self.smtp.cleanup()
        self.audio.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def answers(self, path, seconds):
        """Whether the program's web server answers path with 200 within seconds."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path),
                                            timeout=5) as reply:
                    if reply.status == 200:
                        return True
            except OSError:
                pass
            time.sleep(0.3)
        return False

    def call(self, name, *args):
        """One call on the pages' call channel (a WebSocket); its answer."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            head = h.websocket_handshake(sock, self.port, page="index.html")
            self.assertIn(" 101 ", head.split("\r\n")[0], head)
            data = json.dumps({"id": 1, "call": name, "args": list(args)}).encode()
            self.assertLess(len(data), 126)
            sock.sendall(struct.pack(">BB", 0x81, 0x80 | len(data)) + b"\0\0\0\0" + data)
            while True:
                opcode, payload = h.read_websocket_frame(sock)
                if opcode == 1 and json.loads(payload).get("id") == 1:
                    return json.loads(payload)

    def test_page_from_the_zip_is_heard_recorded_and_mailed_under_wine(self):
        media = os.path.join(self.scratch, "media")
        os.makedirs(media)
        speech = os.path.join(media, "speech.wav")
        h.speech_wav(speech, "Engine 1 and Ladder 1 respond to a structure fire at 12 Main Street")
        page = os.path.join(media, "page.wav")
        # The example set: 853.2 Hz for 1 s, then 1083.1 Hz for 3 s.
        h.page_wav(page, [(None, 0.5), (853.2, 1.5), (1083.1, 3.5), speech, (None, 4.0)])

        t0 = time.time()
        app = self.program.start()
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", START_SECONDS),
                        app.dump() + "\n" + self.program.stderr())
        started = time.time() - t0
        self.assertTrue(self.answers("/health", 30), app.dump())
        # The pages' call channel, and the input devices as the Windows build lists them.
        settings = json.loads(self.call("send_config_json")["result"])["Section1"]
        self.assertNotEqual(settings["Input Devices"], [], settings)

        t1 = time.time()
        h.feed(page, wait_capture=30)
        self.assertTrue(app.wait_for("Done recording " + DESCRIPTION, PAGE_SECONDS), app.dump())
        # The example set mails its text both when the page is heard and after the recording.
        self.assertTrue(self.smtp.wait_for(4, PAGE_SECONDS), self.smtp.messages())
        mailed = time.time() - t1

        mp3_mails = self.smtp.to(MP3_TO)
        self.assertEqual(len(mp3_mails), 1, self.smtp.messages())
        mail = mp3_mails[0]
        self.assertIn(DESCRIPTION, mail.subject)
        [part] = mail.attachments()
        self.assertEqual(part["content_type"], "audio/mpeg")
        self.assertRegex(part["filename"],
                         r"^%s_\d{4}(_\d\d){5}\.mp3$" % re.escape(DESCRIPTION.replace(" ", "_")))
        saved = mail.save_attachment(self.scratch)
        probe = h.probe_audio(saved)
        self.assertEqual(probe["codec"], "mp3")
        # The recording holds the message: the example set records 6 s and more while it hears
        # speech.
        self.assertGreater(probe["duration"], 5.0, probe)
        self.assertEqual(len(self.smtp.to(AMR_TO)), 1, self.smtp.messages())
        self.assertEqual(len(self.smtp.to(TEXT_TO)), 2, self.smtp.messages())

        # The recordings beside the program, and the alert command run through cmd.exe.
        audio = os.listdir(os.path.join(self.folder, "audio"))
        self.assertIn(part["filename"], audio)
        with open(os.path.join(self.folder, "alerts.txt"), errors="replace") as f:
            self.assertIn("page", f.read())

        self.assertEqual(self.program.stop(), 0, app.dump())
        print("\nwindows page under wine64: started in %.1f s, page to the last e-mail %.1f s;"
              " input devices %s" % (started, mailed, settings["Input Devices"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
