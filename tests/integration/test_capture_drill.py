"""The capture drill: the audio server is stopped and started again at random moments while a
loud signal plays, and the program must notice every stop and capture again soon after every
return, whether by reopening its stream or by restarting itself. A page played after the last
return must still be detected and mailed.

DRILL_ROUNDS sets the number of stops (default 20); DRILL_SEED makes a run repeatable."""

import os
import random
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
ROUNDS = int(os.environ.get("DRILL_ROUNDS", "20"))
NOTICE_LIMIT = 10.0   # seconds from a stop to a line that shows the program noticed it
RECOVER_LIMIT = 15.0  # seconds from the server's return to the next block read

# A block above the squelch prints "<frequency> <level> <time>".
BLOCK_LINE = re.compile(r"^\d+(\.\d+)? \d+ ")
NOTICE_MARKS = ("audio input failed", "audio input stalled", "reopening audio input")

TONES = {"Longtone1": {"description": "Drill Page", "longtone": "1500", "longtonelength": "2",
                       "record_seconds": "2", "release_time": "0", "text_emails": "crew@test.invalid",
                       "text_email_send": "before record"}}


class CaptureDrill(h.PrivateAudioCase, unittest.TestCase):
    AUDIO_NAME = "drill"

    def setUp(self):
        super().setUp()
        self.loud = os.path.join(self.tmp, "loud.raw")
        # Ten minutes of a loud 1000 Hz tone, raw, fed through a pipe (no tone set uses it).
        subprocess.run(["sox", "-D", "-n", "-t", "raw", "-r", "11025", "-e", "signed", "-b", "16",
                        "-c", "1", self.loud, "synth", "600", "sine", "1000", "vol", "0.5"],
                       check=True)

    def feed_loud(self):
        with open(self.loud, "rb") as raw:
            subprocess.run([os.path.join(h.AUDIO, "feed"), "--bg", "--raw", "11025", "1"],
                           stdin=raw, check=True, stdout=subprocess.DEVNULL)

    def daemon_pid(self):
        with open(os.path.join(self.audio.dir, "pulseaudio.pid")) as f:
            return int(f.read().strip())

    def stop_server(self, sig):
        pid = self.daemon_pid()
        os.kill(pid, sig)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)

    def first_after(self, since, match, timeout):
        """Arrival time of the first line after `since` for which match(line) holds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.app.lock:
                for when, line in self.app.stamped:
                    if when >= since and match(line):
                        return when
            time.sleep(0.05)
        return None

    def test_stops_at_random_moments_are_survived(self):
        rng = random.Random(int(os.environ.get("DRILL_SEED", str(int(time.time())))))
        env = self.audio.env()
        config = dict(self.smtp.config())
        self.app = h.StampedHalvane(BINARY, config=config, tones=TONES, env=env).start()
        self.assertTrue(self.app.wait_for("Successfully retrieved local tone info", 20),
                        self.app.dump())
        self.feed_loud()
        self.assertIsNotNone(self.first_after(time.time(), BLOCK_LINE.match, 10), self.app.dump())

        notices, recoveries = [], []
        for round_no in range(ROUNDS):
            time.sleep(rng.uniform(0.3, 2.5))
            sig = signal.SIGKILL if round_no % 2 else signal.SIGTERM
            stopped = time.time()
            self.stop_server(sig)
            noticed = self.first_after(stopped, lambda l: any(m in l for m in NOTICE_MARKS),
                                       NOTICE_LIMIT + 5)
            self.assertIsNotNone(noticed, "round %d: stop not noticed\n%s" %
                                 (round_no, self.app.dump()))
            notices.append(noticed - stopped)
            time.sleep(rng.uniform(0.2, 2.0))
            h.audio_start()
            back = time.time()
            self.feed_loud()
            read = self.first_after(back, BLOCK_LINE.match, RECOVER_LIMIT + 10)
            self.assertIsNotNone(read, "round %d: capture did not resume\n%s" %
                                 (round_no, self.app.dump()))
            recoveries.append(read - back)
            self.assertIsNone(self.app.proc.poll(), "the program must keep running")

        print("\ndrill: %d stops; noticed after max %.2f s (mean %.2f); capturing again after "
              "max %.2f s (mean %.2f); self-restarts %d" %
              (ROUNDS, max(notices), sum(notices) / len(notices), max(recoveries),
               sum(recoveries) / len(recoveries), self.app.count("restarting in place")))
        self.assertLessEqual(max(notices), NOTICE_LIMIT)
        self.assertLessEqual(max(recoveries), RECOVER_LIMIT)

        # A page after the last return is detected and mailed.
        page = os.path.join(self.tmp, "page.wav")
        h.tone_wav(page, [(None, 0.3), (1500, 2.5), (None, 3.0)])
        subprocess.run([os.path.join(h.AUDIO, "stop")], check=False, stdout=subprocess.DEVNULL)
        h.audio_start()
        h.feed(page, wait_capture=20)
        self.assertTrue(self.app.wait_for("Drill Page Tone Set Found", 15), self.app.dump())
        self.assertTrue(self.smtp.wait_for(1, 30), self.app.dump())
        self.assertIn("crew@test.invalid", self.smtp.messages()[0].rcpt_tos)


    def test_stuck_read_stops_keepalives_and_sigterm_still_ends_the_program(self):
        # A stopped (not killed) audio server leaves a read through PortAudio blocked for ever
        # (the PulseAudio path bounds its reads and reopens instead). The service manager's
        # keep-alives stop, and SIGTERM still ends the program in time.
        sock_path = os.path.join(self.tmp, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(sock_path)
        notify.settimeout(0.2)
        messages = []

        def receive(seconds):
            deadline = time.time() + seconds
            got = []
            while time.time() < deadline:
                try:
                    got.append(notify.recv(4096).decode())
                except socket.timeout:
                    pass
            messages.extend(got)
            return got

        env = dict(self.audio.env())
        env.update({"NOTIFY_SOCKET": sock_path, "WATCHDOG_USEC": "2000000",
                    "HALVANE_CAPTURE": "portaudio"})
        self.app = h.StampedHalvane(BINARY, config=self.smtp.config(), tones=TONES,
                                    env=env).start()
        try:
            self.assertTrue(self.app.wait_for("Successfully retrieved local tone info", 20),
                            self.app.dump())
            first = receive(4)
            self.assertIn("READY=1\nSTATUS=listening", first)
            self.assertGreaterEqual(first.count("WATCHDOG=1"), 2, first)

            os.kill(self.daemon_pid(), signal.SIGSTOP)
            try:
                receive(1.5)  # a keep-alive may be under way
                self.assertNotIn("WATCHDOG=1", receive(2.5))
                stopped = time.time()
                self.app.proc.send_signal(signal.SIGTERM)
                status = self.app.wait_exit(10)
                took = time.time() - stopped
            finally:
                os.kill(self.daemon_pid(), signal.SIGCONT)
            print("\nSIGTERM during a stuck read: ended after %.2f s" % took)
            self.assertEqual(status, 0, self.app.dump())
            self.assertLess(took, 5.0)
            # The main loop no longer reads: it runs the orderly exit and lets the stuck
            # capture thread be.
            self.assertTrue(self.app.wait_for("the capture thread is stuck in a read", 1),
                            self.app.dump())
            self.assertIn("STOPPING=1", receive(0.5) + messages)
            with open(os.path.join(self.app.dir, "config.cfg")) as f:
                self.assertIn("email_send_sequential = none", f.read())
        finally:
            notify.close()


if __name__ == "__main__":
    unittest.main()
