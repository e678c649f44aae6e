"""Desktop mode on a virtual display (Xvfb of the test's own), against a private virtual audio
device: the mode decision, a message box raised by a timed tone reload while detection goes on,
the console lines without a display (local and remote tone file), and the error window for a
missing audio input followed by the end of the process. Dialogs are found and dismissed with
xdotool; a screenshot of each is kept in the program's directory while the test runs."""

import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]

TONES = {
    "Longtone1": {"description": "County Fire", "longtone": "1200", "longtonelength": "2",
                  "record_seconds": "1", "release_time": "0"},
}
ENDING = " found more than once in tones.cfg.  Please fix tones.cfg file"
REPEATED = "[Tone1]\ndescription = A\natone = 500\nbtone = 700\n\n[Tone1]\nx = 1\n"


class VirtualDisplay:
    """An Xvfb server on the first free display number; stopped with stop()."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.log = tempfile.NamedTemporaryFile(prefix="xvfb-", suffix=".log")
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stderr=self.log)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.display = ":" + number
        # Ready when a client gets an answer from it.
        deadline = time.time() + 10
        while number and time.time() < deadline:
            if self.run("xdotool", "getdisplaygeometry").returncode == 0:
                return
            time.sleep(0.1)
        self.proc.kill()
        self.proc.wait()
        with open(self.log.name, errors="replace") as f:
            raise RuntimeError("Xvfb did not start: " + f.read()[-2000:])

    def env(self):
        return {"DISPLAY": self.display}

    def run(self, *args):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(list(args), env=env, capture_output=True, text=True)

    def find_window(self, name, timeout=20.0):
        """The id of a window titled exactly `name`, or None."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.run("xdotool", "search", "--name", "^%s$" % name).stdout.split()
            if found:
                return found[0]
            time.sleep(0.2)
        return None

    def screenshot(self, path, window="root"):
        """Saves the window's picture; returns its mean brightness (0 black .. 1 white), so that
        a window that is mapped but was never drawn (black) is told from a drawn one."""
        self.run("import", "-window", window, path)
        if not os.path.exists(path):
            return 0.0
        mean = self.run("convert", path, "-format", "%[fx:mean]", "info:").stdout.strip()
        return float(mean or 0)

    def dismiss(self, window):
        self.run("xdotool", "windowfocus", "--sync", window, "key", "Return")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()

    def alive(self):
        """Xvfb's state and log, for failure messages."""
        with open(self.log.name, errors="replace") as f:
            return "Xvfb %s on %s, running: %s, log: %s" % (
                self.proc.pid, self.display, self.proc.poll() is None, f.read()[-1000:])


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.audio = h.PrivateAudio("desktop").start()

    @classmethod
    def tearDownClass(cls):
        cls.audio.stop()

    def setUp(self):
        self.apps = []
        self.x = None

    def tearDown(self):
        reports = []
        for app in self.apps:
            app.stop()
            reports += app.sanitizer_reports()
            if self._outcome.result.failures or self._outcome.result.errors or reports:
                print(app.dump())
            app.cleanup()
        if self.x:
            self.x.stop()
        self.assertEqual(reports, [], "sanitizer reports in the program's standard error")

    def app(self, env, config=None, tones=TONES):
        app = h.StampedHalvane(BINARY, config=config, tones=tones, env=env)
        if "DISPLAY" not in env:
            app.env.pop("DISPLAY", None)
        self.apps.append(app)
        return app

    def test_a_timed_reload_raises_a_dialog_while_detection_goes_on(self):
        self.x = VirtualDisplay()
        env = dict(self.audio.env(), **self.x.env())
        app = self.app(env, config={"update_interval": "0.05"}).start()
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20), app.dump())
        with open(os.path.join(app.dir, "tones.cfg"), "w") as f:
            f.write(REPEATED)
        dialog = self.x.find_window("tones.cfg warning")
        self.assertIsNotNone(dialog, app.dump() + "\n" + self.x.alive())
        self.assertGreater(self.x.screenshot(os.path.join(app.dir, "dialog.png"), dialog), 0.3)

        page = os.path.join(app.dir, "page.wav")
        h.tone_wav(page, [(None, 0.5), (1200, 2.5), (None, 0.5)])
        h.feed(page)
        self.assertTrue(app.wait_for("County Fire Tone Set Found", 10), app.dump())
        self.assertIsNotNone(self.x.find_window("tones.cfg warning", 1), "box still open")
        self.assertEqual(app.count("tones.cfg warning - "), 0, "no console line in desktop mode")

        # Mended file, box dismissed: the reloads go on without another box.
        h.write_ini(os.path.join(app.dir, "tones.cfg"), TONES)
        self.x.dismiss(dialog)
        time.sleep(4)  # longer than one reload interval
        self.assertIsNone(self.x.find_window("tones.cfg warning", 0.2), "dialog dismissed")
        self.assertIsNone(app.proc.poll(), "the program keeps running")

    def test_orderly_exit_in_desktop_mode_rewrites_the_settings(self):
        self.x = VirtualDisplay()
        env = dict(self.audio.env(), **self.x.env())
        app = self.app(env)
        cfg = os.path.join(app.dir, "config.cfg")
        with open(cfg, "a") as f:
            f.write("; a comment that a settings write drops\n")
        app.start()
        self.assertTrue(app.wait_for("Successfully retrieved local tone info", 20), app.dump())
        time.sleep(1)  # the main loop runs on the tray's thread
        app.proc.terminate()
        self.assertEqual(app.wait_exit(15), 0, app.dump())
        with open(cfg) as f:
            self.assertNotIn("; a comment", f.read())

    def test_without_a_display_warnings_are_console_lines(self):
        env = dict(self.audio.env())
        local = self.app(env, tones=None)
        with open(os.path.join(local.dir, "tones.cfg"), "w") as f:
            f.write(REPEATED)
        local.start()
        self.assertTrue(local.wait_for("tones.cfg warning - [Tone1]" + ENDING, 20), local.dump())

        # The remote tone file's form has two blanks after the dash.
        root = os.path.join(local.dir, "served")
        os.mkdir(root)
        with open(os.path.join(root, "tones.cfg"), "w") as f:
            f.write(REPEATED)
        handler = lambda *a, **kw: http.server.SimpleHTTPRequestHandler(  # noqa: E731
            *a, directory=root, **kw)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            remote = self.app(env)
            h.write_ini(os.path.join(remote.dir, "remote.cfg"), {"remote": {
                "URL": "http://127.0.0.1:%d/tones.cfg" % server.server_address[1]}})
            remote.start()
            self.assertTrue(remote.wait_for("tones.cfg warning -  [Tone1]" + ENDING, 20),
                            remote.dump())
        finally:
            server.shutdown()
            server.server_close()

    def test_no_audio_input_shows_the_error_window_then_ends(self):
        self.x = VirtualDisplay()
        env = dict(self.x.env(), PULSE_SERVER="unix:/nonexistent/native")
        app = self.app(env).start()
        window = self.x.find_window("Audio Device Error")
        self.assertIsNotNone(window, app.dump() + "\n" + self.x.alive())
        time.sleep(0.3)
        self.assertGreater(self.x.screenshot(os.path.join(app.dir, "error.png"), window), 0.3,
                           "the error window is drawn before the process sleeps")
        status = app.wait_exit(20)
        self.assertIsNotNone(status, app.dump())
        self.assertEqual(app.count("No audio input devices found"), 0,
                         "desktop mode shows the window, not the console line")


if __name__ == "__main__":
    unittest.main()
