"""The running program against the virtual audio device: detection, channel split, the
no-device error and recovery after the audio server restarts."""

import array
import fcntl
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]

AB_TONES = {
    "Tone1": {"description": "Station 1: Engine/Ladder", "atone": "853.2", "btone": "1083.1",
              "atonelength": "1", "btonelength": "1", "record_seconds": "1",
              "release_time": "0", "ignore_after": "-1"},
    "Longtone1": {"description": "County Fire", "longtone": "1200", "longtonelength": "2",
                  "record_seconds": "1", "release_time": "0"},
    "Tone2": {"description": "Out of tolerance", "atone": "600", "btone": "700",
              "atonelength": "1", "btonelength": "1"},
}


def capture_streams():
    """The capture streams reading the virtual device's input now."""
    server = "--server=unix:" + os.environ.get("AUDIO_HARNESS_DIR", "/tmp/audio-harness") + "/native"
    sources = subprocess.run(["pactl", server, "list", "short", "sources"], capture_output=True,
                             text=True, check=True).stdout.splitlines()
    feed = [line.split()[0] for line in sources if line.split()[1] == "feed.monitor"]
    outputs = subprocess.run(["pactl", server, "list", "short", "source-outputs"],
                             capture_output=True, text=True, check=True).stdout.splitlines()
    return sum(1 for line in outputs if line.split()[1:2] == feed)


class Spine(unittest.TestCase):
    def setUp(self):
        h.audio_start()
        self.tmp = tempfile.mkdtemp()
        self.app = None

    def tearDown(self):
        failed = bool(self._outcome.result.failures or self._outcome.result.errors)
        reports = h.stop_apps([self.app] if self.app else [], failed)
        h.audio_start()
        self.assertEqual(reports, [], "sanitizer reports in the program's standard error")

    def run_app(self, config=None, tones=AB_TONES):
        self.app = h.StampedHalvane(BINARY, config=config, tones=tones).start()
        self.assertTrue(self.app.wait_for("Successfully retrieved local tone info", 15),
                        self.app.dump())
        return self.app

    def test_pages_detected_once_and_tolerance_respected(self):
        page = os.path.join(self.tmp, "page.wav")
        # A/B page, a long tone, and a pair 5% off the third set's tones.
        h.tone_wav(page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), (None, 1.0),
                          (1200, 2.5), (None, 1.0), (630, 1.0), (735, 1.0), (None, 1.0)])
        app = self.run_app()
        self.assertIn("pulse selected as audio input device", app.output())
        h.feed(page)
        self.assertTrue(app.wait_for("Station 1_ Engine_Ladder Tone Set Found", 10), app.dump())
        self.assertTrue(app.wait_for("County Fire Tone Set Found", 10), app.dump())
        time.sleep(1.0)
        self.assertEqual(app.count("Station 1_ Engine_Ladder Tone Set Found"), 1, app.dump())
        self.assertEqual(app.count("County Fire Tone Set Found"), 1, app.dump())
        self.assertEqual(app.count("Out of tolerance Tone Set Found"), 0, app.dump())
        # Frequency lines: "<freq> <level> <time>" for blocks above the threshold.
        freq_lines = [l for l in app.output() if l.startswith("10") and l.count(" ") == 2]
        self.assertTrue(freq_lines, app.dump())

    def test_right_channel_is_used(self):
        stereo = os.path.join(self.tmp, "stereo.wav")
        left = os.path.join(self.tmp, "left.wav")
        right = os.path.join(self.tmp, "right.wav")
        h.tone_wav(left, [(None, 0.5), (1200, 3.0), (None, 0.5)])
        h.tone_wav(right, [(None, 0.5), (1500, 3.0), (None, 0.5)])
        h.sox("-M", left, right, stereo)
        tones = {"Longtone1": {"description": "Left set", "longtone": "1200",
                               "longtonelength": "2"},
                 "Longtone2": {"description": "Right set", "longtone": "1500",
                               "longtonelength": "2"}}
        app = self.run_app(config={"audio_channel": "right"}, tones=tones)
        h.feed(stereo)
        self.assertTrue(app.wait_for("Right set Tone Set Found", 10), app.dump())
        self.assertEqual(app.count("Left set Tone Set Found"), 0, app.dump())
        # SIGTERM runs the orderly exit: settings written back, status 0.
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(20), 0, app.dump())
        with open(os.path.join(app.dir, "config.cfg")) as f:
            written = f.read()
        self.assertIn("email_send_sequential = none", written)
        self.assertIn("audio_channel = right", written)

    def test_recording_and_live_playback_come_from_the_one_capture_stream(self):
        # A page whose recording is played live: the recording and the playback both come from
        # the capture thread's ring; no second capture stream is opened on the device.
        tones = {"Tone1": {"description": "Station 1", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "1", "btonelength": "1", "record_seconds": "3",
                           "release_time": "0", "playback_during_record": "1"}}
        page = os.path.join(self.tmp, "page.wav")
        h.tone_wav(page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), (1500, 4.0), (None, 1.0)])
        out = os.path.join(self.tmp, "out.wav")
        app = self.run_app(config={"keep_wav": "1"}, tones=tones)
        recorder = subprocess.Popen([os.path.join(h.AUDIO, "record-out"), "8", out])
        h.feed(page)
        self.assertTrue(app.wait_for("done writing WAV Station 1", 20), app.dump())
        time.sleep(3)  # the conversions that follow the WAV file
        self.assertEqual(recorder.wait(20), 0)
        wavs = glob.glob(os.path.join(app.dir, "audio", "*.wav"))
        self.assertEqual(len(wavs), 1, app.dump())
        with wave.open(wavs[0]) as w:
            self.assertEqual(w.getnframes(), 32 * 1024)  # int(10.7666 * 3) chunks, release 0
            recorded = max(abs(v) for v in array.array("h", w.readframes(w.getnframes())))
        self.assertGreater(recorded, 3000)
        # What the program played: the 1500 Hz part, loud, on the output device.
        with wave.open(out) as w:
            played = max(abs(v) for v in array.array("h", w.readframes(w.getnframes())))
        self.assertGreater(played, 3000)
        self.assertEqual(app.count("live playback failed"), 0, app.dump())

    def test_a_recording_and_a_live_listener_are_served_from_the_one_capture_stream(self):
        # A live listener hears the page while it is recorded; both read the capture thread's
        # ring, so the device carries one capture stream throughout.
        tones = {"Tone1": {"description": "Station 1", "atone": "853.2", "btone": "1083.1",
                           "atonelength": "1", "btonelength": "1", "record_seconds": "3",
                           "release_time": "0"}}
        page = os.path.join(self.tmp, "page.wav")
        h.tone_wav(page, [(None, 0.5), (853.2, 1.0), (1083.1, 1.0), (1500, 4.0), (None, 1.0)])
        port = h.free_port()
        app = self.run_app(config={"keep_wav": "1", "gui_remote_access_port": str(port)},
                           tones=tones)
        deadline = time.time() + 15  # the GUI server starts after the tones are read
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except ConnectionRefusedError:
                self.assertLess(time.time(), deadline, app.dump())
                time.sleep(0.2)
        self.addCleanup(sock.close)
        self.assertIn(" 101 ", h.websocket_handshake(sock, port, path="/listen"))
        opcode, first = h.read_websocket_frame(sock)
        self.assertEqual((opcode, json.loads(first)["rate"]), (1, 11025))
        pcm = bytearray()
        done = threading.Event()

        def collect():
            try:
                while not done.is_set():
                    opcode, payload = h.read_websocket_frame(sock)
                    if opcode == 2:
                        pcm.extend(payload)
            except (OSError, EOFError):
                pass
        reader = threading.Thread(target=collect)
        reader.start()
        feeder = subprocess.Popen([os.path.join(h.AUDIO, "feed"), "--wait-capture", "15", page])
        streams = []
        while feeder.poll() is None:
            streams.append(capture_streams())
            time.sleep(0.2)
        self.assertTrue(app.wait_for("done writing WAV Station 1", 20), app.dump())
        done.set()
        sock.shutdown(socket.SHUT_RDWR)
        reader.join(10)
        self.assertEqual(set(streams), {1}, app.dump())
        wavs = glob.glob(os.path.join(app.dir, "audio", "*.wav"))
        self.assertEqual(len(wavs), 1, app.dump())
        with wave.open(wavs[0]) as w:
            self.assertEqual(w.getnframes(), 32 * 1024)  # int(10.7666 * 3) chunks, release 0
        # The listener heard the whole page: its three tones, at the level played.
        heard = array.array("h", bytes(pcm))
        self.assertGreater(len(heard), 7 * 11025)
        found = set()
        for start in range(0, len(heard) - 5512, 2756):
            window = heard[start:start + 5512]
            crossings = sum(1 for a, b in zip(window, window[1:]) if (a < 0) != (b < 0))
            if min(window) < -3000 and max(window) > 3000:
                found.add(round(crossings / 2 / 0.5 / 50) * 50)  # Hz, to the nearest 50
        self.assertTrue({850, 1100, 1500} <= found, found)

    def test_no_audio_device_ends_the_program(self):
        h.audio_stop()
        self.app = h.StampedHalvane(BINARY, tones=AB_TONES).start()
        status = self.app.wait_exit(30)
        self.assertIsNotNone(status, self.app.dump())
        self.assertIn("No audio input devices found. If using onboard sound card, try plugging "
                      "an audio cable into the input and output.  Halvane will now exit",
                      self.app.output())
        self.assertNotEqual(status, 0)

    def test_detection_resumes_after_audio_server_restart(self):
        page = os.path.join(self.tmp, "page.wav")
        h.tone_wav(page, [(None, 0.5), (1200, 2.5), (None, 0.5)])
        app = self.run_app()
        time.sleep(1.0)
        h.audio_kill_daemon()
        self.assertTrue(app.wait_for("audio input failed", 10), app.dump())
        time.sleep(1.5)
        h.audio_start()
        self.assertTrue(app.wait_for("audio input reopened", 30), app.dump())
        h.feed(page)
        self.assertTrue(app.wait_for("County Fire Tone Set Found", 10), app.dump())
        self.assertIsNone(app.proc.poll(), "the program must keep running")

    def test_missing_required_setting_stops_start_up(self):
        self.app = h.StampedHalvane(BINARY, tones=AB_TONES)
        cfg = os.path.join(self.app.dir, "config.cfg")
        with open(cfg) as f:
            text = f.read().replace("mp3_bitrate = 32k\n", "")
        with open(cfg, "w") as f:
            f.write(text)
        self.app.start()
        status = self.app.wait_exit(20)
        self.assertNotEqual(status, 0)
        self.assertTrue(any("mp3_bitrate" in l for l in self.app.output()), self.app.dump())
        with open(cfg) as f:
            self.assertEqual(f.read(), text)

    def test_byte_order_marks_are_read_and_a_deaf_start_is_said(self):
        # Files saved by Windows editors start with a UTF-8 byte-order mark.
        self.app = h.StampedHalvane(BINARY, tones=AB_TONES)
        for name in ("config.cfg", "tones.cfg"):
            path = os.path.join(self.app.dir, name)
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(b"\xef\xbb\xbf" + data)
        self.app.start()
        self.assertTrue(self.app.wait_for("Successfully retrieved local tone info", 15),
                        self.app.dump())
        page = os.path.join(self.tmp, "page.wav")
        h.tone_wav(page, [(None, 0.5), (1200, 2.5), (None, 0.5)])
        h.feed(page)
        self.assertTrue(self.app.wait_for("County Fire Tone Set Found", 10), self.app.dump())
        self.app.cleanup()

        # A tone file with no tone set: the monitor runs but says it cannot detect any page.
        self.app = h.StampedHalvane(BINARY, tones={}).start()
        self.assertTrue(self.app.wait_for("WARNING: no tone set is loaded - Halvane is listening "
                                          "but cannot detect any page (tones.cfg holds no tone "
                                          "set sections)", 15), self.app.dump())

    def test_a_terminal_that_stops_reading_does_not_stop_detection(self):
        # Standard output is a small pipe that nobody reads: it fills with the block lines of a
        # loud signal, and the program must go on detecting (its log file shows it).
        app = h.Halvane(BINARY, tones=AB_TONES)
        proc = subprocess.Popen([BINARY], cwd=app.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            fcntl.fcntl(proc.stdout.fileno(), 1031, 4096)  # F_SETPIPE_SZ: one page
            loud = os.path.join(self.tmp, "loud.wav")
            h.tone_wav(loud, [(1000, 30)])
            h.feed(loud, wait_capture=20)
            page = os.path.join(self.tmp, "page.wav")
            h.tone_wav(page, [(None, 0.5), (1200, 2.5), (None, 1.0)])
            h.feed(page)
            time.sleep(1.0)
            logs = glob.glob(os.path.join(app.dir, "logfiles", "log_*.txt"))
            self.assertEqual(len(logs), 1)
            with open(logs[0], errors="replace") as f:
                log = f.read()
            self.assertIn("County Fire Tone Set Found", log, log[-3000:])
            self.assertNotIn("overflowed", log)
            self.assertIsNone(proc.poll())
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            app.cleanup()


if __name__ == "__main__":
    unittest.main()
