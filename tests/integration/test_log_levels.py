"""Log severities on the console: under systemd (JOURNAL_STREAM set) every line carries the
syslog priority journald reads; without it, and in the log file, the text is as it always was.
The program runs on a virtual audio device of its own, so it needs no shared audio lock."""
import glob
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import halvane_harness as h  # noqa: E402

BINARY = os.environ["HALVANE_BIN"]
PREFIX = re.compile(r"^<([0-7])>")


class LogLevels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.audio = h.PrivateAudio("log-levels").start()

    @classmethod
    def tearDownClass(cls):
        cls.audio.stop()

    def run_program(self, env):
        # No tones.cfg: start-up says its deaf warning; SIGTERM then gives the exit lines.
        env = dict(env, **self.audio.env())
        app = h.StampedHalvane(BINARY, env=env)
        self.addCleanup(app.cleanup)
        app.start()
        self.assertTrue(app.wait_for("no tone set is loaded", 20), app.dump())
        app.stop()
        self.assertEqual(app.proc.returncode, 0, app.dump())
        self.assertEqual(app.sanitizer_reports(), [])
        logs = glob.glob(os.path.join(app.dir, "logfiles", "log_*.txt"))
        self.assertEqual(len(logs), 1, app.dump())
        with open(logs[0], errors="replace") as f:
            log = f.read().splitlines()
        return app.output(), log

    def test_priorities_only_under_systemd_and_never_in_the_file(self):
        saved = os.environ.pop("JOURNAL_STREAM", None)
        if saved is not None:
            self.addCleanup(os.environ.__setitem__, "JOURNAL_STREAM", saved)
        plain, plain_log = self.run_program({})
        journal, journal_log = self.run_program({"JOURNAL_STREAM": "8:123456"})

        # Without JOURNAL_STREAM no line starts with a priority.
        self.assertEqual([l for l in plain if PREFIX.match(l)], [], "\n".join(plain))

        # With it every line does, and each says the line's level.
        self.assertEqual([l for l in journal if not PREFIX.match(l)], [], "\n".join(journal))
        level = {}
        for line in journal:
            level.setdefault(PREFIX.sub("", line), int(PREFIX.match(line).group(1)))
        expected = [("STARTING IMPORTS", 6), ("Version: ", 6),
                    ("WARNING: no tone set is loaded", 4), ("signal SIGTERM received", 6)]
        for start, priority in expected:
            found = [p for text, p in level.items() if text.startswith(start)]
            self.assertEqual(found[:1], [priority], start + "\n" + "\n".join(journal))

        # The texts are those of the run without prefixes, and the log files carry none.
        stripped = [PREFIX.sub("", l) for l in journal]
        self.assertEqual([l for l in stripped if l.startswith("Version")],
                         [l for l in plain if l.startswith("Version")])
        for log in (plain_log, journal_log):
            self.assertTrue(log, "empty log file")
            self.assertEqual([l for l in log if PREFIX.match(l)], [])
        self.assertTrue(set(journal_log) <= set(stripped), "\n".join(journal_log))


if __name__ == "__main__":
    unittest.main()
